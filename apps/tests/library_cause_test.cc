/*
 * Checks how a cause printed by the library is remembered, shown once in the human error line and
 * turned into advice on network setup. NoteLibraryCause stores it and TakeLibraryCause hands it
 * out and clears it.
 */
#include "library_cause.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "reporter.h"

namespace brelk_app {
namespace {

TEST(LibraryCause, KeepsTheLatestCauseLineUntilTaken) {
  // The stored cause outlives a single test, so whatever is left from earlier is dropped first.
  TakeLibraryCause();
  EXPECT_FALSE(NoteLibraryCause("\nBrelk-----Open File Failed!\n"));
  EXPECT_FALSE(NoteLibraryCause(nullptr));
  EXPECT_EQ(TakeLibraryCause(), "");
  EXPECT_TRUE(
      NoteLibraryCause("\nBrelk-----Cause: open /a for writing: Permission denied (errno 13)\n"));
  EXPECT_TRUE(
      NoteLibraryCause("\nBrelk-----Cause: bind to 0.0.0.0:27003: Address in use (errno 98)\n"));
  EXPECT_EQ(TakeLibraryCause(), "bind to 0.0.0.0:27003: Address in use (errno 98)");
  EXPECT_EQ(TakeLibraryCause(), "") << "taken once";
}

// The cause goes into the human line of a failed end; the JSON end event is
// the same with or without it.
TEST(LibraryCause, ReporterAddsItToTheFailedEndLineOnly) {
  for (const bool json : {false, true}) {
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    // open_memstream updates the buffer and length on flush or close, so both are read only after
    // fclose. The buffers then belong to the test, which frees them.
    FILE *out = open_memstream(&out_buf, &out_len);
    FILE *err = open_memstream(&err_buf, &err_len);
    CommonOptions o;
    o.json = json;
    {
      // The inner block ends the Reporter's life before its two streams are closed.
      Reporter rep(o, Side::kReceiver, out, err, false);
      rep.End(10, ERR_TARGET_FILE_OPEN, 0, "open /r/a for writing: Permission denied (errno 13)");
    }
    std::fclose(out);
    std::fclose(err);
    const std::string out_text(out_buf, out_len), err_text(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    EXPECT_NE(err_text.find("task ended with code 1001: "), std::string::npos) << err_text;
    EXPECT_NE(err_text.find("(open /r/a for writing: Permission denied (errno 13))\n"),
              std::string::npos)
        << err_text;
    EXPECT_EQ(out_text.find("Permission denied"), std::string::npos) << out_text;
  }
}

TEST(NetworkSetupHint, NamesTheOptionOnlyWhenNoInterfaceLeadsToTheGroup) {
  // The errno number is taken from the system header, so the text fits the platform's own value.
  const std::string no_device = "join group 235.9.2.9: No such device (errno " + std::to_string(ENODEV) + ")";
  EXPECT_NE(NetworkSetupHint(no_device, false).find("--iface NAME"), std::string::npos);
  // With true the hint asks whether the interface is up.
  EXPECT_NE(NetworkSetupHint(no_device, true).find("is it up"), std::string::npos);
  const std::string unreachable = "send: Network is unreachable (errno " + std::to_string(ENETUNREACH) + ")";
  EXPECT_NE(NetworkSetupHint(unreachable, false).find("--iface"), std::string::npos);
  // A port already in use has nothing to do with interface choice, so the hint is empty.
  EXPECT_EQ(NetworkSetupHint("bind port 27001: Address in use (errno " + std::to_string(EADDRINUSE) + ")", false), "");
}

}  // namespace
}  // namespace brelk_app
