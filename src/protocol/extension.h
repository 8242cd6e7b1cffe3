// Brelk's additions to the wire, spoken only between Brelk peers.
//
// A Brelk receiver appends a capability record to its PKT_CLIENT: 4 bytes
// "BRLK", a version byte and 32 bits of flags (little-endian). Senders that
// do not know the record read only the datagram's source address, so the
// longer answer costs them nothing. A sender uses a feature only when every
// receiver in its table advertised it; the packet types below are never sent
// to a group that holds a receiver without the capability, and a receiver
// that does not know a type ignores it.
//
// docs/wire-extension.md describes every layout of the extension.
//
// Contract: plain functions, no state. DecodeClientCapabilities never reads
// past the datagram and returns only flags this build knows.
#ifndef BRELK_PROTOCOL_EXTENSION_H_
#define BRELK_PROTOCOL_EXTENSION_H_

#include <cstddef>
#include <cstdint>

#include "protocol/packets.h"

namespace brelk {

constexpr uint8_t CAPABILITY_MAGIC[4] = {'B', 'R', 'L', 'K'};
constexpr uint8_t CAPABILITY_VERSION = 1;
constexpr size_t CAPABILITY_RECORD_SIZE = 9;  // magic, version, flags
constexpr size_t CLIENT_WITH_CAPABILITIES_SIZE = CLIENT_SIZE + CAPABILITY_RECORD_SIZE;

enum CapabilityFlag : uint32_t {
  CAP_COMPACT_DATA = 1u << 0,  // data and resends without the name field
  CAP_RANGE_REPAIR = 1u << 1,  // the master may ask for ranges of blocks
  CAP_PARITY_REPAIR = 1u << 2,  // ranges may be answered with parity blocks
  CAP_TURN_TOKEN = 1u << 3,     // a master's range requests echo its appointment's token
};

constexpr uint32_t CAPABILITIES_KNOWN = CAP_COMPACT_DATA | CAP_RANGE_REPAIR | CAP_PARITY_REPAIR | CAP_TURN_TOKEN;

// Packet types of the extension, far from the classic ones (1-14).
enum ExtensionType : uint8_t {
  PKT_X_DATA = 64,          // compact data block, sender -> group
  PKT_X_RESEND = 65,        // compact resent block, sender -> group or one receiver
  PKT_X_NAMES = 66,         // file names of the task, sender -> group
  PKT_X_NAME_REQUEST = 67,  // a receiver asks for names it lacks
  PKT_X_RANGES = 68,        // the master asks for ranges of blocks
  PKT_X_PARITY = 69,        // a parity block answering a range, sender -> group
  PKT_X_TASK_REQUEST = 70,  // a receiver that lost every PKT_TASK asks for it
};

// A PKT_CLIENT with the record; returns CLIENT_WITH_CAPABILITIES_SIZE.
size_t EncodeClientCapabilities(uint8_t *out, uint8_t is_nt, uint32_t flags);
// The flags a PKT_CLIENT advertises (only known bits); 0 for a classic
// 4-byte PKT_CLIENT, a record cut short, another magic or version 0.
uint32_t DecodeClientCapabilities(Bytes d);

// ---- the master's offer and its range requests ----

// PKT_MASTER to a group whose every receiver advertised CAP_RANGE_REPAIR
// carries the features the sender will honour in this turn (u32 flags at
// offset 7). A classic 7-byte PKT_MASTER offers nothing.
constexpr size_t MASTER_WITH_OFFER_SIZE = MASTER_SIZE + 4;
size_t EncodeMasterOffer(uint8_t *out, uint32_t is_master, uint32_t offer);
// The offered flags (only known bits); 0 for a classic PKT_MASTER.
uint32_t DecodeMasterOffer(Bytes d);
// An offer with CAP_TURN_TOKEN carries the turn's token (u32 at offset 11):
// the master's range requests echo it, so only a host that received the
// appointment can ask in the master's name.
constexpr size_t MASTER_WITH_TOKEN_SIZE = MASTER_WITH_OFFER_SIZE + 4;
// REQUIRES: offer has CAP_TURN_TOKEN.
size_t EncodeMasterToken(uint8_t *out, uint32_t is_master, uint32_t offer, uint32_t token);
// The token of a PKT_MASTER whose offer has CAP_TURN_TOKEN; false for any
// other datagram.
bool DecodeMasterToken(Bytes d, uint32_t *token);

// PKT_X_RANGES: magic, type, u8 flags, u32 sequence, u16 count, then count
// entries of u32 file, u32 first block, u32 block count, then with
// RANGES_TOKEN the turn's token (u32). The whole request fits one datagram
// of RANGES_MAX_SIZE bytes.
constexpr size_t RANGES_HEADER_SIZE = 10;
constexpr size_t RANGE_ENTRY_SIZE = 12;
constexpr size_t RANGES_TOKEN_SIZE = 4;
constexpr size_t RANGES_MAX_SIZE = 1472;  // one frame of a 1500-byte link
constexpr size_t RANGES_MAX_ENTRIES =
    (RANGES_MAX_SIZE - RANGES_HEADER_SIZE - RANGES_TOKEN_SIZE) / RANGE_ENTRY_SIZE;
// Flags: the request replaces every range still waiting at the sender (a
// request asked again after a time-out); without it the ranges follow them.
constexpr uint8_t RANGES_RESTART = 1u << 0;
// The entries are followed by the token of the appointment.
constexpr uint8_t RANGES_TOKEN = 1u << 1;

struct BlockSpan {
  uint32_t file = 0;
  uint32_t first_block = 0;
  uint32_t count = 0;
  bool operator==(const BlockSpan &) const = default;
};

struct RangesHeader {
  uint8_t flags = 0;
  uint32_t sequence = 0;
  uint16_t count = 0;
  uint32_t token = 0;  // with RANGES_TOKEN in flags
};

// REQUIRES: n <= RANGES_MAX_ENTRIES and out holds RANGES_MAX_SIZE bytes.
// Returns the packet's length. With token, RANGES_TOKEN is set and the
// token follows the entries.
size_t EncodeRanges(uint8_t *out, uint8_t flags, uint32_t sequence, const BlockSpan *spans,
                    size_t n, const uint32_t *token = nullptr);
// False unless the datagram holds the header, every entry it announces and
// the token its flags announce, and announces at most RANGES_MAX_ENTRIES.
bool DecodeRangesHeader(Bytes d, RangesHeader *out);
// Entry i of a datagram that DecodeRangesHeader accepted, i < its count.
BlockSpan RangeEntry(Bytes d, size_t i);

}  // namespace brelk

#endif  // BRELK_PROTOCOL_EXTENSION_H_
