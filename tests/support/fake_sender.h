// A scripted sender for receiver tests: sends exactly the packets a test
// asks for (gaps included) to the data group, or to one receiver, and reads
// the receivers' replies on port P + 2.
//
// It talks through the native platform directly, so a fake platform that a
// test installs for the receiver neither sees nor breaks the sender's
// traffic. Group traffic is sent on the loopback interface (the test runs in
// a private namespace, see tests/lab/netns_run). Use from one thread.
#ifndef BRELK_TESTS_SUPPORT_FAKE_SENDER_H_
#define BRELK_TESTS_SUPPORT_FAKE_SENDER_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace brelk::test {

struct Reply {
  SockAddr from;
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes.size() > 2 ? bytes[2] : 0; }
  // The u32 at offset 3 (ACK file, ANSWER count), or the byte for FINISH.
  uint32_t U32(size_t offset) const;
};

// One file of a scripted task: its relative DOS name ("\\dir\\a.txt") and
// its bytes.
struct FakeFile {
  std::string name;
  std::string contents;
  // When nonzero, the file's length, of which contents holds the start and
  // the rest reads as zero bytes: a large file without its memory.
  uint64_t size = 0;
  uint64_t Size() const { return size != 0 ? size : contents.size(); }
  uint32_t LastBlock() const;
  uint32_t Blocks() const { return LastBlock() + 1; }
  uint16_t LastLength() const;
  // The bytes of block `block` (BLOCK_SIZE, fewer in the last, none past it).
  std::string BlockBytes(uint32_t block) const;
};

class FakeSender {
 public:
  // group in network order; port P. Binds the reply socket to P + 2 (with
  // address reuse) and a sending socket to an ephemeral port (or to
  // source_port when given) of 127.0.0.1 (or of source_addr, another
  // loopback address, to play another host).
  FakeSender(uint32_t group, uint16_t port, uint16_t source_port = 0, uint32_t source_addr = 0);
  ~FakeSender();
  FakeSender(const FakeSender &) = delete;
  FakeSender &operator=(const FakeSender &) = delete;

  bool ok() const { return ok_; }
  uint16_t source_port() const { return source_port_; }

  // Raw datagrams.
  bool Send(const std::vector<uint8_t> &dgram);
  bool SendTo(const std::vector<uint8_t> &dgram, const SockAddr &to);

  // Packets to the group.
  void Collect();
  void ServerOs(uint8_t is_nt);
  // Target path as given (DOS form); folder -1 for a literal path.
  void Task(const std::vector<FakeFile> &files, int32_t folder, const std::string &path);
  void TaskRaw(uint32_t total_blocks, uint32_t file_count, int32_t folder, const std::string &path);
  void EmptyDirs(const std::vector<std::string> &names);
  // Block b of file (1-based index) as PKT_DATA (or PKT_RESEND).
  void Block(const std::vector<FakeFile> &files, uint32_t file, uint32_t block,
             uint8_t type = 11 /* PKT_DATA */);
  // Every block of every file in order, except those in skip.
  void Pass(const std::vector<FakeFile> &files,
            const std::set<std::pair<uint32_t, uint32_t>> &skip = {});
  void Finish();
  void Stop();
  void Report();

  // Unicast to one receiver (its data socket: address, port P).
  void Master(const SockAddr &to, uint32_t value);
  void NotMaster(const SockAddr &to, uint8_t complete, uint8_t retry);

  // The next reply within timeout_ms.
  std::optional<Reply> NextReply(uint32_t timeout_ms);
  // Replies until one of type arrives (others are kept in log()).
  std::optional<Reply> WaitFor(uint8_t type, uint32_t timeout_ms);
  // Everything that arrives within ms.
  std::vector<Reply> Drain(uint32_t ms);
  const std::vector<Reply> &log() const { return log_; }

  // The receiver's data-socket address as seen from here (127.0.0.1:P).
  SockAddr ReceiverAt() const;

 private:
  uint32_t group_;
  uint16_t port_;
  Socket send_ = kNoSocket;
  Socket reply_ = kNoSocket;
  uint16_t source_port_ = 0;
  bool ok_ = false;
  std::vector<Reply> log_;
};

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_FAKE_SENDER_H_
