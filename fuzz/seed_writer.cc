// Writes the seed corpora of the fuzz targets: valid packets and short
// valid conversations, in each target's input form.
//   fuzz_seed_writer <repo>/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datagram_script.h"
#include "protocol/compact_packets.h"
#include "protocol/packets.h"

namespace {

using namespace brelk;
using Packet = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Every output path is built on this root, so main must set it before its first Write.
fs::path g_root;

// Each seed becomes one file in a folder named after its target. Missing folders are created,
// parents included, and a file of the same name is truncated, so a rerun replaces seeds instead of
// appending to them.
void Write(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
  fs::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The encoder writes into a buffer of the largest packet size and returns the length it used, to
// which the vector is then cut. An encoder passed here must not write more than MAX_PACKET_SIZE
// bytes.
Packet Make(size_t (*encode)(uint8_t *)) {
  Packet p(MAX_PACKET_SIZE);
  p.resize(encode(p.data()));
  return p;
}

Packet Header(uint8_t type) {
  Packet p(3);
  EncodeHeader(p.data(), type);
  return p;
}

// The -1 is the folder id that means "use the path" rather than a special folder.
Packet Task(uint32_t blocks, uint32_t files, const std::string &path) {
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, path);
  Packet p(TASK_SIZE);
  EncodeTask(p.data(), blocks, files, -1, field, len);
  return p;
}

// last_length goes into the header of every block, but sets the payload size only when block
// equals last. Block 0 of the 1500-byte file therefore announces 404 while carrying a full 1096
// bytes.
Packet Data(uint8_t type, uint32_t file, uint32_t block, uint32_t last, uint8_t flag,
            uint16_t last_length, const std::string &name) {
  uint8_t field[NAME_FIELD_SIZE];
  uint32_t len = FillNameField(field, name);
  uint16_t n = block == last ? last_length : BLOCK_SIZE;
  // The fill letter follows the block number, 'a' for block 0 and 'b' for block 1, so blocks of
  // one file can be told apart in a dump.
  std::vector<uint8_t> bytes(n, static_cast<uint8_t>('a' + block % 26));
  Packet p(DATA_PACKET_SIZE);
  p.resize(EncodeData(p.data(), type, file, block, last, flag, last_length, field, len,
                      Bytes(bytes.data(), bytes.size())));
  return p;
}

Packet EmptyDirs(const std::vector<std::string> &names) {
  // All the name buffers are allocated before the loop because ptrs keeps raw addresses into them;
  // they must stay in place until EncodeEmptyDir has run.
  std::vector<std::vector<uint8_t>> fields(names.size(), std::vector<uint8_t>(NAME_FIELD_SIZE));
  std::vector<const uint8_t *> ptrs;
  std::vector<uint32_t> lengths;
  for (size_t i = 0; i < names.size(); ++i) {
    lengths.push_back(FillNameField(fields[i].data(), names[i]));
    ptrs.push_back(fields[i].data());
  }
  Packet p(MAX_PACKET_SIZE);
  p.resize(EncodeEmptyDir(p.data(), static_cast<uint32_t>(names.size()), ptrs.data(),
                          lengths.data()));
  return p;
}

Packet U32Packet(size_t (*encode)(uint8_t *, uint32_t), uint32_t v) {
  // 16 bytes is only scratch room for these short packets; an encoder that needs more must not be
  // passed here.
  Packet p(16);
  p.resize(encode(p.data(), v));
  return p;
}

Packet U8Packet(size_t (*encode)(uint8_t *, uint8_t), uint8_t v) {
  Packet p(16);
  p.resize(encode(p.data(), v));
  return p;
}

Packet NotMaster(uint8_t complete, uint8_t retry) {
  Packet p(NOT_MASTER_SIZE);
  EncodeNotMaster(p.data(), complete, retry);
  return p;
}

Packet Ack(uint32_t file, uint32_t block) {
  Packet p(ACK_SIZE);
  EncodeAck(p.data(), file, block);
  return p;
}

// The order of the items is the order in which a target plays the datagrams. The number beside
// each packet selects its source address, whose meaning each target defines for itself.
std::vector<uint8_t> Script(const std::vector<std::pair<int, Packet>> &items) {
  std::vector<uint8_t> out;
  for (const auto &[source, p] : items) fuzz::AppendDatagram(&out, source, p.data(), p.size());
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // Two files: "\a.txt" of 1500 bytes (blocks 0..1), "\sub\b" of 10 bytes.
  const uint32_t kBlocks = 3;
  Packet task = Task(kBlocks, 2, "T:\\dst");
  Packet a0 = Data(PKT_DATA, 1, 0, 1, 1, 1500 - BLOCK_SIZE, "\\a.txt");
  Packet a1 = Data(PKT_DATA, 1, 1, 1, 1, 1500 - BLOCK_SIZE, "\\a.txt");
  Packet b0 = Data(PKT_DATA, 2, 0, 0, 1, 10, "\\sub\\b");
  Packet ra1 = Data(PKT_RESEND, 1, 1, 1, 0, 1500 - BLOCK_SIZE, "\\a.txt");
  Packet rb0 = Data(PKT_RESEND, 2, 0, 0, 0, 10, "\\sub\\b");

  // The same task on the compact wire; its packets carry the tag 0, which
  // the receiver target replaces with the task's.
  auto xblock = [](uint8_t type, uint32_t file, uint32_t block, uint32_t last, uint16_t last_length) {
    const uint16_t n = block == last ? last_length : BLOCK_SIZE;
    Packet p(X_DATA_HEADER_SIZE + n, static_cast<uint8_t>('a' + block % 26));
    WriteCompactHeader(p.data(), type, 0, file, block, last, last_length);
    return p;
  };
  Packet xnames(COMPACT_MAX_DATAGRAM);
  {
    NamesPacketWriter w(xnames.data(), xnames.size(), 0);
    // Lengths count the terminator: six characters and a zero make 7, for both names.
    w.Add(1, reinterpret_cast<const uint8_t *>("\\a.txt"), 7);
    w.Add(2, reinterpret_cast<const uint8_t *>("\\sub\\b"), 7);
    // The writer works directly in this buffer, so the vector is cut to the used size only after
    // the last Add.
    xnames.resize(w.size());
  }
  Packet xa0 = xblock(PKT_X_DATA, 1, 0, 1, 1500 - BLOCK_SIZE);
  Packet xa1 = xblock(PKT_X_DATA, 1, 1, 1, 1500 - BLOCK_SIZE);
  Packet xb0 = xblock(PKT_X_DATA, 2, 0, 0, 10);
  Packet xra1 = xblock(PKT_X_RESEND, 1, 1, 1, 1500 - BLOCK_SIZE);
  Packet xpa1(X_PARITY_PACKET_SIZE, 'p');
  WriteParityHeader(xpa1.data(), 0, 1, 1, 1, 1500 - BLOCK_SIZE, 0);
  Packet offer(MASTER_WITH_OFFER_SIZE);
  EncodeMasterOffer(offer.data(), 1, CAP_RANGE_REPAIR | CAP_PARITY_REPAIR);
  Packet xrequest(X_NAME_REQUEST_SIZE);
  EncodeNameRequest(xrequest.data(), 0, 1, 2);

  // Decoders: one valid packet of each type.
  std::vector<std::pair<std::string, Packet>> packets = {
      {"collect", Header(PKT_COLLECT)},
      {"client", U8Packet(EncodeClient, 1)},
      {"master", U32Packet(EncodeMaster, 1)},
      {"not_master", NotMaster(1, 0)},
      {"ack", Ack(1, 1)},
      {"task", task},
      {"resend", ra1},
      {"finish", U8Packet(EncodeFinish, 0)},
      {"stop", Header(PKT_STOP)},
      {"empty_dir", EmptyDirs({"\\e1", "\\e2\\deep"})},
      {"data", a0},
      {"answer", U32Packet(EncodeAnswer, 2)},
      {"server_os", U8Packet(EncodeServerOs, 1)},
      {"report", Make(EncodeReport)},
      {"x_data", xa0},
      {"x_resend", xra1},
      {"x_names", xnames},
      {"x_name_request", xrequest},
      {"x_parity", xpa1},
  };
  for (const auto &[name, p] : packets) Write("decoders", name, p);

  // ConvertWireName: families byte, length, field.
  for (int families = 0; families < 4; ++families) {
    // The length 7 is stored low byte first and counts a terminator that the seed itself leaves
    // out; the target supplies it by zero-filling the rest of the field.
    std::vector<uint8_t> in = {static_cast<uint8_t>(families), 7, 0, 0, 0};
    std::string text = "\\a.txt";
    in.insert(in.end(), text.begin(), text.end());
    Write("wire_name", "name_" + std::to_string(families), in);
  }

  // SetSelectFiles: subdirectory flag, then names.
  auto names = [](uint8_t flag, const std::string &list) {
    std::vector<uint8_t> in = {flag};
    in.insert(in.end(), list.begin(), list.end());
    return in;
  };
  Write("select_files", "tree_with_subdirs", names(1, "T:\\src"));
  Write("select_files", "files_and_dir", names(0, "T:\\src\\a.txt\nT:\\src\\sub"));
  // One name is absent from the target's tree, one is on a drive other than T:, and one holds an
  // illegal character.
  Write("select_files", "missing_and_bad", names(1, "T:\\nothing\nC:\\x\nT:\\src\\?"));

  // Receiver conversations (source 0 is the sender).
  Write("receiver", "lossless", Script({{0, Header(PKT_COLLECT)}, {0, U8Packet(EncodeServerOs, 1)},
                                        {0, task}, {0, a0}, {0, a1}, {0, b0},
                                        {0, U8Packet(EncodeFinish, 0)},
                                        {0, U32Packet(EncodeMaster, 0)}}));
  // Only a0 arrives before the finish, so a1 and b0 are the two lost blocks, and they come back as
  // resends between the master and not-master packets.
  Write("receiver", "repair", Script({{0, task}, {0, a0}, {0, U8Packet(EncodeFinish, 0)},
                                      {0, U32Packet(EncodeMaster, 1)}, {0, ra1}, {0, rb0},
                                      {0, NotMaster(1, 0)}}));
  Write("receiver", "compact", Script({{0, task}, {0, xnames}, {0, xa0}, {0, xb0},
                                       {0, U8Packet(EncodeFinish, 0)}, {0, U32Packet(EncodeMaster, 1)},
                                       {0, xra1}, {0, NotMaster(1, 0)}}));
  // The loss is the same as in "compact", block 1 of the first file, but parity answers it. The
  // second copy of the parity packet covers a duplicate.
  Write("receiver", "compact_parity", Script({{0, task}, {0, xnames}, {0, xa0}, {0, xb0},
                                              {0, U8Packet(EncodeFinish, 0)}, {0, offer},
                                              {0, xpa1}, {0, xpa1}, {0, NotMaster(1, 0)}}));
  // Both blocks of the first file come before any name is known, the second file's block after.
  Write("receiver", "compact_names_late", Script({{0, task}, {0, xa0}, {0, xa1}, {0, xnames}, {0, xb0},
                                                  {0, U8Packet(EncodeFinish, 0)}}));
  // Sources 1 to 3 are not the sender, so their stop, data, master and rival task mix into a
  // running task. The final block follows the sender's own stop.
  Write("receiver", "dirs_and_strangers",
        Script({{0, task}, {0, EmptyDirs({"\\e1", "\\e2\\deep"})}, {2, Header(PKT_STOP)},
                {3, a0}, {1, U32Packet(EncodeMaster, 1)}, {0, Header(PKT_STOP)},
                {2, Task(kBlocks, 2, "T:\\other")}, {0, b0}}));

  // Sender replies (source 0 is the master).
  std::vector<uint8_t> replies = {0};
  auto add = [&replies](int source, const Packet &p) {
    fuzz::AppendDatagram(&replies, source, p.data(), p.size());
  };
  add(0, U8Packet(EncodeClient, 1));
  add(2, U32Packet(EncodeAnswer, 0));
  add(0, U32Packet(EncodeAnswer, 2));
  add(0, Ack(1, 1));
  add(0, Ack(2, 0));
  add(2, Ack(1, 0));
  // The target's task has three files, so file 4 lies beyond it; the target aborts if a resend
  // ever names such a file.
  add(0, Ack(4, 0));
  add(0, U8Packet(EncodeFinish, 0));
  Write("sender_replies", "repair", replies);
  // Bit 0 turns the retry cycle on.
  std::vector<uint8_t> failing = {1};
  // The size is passed as a constant because the packet is a temporary, which lives just until the
  // end of this call.
  fuzz::AppendDatagram(&failing, 2, U8Packet(EncodeFinish, 1).data(), FINISH_SIZE);
  fuzz::AppendDatagram(&failing, 3, U8Packet(EncodeClient, 0).data(), CLIENT_SIZE);
  fuzz::AppendDatagram(&failing, 0, Ack(3, 0).data(), ACK_SIZE);
  Write("sender_replies", "retry_cycle", failing);
  std::vector<uint8_t> requests = {8};  // the compact wire
  Packet request(X_NAME_REQUEST_SIZE);
  // The range 1 to 9 overruns the target's three files, and the target aborts if an answer goes
  // past file 3. The same request then comes from the first receiver, a host outside the table and
  // the second receiver.
  EncodeNameRequest(request.data(), 0, 1, 9);
  fuzz::AppendDatagram(&requests, 0, request.data(), request.size());
  fuzz::AppendDatagram(&requests, 3, request.data(), request.size());
  fuzz::AppendDatagram(&requests, 2, request.data(), request.size());
  Write("sender_replies", "name_requests", requests);
  return 0;
}
