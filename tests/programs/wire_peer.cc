// A peer on the lab segment that shows which wire a sender chose.
//
//   wire_peer listen GROUP PORT SILENCE_MS
//       Joins GROUP on PORT and only listens, until SILENCE_MS pass without
//       a datagram (after the first one).
//   wire_peer classic GROUP PORT SILENCE_MS
//       Also a receiver that speaks only the original wire: it answers
//       PKT_COLLECT with the 4-byte PKT_CLIENT, the sender's first
//       PKT_FINISH with PKT_ANSWER 0, PKT_MASTER 1 with a PKT_ACK that asks
//       for nothing, and PKT_MASTER 0 with PKT_FINISH 0, after which it
//       ends. It writes no file.
//
// Both print "ready" once joined, and at the end one line per packet type
// seen from the group or by unicast: "type T count N largest L" (L the
// longest datagram of that type, in bytes). Exit status 0, 1 on a socket
// error, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/packets.h"
#include "support/parse_int.h"

namespace {

using brelk::test::ParseInt;

}  // namespace

int main(int argc, char **argv) {
  long port = 0, silence = 0;
  in_addr group{};
  if (argc != 5 || (std::strcmp(argv[1], "listen") != 0 && std::strcmp(argv[1], "classic") != 0) ||
      inet_pton(AF_INET, argv[2], &group) != 1 || !ParseInt(argv[3], 1, 65533, &port) ||
      !ParseInt(argv[4], 1, 600000, &silence)) {
    std::fprintf(stderr, "usage: wire_peer listen|classic GROUP PORT SILENCE_MS\n");
    return 2;
  }
  const bool classic = std::strcmp(argv[1], "classic") == 0;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 1;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return 1;
  ip_mreq m{};
  m.imr_multiaddr = group;
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  std::map<int, std::pair<long, size_t>> seen;  // type -> count, largest
  uint32_t file_count = 0;
  bool answered = false, heard = false, done = false;
  std::vector<uint8_t> buf(brelk::MAX_PACKET_SIZE);
  auto reply = [&](const sockaddr_in &from, const uint8_t *p, size_t n) {
    sockaddr_in to = from;
    to.sin_port = htons(static_cast<uint16_t>(port + brelk::REPLY_PORT_OFFSET));
    sendto(s, p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  };
  while (!done) {
    pollfd pfd{s, POLLIN, 0};
    // Before the first datagram the sender may still be starting.
    if (poll(&pfd, 1, heard ? static_cast<int>(silence) : 60000) <= 0) break;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 3) continue;
    const brelk::Bytes d(buf.data(), static_cast<size_t>(n));
    if (!brelk::HasMagic(d)) continue;
    heard = true;
    auto &entry = seen[brelk::PacketTypeOf(d)];
    ++entry.first;
    if (static_cast<size_t>(n) > entry.second) entry.second = static_cast<size_t>(n);
    if (!classic) continue;
    uint8_t out[16];
    switch (brelk::PacketTypeOf(d)) {
      case brelk::PKT_COLLECT:
        reply(from, out, brelk::EncodeClient(out, 0));
        break;
      case brelk::PKT_TASK: {
        brelk::TaskPacket t;
        if (brelk::DecodeTask(d, &t)) file_count = t.file_count;
        break;
      }
      case brelk::PKT_FINISH:
        if (!answered) reply(from, out, brelk::EncodeAnswer(out, 0));
        answered = true;
        break;
      case brelk::PKT_MASTER: {
        uint32_t v = 0;
        if (!brelk::DecodeMaster(d, &v)) break;
        if (v == 1) {
          reply(from, out, brelk::EncodeAck(out, file_count + 1, 0));
        } else {
          reply(from, out, brelk::EncodeFinish(out, 0));
          done = true;
        }
        break;
      }
      default:
        break;
    }
  }
  for (const auto &[type, e] : seen) std::printf("type %d count %ld largest %zu\n", type, e.first, e.second);
  std::fflush(stdout);
  close(s);
  return 0;
}
