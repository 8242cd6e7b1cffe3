// The real program across lab hosts: which wire the sender chooses for the
// receivers it found, seen by a peer on the segment (tests/programs/
// wire_peer.cc), and that every brelk receiver ends with the source's tree
// on either wire.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/compact_packets.h"
#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

constexpr int kBrelkReceivers = 2;
constexpr int kPeer = kBrelkReceivers + 1;  // the host of the wire peer
// Several blocks, several files (the tree's own small files and one big).
constexpr uint64_t kTreeBytes = 400 * 1024;

struct Seen {
  long count = 0;
  size_t largest = 0;
};

// "type T count N largest L" lines of the peer's output.
std::map<int, Seen> Types(const std::string &output) {
  std::map<int, Seen> out;
  std::istringstream in(output);
  std::string word;
  int type = 0;
  Seen s;
  while (in >> word) {
    if (word == "type" && in >> type >> word >> s.count >> word >> s.largest) out[type] = s;
  }
  return out;
}

struct WireCase {
  const char *what;
  bool classic_peer;  // the peer is a receiver of the original wire
  std::vector<std::string> send_options;
  bool compact;
  int lossy_host;  // a brelk receiver host whose link loses 10 %, or 0
};

void PrintTo(const WireCase &c, std::ostream *os) { *os << c.what; }

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, TheSenderChoosesTheWireTheGroupSharesAndEveryTreeArrives) {
  const WireCase &c = GetParam();
  BrelkLab bl(1 + kBrelkReceivers + 1, kTreeBytes);
  ASSERT_TRUE(bl.ok());
  if (c.lossy_host != 0) {
    // Every receiver must take part: the task's announcement is spared.
    ASSERT_TRUE(bl.lab().SetLoss(c.lossy_host, 10, Lab::TaskCopies::kSpared));
  }
  std::shared_ptr<LabProcess> rx[kBrelkReceivers + 1];
  for (int h = 1; h <= kBrelkReceivers; ++h) {
    rx[h] = bl.StartReceiver(h);
    ASSERT_TRUE(rx[h]);
  }
  auto peer = bl.lab().Spawn(kPeer, {Lab::ProgramPath("wire_peer"), c.classic_peer ? "classic" : "listen",
                                     "235.9.2.9", "27001", std::to_string(ScaledMs(3000))});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->WaitForOutput("ready", ScaledMs(10000))) << peer->Output();
  auto tx = bl.StartSender(0, kBrelkReceivers + (c.classic_peer ? 1 : 0), c.send_options);
  ASSERT_TRUE(tx);

  int status = -1;
  ASSERT_TRUE(tx->Wait(ScaledMs(90000), &status)) << tx->Output();
  EXPECT_EQ(status, 0) << tx->Output();
  for (int h = 1; h <= kBrelkReceivers; ++h) {
    SCOPED_TRACE("receiver host " + std::to_string(h));
    ASSERT_TRUE(rx[h]->Wait(ScaledMs(30000), &status)) << rx[h]->Output();
    EXPECT_EQ(status, 0) << rx[h]->Output();
    EXPECT_EQ(DescribeTreeDifference(bl.source(), bl.Received(h)), "");
  }
  ASSERT_TRUE(peer->Wait(ScaledMs(30000), &status)) << peer->Output();
  ASSERT_EQ(status, 0) << peer->Output();

  const std::map<int, Seen> types = Types(peer->Output());
  auto count = [&types](int type) { return types.count(type) != 0 ? types.at(type).count : 0; };
  if (c.compact) {
    EXPECT_EQ(count(PKT_DATA), 0) << peer->Output();
    EXPECT_GT(count(PKT_X_DATA), 0) << peer->Output();
    EXPECT_GT(count(PKT_X_NAMES), 0) << peer->Output();
    // Every compact datagram fits one 1500-byte frame.
    for (int type : {PKT_X_DATA, PKT_X_RESEND, PKT_X_NAMES, PKT_X_PARITY}) {
      if (count(type) != 0) {
        EXPECT_LE(types.at(type).largest, COMPACT_MAX_DATAGRAM) << type;
      }
    }
  } else {
    EXPECT_GT(count(PKT_DATA), 0) << peer->Output();
    for (const auto &[type, seen] : types) EXPECT_LT(type, PKT_X_DATA) << peer->Output();
  }
  if (c.lossy_host != 0) {
    // On the compact wire the lost blocks come back as parity of their
    // groups.
    EXPECT_GT(count(c.compact ? int{PKT_X_PARITY} : int{PKT_RESEND}), 0) << peer->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, Wire,
    ::testing::Values(WireCase{"brelk receivers only", false, {}, true, 0},
                      WireCase{"brelk receivers only, one link losing", false, {}, true, 2},
                      WireCase{"a receiver of the original wire among them", true, {}, false, 0},
                      WireCase{"brelk receivers only, --classic", false, {"--classic"}, false, 0}),
    [](const ::testing::TestParamInfo<WireCase> &info) {
      std::string name;
      for (const char *p = info.param.what; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
}  // namespace brelk::test
