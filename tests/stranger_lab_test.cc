// A stranger on the segment against a running task of the real program:
// one host that attacks, with its own address or a forged one (a raw
// socket; the forged sources are the lab subnet's broadcast address and
// the addresses of lab hosts). Each row runs a whole transfer and checks
// how it ends for the sender and every receiver, what lands on disk, and
// the traffic the attack drew. The peers are tests/programs/hostile_peer.cc
// and wire_peer.cc.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelk.h"
#include "protocol/extension.h"
#include "protocol/packets.h"
#include "server/sender_core.h"
#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

constexpr const char *kGroup = "235.9.2.9";
constexpr const char *kPort = "27001";
constexpr const char *kReplyPort = "27003";
constexpr const char *kBroadcast = "10.251.0.255";  // the lab subnet's

std::string Peer() { return Lab::ProgramPath("hostile_peer"); }

// The "failed" list of the sender's summary as "address:code" entries.
std::vector<std::string> FailedList(const std::string &output) {
  const auto summary = JsonEvents(output, "summary");
  std::vector<std::string> out;
  if (summary.empty()) return out;
  const std::string &line = summary.back();
  for (size_t at = line.find("\"address\":\""); at != std::string::npos;
       at = line.find("\"address\":\"", at + 1)) {
    const size_t from = at + 11;
    const std::string address = line.substr(from, line.find('"', from) - from);
    out.push_back(address + ":" + std::to_string(JsonInt(line.substr(at), "code").value_or(-1)));
  }
  return out;
}

// A number that follows `word ` in text, or -1.
long NumberAfter(const std::string &text, const std::string &word) {
  const size_t at = text.find(word + " ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + word.size() + 1));
}

class StrangerLab : public ::testing::Test {
 protected:
  // Every receiver (hosts 1..n) ended 0 with the source's tree.
  void ExpectEveryTreeArrived(BrelkLab &bl, std::vector<std::shared_ptr<LabProcess>> &rx) {
    for (size_t h = 1; h < rx.size(); ++h) {
      SCOPED_TRACE("receiver host " + std::to_string(h));
      int status = -1;
      ASSERT_TRUE(rx[h]->Wait(ScaledMs(30000), &status)) << rx[h]->Output();
      EXPECT_EQ(status, 0) << rx[h]->Output();
      EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(static_cast<int>(h))), "");
    }
  }

  // Receivers on hosts 1..receivers, a PKT_CLIENT of `kind` forged from
  // `forged` by host `attacker` through the collection, and the sender on
  // host 0 waiting for one more receiver than there are, until its task
  // began. The attacker process is returned in *join.
  std::shared_ptr<LabProcess> StartWithAForgedMember(BrelkLab &bl, int receivers, int attacker,
                                                     const std::string &forged, const char *kind,
                                                     std::vector<std::shared_ptr<LabProcess>> *rx,
                                                     std::shared_ptr<LabProcess> *join) {
    rx->assign(static_cast<size_t>(1 + receivers), nullptr);
    for (int h = 1; h <= receivers; ++h) {
      (*rx)[static_cast<size_t>(h)] = bl.StartReceiver(h);
      if (!(*rx)[static_cast<size_t>(h)]) return nullptr;
    }
    *join = bl.lab().Spawn(attacker, {Peer(), "spoof", forged, kPort, bl.lab().host(0).address(), kReplyPort,
                                      kind, "100", "30"});
    if (!*join || !(*join)->WaitForOutput("spoofing", ScaledMs(5000))) return nullptr;
    auto tx = bl.StartSender(0, receivers + 1);
    if (tx && !tx->WaitForOutput("{\"event\":\"begin\"", ScaledMs(15000))) ADD_FAILURE() << tx->Output();
    return tx;
  }
};

// Replies that cannot be sent: a PKT_CLIENT forged from the broadcast
// address joins the collection (its appointment cannot go out), and during
// the task PKT_COLLECT to the group and PKT_ACK to the sender, both forged
// from that address, ask for answers that cannot go out either. Each is
// that one reply's failure: the phantom is listed, the task goes on.
TEST_F(StrangerLab, RepliesThatCannotBeSentFailThemselvesAlone) {
  constexpr int kReceivers = 2, kAttacker = 3;
  BrelkLab bl(1 + kReceivers + 1, 512 * 1024);
  ASSERT_TRUE(bl.ok());
  const std::string sender = bl.lab().host(0).address();
  std::vector<std::shared_ptr<LabProcess>> rx;
  std::shared_ptr<LabProcess> join;
  auto tx = StartWithAForgedMember(bl, kReceivers, kAttacker, kBroadcast, "client", &rx, &join);
  ASSERT_TRUE(tx);
  auto collect = bl.lab().Spawn(kAttacker, {Peer(), "spoof", kBroadcast, kPort, kGroup, kPort, "collect", "50", "20"});
  auto ack = bl.lab().Spawn(kAttacker, {Peer(), "spoof", kBroadcast, kPort, sender, kReplyPort, "ack", "50", "20"});
  ASSERT_TRUE(collect && ack);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output();
  EXPECT_EQ(status, 4) << tx->Output();
  EXPECT_EQ(FailedList(tx->Output()), std::vector<std::string>{std::string(kBroadcast) + ":" +
                                                               std::to_string(ERR_SEND_FAILED)})
      << tx->Output();
  ExpectEveryTreeArrived(bl, rx);
  for (auto *p : {&collect, &ack}) {
    ASSERT_TRUE((*p)->Wait(ScaledMs(10000), &status));
    EXPECT_EQ(status, 0) << (*p)->Output();
  }
}

