/*
 * Checks what the Reporter prints for sender and receiver, as text lines and as JSON events. Each
 * test feeds it the calls a task would cause, usually Begin, Block, End and a summary, with times
 * in milliseconds given by hand so that rates and throttling come out the same on every run.
 * Captured supplies memory streams in place of stdout and stderr, and the tests compare what
 * arrived there. Task figures start anew with Begin, while the task counts run on for the
 * Reporter's whole life.
 */
#include "reporter.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "brelk.h"

namespace brelk_app {
namespace {

// A Reporter writing into memory; lines() gives what it printed.
class Captured {
 public:
  Captured() : out_(open_memstream(&out_buf_, &out_len_)), err_(open_memstream(&err_buf_, &err_len_)) {}
  // The streams are closed before the buffers are freed, because fclose may still write to them.
  // In the tests the Reporter is declared after its Captured and so is destroyed first, while the
  // streams are open.
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  FILE *out() { return out_; }
  FILE *err() { return err_; }
  // The flush brings out_buf_ and out_len_ up to date; without it they could miss the latest
  // output. The result holds everything printed since construction, not just what is new since the
  // last call.
  std::vector<std::string> Lines() {
    std::fflush(out_);
    std::vector<std::string> lines;
    std::istringstream in(std::string(out_buf_, out_len_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string Err() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  // The buffers stand before the streams because members are initialized in declaration order. The
  // other way round, their initial values would be set after open_memstream had received their
  // addresses.
  char *out_buf_ = nullptr;
  size_t out_len_ = 0;
  char *err_buf_ = nullptr;
  size_t err_len_ = 0;
  FILE *out_;
  FILE *err_;
};

// What the selection left out is named one by one, and counted in the
// summary, in both forms.
TEST(Reporter, WhatTheSelectionLeftOutIsNamedAndCounted) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    Captured cap;
    CommonOptions o;
    o.json = json;
    Reporter rep(o, Side::kSender, cap.out(), cap.err(), false);
    rep.LeftOut("Z:\\sel\\fifo", BRELK_LEFT_OUT_NOT_A_FILE);
    // One name listed above and 2 more beyond the list make the 3 that both summaries must show.
    rep.LeftOutBeyondList(2);
    rep.SendSummary(10, 1, {}, 12);
    // Joins both streams, so the test does not depend on which of them carries a line.
    std::string all = cap.Err();
    for (const std::string &l : cap.Lines()) all += l + "\n";
    if (json) {
      EXPECT_NE(all.find("{\"event\":\"left_out\",\"name\":\"Z:\\\\sel\\\\fifo\",\"reason\":3,"), std::string::npos) << all;
      EXPECT_NE(all.find("{\"event\":\"left_out_more\",\"count\":2}"), std::string::npos) << all;
      EXPECT_NE(all.find("\"left_out\":3,\"exit\":12}"), std::string::npos) << all;
    } else {
      EXPECT_NE(all.find("left out: Z:\\sel\\fifo: " + LeftOutWords(BRELK_LEFT_OUT_NOT_A_FILE)), std::string::npos) << all;
      EXPECT_NE(all.find("left out: 2 more"), std::string::npos) << all;
      EXPECT_NE(all.find("3 files or folders were left out at selection"), std::string::npos) << all;
    }
  }
}

TEST(Reporter, JsonProgressIsThrottledAndEveryLineIsOneObject) {
  Captured cap;
  CommonOptions o;
  o.json = true;
  Reporter rep(o, Side::kSender, cap.out(), cap.err(), true);
  // Names live in the library's 520-byte field; this one has no terminator
  // inside the field and must be cut there.
  std::string name(600, 'n');
  rep.Begin(0, 2, 1000);
  // Blocks arrive 1 ms apart. The first 1000 complete the pass and the last 3 count as resent.
  for (uint64_t i = 1; i <= 1003; ++i) {
    rep.Block(i, reinterpret_cast<intptr_t>(name.data()));  // 1 s of blocks, then 3 resent
  }
  rep.End(1100, ERROR_TIMEOUT, 0);
  // The address is in network byte order as a little-endian machine reads it: the bytes 0A FB 00
  // 03 in memory are 10.251.0.3.
  rep.SendSummary(1200, 2, {FailedReceiver{0x0300FB0A, ERROR_TIMEOUT}}, 5);

  const std::vector<std::string> lines = cap.Lines();
  int progress = 0;
  for (const std::string &l : lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.back(), '}');
    if (l.find("\"event\":\"progress\"") != std::string::npos) {
      ++progress;
      // The 520-byte field holds 519 characters and a terminator, so the 600-character name is cut
      // to 519.
      EXPECT_NE(l.find("\"file\":\"" + std::string(519, 'n') + "\""), std::string::npos);
    }
  }
  // ~10 a second, plus the one that closes the pass.
  EXPECT_GE(progress, 10);
  EXPECT_LE(progress, 12);
  // lines[0] is the begin event and the progress events follow it directly, so the index equal to
  // their number is the last of them.
  EXPECT_NE(lines[progress].find("\"blocks\":1000,\"total\":1000"), std::string::npos)
      << "the pass ends with a complete progress event";
  // 1000 blocks of 1096 bytes are 1096000 bytes, and over the 1.2 s since Begin that is 913333.333
  // a second. The 3 resent blocks are reported but do not enter bytes or rate.
  EXPECT_EQ(lines.back(),
            "{\"event\":\"summary\",\"receivers\":2,\"blocks\":1000,\"bytes\":1096000,"
            "\"resent\":3,\"seconds\":1.200,\"rate\":913333.333,\"failed\":[{\"address\":"
            "\"10.251.0.3\",\"code\":1460,\"words\":\"" +
                ClientCodeWords(ERROR_TIMEOUT) + "\"}],\"left_out\":0,\"exit\":5}");
  // With --json the failure still reaches the error stream as a line for people.
  EXPECT_NE(cap.Err().find("code 1460"), std::string::npos);
}

TEST(Reporter, TheReceiversFoundAreNamed) {
  std::vector<uint32_t> many;
  for (uint32_t i = 1; i <= 10; ++i) many.push_back(htonl(0x0AFB0000u + i));
  for (const bool json : {false, true}) {
    Captured cap;
    CommonOptions o;
    o.json = json;
    Reporter rep(o, Side::kSender, cap.out(), cap.err(), false);
    rep.ReceiversFound(2, {many[1], many[2]});
    rep.ReceiversFound(10, many);
    const std::vector<std::string> lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    if (json) {
      EXPECT_EQ(lines[0], "{\"event\":\"receivers\",\"count\":2,\"addresses\":[\"10.251.0.2\",\"10.251.0.3\"]}");
      EXPECT_NE(lines[1].find("\"10.251.0.10\"]}"), std::string::npos) << lines[1];
    } else {
      EXPECT_EQ(lines[0], "2 receivers found: 10.251.0.2, 10.251.0.3");
      // The text form names eight addresses and counts the rest, 10 - 8 = 2, while the JSON event
      // lists them all.
      const std::string tail = ", 10.251.0.8 and 2 more";
      EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail) << lines[1];
    }
  }
}

TEST(Reporter, QuietKeepsOnlyFailures) {
  Captured cap;
  CommonOptions o;
  o.quiet = true;
  // The final true would permit a progress bar, and --quiet has to suppress it all the same.
  Reporter rep(o, Side::kSender, cap.out(), cap.err(), true);
  rep.ReceiversFound(2);
  rep.Begin(0, 2, 10);
  for (uint64_t i = 1; i <= 10; ++i) rep.Block(i * 100, 0);
  rep.End(2000, 0, 0);
  rep.SendSummary(2000, 2, {FailedReceiver{0x0100007F, ERR_TOO_MANY_LOST}}, 4);
  const std::vector<std::string> lines = cap.Lines();
  // The receivers found, the start and the successful end are silent; only the failure heading and
  // its one receiver remain.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1 of 2 receivers failed:");
  EXPECT_NE(lines[1].find("127.0.0.1"), std::string::npos);
  EXPECT_NE(lines[1].find("(code 1)"), std::string::npos);
  EXPECT_EQ(cap.Err(), "") << "no bar with --quiet";
}

TEST(Reporter, ReceiverWordsForEndings) {
  Captured cap;
  Reporter rep(CommonOptions{}, Side::kReceiver, cap.out(), cap.err(), false);
  rep.Begin(0, 3, 5, "10.251.0.1", "/srv/rx/in");
  rep.End(10, 0, 1);
  rep.StopNotice();
  rep.End(20, ERR_SERVER_LOST, 0);
  const std::vector<std::string> lines = cap.Lines();
  // The failed end goes to the error stream, so out holds just the start, the successful end and
  // the stop notice. The size in the first line is 5 * 1096 = 5480 bytes, rounded to 5.5 kB.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "receiving 3 files, 5 blocks (5.5 kB) from 10.251.0.1 into /srv/rx/in");
  EXPECT_EQ(lines[1], "task ended: every block is on disk");
  EXPECT_EQ(lines[2], "the sender stopped the task; still waiting");
  EXPECT_EQ(cap.Err(), "brelk: task ended with code 1004: " +
                           EndCodeWords(Side::kReceiver, ERR_SERVER_LOST) + "\n");
}

TEST(Reporter, ADaemonsSummariesAreEachTasksOwnAndCountFailedTasks) {
  Captured cap;
  CommonOptions o;
  o.json = true;
  Reporter rep(o, Side::kReceiver, cap.out(), cap.err(), false);
  rep.Begin(1000, 2, 4);
  for (uint64_t i = 1; i <= 4; ++i) rep.Block(1000 + i * 100, 0);
  rep.End(2000, 0, 1);
  rep.ReceiveSummary(2000, 0, 1, 0);
  // Refused before it began: no WM_TRANS_BEGIN, so no figures of its own.
  rep.End(9000, ERROR_DISK_FULL, 0);
  // This task had no Begin, so its summary must show zeros and not the first task's 4 blocks. It
  // still counts as a task and as a failed one.
  rep.ReceiveSummary(9000, ERROR_DISK_FULL, 0, 10);
  // Began, then replaced by another sender's task.
  rep.Begin(10000, 1, 8);
  rep.Block(10100, 0);
  rep.End(10500, ERR_TASK_REPLACED, 0);
  rep.ReceiveSummary(10500, ERR_TASK_REPLACED, 0, 9);
  rep.Stopped();
  std::vector<std::string> summaries, ends;
  const std::vector<std::string> lines = cap.Lines();
  for (const std::string &l : lines) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (l.rfind("{\"event\":\"summary\"", 0) == 0) summaries.push_back(l);
    if (l.rfind("{\"event\":\"end\"", 0) == 0) ends.push_back(l);
  }
  ASSERT_EQ(summaries.size(), 3u);
  // 4 blocks of 1096 bytes are 4384 bytes, and from 1000 to 2000 ms that is 4384 a second.
  // Measuring from the Reporter's creation would give a different rate.
  EXPECT_EQ(summaries[0],
            "{\"event\":\"summary\",\"files\":2,\"blocks\":4,\"total\":4,\"bytes\":4384,"
            "\"seconds\":1.000,\"rate\":4384.000,\"code\":0,\"complete\":true,\"exit\":0,"
            "\"tasks\":1,\"failed_tasks\":0}");
  EXPECT_EQ(summaries[1],
            "{\"event\":\"summary\",\"files\":0,\"blocks\":0,\"total\":0,\"bytes\":0,"
            "\"seconds\":0.000,\"rate\":0.000,\"code\":112,\"complete\":false,\"exit\":10,"
            "\"tasks\":2,\"failed_tasks\":1}");
  EXPECT_NE(summaries[2].find("\"files\":1,\"blocks\":1,\"total\":8"), std::string::npos)
      << summaries[2];
  EXPECT_NE(summaries[2].find("\"tasks\":3,\"failed_tasks\":2}"), std::string::npos)
      << summaries[2];
  ASSERT_EQ(ends.size(), 3u);
  // The words differ for a task that was refused before it began, which is what the false stands
  // for.
  EXPECT_NE(ends[1].find(ReceiverEndWords(ERROR_DISK_FULL, 0, false)), std::string::npos);
  EXPECT_NE(ends[2].find(EndCodeWords(Side::kReceiver, ERR_TASK_REPLACED)), std::string::npos);
  // The closing event repeats the running totals: three tasks, of which the refused and the
  // replaced one failed.
  EXPECT_EQ(lines.back(), "{\"event\":\"stopped\",\"tasks\":3,\"failed_tasks\":2}");
}

