// Multicast probe for lab tests, independent of the library on purpose: it
// shows what the lab's network does, not what Brelk does.
//
//   mcast_probe send GROUP PORT COUNT        COUNT datagrams, 2 ms apart
//   mcast_probe recv GROUP PORT COUNT MS     joins GROUP on PORT, prints
//                                            "ready", then counts datagrams
//                                            until COUNT came or MS of silence
//
// recv prints "received N from ADDR" (ADDR of the last sender, or "-") and
// exits 0; both exit 2 on bad arguments and 1 on a socket error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/parse_int.h"

namespace {

using brelk::test::ParseInt;

int Send(in_addr group, uint16_t port, long count) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = group;
  to.sin_port = htons(port);
  for (long i = 0; i < count; ++i) {
    char payload[32];
    const int n = std::snprintf(payload, sizeof payload, "probe %ld", i);
    if (sendto(s, payload, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) < 0) {
      std::perror("sendto");
      return 1;
    }
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  close(s);
  std::printf("sent %ld\n", count);
  return 0;
}

int Receive(in_addr group, uint16_t port, long count, long silenceMs) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 1;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = htons(port);
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
    std::perror("bind/join");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  long got = 0;
  std::string from = "-";
  while (got < count) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(silenceMs)) <= 0) break;
    char buf[2048];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    if (recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len) < 0) continue;
    ++got;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
    from = text;
  }
  close(s);
  std::printf("received %ld from %s\n", got, from.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  in_addr group{};
  long port = 0, count = 0, ms = 0;
  if (argc < 5 || inet_pton(AF_INET, argv[2], &group) != 1 ||
      !ParseInt(argv[3], 1, 65535, &port) || !ParseInt(argv[4], 0, 100000, &count)) {
    std::fprintf(stderr, "usage: mcast_probe send|recv GROUP PORT COUNT [MS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "send" && argc == 5) return Send(group, static_cast<uint16_t>(port), count);
  if (mode == "recv" && argc == 6 && ParseInt(argv[5], 1, 600000, &ms)) {
    return Receive(group, static_cast<uint16_t>(port), count, ms);
  }
  std::fprintf(stderr, "usage: mcast_probe send|recv GROUP PORT COUNT [MS]\n");
  return 2;
}
