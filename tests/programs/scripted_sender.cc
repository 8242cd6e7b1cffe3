// A scripted peer on a lab host, for tests/hostile_receiver_lab_test.cc: a
// sender that behaves like the real one as far as a receiver can tell, one
// that lies, a stray heartbeat source, and a receiver that misreports to a
// real sender. Group 235.9.2.9 throughout; PORT is the data port.
//
//   scripted_sender task PORT TARGET [--blocks N] [--silent] [--linger MS]
//                   [--delay MS] NAME=SIZE...
//       A whole task to the group: PKT_SERVER_OS and PKT_TASK (three copies
//       each, 10 ms apart), every block of every file as PKT_DATA, PKT_FINISH
//       three times, then serves the receivers' replies the way a sender
//       does (PKT_ANSWER 0: done; otherwise PKT_MASTER 1, resends for its
//       PKT_ACKs, PKT_MASTER 0 and its PKT_FINISH 0). Heartbeats (PKT_REPORT
//       to 234.9.2.10:28000) go out every second from the start. TARGET is
//       the DOS target folder (folder id -1); NAME is the DOS relative name
//       ("\\dir\\a.txt") of a file of SIZE bytes whose byte i is
//       'A' + i % 26. With --blocks N only the first N blocks are sent, then
//       the sender lingers MS ms (default 3000) without finishing; with
//       --silent it also stops its heartbeats then, as a crashed sender
//       would. --delay waits MS ms before the first packet. A PKT_FINISH 1
//       from a receiver ends the script at once ("receiver failed").
//   scripted_sender huge PORT TARGET FILES BLOCKS LINGER_MS
//       A forged task of BLOCKS blocks in FILES files whose every PKT_DATA
//       and PKT_RESEND claims BLOCKS blocks for its file (last block index
//       BLOCKS - 1): block 0 of file 1 as PKT_DATA, block 0 of every file
//       as PKT_RESEND, then block 0 of every other file as PKT_DATA.
//       Heartbeats for LINGER_MS ms afterwards.
//   scripted_sender names PORT TARGET COUNT LINGER_MS [PER_MS]
//       A task of COUNT empty files (one block each) whose PKT_DATA carry
//       COUNT distinct long names, PER_MS a millisecond (default 32); no
//       PKT_FINISH. Heartbeats until LINGER_MS ms after the last block.
//   scripted_sender report MS
//       PKT_REPORT to 234.9.2.10:28000 every second for MS ms.
//   scripted_sender receiver PORT pass|master TIMEOUT_MS
//       A receiver that answers PKT_COLLECT and then reports a failure
//       (PKT_FINISH 1) that it later contradicts. pass: PKT_FINISH 1 at the
//       first PKT_DATA, then at the end of the pass PKT_ANSWER 0 and
//       PKT_FINISH 0. master: PKT_ANSWER 1 at the end of the pass; when
//       appointed master, PKT_FINISH 1, then PKT_ACK for nothing, and
//       PKT_FINISH 0 to the PKT_MASTER 0 (or PKT_NOT_MASTER) that follows.
//       Ends after its PKT_FINISH 0 (or after TIMEOUT_MS).
// Every datagram of one script leaves from one socket, as from a real sender.
// Prints one line per step ("answer 0", "finish 1", "done", ...). Exit status
// 0 when the script ran, 1 on a socket failure, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packets.h"
#include "support/udp_address.h"

