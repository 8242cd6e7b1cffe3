/*
 * Encodes protocol packets and sends them from one UDP socket, while a second socket on the reply
 * port gathers the answers. Task, Block and Pass derive their numbers from FakeFile, whose block
 * arithmetic must agree with the bytes it hands out. Packets leave as soon as their method is
 * called, and replies are read only when a test calls NextReply, WaitFor or Drain, which append
 * them to one log. Nothing is locked, and ok() should be checked before the first send.
 */
#include "support/fake_sender.h"

#include <algorithm>

#include "protocol/packets.h"
#include "support/native_platform.h"

namespace brelk::test {
namespace {

Platform *P() { return NativePlatform(); }

}  // namespace

// Copes with short replies: past the end gives 0xFFFFFFFF, and fewer than four bytes left gives
// just the byte at offset. With offset 3, a 4-byte reply yields bytes[3] and a 7-byte reply a full
// u32.
uint32_t Reply::U32(size_t offset) const {
  if (bytes.size() < offset + 1) return 0xFFFFFFFFu;
  if (bytes.size() < offset + 4) return bytes[offset];
  return ReadU32(&bytes[offset]);
}

// A size that is an exact multiple of BLOCK_SIZE ends in an empty block: two full blocks of data
// give LastBlock 2, LastLength 0 and Blocks 3. An empty file still has one block, number 0.
uint32_t FakeFile::LastBlock() const { return static_cast<uint32_t>(Size() / BLOCK_SIZE); }

uint16_t FakeFile::LastLength() const { return static_cast<uint16_t>(Size() % BLOCK_SIZE); }

std::string FakeFile::BlockBytes(uint32_t block) const {
  const uint64_t off = uint64_t{block} * BLOCK_SIZE;
  // The inner min stops the unsigned subtraction from wrapping past the end. For a size of
  // BLOCK_SIZE + 10, block 1 gets 10 bytes and block 2 gets none.
  const uint64_t n = std::min<uint64_t>(BLOCK_SIZE, Size() - std::min(off, Size()));
  std::string bytes(static_cast<size_t>(n), '\0');
  // copy takes only what contents still holds from off, so the rest of the block keeps its zeros.
  // The guard is needed because copy throws when the offset lies beyond the string.
  if (off < contents.size()) contents.copy(bytes.data(), static_cast<size_t>(n), static_cast<size_t>(off));
  return bytes;
}

FakeSender::FakeSender(uint32_t group, uint16_t port, uint16_t source_port, uint32_t source_addr)
    : group_(group), port_(port) {
  P()->SocketStartup();
  uint32_t lo = ParseIpv4("127.0.0.1");
  const uint32_t source = source_addr != 0 ? source_addr : lo;
  send_ = P()->OpenUdpSocket();
  reply_ = P()->OpenUdpSocket();
  // The chain stops at the first failure. The reply socket is bound here, before the probe below
  // is sent to it. Group traffic leaves by loopback even when source_addr names another address,
  // and a TTL of 1 keeps it from being routed on.
  ok_ = send_ != kNoSocket && reply_ != kNoSocket && P()->SetReuseAddress(reply_) &&
        P()->Bind(reply_, SockAddr{0, static_cast<uint16_t>(port + REPLY_PORT_OFFSET)}) &&
        P()->SetReuseAddress(send_) && P()->Bind(send_, SockAddr{source, source_port}) &&
        P()->SetMulticastInterface(send_, lo) && P()->SetMulticastTtl(send_, 1);
  source_port_ = source_port;
  if (ok_ && source_port == 0) {
    // Learn the ephemeral port from a datagram sent to ourselves.
    uint8_t probe[3] = {0, 0, 0};
    P()->SendTo(send_, probe, sizeof probe,
                SockAddr{lo, static_cast<uint16_t>(port + REPLY_PORT_OFFSET)});
    SockAddr from;
    uint8_t buf[8];
    // Read straight from the socket instead of through NextReply, so the probe never shows up in
    // log().
    if (P()->WaitReadable(reply_, 1000) && P()->ReceiveFrom(reply_, buf, sizeof buf, &from) >= 0)
      source_port_ = from.port;
    else
      ok_ = false;
  }
}

FakeSender::~FakeSender() {
  if (send_ != kNoSocket) P()->CloseSocket(send_);
  if (reply_ != kNoSocket) P()->CloseSocket(reply_);
  // Balances the SocketStartup in the constructor and comes after both sockets are closed.
  P()->SocketCleanup();
}

bool FakeSender::Send(const std::vector<uint8_t> &dgram) {
  return SendTo(dgram, SockAddr{group_, port_});
}

bool FakeSender::SendTo(const std::vector<uint8_t> &dgram, const SockAddr &to) {
  return P()->SendTo(send_, dgram.data(), dgram.size(), to);
}

SockAddr FakeSender::ReceiverAt() const { return SockAddr{ParseIpv4("127.0.0.1"), port_}; }

void FakeSender::Collect() {
  std::vector<uint8_t> b(COLLECT_SIZE);
  EncodeHeader(b.data(), PKT_COLLECT);
  Send(b);
}

void FakeSender::ServerOs(uint8_t is_nt) {
  std::vector<uint8_t> b(SERVER_OS_SIZE);
  EncodeServerOs(b.data(), is_nt);
  Send(b);
}

void FakeSender::Task(const std::vector<FakeFile> &files, int32_t folder, const std::string &path) {
  uint32_t total = 0;
  // Counts empty closing blocks too: an empty file and one of exactly BLOCK_SIZE bytes give 1 + 2
  // = 3.
  for (const FakeFile &f : files) total += f.Blocks();
  TaskRaw(total, static_cast<uint32_t>(files.size()), folder, path);
}

void FakeSender::TaskRaw(uint32_t total_blocks, uint32_t file_count, int32_t folder,
                         const std::string &path) {
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, path);
  std::vector<uint8_t> b(TASK_SIZE);
  EncodeTask(b.data(), total_blocks, file_count, folder, field, len);
  Send(b);
}