// Both ends carry code 112. What separates them is whether Begin came first: without it the task
// was refused, with it the drive filled up on the way.
TEST(Reporter, ADiskThatFillsDuringATaskIsNotARefusal) {
  Captured cap;
  Reporter rep(CommonOptions{}, Side::kReceiver, cap.out(), cap.err(), false);
  rep.End(100, ERROR_DISK_FULL, 0);  // refused at the start
  rep.ReceiveSummary(100, ERROR_DISK_FULL, 0, 10);
  rep.Begin(200, 1, 3);
  rep.Block(300, 0);
  rep.End(400, ERROR_DISK_FULL, 0);
  rep.ReceiveSummary(400, ERROR_DISK_FULL, 0, 9);
  const std::string err = cap.Err();
  EXPECT_NE(err.find("code 112: task refused"), std::string::npos) << err;
  EXPECT_NE(err.find("code 112: the target drive is full"), std::string::npos) << err;
  const std::vector<std::string> lines = cap.Lines();
  // In text form a refused task is told by its error line alone, whereas the JSON form prints a
  // summary for it as well.
  ASSERT_EQ(lines.size(), 2u) << "no summary line for the refused task";
  EXPECT_EQ(lines[0], "receiving 1 file, 3 blocks (3.3 kB)");
  EXPECT_EQ(lines[1].rfind("summary: 1 file, 1 of 3 blocks", 0), 0u) << lines[1];
}

