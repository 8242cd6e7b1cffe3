/*
 * Checks that the send and receive parsers turn an argument list into filled option structs, and
 * that the help texts agree with what those parsers take. Each test passes the arguments without a
 * program name, a working directory and, for receive, facts about the host, then reads the status,
 * the error text and the fields. Because directory and home are passed in, the expected paths do
 * not depend on who runs the tests or where. The help tests work on the printed text itself, so
 * its layout is part of what they pin.
 */
#include "cli_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

namespace brelk_app {
namespace {

// inet_addr gives network byte order, the order in which the parsers store group and iface, so the
// values compare without conversion.
uint32_t Addr(const char *text) { return inet_addr(text); }

TEST(ParseSend, DefaultsAndRelativePaths) {
  SendOptions o;
  // Only "docs" gets the working directory in front; "/etc/hosts" is absolute already and stays as
  // it is.
  ASSERT_EQ(ParseSendArgs({"docs", "/etc/hosts"}, "/home/anna", &o).status, ParseStatus::kOk);
  EXPECT_EQ(o.group, Addr("235.9.2.9"));
  EXPECT_EQ(o.port, 27001);
  EXPECT_EQ(o.iface, 0u);
  // Folders go as whole trees, into the receive folder itself.
  EXPECT_EQ(o.folder, -1);
  EXPECT_EQ(o.target_dos, "Z:\\");
  EXPECT_EQ(o.min_receivers, 1);
  EXPECT_EQ(o.expected_receivers, 0);  // the collection keeps its full time
  EXPECT_EQ(o.wait_seconds, 0);
  EXPECT_TRUE(o.subdirs);
  EXPECT_FALSE(o.classic);
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/home/anna/docs", "/etc/hosts"}));
}

TEST(ParseSend, EveryOptionInBothSpellings) {
  SendOptions o;
  // Options with a value appear both as --name=value and as two arguments. After the bare "--"
  // everything is a path, so "--odd-name" ends up as /w/--odd-name instead of being refused as an
  // unknown option.
  const ParseResult r = ParseSendArgs(
      {"--group=239.1.2.3", "--port", "4000", "--iface=10.0.0.5", "--target", "/srv/in",
       "--subdirs", "--min-receivers=3", "--wait", "2.5", "--json", "-q", "-v", "--drive",
       "D=/data", "--classic", "--", "--odd-name"},
      "/w", &o);
  ASSERT_EQ(r.status, ParseStatus::kOk) << r.error;
  EXPECT_EQ(o.group, Addr("239.1.2.3"));
  EXPECT_EQ(o.port, 4000);
  EXPECT_EQ(o.iface, Addr("10.0.0.5"));
  EXPECT_EQ(o.folder, -1);
  // An absolute Linux target is taken as a path below Z:, with the slashes turned round.
  EXPECT_EQ(o.target_dos, "Z:\\srv\\in");
  EXPECT_TRUE(o.subdirs && o.json && o.quiet && o.verbose && o.classic);
  EXPECT_EQ(o.min_receivers, 3);
  // --min-receivers sets this field too. Without the option it stays 0 although min_receivers is
  // 1, so the two defaults must not be merged.
  EXPECT_EQ(o.expected_receivers, 3);
  EXPECT_DOUBLE_EQ(o.wait_seconds, 2.5);
  // The default Z: stays in the list at index 0 and D: is appended after it.
  ASSERT_EQ(o.drives.size(), 2u);
  EXPECT_EQ(o.drives[1].letter, 'D');
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/w/--odd-name"}));
}

TEST(ParseSend, RateWithDecimalSuffixes) {
  // Suffixes are powers of ten and may follow a fraction: "2.5k" is 2.5 * 1000 = 2500, not 2560.
  // 100G is still accepted, while 101G is among the refused values below.
  const std::pair<const char *, uint64_t> good[] = {
      {"0", 0}, {"1500", 1500}, {"80M", 80'000'000}, {"2.5k", 2500}, {"1.5G", 1'500'000'000},
      {"100G", 100'000'000'000}};
  for (const auto &[text, want] : good) {
    SendOptions o;
    const ParseResult r = ParseSendArgs({std::string("--rate=") + text, "x"}, "/", &o);
    ASSERT_EQ(r.status, ParseStatus::kOk) << text << ": " << r.error;
    EXPECT_EQ(o.rate, want) << text;
  }
  // Besides missing digits, a minus sign, a space and a two-letter unit, the list holds "inf",
  // "nan", "0x10" and "1e300", which strtod would read as numbers. A parser that relied on strtod
  // alone would let them through.
  for (const char *bad : {"", "M", "-5M", "80MB", "80 M", "1e300", "101G", "inf", "nan", "0x10"}) {
    SendOptions o;
    EXPECT_EQ(ParseSendArgs({"--rate", bad, "x"}, "/", &o).status, ParseStatus::kError) << bad;
  }
}

TEST(ParseSend, AnInterfaceByName) {
  SendOptions o;
  ASSERT_EQ(ParseSendArgs({"--iface", "lo", "x"}, "/", &o).status, ParseStatus::kOk);
  EXPECT_EQ(o.iface, Addr("127.0.0.1"));
  EXPECT_EQ(o.iface_text, "lo");
  const ParseResult r = ParseSendArgs({"--iface", "no-such-if0", "x"}, "/", &o);
  EXPECT_NE(r.error.find("no network interface named 'no-such-if0'"), std::string::npos) << r.error;
}

TEST(ParseSend, FolderIdAndHelp) {
  SendOptions o;
  // --folder stores its number in folder, which is -1 when a target path is used instead.
  // --top-level clears subdirs, which is on by default.
  ASSERT_EQ(ParseSendArgs({"--folder", "5", "--top-level", "x"}, "/", &o).status, ParseStatus::kOk);
  EXPECT_EQ(o.folder, 5);
  EXPECT_FALSE(o.subdirs);
  SendOptions h;
  // --help gives its own status even after a valid path, so a caller can tell it from both success
  // and error.
  EXPECT_EQ(ParseSendArgs({"x", "--help"}, "/", &h).status, ParseStatus::kHelp);
}

TEST(ParseSend, RefusesBadInput) {
  // Apart from the empty list, each row carries an "x" as something to send, so the refusal comes
  // from the option under test and not from a missing path. Port 65534 fails because 65534 + 2 is
  // 65536, one more than a port can hold.
  const std::vector<std::vector<std::string>> cases = {
      {},                                     // nothing to send
      {"--group", "10.0.0.1", "x"},           // not multicast
      {"--group", "235.9.2", "x"},
      {"--port", "65534", "x"},               // reply port would not fit
      {"--port", "0", "x"},
      {"--port", "12ab", "x"},
      {"--iface", "no-such-if0", "x"},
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
    // A refusal must bring a text, since the caller has nothing else to show the user.
    EXPECT_FALSE(r.error.empty());
  }
}

// The first member tells whether the user is root, the second is the home directory. Both decide
// the default receive folder.
const HostFacts kUser{false, "/home/anna"};
const HostFacts kRoot{true, "/root"};

TEST(ParseReceive, OptionsAndRefusals) {
  ReceiveOptions o;
  EXPECT_EQ(o.repair_window, 1u);
  ASSERT_EQ(ParseReceiveArgs({"--once", "--drive", "D=in", "--drive=e=/mnt/e", "--port=5000",
                              "--repair-window", "16"},
                             "/srv", kRoot, &o)
                .status,
            ParseStatus::kOk);
  EXPECT_TRUE(o.once);
  EXPECT_EQ(o.repair_window, 16u);
  EXPECT_EQ(o.port, 5000);
  // D and E come from the arguments in their order, and Z is added last because no --drive named
  // it. "D=in" was resolved against /srv, and the lower-case "e" is stored as 'E'.
  ASSERT_EQ(o.drives.size(), 3u);
  EXPECT_EQ(o.drives[0].directory, "/srv/in");
  EXPECT_EQ(o.drives[1].letter, 'E');
  EXPECT_EQ(o.drives[2].letter, 'Z');

  // The rows cover a stray path, an option that belongs to send, a drive without "=", window sizes
  // 0 and 65, missing or empty values, and a value given to a plain switch.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"somewhere"}, {"--subdirs"}, {"--drive", "D"},
        {"--repair-window", "0"}, {"--repair-window", "65"}, {"--repair-window"}, {"--dir"},
        {"--dir="}, {"--allow-desktop=yes"}}) {
    ReceiveOptions bad;
    EXPECT_EQ(ParseReceiveArgs(args, "/", kUser, &bad).status, ParseStatus::kError)
        << ::testing::PrintToString(args);
  }
  ReceiveOptions homeless;
  EXPECT_EQ(ParseReceiveArgs({}, "/", HostFacts{false, ""}, &homeless).status, ParseStatus::kError)
      << "no home and no --dir: nowhere to receive";
}

// What is mapped where, as "Z=/dir H=/home" (unmapped letters as X=none).
std::string DriveText(const std::vector<DriveMapping> &drives) {
  // Entries are written in list order, so comparing this text also checks the order in which
  // drives were added.
  std::string text;
  for (const DriveMapping &d : drives) {
    text += (text.empty() ? "" : " ") + std::string(1, d.letter) + "=" +
            (d.directory.empty() ? "none" : d.directory);
  }
  return text;
}

// The folder is --dir if given, else the directory --drive gives Z, else /var/lib/brelk for root
// and ~/brelk for a user. A Z mapped to "/" or "none" does not become the folder. Where no --drive
// names Z, it is mapped to the folder afterwards.
TEST(ParseReceive, TheReceiveFolderConfinesZAndSpecialFolders) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    HostFacts host;
    // The drives column is in the form DriveText writes, and root_letters joins the letters that
    // are mapped to "/" and deserve a warning.
    const char *folder, *drives, *root_letters;
    bool allow_desktop;
  } cases[] = {
      {"root's default", {}, kRoot, "/var/lib/brelk", "Z=/var/lib/brelk", "", false},
      {"a user's default", {}, kUser, "/home/anna/brelk", "Z=/home/anna/brelk", "", false},
      {"--dir, relative", {"--dir", "in"}, kUser, "/w/in", "Z=/w/in", "", false},
      {"--drive Z=DIR is the folder", {"--drive", "Z=/tmp/tour/r1"}, kRoot, "/tmp/tour/r1",
       "Z=/tmp/tour/r1", "", false},
      {"--dir and Z elsewhere", {"--dir=/r", "--drive", "Z=/z"}, kRoot, "/r", "Z=/z", "", false},
      {"other letters only when mapped", {"--drive", "D=/d"}, kRoot, "/var/lib/brelk",
       "D=/d Z=/var/lib/brelk", "", false},
      {"Z unmapped", {"--drive", "z=none"}, kUser, "/home/anna/brelk", "Z=none", "", false},
      {"X=none after a mapping", {"--drive", "D=/d", "--drive", "D=none"}, kRoot,
       "/var/lib/brelk", "D=none Z=/var/lib/brelk", "", false},
      {"/ only by name, warned", {"--drive", "Z=/"}, kRoot, "/var/lib/brelk", "Z=/", "Z", false},
      {"--dir / is warned too", {"--dir", "/"}, kRoot, "/", "Z=/", "Z", false},
      {"--allow-desktop maps /home for root", {"--allow-desktop"}, kRoot, "/var/lib/brelk",
       "Z=/var/lib/brelk H=/home", "", true},
      {"--allow-desktop takes another letter when H is used",
       {"--allow-desktop", "--drive", "H=/h"}, kRoot, "/var/lib/brelk",
       "H=/h Z=/var/lib/brelk A=/home", "", true},
      {"--allow-desktop adds nothing a drive covers", {"--allow-desktop", "--drive", "Z=/"},
       kRoot, "/var/lib/brelk", "Z=/", "Z", true},
      {"--allow-desktop reaches a home outside /home", {"--allow-desktop"},
       HostFacts{false, "/srv/users/bo"}, "/srv/users/bo/brelk",
       "Z=/srv/users/bo/brelk H=/home A=/srv/users/bo", "", true},
  };
  // In the --allow-desktop rows /home gets H, or A when H is in use, and goes behind the other
  // drives. A user's home outside /home gets a further letter: /srv/users/bo becomes A after H
  // went to /home. Root's own /root is not mapped. When Z is already "/", everything is covered
  // and no letter is added.
  for (const Case &c : cases) {
    ReceiveOptions o;
    const ParseResult r = ParseReceiveArgs(c.args, "/w", c.host, &o);
    ASSERT_EQ(r.status, ParseStatus::kOk) << c.what << ": " << r.error;
    EXPECT_EQ(o.folder, c.folder) << c.what;
    EXPECT_EQ(DriveText(o.drives), c.drives) << c.what;
    EXPECT_EQ(std::string(o.root_letters.begin(), o.root_letters.end()), c.root_letters) << c.what;
    EXPECT_EQ(o.allow_desktop, c.allow_desktop) << c.what;
  }
}

TEST(ParseSend, DriveNoneUnmapsALetter) {
  SendOptions o;
  // "none" keeps the entry with an empty directory instead of removing it, so Z stays ahead of D
  // in the list.
  ASSERT_EQ(ParseSendArgs({"--drive", "Z=none", "--drive", "D=/data", "/data/x"}, "/", &o).status,
            ParseStatus::kOk);
  EXPECT_EQ(DriveText(o.drives), "Z=none D=/data");
  EXPECT_FALSE(Covers(o.drives, "/etc/hosts"));
  EXPECT_TRUE(Covers(o.drives, "/data/x"));
}

TEST(Help, ReceiveNamesTheFolderOptions) {
  const std::string text = ReceiveHelp();
  for (const char *option : {"--dir DIR", "--allow-desktop", "/var/lib/brelk", "~/brelk", "none"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

TEST(Help, ListsEveryExitStatus) {
  for (const std::string &text : {SendHelp(), ReceiveHelp()}) {
    for (int status = 0; status <= 11; ++status) {
      // Builds the start of a status line: two spaces, the number right-aligned in two columns,
      // two spaces. The line break in front and the spaces behind keep status 1 from being found
      // inside 10 or 11.
      EXPECT_NE(text.find("\n  " + std::string(status < 10 ? " " : "") + std::to_string(status) +
                          "  "),
                std::string::npos)
          << status;
    }
  }
}

// Help and parsing come from one table: every option the help names is one
// the parser takes, and one it does not know is refused.
TEST(Help, EveryOptionItNamesIsOneTheCommandTakes) {
  // The two parsers fill different structs, so each is wrapped in a function that returns just the
  // ParseResult and one loop can serve both.
  struct Command {
    std::string help;
    std::function<ParseResult(const std::vector<std::string> &)> parse;
  } commands[] = {
      {SendHelp(),
       [](const std::vector<std::string> &args) {
         SendOptions o;
         return ParseSendArgs(args, "/", &o);
       }},
      {ReceiveHelp(),
       [](const std::vector<std::string> &args) {
         ReceiveOptions o;
         return ParseReceiveArgs(args, "/", kRoot, &o);
       }},
  };
  for (const Command &c : commands) {
    int named = 0;
    for (size_t at = c.help.find("\n  -"); at != std::string::npos;
         at = c.help.find("\n  -", at + 1)) {
      // The long name is searched from the start of the option line and ends at the first space or
      // line break, so "--dir DIR" yields "--dir".
      const size_t begin = c.help.find("--", at);
      const std::string option = c.help.substr(begin, c.help.find_first_of(" \n", begin) - begin);
      // The option is passed alone, so a complaint about a missing value or path is expected here.
      // Only "unknown option" means that help and parser disagree.
      const ParseResult r = c.parse({option});
      EXPECT_EQ(r.error.find("unknown option"), std::string::npos) << option << ": " << r.error;
      ++named;
    }
    // Without a lower bound, a changed help layout could make the search find nothing and the loop
    // would pass without testing an option.
    EXPECT_GE(named, 12);
    EXPECT_NE(c.parse({"--bogus"}).error.find("unknown option '--bogus'"), std::string::npos);
  }
}

TEST(Help, DefaultsAreTheLibrarysAndTheParsers) {
  const std::string text = SendHelp();
  EXPECT_NE(text.find(std::string("(default ") + BRELK_DEFAULT_GROUP + ")"), std::string::npos);
  EXPECT_NE(text.find("(default " + std::to_string(BRELK_DEFAULT_PORT) + "; replies use N + " +
                      std::to_string(BRELK_REPLY_PORT_OFFSET) + ")"),
            std::string::npos);
  SendOptions o;
  ASSERT_EQ(ParseSendArgs({"x"}, "/", &o).status, ParseStatus::kOk);
  EXPECT_EQ(o.group, Addr(BRELK_DEFAULT_GROUP));
  EXPECT_EQ(o.port, BRELK_DEFAULT_PORT);
  // With an offset of 2 this is 65535 - 2 + 1 = 65534, the first port whose reply port does not
  // fit. The expected message spells out 65533 and 2, so it has to change together with
  // BRELK_REPLY_PORT_OFFSET.
  EXPECT_EQ(ParseSendArgs({"--port", std::to_string(65535 - BRELK_REPLY_PORT_OFFSET + 1), "x"},
                          "/", &o)
                .error,
            "--port wants a number from 1 to 65533 (replies use port + 2), not '65534'");
}

}  // namespace
}  // namespace brelk_app