void FakeSender::EmptyDirs(const std::vector<std::string> &names) {
  std::vector<std::vector<uint8_t>> fields;
  std::vector<const uint8_t *> ptrs;
  std::vector<uint32_t> lengths;
  // Names beyond MAX_DIRS_PER_PACKET are left out; a longer list needs several calls.
  size_t count = std::min<size_t>(names.size(), MAX_DIRS_PER_PACKET);
  // Sized once before the loop, so the pointers gathered in ptrs stay valid until the packet is
  // encoded.
  fields.resize(count, std::vector<uint8_t>(NAME_FIELD_SIZE));
  for (size_t i = 0; i < count; ++i) {
    lengths.push_back(FillNameField(fields[i].data(), names[i]));
    ptrs.push_back(fields[i].data());
  }
  std::vector<uint8_t> b(EMPTY_DIR_HEADER_SIZE + count * DIR_ENTRY_SIZE);
  EncodeEmptyDir(b.data(), static_cast<uint32_t>(count), ptrs.data(), lengths.data());
  Send(b);
}

void FakeSender::Block(const std::vector<FakeFile> &files, uint32_t file, uint32_t block,
                       uint8_t type) {
  // file must lie in 1..files.size(), since it indexes the list directly: file 1 is files[0].
  // block may lie past the end, in which case the body is empty.
  const FakeFile &f = files[file - 1];
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, f.name);
  const std::string body = f.BlockBytes(block);
  std::vector<uint8_t> b(DATA_PACKET_SIZE);
  // The buffer has room for a full packet; EncodeData returns the size really used, and the resize
  // below makes a short last block go out as a short datagram.
  size_t size = EncodeData(b.data(), type, file, block, f.LastBlock(), type == PKT_DATA ? 1 : 0,
                           f.LastLength(), field, len,
                           Bytes(reinterpret_cast<const uint8_t *>(body.data()), body.size()));
  b.resize(size);
  Send(b);
}