// Junk on the heartbeat group all through a task that outlasts the
// receivers' patience with a silent sender: the sender's heartbeat still
// counts, and nobody is given up.
TEST_F(StrangerLab, JunkOnTheHeartbeatGroupDoesNotCrowdOutTheSender) {
  constexpr int kReceivers = 2, kAttacker = 3;
  BrelkLab bl(1 + kReceivers + 1, 1536 * 1024);
  ASSERT_TRUE(bl.ok());
  std::vector<std::shared_ptr<LabProcess>> rx(1 + kReceivers);
  for (int h = 1; h <= kReceivers; ++h) ASSERT_TRUE(rx[h] = bl.StartReceiver(h));
  // About 20 s at this rate: four looks for the heartbeat and more.
  auto tx = bl.StartSender(0, kReceivers, {"--rate", "80K"});
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->WaitForOutput("{\"event\":\"begin\"", ScaledMs(15000))) << tx->Output();
  auto junk = bl.lab().Spawn(kAttacker, {Peer(), "junk", REPORT_GROUP, std::to_string(REPORT_PORT), "6000", "4"});
  ASSERT_TRUE(junk);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(90000), &status)) << tx->Output();
  EXPECT_EQ(status, 0) << tx->Output();
  EXPECT_TRUE(junk->Running()) << "the junk ended before the task:\n" << junk->Output();
  ExpectEveryTreeArrived(bl, rx);
}

// A host of its own joins the collection advertising every feature, says
// it lacks a few blocks, and once appointed asks for ranges without end,
// each from another first block. Its turn ends once it has drawn the bound
// of what it reported; it is listed, the task ends, and the resends it drew
// stay within that bound.
TEST_F(StrangerLab, AMasterThatNeverStopsAskingIsCutOffAtItsBound) {
  constexpr int kReceivers = 2, kGreedy = 3;
  constexpr uint32_t kLost = 20;
  BrelkLab bl(1 + kReceivers + 1, 1536 * 1024);
  ASSERT_TRUE(bl.ok());
  auto greedy = bl.lab().Spawn(kGreedy, {Peer(), "greedy", kGroup, kPort, std::to_string(kLost),
                                         std::to_string(ScaledMs(60000))});
  ASSERT_TRUE(greedy && greedy->WaitForOutput("ready", ScaledMs(5000)));
  std::vector<std::shared_ptr<LabProcess>> rx(1 + kReceivers);
  for (int h = 1; h <= kReceivers; ++h) ASSERT_TRUE(rx[h] = bl.StartReceiver(h));
  auto tx = bl.StartSender(0, kReceivers + 1);
  ASSERT_TRUE(tx);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output() << greedy->Output();
  EXPECT_EQ(status, 4) << tx->Output();
  EXPECT_EQ(FailedList(tx->Output()),
            std::vector<std::string>{bl.lab().host(kGreedy).address() + ":" + std::to_string(ERR_REPAIR_BEYOND_LOSS)})
      << tx->Output();
  ExpectEveryTreeArrived(bl, rx);
  ASSERT_TRUE(greedy->Wait(ScaledMs(70000), &status)) << greedy->Output();
  EXPECT_NE(greedy->Output().find("appointed"), std::string::npos) << greedy->Output();
  const long requests = NumberAfter(greedy->Output(), "requests");
  const long resends = NumberAfter(greedy->Output(), "resends");
  RecordProperty("greedy_requests", std::to_string(requests));
  RecordProperty("greedy_resends", std::to_string(resends));
  EXPECT_GT(requests, 0) << greedy->Output();
  EXPECT_LE(resends, static_cast<long>(SenderCore::RESEND_FACTOR * kLost + SenderCore::RESEND_SLACK))
      << greedy->Output();
}