namespace {

using namespace brelk;
using brelk::test::UdpAddress;
using Packet = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *kGroup = "235.9.2.9";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int UdpSocket(int bind_port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int ttl = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in any = UdpAddress("0.0.0.0", bind_port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendTo(int fd, const Packet &p, const sockaddr_in &to) {
  sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// PKT_REPORT every second while running.
class Heartbeat {
 public:
  Heartbeat() : fd_(UdpSocket(0)) {
    thread_ = std::thread([this] {
      Packet p(REPORT_SIZE);
      EncodeReport(p.data());
      const sockaddr_in to = UdpAddress(REPORT_GROUP, REPORT_PORT);
      while (!stop_) {
        SendTo(fd_, p, to);
        for (int i = 0; i < 10 && !stop_; ++i) SleepMs(100);
      }
    });
  }
  ~Heartbeat() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct File {
  std::string name;
  uint64_t size = 0;
  uint32_t LastBlock() const { return static_cast<uint32_t>(size / BLOCK_SIZE); }
};

Packet TaskDatagram(uint32_t total, uint32_t files, const std::string &target) {
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, target);
  Packet p(TASK_SIZE);
  EncodeTask(p.data(), total, files, -1, field, len);
  return p;
}

Packet DataDatagram(uint8_t type, uint32_t file, uint32_t block, uint32_t last_block,
                    uint16_t last_length, const std::string &name, const uint8_t *data, size_t n) {
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, name);
  Packet p(DATA_PACKET_SIZE);
  p.resize(EncodeData(p.data(), type, file, block, last_block, type == PKT_DATA ? 1 : 0,
                      last_length, field, len, Bytes(data, n)));
  return p;
}

Packet BlockOf(const std::vector<File> &files, uint32_t index, uint32_t block, uint8_t type) {
  const File &f = files[index - 1];
  const uint64_t off = uint64_t{block} * BLOCK_SIZE;
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>(BLOCK_SIZE, f.size - std::min(off, f.size)));
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>('A' + (off + i) % 26);
  return DataDatagram(type, index, block, f.LastBlock(), static_cast<uint16_t>(f.size % BLOCK_SIZE),
                      f.name, bytes.data(), n);
}

Packet Small(size_t (*encode)(uint8_t *, uint32_t), uint32_t v, size_t size) {
  Packet p(size);
  encode(p.data(), v);
  return p;
}

Packet Finish(uint8_t status) {
  Packet p(FINISH_SIZE);
  EncodeFinish(p.data(), status);
  return p;
}

// Three copies, 10 ms apart, as the real sender sends its announcements.
void Thrice(int fd, const Packet &p, const sockaddr_in &to) {
  for (int i = 0; i < 3; ++i) {
    SendTo(fd, p, to);
    SleepMs(10);
  }
}

// One datagram on fd within ms; its bytes (empty on time-out) and source.
Packet Receive(int fd, int ms, sockaddr_in *from) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, std::max(ms, 0)) <= 0) return {};
  Packet p(MAX_PACKET_SIZE);
  socklen_t len = sizeof *from;
  const ssize_t n = recvfrom(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
  if (n < 3 || ReadU16(p.data()) != PACKET_MAGIC) return {};
  p.resize(static_cast<size_t>(n));
  return p;
}

int MsLeft(Clock::time_point end) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

// Waits up to ms for the receivers' replies and serves them as a sender does.
void ServeReplies(int fd, int reply_fd, int port, const std::vector<File> &files, int ms) {
  const sockaddr_in group = UdpAddress(kGroup, port);
  const uint32_t count = static_cast<uint32_t>(files.size());
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (MsLeft(end) > 0) {
    sockaddr_in from{};
    const Packet r = Receive(reply_fd, MsLeft(end), &from);
    if (r.empty()) continue;
    sockaddr_in receiver = from;
    receiver.sin_port = htons(static_cast<uint16_t>(port));
    uint32_t lost = 0;
    uint8_t status = 0;
    AckPacket ack;
    if (DecodeAnswer(Bytes(r.data(), r.size()), &lost)) {
      Say("answer " + std::to_string(lost));
      if (lost == 0) break;
      SendTo(fd, Small(EncodeMaster, 1, MASTER_SIZE), receiver);
    } else if (DecodeAck(Bytes(r.data(), r.size()), &ack)) {
      if (ack.file > count) {
        SendTo(fd, Small(EncodeMaster, 0, MASTER_SIZE), receiver);
      } else if (ack.file >= 1 && ack.block <= files[ack.file - 1].LastBlock()) {
        SendTo(fd, BlockOf(files, ack.file, ack.block, PKT_RESEND), group);
      }
    } else if (DecodeFinish(Bytes(r.data(), r.size()), &status)) {
      Say("finish " + std::to_string(status));
      if (status != 0) Say("receiver failed");
      break;
    }
  }
}

// Lingers ms, ending early when a receiver reports a failure.
void Linger(int reply_fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (MsLeft(end) > 0) {
    sockaddr_in from{};
    const Packet r = Receive(reply_fd, MsLeft(end), &from);
    uint8_t status = 0;
    if (!r.empty() && DecodeFinish(Bytes(r.data(), r.size()), &status) && status != 0) {
      Say("receiver failed");
      return;
    }
  }
}

