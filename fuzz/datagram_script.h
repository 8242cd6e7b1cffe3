// Splits a fuzzer input into a sequence of datagrams, each with a source.
//
// Layout of the input, repeated until it runs out: one byte whose low two
// bits pick the source (index into the caller's list of addresses), a
// little-endian u16 length, and that many bytes (fewer if the input ends
// first). Lengths above MAX_PACKET_SIZE are cut to it, as a socket with a
// buffer of that size would. The seed writer uses AppendDatagram to make
// inputs in this form.
#ifndef BRELK_FUZZ_DATAGRAM_SCRIPT_H_
#define BRELK_FUZZ_DATAGRAM_SCRIPT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brelk::fuzz {

struct ScriptedDatagram {
  int source = 0;
  std::vector<uint8_t> bytes;
};

std::vector<ScriptedDatagram> ParseScript(const uint8_t *data, size_t size);
void AppendDatagram(std::vector<uint8_t> *script, int source, const uint8_t *bytes, size_t n);

}  // namespace brelk::fuzz

#endif  // BRELK_FUZZ_DATAGRAM_SCRIPT_H_