TEST(Reporter, TheReceiverSaysWhereFilesLandAndWarns) {
  Captured cap;
  ReceiveOptions o;
  // The options come from the parser, so folder, drives and special folders are derived as they
  // are for a real command line.
  ASSERT_EQ(ParseReceiveArgs({"--once", "--allow-desktop", "--drive", "D=/", "--json"}, "/",
                             HostFacts{true, "/root"}, &o)
                .status,
            ParseStatus::kOk);
  Reporter rep(o, Side::kReceiver, cap.out(), cap.err(), false);
  // With --json a warning is printed twice, as an event on out and as a line on err.
  rep.Warning("drive D: is mapped to /");
  rep.Listening(o);
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"event\":\"warning\",\"message\":\"drive D: is mapped to /\"}");
  // No letter is added for /home although --allow-desktop is set, because D: on "/" covers it
  // already. Z: still maps the receive folder.
  EXPECT_EQ(lines[1],
            "{\"event\":\"listening\",\"group\":\"235.9.2.9\",\"port\":27001,"
            "\"folder\":\"/var/lib/brelk\",\"special_folders\":\"users\","
            "\"drives\":{\"D\":\"/\",\"Z\":\"/var/lib/brelk\"}}");
  EXPECT_EQ(cap.Err(), "brelk: warning: drive D: is mapped to /\n");

  Captured text;
  ReceiveOptions plain;
  ASSERT_EQ(ParseReceiveArgs({}, "/", HostFacts{false, "/home/anna"}, &plain).status,
            ParseStatus::kOk);
  Reporter rep2(plain, Side::kReceiver, text.out(), text.err(), false);
  rep2.Listening(plain);
  // Without --allow-desktop the special folders become subfolders of the receive folder, and the
  // text names each so the user knows where to look.
  EXPECT_EQ(text.Lines(),
            (std::vector<std::string>{
                "drive Z: is /home/anna/brelk (the receive folder)",
                "special folders (desktop, documents) land in /home/anna/brelk/Desktop, "
                "/home/anna/brelk/Documents and /home/anna/brelk/All Users",
                "waiting for tasks on 235.9.2.9:27001"}));
}

}  // namespace
}  // namespace brelk_app
