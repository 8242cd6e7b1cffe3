// The sender's reply handling (the reply-receive thread's body) on an
// arbitrary sequence of reply datagrams (see datagram_script.h), without
// sockets. The task is a small tree on the sandbox drive with three
// receivers in the client table; resends read the real files.
//
// Sources: 0 and 1 are the first receiver (the master) on two ports, 2 the
// second receiver, 3 a host outside the table.
//
// Input: byte 0 picks the retry cycle (bit 0) and whether some receiver is
// already incomplete (bit 1); the rest is the datagram script.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "fuzz_platform.h"
#include "server/multicast_server.h"

namespace {

using brelk::fuzz::FuzzPlatform;

FuzzPlatform *Platform() {
  static FuzzPlatform *platform = [] {
    auto *p = new FuzzPlatform();
    p->SetClockSpeed(1000);
    brelk::SetPlatform(p);
    namespace fs = std::filesystem;
    fs::path root(p->sandbox());
    fs::create_directories(root / "src" / "sub");
    std::ofstream(root / "src" / "a.txt") << "hello";
    std::ofstream(root / "src" / "sub" / "b.bin") << std::string(5000, 'b');
    std::ofstream(root / "src" / "z") << "";
    return p;
  }();
  return platform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzPlatform *p = Platform();
  if (size < 1) return 0;
  std::vector<brelk::fuzz::ScriptedDatagram> script =
      brelk::fuzz::ParseScript(data + 1, size - 1);
  if (script.empty() || script.size() > 64) return 0;

  CMultiCastServer server;
  if (server.InitSockets(0) != 1) abort();
  CStringArray names;
  names.Add("T:\\src");
  server.SetSubDirTrans(1);
  if (server.SetSelectFiles(&names) != 1) abort();
  const uint32_t files = server.FileSelection().FileCount();
  server.SetTaskCounts(files, server.FileSelection().CountTotalBlocks());
  const uint32_t a = brelk::ParseIpv4("10.0.0.1");
  const uint32_t b = brelk::ParseIpv4("10.0.0.2");
  const uint32_t c = brelk::ParseIpv4("10.0.0.3");
  for (uint32_t addr : {a, b, c}) server.AddClient({addr, 27003});
  server.SetRetryState(data[0] & 1, (data[0] >> 1) & 1);

  p->FeedSocket(FuzzPlatform::kAnySocket, std::deque(script.begin(), script.end()),
                {{a, 27001}, {a, 40000}, {b, 27001}, {brelk::ParseIpv4("10.0.0.9"), 27001}});
  CMultiCastServer::ReplyThreadProc(&server);
  p->FeedSocket(brelk::kNoSocket, {}, {});

  const int count = server.GetClientCount();
  if (count < 3 || count > MAX_CLIENTS) abort();
  if (server.Master() < 0 || server.Master() > count) abort();
  ERR_INFO info{};
  if (server.GetErrInfo(&info) > count) abort();
  server.DeInitServer();
  return 0;
}