int Task(int port, const std::string &target, const std::vector<std::string> &args) {
  long blocks_limit = -1, linger = 3000, delay = 0;
  bool silent = false;
  std::vector<File> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--blocks" && i + 1 < args.size()) {
      blocks_limit = std::atol(args[++i].c_str());
    } else if (a == "--linger" && i + 1 < args.size()) {
      linger = std::atol(args[++i].c_str());
    } else if (a == "--delay" && i + 1 < args.size()) {
      delay = std::atol(args[++i].c_str());
    } else if (a == "--silent") {
      silent = true;
    } else {
      const size_t eq = a.rfind('=');
      if (eq == std::string::npos || eq == 0) return 2;
      files.push_back(File{a.substr(0, eq), std::strtoull(a.c_str() + eq + 1, nullptr, 10)});
    }
  }
  if (files.empty()) return 2;
  SleepMs(static_cast<int>(delay));
  const int fd = UdpSocket(0);
  const int reply_fd = UdpSocket(port + REPLY_PORT_OFFSET);
  if (fd < 0 || reply_fd < 0) return 1;
  const sockaddr_in group = UdpAddress(kGroup, port);
  Heartbeat heartbeat;
  uint32_t total = 0;
  for (const File &f : files) total += f.LastBlock() + 1;
  Packet server_os(SERVER_OS_SIZE);
  EncodeServerOs(server_os.data(), 1);
  Thrice(fd, server_os, group);
  Thrice(fd, TaskDatagram(total, static_cast<uint32_t>(files.size()), target), group);
  Say("task sent");
  long sent = 0;
  for (uint32_t i = 1; i <= files.size(); ++i) {
    for (uint32_t b = 0; b <= files[i - 1].LastBlock(); ++b) {
      if (blocks_limit >= 0 && sent >= blocks_limit) break;
      SendTo(fd, BlockOf(files, i, b, PKT_DATA), group);
      if (++sent % 32 == 0) SleepMs(2);
    }
  }
  Say("blocks " + std::to_string(sent));
  if (blocks_limit >= 0) {
    if (silent) heartbeat.Stop();
    Linger(reply_fd, static_cast<int>(linger));
  } else {
    Packet finish = Finish(0);
    Thrice(fd, finish, group);
    ServeReplies(fd, reply_fd, port, files, 10000);
    SleepMs(500);  // late copies of the receiver's replies
  }
  Say("done");
  close(fd);
  close(reply_fd);
  return 0;
}

int Huge(int port, const std::string &target, uint32_t files, uint32_t blocks, int linger) {
  const int fd = UdpSocket(0);
  const int reply_fd = UdpSocket(port + REPLY_PORT_OFFSET);
  if (fd < 0 || reply_fd < 0 || files == 0 || blocks == 0) return 1;
  const sockaddr_in group = UdpAddress(kGroup, port);
  Heartbeat heartbeat;
  Thrice(fd, TaskDatagram(blocks, files, target), group);
  // The first block of file 1 arrives; the first resend closes the pass, so
  // the rest of file 1 and the first block of every other file count as
  // missing; a resend of such a first block makes a receiver take in the
  // rest of that file as missing too.
  // The first blocks of the other files then arrive as data, which must not
  // pass either.
  const uint8_t zeros[BLOCK_SIZE] = {};
  std::vector<std::pair<uint8_t, uint32_t>> script = {{PKT_DATA, 1}};
  for (uint32_t f = 1; f <= files; ++f) script.emplace_back(PKT_RESEND, f);
  for (uint32_t f = 2; f <= files; ++f) script.emplace_back(PKT_DATA, f);
  for (const auto &[type, file] : script) {
    const std::string name = "\\huge" + std::to_string(file) + ".bin";
    SendTo(fd,
           DataDatagram(type, file, 0, blocks - 1, 0, name, zeros, blocks == 1 ? 0 : BLOCK_SIZE),
           group);
    SleepMs(20);
  }
  Say("forged");
  Linger(reply_fd, linger);
  Say("done");
  close(fd);
  close(reply_fd);
  return 0;
}

int Names(int port, const std::string &target, uint32_t count, int linger, uint32_t per_ms) {
  const int fd = UdpSocket(0);
  const int reply_fd = UdpSocket(port + REPLY_PORT_OFFSET);
  if (fd < 0 || reply_fd < 0 || count == 0) return 1;
  const sockaddr_in group = UdpAddress(kGroup, port);
  Heartbeat heartbeat;
  Thrice(fd, TaskDatagram(count, count, target), group);
  // Long names, so that keeping every one of them shows; with the receive
  // folder in front they still fit a 260-character path.
  const std::string pad(150, 'n');
  for (uint32_t f = 1; f <= count; ++f) {
    const std::string name = "\\" + pad + std::to_string(f);
    SendTo(fd, DataDatagram(PKT_DATA, f, 0, 0, 0, name, nullptr, 0), group);
    if (f % per_ms == 0) SleepMs(1);
    if (f % 1000 == 0) {
      // A receiver that failed early stops the stream.
      sockaddr_in from{};
      uint8_t status = 0;
      const Packet r = Receive(reply_fd, 0, &from);
      if (!r.empty() && DecodeFinish(Bytes(r.data(), r.size()), &status) && status != 0) {
        Say("receiver failed");
        break;
      }
    }
  }
  Say("names sent");
  Linger(reply_fd, linger);
  Say("done");
  close(fd);
  close(reply_fd);
  return 0;
}