void FakeSender::Pass(const std::vector<FakeFile> &files,
                      const std::set<std::pair<uint32_t, uint32_t>> &skip) {
  // Counts packets sent, not those skipped, so the pause comes after each 64 real sends.
  int sent = 0;
  for (uint32_t i = 1; i <= files.size(); ++i)
    for (uint32_t b = 0; b < files[i - 1].Blocks(); ++b) {
      // Pairs are (file, block) with files counted from 1 and blocks from 0: {1, 0} drops the
      // first block of the first file.
      if (skip.count({i, b}) != 0) continue;
      Block(files, i, b);
      // Keep the loopback socket buffers from overflowing.
      if (++sent % 64 == 0) P()->SleepMs(2);
    }
}

void FakeSender::Finish() {
  std::vector<uint8_t> b(FINISH_SIZE);
  EncodeFinish(b.data(), 0);
  Send(b);
}

void FakeSender::Stop() {
  std::vector<uint8_t> b(STOP_SIZE);
  EncodeHeader(b.data(), PKT_STOP);
  Send(b);
}

void FakeSender::Report() {
  std::vector<uint8_t> b(REPORT_SIZE);
  EncodeReport(b.data());
  // Goes to the fixed report group and port, not to the group and port given to the constructor.
  SendTo(b, SockAddr{ParseIpv4(REPORT_GROUP), static_cast<uint16_t>(REPORT_PORT)});
}

void FakeSender::Master(const SockAddr &to, uint32_t value) {
  std::vector<uint8_t> b(MASTER_SIZE);
  EncodeMaster(b.data(), value);
  SendTo(b, to);
}

void FakeSender::NotMaster(const SockAddr &to, uint8_t complete, uint8_t retry) {
  std::vector<uint8_t> b(NOT_MASTER_SIZE);
  EncodeNotMaster(b.data(), complete, retry);
  SendTo(b, to);
}

// Returns nullopt on a timeout and on a receive error alike. At most 64 bytes of a reply are kept.
std::optional<Reply> FakeSender::NextReply(uint32_t timeout_ms) {
  if (!P()->WaitReadable(reply_, timeout_ms)) return std::nullopt;
  Reply r;
  r.bytes.resize(64);
  int n = P()->ReceiveFrom(reply_, r.bytes.data(), r.bytes.size(), &r.from);
  if (n < 0) return std::nullopt;
  r.bytes.resize(static_cast<size_t>(n));
  log_.push_back(r);
  return r;
}

std::optional<Reply> FakeSender::WaitFor(uint8_t type, uint32_t timeout_ms) {
  // A fixed deadline keeps unrelated replies from extending the wait: with a timeout of 500,
  // another type arriving after 200 ms leaves 300. A timeout of 0 returns at once without looking
  // at the socket.
  uint64_t end = P()->NowMs() + timeout_ms;
  for (;;) {
    uint64_t now = P()->NowMs();
    if (now >= end) return std::nullopt;
    std::optional<Reply> r = NextReply(static_cast<uint32_t>(end - now));
    if (!r) return std::nullopt;
    if (r->type() == type) return r;
  }
}

std::vector<Reply> FakeSender::Drain(uint32_t ms) {
  std::vector<Reply> out;
  uint64_t end = P()->NowMs() + ms;
  for (;;) {
    uint64_t now = P()->NowMs();
    if (now >= end) return out;
    std::optional<Reply> r = NextReply(static_cast<uint32_t>(end - now));
    // An empty result does not end the loop, so Drain runs for the full ms even when nothing
    // arrives.
    if (r) out.push_back(*r);
  }
}

}  // namespace brelk::test
