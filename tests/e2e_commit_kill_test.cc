// A receiver killed while it commits a task (renaming thousands of finished
// files into place), then started again on its folder: every file at its
// final name is whole, and the dead task's temporary files are removed. The
// tree is replaced file by file (SECURITY.md), so some names may be missing;
// none holds a part of a file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/e2e_brelk.h"
#include "support/e2e_tree.h"

namespace brelk::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 4000;

bool IsTemporary(const std::string &name) {
  return name.size() > 7 && name[0] == '.' && name.compare(name.size() - 6, 6, ".brelk") == 0;
}

struct Count {
  size_t finished = 0;   // files at their final names in the many-files folder
  size_t temporary = 0;  // receivers' temporary files anywhere below
};

Count CountUnder(const std::string &root) {
  Count c;
  std::error_code ec;
  for (const auto &e : fs::recursive_directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (IsTemporary(name)) {
      ++c.temporary;
    } else if (e.path().parent_path().filename() == "many") {
      ++c.finished;
    }
  }
  return c;
}

std::string Contents(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CommitKill, AReceiverKilledDuringItsCommitLeavesOnlyWholeFiles) {
  BrelkLab bl(2, 16 * 1024);
  ASSERT_TRUE(bl.ok());
  const fs::path many = fs::path(bl.source()) / "many";
  fs::create_directories(many);
  for (int i = 0; i < kFiles; ++i) std::ofstream(many / ("f" + std::to_string(i))) << "file " << i << '\n';

  // The commit lasts a few hundred milliseconds at most: a round whose kill
  // comes too late (everything renamed) is tried again in a fresh folder.
  bool killed_mid_commit = false;
  for (int round = 0; round < 5 && !killed_mid_commit; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = bl.work() + "/rx" + std::to_string(round);
    auto rx = bl.StartPlainReceiver(1, {"--dir", folder, "--once"});
    ASSERT_TRUE(rx);
    auto tx = bl.StartSenderTo(0, 1, {});
    ASSERT_TRUE(tx);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(60000));
    for (;;) {
      const Count c = CountUnder(folder);
      if (c.finished > 0 && c.temporary > 0) {
        rx->Kill(SIGKILL);
        killed_mid_commit = true;
        break;
      }
      if (!rx->Running() || c.finished == static_cast<size_t>(kFiles) ||
          std::chrono::steady_clock::now() > deadline)
        break;
    }
    rx->Wait(ScaledMs(5000));
    tx->Wait(ScaledMs(60000));
    if (!killed_mid_commit) continue;
    const Count left = CountUnder(folder);
    RecordProperty("renamed_before_kill", static_cast<int>(left.finished));
    ASSERT_GT(left.temporary, 0u);

    // Started again on its folder, the receiver removes what the dead task left.
    auto again = bl.StartPlainReceiver(1, {"--dir", folder, "--once"});
    ASSERT_TRUE(again);
    const auto cleaned = JsonEvents(again->Output(), "cleaned");
    ASSERT_EQ(cleaned.size(), 1u) << again->Output();
    EXPECT_EQ(JsonInt(cleaned[0], "removed"), static_cast<int64_t>(left.temporary));
    EXPECT_EQ(CountUnder(folder).temporary, 0u);
    // What is at a final name is the whole file that was sent.
    size_t checked = 0;
    for (const auto &e : fs::directory_iterator(fs::path(folder) / "sample" / "many")) {
      EXPECT_EQ(Contents(e.path()), Contents(many / e.path().filename())) << e.path();
      ++checked;
    }
    EXPECT_EQ(checked, left.finished);
    again->Kill(SIGTERM);
  }
  EXPECT_TRUE(killed_mid_commit) << "no round was caught in its commit";
}

}  // namespace
}  // namespace brelk::test
