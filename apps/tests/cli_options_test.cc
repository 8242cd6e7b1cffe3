#include "cli_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace brelk_app {
namespace {

uint32_t Addr(const char *text) { return inet_addr(text); }

TEST(ParseSend, DefaultsAndRelativePaths) {
  SendOptions o;
  ASSERT_EQ(ParseSendArgs({"docs", "/etc/hosts"}, "/home/anna", &o).status, ParseStatus::kOk);
  EXPECT_EQ(o.group, Addr("235.9.2.9"));
  EXPECT_EQ(o.port, 27001);
  EXPECT_EQ(o.iface, 0u);
  EXPECT_EQ(o.folder, 0);
  EXPECT_EQ(o.min_receivers, 1);
  EXPECT_EQ(o.wait_seconds, 0);
  EXPECT_FALSE(o.subdirs);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/home/anna/docs", "/etc/hosts"}));
}

TEST(ParseSend, EveryOptionInBothSpellings) {
  SendOptions o;
  const ParseResult r = ParseSendArgs(
      {"--group=239.1.2.3", "--port", "4000", "--iface=10.0.0.5", "--target", "/srv/in",
       "--subdirs", "--min-receivers=3", "--wait", "2.5", "--json", "-q", "-v", "--drive",
       "D=/data", "--", "--odd-name"},
      "/w", &o);
  ASSERT_EQ(r.status, ParseStatus::kOk) << r.error;
  EXPECT_EQ(o.group, Addr("239.1.2.3"));
  EXPECT_EQ(o.port, 4000);
  EXPECT_EQ(o.iface, Addr("10.0.0.5"));
  EXPECT_EQ(o.folder, -1);
  EXPECT_EQ(o.target_dos, "Z:\\srv\\in");
  EXPECT_TRUE(o.subdirs && o.json && o.quiet && o.verbose);
  EXPECT_EQ(o.min_receivers, 3);
  EXPECT_DOUBLE_EQ(o.wait_seconds, 2.5);
  ASSERT_EQ(o.drives.size(), 2u);
  EXPECT_EQ(o.drives[1].letter, 'D');
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/w/--odd-name"}));
}

TEST(ParseSend, RateWithDecimalSuffixes) {
  const std::pair<const char *, uint64_t> good[] = {
      {"0", 0}, {"1500", 1500}, {"80M", 80'000'000}, {"2.5k", 2500}, {"1.5G", 1'500'000'000},
      {"100G", 100'000'000'000}};
  for (const auto &[text, want] : good) {
    SendOptions o;
    const ParseResult r = ParseSendArgs({std::string("--rate=") + text, "x"}, "/", &o);
    ASSERT_EQ(r.status, ParseStatus::kOk) << text << ": " << r.error;
    EXPECT_EQ(o.rate, want) << text;
  }
  for (const char *bad : {"", "M", "-5M", "80MB", "80 M", "1e300", "101G", "inf", "nan", "0x10"}) {
    SendOptions o;
    EXPECT_EQ(ParseSendArgs({"--rate", bad, "x"}, "/", &o).status, ParseStatus::kError) << bad;
  }
}

TEST(ParseSend, FolderIdAndHelp) {
  SendOptions o;
  ASSERT_EQ(ParseSendArgs({"--folder", "5", "x"}, "/", &o).status, ParseStatus::kOk);
  EXPECT_EQ(o.folder, 5);
  SendOptions h;
  EXPECT_EQ(ParseSendArgs({"x", "--help"}, "/", &h).status, ParseStatus::kHelp);
}

TEST(ParseSend, RefusesBadInput) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                     // nothing to send
      {"--group", "10.0.0.1", "x"},           // not multicast
      {"--group", "235.9.2", "x"},
      {"--port", "65534", "x"},               // reply port would not fit
      {"--port", "0", "x"},
      {"--port", "12ab", "x"},
      {"--iface", "eth0", "x"},
      {"--folder", "-1", "x"},                // a path needs --target
      {"--target", "/a", "--folder", "0", "x"},
      {"--target", "relative", "x"},
      {"--min-receivers", "0", "x"},
      {"--min-receivers", "201", "x"},
      {"--wait", "-1", "x"},
      {"--wait", "nan", "x"},
      {"--subdirs=yes", "x"},
      {"--bogus", "x"},
      {"x", "--port"},                        // value missing
  };
  for (const auto &args : cases) {
    SendOptions o;
    const ParseResult r = ParseSendArgs(args, "/", &o);
    EXPECT_EQ(r.status, ParseStatus::kError) << ::testing::PrintToString(args);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(ParseReceive, OptionsAndRefusals) {
  ReceiveOptions o;
  EXPECT_EQ(o.repair_window, 1u);
  ASSERT_EQ(ParseReceiveArgs({"--once", "--drive", "D=in", "--drive=e=/mnt/e", "--port=5000",
                              "--repair-window", "16"},
                             "/srv", &o)
                .status,
            ParseStatus::kOk);
  EXPECT_TRUE(o.once);
  EXPECT_EQ(o.repair_window, 16u);
  EXPECT_EQ(o.port, 5000);
  ASSERT_EQ(o.drives.size(), 3u);
  EXPECT_EQ(o.drives[1].directory, "/srv/in");
  EXPECT_EQ(o.drives[2].letter, 'E');

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"somewhere"}, {"--subdirs"}, {"--drive", "D"},
        {"--repair-window", "0"}, {"--repair-window", "65"}, {"--repair-window"}}) {
    ReceiveOptions bad;
    EXPECT_EQ(ParseReceiveArgs(args, "/", &bad).status, ParseStatus::kError);
  }
}

TEST(Help, ListsEveryExitStatus) {
  for (const std::string &text : {SendHelp(), ReceiveHelp()}) {
    for (int status = 0; status <= 11; ++status) {
      EXPECT_NE(text.find("\n  " + std::string(status < 10 ? " " : "") + std::to_string(status) +
                          "  "),
                std::string::npos)
          << status;
    }
  }
}

}  // namespace
}  // namespace brelk_app
