/*
 * Turns a flat fuzzer input into datagrams and back; AppendDatagram writes the form that
 * ParseScript reads.
 */
#include "datagram_script.h"

#include <algorithm>

#include "protocol/packets.h"

namespace brelk::fuzz {

std::vector<ScriptedDatagram> ParseScript(const uint8_t *data, size_t size) {
  std::vector<ScriptedDatagram> out;
  size_t at = 0;
  // One or two leftover bytes cannot hold a header and are dropped.
  while (at + 3 <= size) {
    ScriptedDatagram d;
    d.source = data[at] & 3;
    size_t n = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    // A length of 16 with 4 bytes left gives 4 bytes.
    n = std::min({n, size - at, MAX_PACKET_SIZE});
    d.bytes.assign(data + at, data + at + n);
    at += n;
    out.push_back(std::move(d));
  }
  return out;
}

void AppendDatagram(std::vector<uint8_t> *script, int source, const uint8_t *bytes, size_t n) {
  script->push_back(static_cast<uint8_t>(source & 3));
  script->push_back(static_cast<uint8_t>(n));
  script->push_back(static_cast<uint8_t>(n >> 8));
  script->insert(script->end(), bytes, bytes + n);
}

}  // namespace brelk::fuzz
