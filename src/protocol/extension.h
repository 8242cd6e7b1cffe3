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
};
constexpr uint32_t CAPABILITIES_KNOWN = CAP_COMPACT_DATA | CAP_RANGE_REPAIR;

// Packet types of the extension, far from the classic ones (1-14).
enum ExtensionType : uint8_t {
  PKT_X_DATA = 64,          // compact data block, sender -> group
  PKT_X_RESEND = 65,        // compact resent block, sender -> group or one receiver
  PKT_X_NAMES = 66,         // file names of the task, sender -> group
  PKT_X_NAME_REQUEST = 67,  // a receiver asks for names it lacks
  PKT_X_RANGES = 68,        // the master asks for ranges of blocks
};

// A PKT_CLIENT with the record; returns CLIENT_WITH_CAPABILITIES_SIZE.
size_t EncodeClientCapabilities(uint8_t *out, uint8_t is_nt, uint32_t flags);
// The flags a PKT_CLIENT advertises (only known bits); 0 for a classic
// 4-byte PKT_CLIENT, a record cut short, another magic or version 0.
uint32_t DecodeClientCapabilities(Bytes d);

}  // namespace brelk

#endif  // BRELK_PROTOCOL_EXTENSION_H_
