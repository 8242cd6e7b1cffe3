#include "reporter.h"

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
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  FILE *out() { return out_; }
  FILE *err() { return err_; }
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
  char *out_buf_ = nullptr;
  size_t out_len_ = 0;
  char *err_buf_ = nullptr;
  size_t err_len_ = 0;
  FILE *out_;
  FILE *err_;
};

TEST(Reporter, JsonProgressIsThrottledAndEveryLineIsOneObject) {
  Captured cap;
  CommonOptions o;
  o.json = true;
  Reporter rep(o, Side::kSender, cap.out(), cap.err(), true);
  // Names live in the library's 520-byte field; this one has no terminator
  // inside the field and must be cut there.
  std::string name(600, 'n');
  rep.Begin(0, 2, 1000);
  for (uint64_t i = 1; i <= 1003; ++i) {
    rep.Block(i, reinterpret_cast<intptr_t>(name.data()));  // 1 s of blocks, then 3 resent
  }
  rep.End(1100, ERROR_TIMEOUT, 0);
  rep.SendSummary(1200, 2, {FailedReceiver{0x0300FB0A, ERROR_TIMEOUT}}, 5);

  const std::vector<std::string> lines = cap.Lines();
  int progress = 0;
  for (const std::string &l : lines) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.back(), '}');
    if (l.find("\"event\":\"progress\"") != std::string::npos) {
      ++progress;
      EXPECT_NE(l.find("\"file\":\"" + std::string(519, 'n') + "\""), std::string::npos);
    }
  }
  // ~10 a second, plus the one that closes the pass.
  EXPECT_GE(progress, 10);
  EXPECT_LE(progress, 12);
  EXPECT_NE(lines[progress].find("\"blocks\":1000,\"total\":1000"), std::string::npos)
      << "the pass ends with a complete progress event";
  EXPECT_EQ(lines.back(),
            "{\"event\":\"summary\",\"receivers\":2,\"blocks\":1000,\"bytes\":1096000,"
            "\"resent\":3,\"seconds\":1.200,\"rate\":913333.333,\"failed\":[{\"address\":"
            "\"10.251.0.3\",\"code\":1460,\"words\":\"" +
                ClientCodeWords(ERROR_TIMEOUT) + "\"}],\"exit\":5}");
  EXPECT_NE(cap.Err().find("code 1460"), std::string::npos);
}

TEST(Reporter, QuietKeepsOnlyFailures) {
  Captured cap;
  CommonOptions o;
  o.quiet = true;
  Reporter rep(o, Side::kSender, cap.out(), cap.err(), true);
  rep.ReceiversFound(2);
  rep.Begin(0, 2, 10);
  for (uint64_t i = 1; i <= 10; ++i) rep.Block(i * 100, 0);
  rep.End(2000, 0, 0);
  rep.SendSummary(2000, 2, {FailedReceiver{0x0100007F, ERR_TOO_MANY_LOST}}, 4);
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1 of 2 receivers failed:");
  EXPECT_NE(lines[1].find("127.0.0.1"), std::string::npos);
  EXPECT_NE(lines[1].find("(code 1)"), std::string::npos);
  EXPECT_EQ(cap.Err(), "") << "no bar with --quiet";
}

TEST(Reporter, ReceiverWordsForEndings) {
  Captured cap;
  Reporter rep(CommonOptions{}, Side::kReceiver, cap.out(), cap.err(), false);
  rep.Begin(0, 3, 5);
  rep.End(10, 0, 1);
  rep.StopNotice();
  rep.End(20, ERR_SERVER_LOST, 0);
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "receiving 3 files, 5 blocks (5.5 kB)");
  EXPECT_EQ(lines[1], "task ended: every block is on disk");
  EXPECT_EQ(lines[2], "the sender stopped the task; still waiting");
  EXPECT_EQ(cap.Err(), "brelk: task ended with code 1004: " +
                           EndCodeWords(Side::kReceiver, ERR_SERVER_LOST) + "\n");
}

}  // namespace
}  // namespace brelk_app