// A host that stays silent is made a member by a PKT_CLIENT forged in its
// name during the collection, then "its" answer and range requests are
// forged too, all through the repair. Without the token of its appointment
// (which went to the silent host) no request is served: nothing but the
// appointments themselves is reflected at it.
TEST_F(StrangerLab, RequestsForgedInASilentHostsNameReflectNothingAtIt) {
  constexpr int kReceivers = 2, kAttacker = 3, kSilent = 4;
  BrelkLab bl(1 + kReceivers + 2, 512 * 1024);
  ASSERT_TRUE(bl.ok());
  const std::string sender = bl.lab().host(0).address();
  const std::string silent = bl.lab().host(kSilent).address();
  // It counts what reaches it for as long as the task takes and a while.
  auto sink = bl.lab().Spawn(kSilent, {Peer(), "sink", kPort, std::to_string(ScaledMs(20000))});
  ASSERT_TRUE(sink && sink->WaitForOutput("ready", ScaledMs(5000)));
  std::vector<std::shared_ptr<LabProcess>> rx;
  std::shared_ptr<LabProcess> join;
  auto tx = StartWithAForgedMember(bl, kReceivers, kAttacker, silent, "client-all", &rx, &join);
  ASSERT_TRUE(tx);
  auto answer = bl.lab().Spawn(kAttacker, {Peer(), "spoof", silent, kPort, sender, kReplyPort, "answer", "200", "10", "100"});
  auto ranges = bl.lab().Spawn(kAttacker, {Peer(), "spoof", silent, kPort, sender, kReplyPort, "ranges", "3000", "5", "0"});
  ASSERT_TRUE(answer && ranges);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output();
  // 4: the phantom is listed, also when the watch gave up on it as master
  // and ended the task with 1460.
  EXPECT_EQ(status, 4) << tx->Output();
  EXPECT_EQ(JsonInt(JsonEvents(tx->Output(), "summary").back(), "resent"), 0) << tx->Output();
  const std::vector<std::string> failed = FailedList(tx->Output());
  ASSERT_EQ(failed.size(), 1u) << tx->Output();
  EXPECT_EQ(failed[0].substr(0, silent.size() + 1), silent + ":") << tx->Output();
  ExpectEveryTreeArrived(bl, rx);
  ranges->Kill(SIGKILL);
  ASSERT_TRUE(sink->Wait(ScaledMs(30000), &status)) << sink->Output();
  RecordProperty("silent_host_received", sink->Output());
  const long largest = NumberAfter(sink->Output(), "largest");
  const long bytes = NumberAfter(sink->Output(), "bytes");
  ASSERT_GE(largest, 0) << sink->Output();
  EXPECT_LE(largest, static_cast<long>(MASTER_WITH_TOKEN_SIZE)) << "a resend reached the silent host: " << sink->Output();
  EXPECT_LE(bytes, 2000) << sink->Output();
}

// A PKT_CLIENT advertising every feature, forged from the address and port
// of a receiver of the original wire, while the collection runs: the
// address answered twice, differently, so the group keeps the classic wire
// and the classic receiver hears only packets it understands.
TEST_F(StrangerLab, ACapabilitySpoofFromAClassicReceiversAddressKeepsTheClassicWire) {
  constexpr int kReceivers = 2, kClassic = 3, kAttacker = 4;
  BrelkLab bl(1 + kReceivers + 2, 256 * 1024);
  ASSERT_TRUE(bl.ok());
  const std::string sender = bl.lab().host(0).address();
  auto classic = bl.lab().Spawn(kClassic, {Lab::ProgramPath("wire_peer"), "classic", kGroup, kPort,
                                           std::to_string(ScaledMs(3000))});
  ASSERT_TRUE(classic && classic->WaitForOutput("ready", ScaledMs(5000)));
  std::vector<std::shared_ptr<LabProcess>> rx(1 + kReceivers);
  for (int h = 1; h <= kReceivers; ++h) ASSERT_TRUE(rx[h] = bl.StartReceiver(h));
  auto spoof = bl.lab().Spawn(kAttacker, {Peer(), "spoof", bl.lab().host(kClassic).address(), kPort, sender,
                                          kReplyPort, "client-all", "150", "20"});
  ASSERT_TRUE(spoof && spoof->WaitForOutput("spoofing", ScaledMs(5000)));
  auto tx = bl.StartSender(0, kReceivers + 1);
  ASSERT_TRUE(tx);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(60000), &status)) << tx->Output();
  EXPECT_EQ(status, 0) << tx->Output();
  ExpectEveryTreeArrived(bl, rx);
  ASSERT_TRUE(classic->Wait(ScaledMs(20000), &status)) << classic->Output();
  EXPECT_EQ(status, 0);
  // wire_peer prints "type T count N largest L" for every type it saw.
  std::istringstream lines(classic->Output());
  std::string line;
  while (std::getline(lines, line)) {
    const long type = NumberAfter(line, "type");
    if (type >= 0) {
      EXPECT_LT(type, 64) << "a packet of the extended wire reached the classic receiver: " << line;
    }
  }
}

}  // namespace
}  // namespace brelk::test
