// socket_offload: what segmented sends (UDP_SEGMENT) and coalesced receives
// (UDP_GRO) give on the platform's sockets, and how a loss rule on the
// receiver meets them. Not a test: bench/offload runs it in the namespace lab
// (or run it by hand, one end per host).
//
//   socket_offload send GROUP PORT IFACE COUNT SIZE BATCH RATE GSO
//     sends COUNT datagrams of SIZE bytes to GROUP:PORT from IFACE, BATCH per
//     SendBatch call, at RATE bytes per second (0: as fast as it goes), with
//     segmented sends when GSO is 1;
//   socket_offload receive GROUP PORT COUNT GRO
//     receives until COUNT datagrams arrived or nothing came for two
//     seconds, with coalesced receives when GRO is 1.
//
// Each prints one JSON line: datagrams, seconds, datagrams per second, CPU
// seconds (user + system of the process) and CPU seconds per GiB; the
// receiver also the datagrams lost and in how many runs of consecutive
// sequence numbers (the first 8 bytes of each datagram): a loss rule that
// drops single datagrams gives runs of about one datagram, one that drops
// whole segmented sends gives runs of about a batch.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using brelk::Platform;
using brelk::SockAddr;
using brelk::Socket;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Report(const char *mode, bool offload, uint64_t datagrams, uint64_t bytes, double seconds,
            double cpu, const std::string &extra) {
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  std::printf(
      "{\"mode\":\"%s\",\"offload\":%d,\"datagrams\":%" PRIu64 ",\"bytes\":%" PRIu64
      ",\"seconds\":%.3f,\"datagrams_per_second\":%.0f,\"cpu_seconds\":%.3f,"
      "\"cpu_seconds_per_gib\":%.3f%s}\n",
      mode, offload ? 1 : 0, datagrams, bytes, seconds, seconds > 0 ? datagrams / seconds : 0.0,
      cpu, gib > 0 ? cpu / gib : 0.0, extra.c_str());
}

int Send(Platform &p, uint32_t group, uint16_t port, uint32_t iface, uint64_t count, size_t size,
         size_t batch, uint64_t rate, bool gso) {
  Socket s = p.OpenUdpSocket();
  if (s == brelk::kNoSocket || !p.Bind(s, SockAddr{iface, 0}) ||
      !p.SetMulticastInterface(s, iface) || !p.SetMulticastTtl(s, 1)) {
    std::fprintf(stderr, "socket set-up failed: %s\n", p.LastError().Text().c_str());
    return 1;
  }
  const bool offload = gso && p.EnableSendOffload(s);
  std::vector<uint8_t> area(batch * size, 0x5a);
  std::vector<brelk::Datagram> datagrams(batch);
  const double cpu0 = CpuSeconds();
  const double t0 = Now();
  uint64_t sent = 0;
  while (sent < count) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(batch, count - sent));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t seq = sent + i;
      std::memcpy(area.data() + i * size, &seq, sizeof seq);
      datagrams[i] = brelk::Datagram{area.data() + i * size, size};
    }
    if (!p.SendBatch(s, datagrams.data(), n, SockAddr{group, port})) {
      std::fprintf(stderr, "send failed: %s\n", p.LastError().Text().c_str());
      return 1;
    }
    sent += n;
    if (rate > 0) {
      const double due = t0 + static_cast<double>(sent * size) / static_cast<double>(rate);
      const double wait = due - Now();
      if (wait > 0) p.SleepUs(static_cast<uint32_t>(wait * 1e6));
    }
  }
  const double seconds = Now() - t0;
  Report("send", offload, sent, sent * size, seconds, CpuSeconds() - cpu0, "");
  p.CloseSocket(s);
  return 0;
}

int Receive(Platform &p, uint32_t group, uint16_t port, uint64_t count, bool gro) {
  Socket s = p.OpenUdpSocket();
  if (s == brelk::kNoSocket || !p.SetReuseAddress(s) || !p.Bind(s, SockAddr{0, port}) ||
      !p.JoinGroup(s, group, 0)) {
    std::fprintf(stderr, "socket set-up failed: %s\n", p.LastError().Text().c_str());
    return 1;
  }
  p.SetReceiveBuffer(s, 8 << 20);
  const bool offload = gro && p.EnableReceiveOffload(s);
  std::printf("{\"mode\":\"ready\"}\n");
  std::fflush(stdout);
  constexpr size_t kMax = 16;
  constexpr size_t kStride = 2048;
  std::vector<uint8_t> bufs(kMax * kStride);
  int sizes[kMax];
  SockAddr from[kMax];
  std::vector<bool> seen(count, false);
  uint64_t got = 0, bytes = 0;
  double t0 = 0, t1 = 0, cpu0 = 0;
  while (got < count && p.WaitReadable(s, 2000)) {
    const int n = p.ReceiveBatch(s, bufs.data(), kStride, kMax, sizes, from);
    if (n <= 0) continue;
    if (got == 0) {
      t0 = Now();
      cpu0 = CpuSeconds();
    }
    for (int i = 0; i < n; ++i) {
      uint64_t seq = 0;
      if (sizes[i] >= 8) std::memcpy(&seq, bufs.data() + i * kStride, sizeof seq);
      if (seq < count && !seen[seq]) {
        seen[seq] = true;
        ++got;
      }
      bytes += static_cast<uint64_t>(sizes[i]);
    }
    t1 = Now();
  }
  const double cpu = got > 0 ? CpuSeconds() - cpu0 : 0;
  uint64_t lost = 0, runs = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (seen[i]) continue;
    ++lost;
    if (i == 0 || seen[i - 1]) ++runs;
  }
  char extra[160];
  std::snprintf(extra, sizeof extra,
                ",\"lost\":%" PRIu64 ",\"loss_runs\":%" PRIu64 ",\"mean_loss_run\":%.2f", lost,
                runs, runs > 0 ? static_cast<double>(lost) / static_cast<double>(runs) : 0.0);
  Report("receive", offload, got, bytes, t1 - t0, cpu, extra);
  p.CloseSocket(s);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Platform &p = brelk::DefaultPlatform();
  const std::string mode = argc > 1 ? argv[1] : "";
  auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
  if (mode == "send" && argc == 10) {
    return Send(p, inet_addr(argv[2]), static_cast<uint16_t>(num(3)), inet_addr(argv[4]), num(5),
                static_cast<size_t>(num(6)), static_cast<size_t>(num(7)), num(8), num(9) != 0);
  }
  if (mode == "receive" && argc == 6) {
    return Receive(p, inet_addr(argv[2]), static_cast<uint16_t>(num(3)), num(4), num(5) != 0);
  }
  std::fprintf(stderr,
               "usage: socket_offload send GROUP PORT IFACE COUNT SIZE BATCH RATE GSO\n"
               "       socket_offload receive GROUP PORT COUNT GRO\n");
  return 2;
}
