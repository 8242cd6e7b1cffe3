// The lab itself: hosts on one segment see each other's multicast, loss is per
// host, and nothing of the lab outlives it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/lab.h"

namespace brelk::test {
namespace {

constexpr int kCount = 40;

std::string Received(int n, const std::string &from) {
  return "received " + std::to_string(n) + " from " + from;
}

TEST(LabSmoke, MulticastFloodsToOtherHostsAndLossIsPerHost) {
  std::string prefix;
  {
    Lab lab(3);
    ASSERT_TRUE(lab.ok()) << lab.error();
    prefix = lab.prefix();
    EXPECT_EQ(Lab::Namespaces(prefix + "-").size(), 4u);  // three hosts + switch
    EXPECT_EQ(lab.host(1).address(), "10.251.0.2");
    EXPECT_EQ(lab.host(1).address_n(), htonl(0x0AFB0002u));

    const std::string probe = Lab::ProgramPath("mcast_probe");
    const std::string port = "27001";
    // Round 1 clean, round 2 with host 2 dropping everything.
    for (int lossy : {0, 100}) {
      SCOPED_TRACE("loss on host 2: " + std::to_string(lossy));
      ASSERT_TRUE(lab.SetLoss(2, lossy));
      auto r1 = lab.Spawn(1, {probe, "recv", "235.9.2.9", port, std::to_string(kCount), "1500"});
      auto r2 = lab.Spawn(2, {probe, "recv", "235.9.2.9", port, std::to_string(kCount), "1500"});
      ASSERT_TRUE(r1 && r2);
      ASSERT_TRUE(r1->WaitForOutput("ready", 5000)) << r1->Output();
      ASSERT_TRUE(r2->WaitForOutput("ready", 5000)) << r2->Output();

      const LabResult sent = lab.Run(0, {probe, "send", "235.9.2.9", port, std::to_string(kCount)});
      EXPECT_EQ(sent.status, 0) << sent.output;

      int s1 = -1, s2 = -1;
      ASSERT_TRUE(r1->Wait(10000, &s1));
      ASSERT_TRUE(r2->Wait(10000, &s2));
      EXPECT_EQ(s1, 0);
      EXPECT_EQ(s2, 0);
      EXPECT_NE(r1->Output().find(Received(kCount, lab.host(0).address())), std::string::npos)
          << r1->Output();
      const std::string expect2 = lossy ? "received 0 from -" : Received(kCount, lab.host(0).address());
      EXPECT_NE(r2->Output().find(expect2), std::string::npos) << r2->Output();
    }
  }
  EXPECT_TRUE(Lab::Namespaces(prefix + "-").empty());
}

// Tests that need every receiver in a lossy task spare task announcements
// (type byte 6 after the 2-byte magic): those pass a total loss, all else
// not. Tests of a receiver asking for a lost task drop every announcement
// sent to a group, but not one sent to the host alone, nor other packets.
TEST(LabSmoke, TaskAnnouncementsAreSparedOrDroppedAsAsked) {
  struct Case {
    const char *what;
    int pct;
    Lab::TaskCopies task;
    char type;
    bool to_group;
    int expected;  // of 5 sent
  } cases[] = {
      {"spared task, total loss", 100, Lab::TaskCopies::kSpared, 6, true, 5},
      {"other packet, total loss", 100, Lab::TaskCopies::kSpared, 7, true, 0},
      {"task to the group, no loss", 0, Lab::TaskCopies::kLostWhenSentToAGroup, 6, true, 0},
      {"task to the host, no loss", 0, Lab::TaskCopies::kLostWhenSentToAGroup, 6, false, 5},
      {"other packet to the group, no loss", 0, Lab::TaskCopies::kLostWhenSentToAGroup, 7, true, 5},
  };
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  const std::string probe = Lab::ProgramPath("mcast_probe");
  const std::string peer = Lab::ProgramPath("hostile_peer");
  const std::string dir = ::testing::TempDir();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(lab.SetLoss(1, c.pct, c.task));
    const std::string file = dir + "/typed-" + std::to_string(c.type) + ".bin";
    // The rules look at the type byte only.
    const std::string bytes = {0, 0, c.type, 0, 0, 0, 0};
    {
      FILE *f = std::fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    auto rx = lab.Spawn(1, {probe, "recv", "235.9.2.9", "27001", "5", "1000"});
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->WaitForOutput("ready", 5000)) << rx->Output();
    const std::string to = c.to_group ? "235.9.2.9" : lab.host(1).address();
    const LabResult sent = lab.Run(0, {peer, "replay", to, "27001", file, "5"});
    EXPECT_EQ(sent.status, 0) << sent.output;
    int status = -1;
    ASSERT_TRUE(rx->Wait(10000, &status));
    const std::string want =
        c.expected == 0 ? "received 0 from -" : Received(c.expected, lab.host(0).address());
    EXPECT_NE(rx->Output().find(want), std::string::npos) << rx->Output();
  }
}

TEST(LabSmoke, KilledProcessesAreReportedAndReaped) {
  std::string prefix;
  {
    Lab lab(1);
    ASSERT_TRUE(lab.ok()) << lab.error();
    prefix = lab.prefix();
    const LabResult r = lab.Run(0, {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "out\nerr\n");

    // A host sees only its own interfaces: lo and eth0 with the lab address.
    const LabResult ip = lab.Run(0, {"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", "eth0"});
    EXPECT_NE(ip.output.find("10.251.0.1/24"), std::string::npos) << ip.output;

    auto sleeper = lab.Spawn(0, {"/bin/sleep", "30"});
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(sleeper->Wait(50));
    sleeper->Kill(SIGTERM);
    int status = -1;
    ASSERT_TRUE(sleeper->Wait(5000, &status));
    EXPECT_EQ(status, 128 + SIGTERM);

    const LabResult slow = lab.Run(0, {"/bin/sleep", "30"}, 100);
    EXPECT_EQ(slow.status, 128 + SIGKILL);

    // Left running on purpose: the lab must kill it before removing the host.
    ASSERT_TRUE(lab.Spawn(0, {"/bin/sleep", "30"}));
  }
  EXPECT_TRUE(Lab::Namespaces(prefix + "-").empty());
}

// A test process killed outright leaves its namespaces behind; the next lab
// removes those whose owner is gone and keeps those of live processes.
TEST(LabSmoke, NextLabRemovesNamespacesOfDeadOwners) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string stale = "brelk-lab-" + std::to_string(dead) + "-0";
  const std::string live = "brelk-lab-" + std::to_string(getpid()) + "-keep";
  const std::string script = Lab::ScriptPath();
  ASSERT_EQ(std::system(("bash " + script + " up " + live + " 1").c_str()), 0);
  ASSERT_EQ(std::system(("bash " + script + " up " + stale + " 1").c_str()), 0);
  ASSERT_EQ(Lab::Namespaces(stale + "-").size(), 2u);
  {
    Lab lab(1);
    ASSERT_TRUE(lab.ok()) << lab.error();
  }
  EXPECT_TRUE(Lab::Namespaces(stale + "-").empty());
  EXPECT_EQ(Lab::Namespaces(live + "-").size(), 2u);
  EXPECT_EQ(std::system(("bash " + script + " down " + live).c_str()), 0);
  EXPECT_TRUE(Lab::Namespaces(live + "-").empty());
}

}  // namespace
}  // namespace brelk::test