int Report(int ms) {
  Heartbeat heartbeat;
  Say("reporting");
  SleepMs(ms);
  Say("done");
  return 0;
}

int Receiver(int port, const std::string &mode, int timeout_ms) {
  const bool at_master = mode == "master";
  if (!at_master && mode != "pass") return 2;
  const int fd = UdpSocket(port);
  if (fd < 0) return 1;
  ip_mreq m{};
  m.imr_multiaddr.s_addr = inet_addr(kGroup);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return 1;
  Say("listening");
  sockaddr_in sender{};
  bool have_sender = false, failed = false, answered = false;
  uint32_t file_count = 0;
  auto reply = [&](const Packet &p) {
    if (have_sender) SendTo(fd, p, sender);
  };
  // The last word: a success after the failure reported earlier.
  auto take_back = [&] {
    reply(Finish(0));
    Say("finish 0");
    SleepMs(500);
    Say("done");
    close(fd);
    return 0;
  };
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (MsLeft(end) > 0) {
    sockaddr_in from{};
    const Packet r = Receive(fd, MsLeft(end), &from);
    if (r.empty()) continue;
    sender = from;
    sender.sin_port = htons(static_cast<uint16_t>(port + REPLY_PORT_OFFSET));
    have_sender = true;
    const Bytes d(r.data(), r.size());
    TaskPacket task;
    uint32_t master = 0;
    switch (PacketTypeOf(d)) {
      case PKT_COLLECT: {
        Packet c(CLIENT_SIZE);
        EncodeClient(c.data(), 1);
        reply(c);
        break;
      }
      case PKT_TASK:
        if (DecodeTask(d, &task)) file_count = task.file_count;
        break;
      case PKT_DATA:
        if (!at_master && !failed) {
          reply(Finish(1));
          failed = true;
          Say("finish 1");
        }
        break;
      case PKT_FINISH:
        if (answered) break;
        answered = true;
        reply(Small(EncodeAnswer, at_master ? 1 : 0, ANSWER_SIZE));
        Say(at_master ? "answer 1" : "answer 0");
        if (!at_master) return take_back();
        break;
      case PKT_NOT_MASTER:
        // A sender that moved on at the failure: take it back all the same.
        if (at_master && failed) return take_back();
        break;
      case PKT_MASTER:
        if (!DecodeMaster(d, &master)) break;
        if (master == 1) {
          failed = true;
          reply(Finish(1));
          Say("finish 1");
          Packet a(ACK_SIZE);
          EncodeAck(a.data(), file_count + 1, 0);
          reply(a);
        } else {
          return take_back();
        }
        break;
      default:
        break;
    }
  }
  Say("timed out");
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](size_t i) { return std::atol(a[i].c_str()); };
  if (a.size() >= 4 && a[0] == "task")
    return Task(static_cast<int>(num(1)), a[2], std::vector<std::string>(a.begin() + 3, a.end()));
  if (a.size() == 6 && a[0] == "huge")
    return Huge(static_cast<int>(num(1)), a[2], static_cast<uint32_t>(num(3)),
                static_cast<uint32_t>(num(4)), static_cast<int>(num(5)));
  if ((a.size() == 5 || a.size() == 6) && a[0] == "names")
    return Names(static_cast<int>(num(1)), a[2], static_cast<uint32_t>(num(3)), static_cast<int>(num(4)),
                 a.size() == 6 && num(5) > 0 ? static_cast<uint32_t>(num(5)) : 32u);
  if (a.size() == 2 && a[0] == "report") return Report(static_cast<int>(num(1)));
  if (a.size() == 4 && a[0] == "receiver")
    return Receiver(static_cast<int>(num(1)), a[2], static_cast<int>(num(3)));
  std::fprintf(stderr, "usage: scripted_sender task|huge|names|report|receiver ... (see source)\n");
  return 2;
}
