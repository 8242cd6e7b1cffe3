/*
 * Turns the words after brelk send or brelk receive into an options struct, and builds the help
 * text from the same data. Each command has one table of rows, built on first use and ending with
 * the rows both share. ParseWords matches words against that table; a row sets a bool member or
 * runs its apply function, which checks and stores the value or parks it in Scratch. ParseSendArgs
 * and ParseReceiveArgs then settle what needs the whole command line: conflicts, dependent
 * defaults and path conversion. The first problem ends parsing, and the struct may then be partly
 * filled.
 */
#include "cli_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "brelk.h"
#include "exit_status.h"
#include "interface_address.h"

namespace brelk_app {
namespace {

// The reply port is the data port + BRELK_REPLY_PORT_OFFSET, and both must be
// valid ports.
constexpr long kMaxPort = 65535 - BRELK_REPLY_PORT_OFFSET;
// The check, the error text and the help of --repair-window all read this limit, so changing it
// here keeps them in step.
constexpr long kMaxRepairWindow = 64;
// One day. The error text of --wait prints it through a cast to int, so a fractional limit would
// be shown cut short.
constexpr double kMaxWaitSeconds = 86400;
// Help texts: option words, then the text from this column on.
constexpr size_t kHelpColumn = 21;

// Reads a whole decimal number within min to max, both included, and leaves out untouched on
// failure. The empty text needs its own test: strtol would return 0 for it with end at the
// terminator, and 0 is a valid --folder id. Trailing characters fail too, so "12x" and "0x10" are
// refused.
bool ParseLong(const std::string &text, long min, long max, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  // strtol reports an out-of-range number through errno but never clears it, so an older error
  // would otherwise make a good number fail.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Accepts a dotted IPv4 address and stores it in network byte order. Anything else returns false
// and leaves out as it was, which lets --iface try the same text as an interface name next.
bool ParseAddress(const std::string &text, uint32_t *out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// Multicast addresses have 1110 as their top four bits, which covers first bytes 224 (0xE0) to 239
// (0xEF). The address must be in host order before the shift, or the wrong byte would be tested on
// a little-endian machine.
bool IsMulticast(uint32_t net_addr) { return (ntohl(net_addr) >> 28) == 0xE; }

// What parsing gathers besides the options themselves, for the checks made
// once every word is read.
struct Scratch {
  std::string cwd;
  // Kept as typed until all words are read, so --target and --folder are checked against each
  // other in whichever order they come. TargetToDos converts it afterwards.
  std::optional<std::string> target;  // send: --target
  bool folder_given = false;          // send: --folder
  std::optional<std::string> dir;     // receive: --dir
};

// One option of a command: its spelling, its help text and what it does.
// The help text's defaults come from the option structs' initialisers and
// brelk.h, so text and behaviour cannot drift apart.
template <typename O>
struct Option {
  const char *name;        // "--port"; nullptr for a line of help only
  const char *short_name;  // "-q", or nullptr
  const char *value;       // the value's name in help ("N"); nullptr for a flag
  std::string help;        // lines after the first are indented under it
  // Stores value (empty for a flag); an error message, or "" when it fits.
  // nullptr for a flag, for --help and for a line of help only.
  std::string (*apply)(O &o, const std::string &value, Scratch &s);
  const char *help_words = nullptr;  // for a line of help only: its left column
  // ParseWords tells named rows apart by flag and apply: with flag set it sets the member, with
  // apply set it calls the function, and with neither it answers as for --help. A new named row
  // that leaves both null would therefore show the help.
  bool O::*flag = nullptr;           // a flag that only sets this member
};

// A flag whose only effect is to set member.
template <typename O>
Option<O> Flag(const char *name, const char *short_name, bool O::*member, std::string help) {
  return Option<O>{name, short_name, nullptr, std::move(help), nullptr, nullptr, member};
}

// The tail goes after the closing quote of the value, for a hint such as the one --folder gives:
// "--folder wants ..., not 'x'; use --target for a path".
std::string Bad(const std::string &option, const std::string &wants, const std::string &value,
                const std::string &tail = "") {
  return option + " wants " + wants + ", not '" + value + "'" + tail;
}

// Options both commands share, after each command's own.
template <typename O>
void AddCommonOptions(std::vector<Option<O>> *table) {
  const CommonOptions defaults;
  table->push_back({"--group", nullptr, "ADDR",
                    "multicast group (default " + defaults.group_text + ")",
                    [](O &o, const std::string &v, Scratch &) -> std::string {
                      // The address is stored before the multicast test, so a unicast address does
                      // reach o.group, but the error then ends parsing. group_text changes only
                      // when both tests pass, so text and number agree after a successful parse.
                      if (!ParseAddress(v, &o.group) || !IsMulticast(o.group)) {
                        return Bad("--group",
                                   "an IPv4 multicast address (224.0.0.0 to 239.255.255.255)", v);
                      }
                      o.group_text = v;
                      return "";
                    }});
  table->push_back({"--port", nullptr, "N",
                    "data port (default " + std::to_string(defaults.port) + "; replies use N + " +
                        std::to_string(BRELK_REPLY_PORT_OFFSET) + ")",
                    [](O &o, const std::string &v, Scratch &) -> std::string {
                      long n;
                      if (!ParseLong(v, 1, kMaxPort, &n)) {
                        return Bad("--port",
                                   "a number from 1 to " + std::to_string(kMaxPort) +
                                       " (replies use port + " +
                                       std::to_string(BRELK_REPLY_PORT_OFFSET) + ")",
                                   v);
                      }
                      o.port = static_cast<int32_t>(n);
                      return "";
                    }});
  table->push_back({"--iface", nullptr, "NAME|ADDR",
                    "the local interface to use, by name (eth0) or IPv4\naddress (default: the "
                    "one the route to the group\ntakes)",
                    [](O &o, const std::string &v, Scratch &) -> std::string {
                      std::string error;
                      // The text is tried as an address first and looked up as an interface name
                      // only if that fails. The error shown is the one from the name lookup.
                      if (!ParseAddress(v, &o.iface) && !InterfaceAddress(v, &o.iface, &error)) {
                        return "--iface wants an interface name or its IPv4 address: " + error;
                      }
                      o.iface_text = v;
                      return "";
                    }});
  table->push_back({"--drive", nullptr, "X=DIR",
                    "map drive letter X to directory DIR (repeatable);\nX=none unmaps X",
                    [](O &o, const std::string &v, Scratch &s) -> std::string {
                      std::string err;
                      // Relative directories are resolved against the caller's working directory.
                      // Repeated options edit one list, so a later mapping of the same letter
                      // replaces the earlier one. For send the list starts with the default
                      // drives; ParseReceiveArgs empties it first.
                      return AddDriveSpec(v, s.cwd, &o.drives, &err) ? "" : err;
                    }});
  // O has to be spelled out here: json is declared in CommonOptions, so &O::json has the type bool
  // CommonOptions::*, and deduction would build an Option<CommonOptions> that does not fit this
  // table.
  table->push_back(Flag<O>("--json", nullptr, &O::json,
                           "one JSON object per line for every event, on stdout"));
  table->push_back(
      Flag<O>("--quiet", "-q", &O::quiet, "no progress; only errors and failures"));
  table->push_back(
      Flag<O>("--verbose", "-v", &O::verbose, "the library's debug texts on stderr"));
  // Both apply and the defaulted flag member are null, which is how ParseWords recognises this
  // row.
  table->push_back({"--help", "-h", nullptr, "this text", nullptr});
}

const std::vector<Option<SendOptions>> &SendTable() {
  // Built once, at the first call, and kept for the life of the program. ParseWords and
  // OptionsHelp share this one table, so an option added here is both parsed and listed in the
  // help.
  static const std::vector<Option<SendOptions>> table = [] {
    const SendOptions defaults;
    std::vector<Option<SendOptions>> t = {
        {"--target", nullptr, "PATH",
         "folder on the receivers (an absolute path, sent as\nZ:\\..., or a DOS form such as "
         "D:\\in; default /: the\nreceive folder itself)",
         [](SendOptions &, const std::string &v, Scratch &s) -> std::string {
           s.target = v;
           return "";
         }},
        {"--folder", nullptr, "ID",
         "a special-folder id instead of --target (0 = the\ndesktop: a receiver keeps it in "
         "<receive folder>/Desktop\nunless it runs with --allow-desktop)",
         [](SendOptions &o, const std::string &v, Scratch &s) -> std::string {
           long n;
           // Negative ids are refused because folder -1 means that target_dos applies. The upper
           // bound makes the cast to int32_t below lossless where long is wider.
           if (!ParseLong(v, 0, INT32_MAX, &n)) {
             return Bad("--folder", "a special-folder id (0 = desktop)", v,
                        "; use --target for a path");
           }
           o.folder = static_cast<int32_t>(n);
           s.folder_given = true;
           return "";
         }},
        {"--top-level", nullptr, nullptr,
         "send only the files directly inside a named folder,\nnot its subfolders (default: the "
         "whole tree)",
         [](SendOptions &o, const std::string &, Scratch &) -> std::string {
           // Flag can only set a member to true, so this one needs a function. --subdirs sets the
           // same member back to true, so the later of the two options on the command line wins.
           o.subdirs = false;
           return "";
         }},
        Flag<SendOptions>("--subdirs", nullptr, &SendOptions::subdirs,
                          "send named folders as whole trees (the default)"),
        {"--min-receivers", nullptr, "N",
         "receivers needed before sending (default " + std::to_string(defaults.min_receivers) +
             ");\ngiven, the sender starts as soon as N answered",
         [](SendOptions &o, const std::string &v, Scratch &) -> std::string {
           long n;
           if (!ParseLong(v, 1, MAX_CLIENTS, &n)) {
             return Bad("--min-receivers", "a number from 1 to " + std::to_string(MAX_CLIENTS), v);
           }
           o.min_receivers = static_cast<int32_t>(n);
           // Giving the option changes more than the minimum. By default min_receivers is 1 and
           // expected_receivers 0, so collection lasts its full time; an explicit "--min-receivers
           // 1" sets both to 1 and ends it at the first answer.
           o.expected_receivers = o.min_receivers;
           return "";
         }},
        {"--wait", nullptr, "SECONDS",
         "keep looking for receivers this long (default " +
             std::to_string(static_cast<int>(defaults.wait_seconds)) + ": once)",
         [](SendOptions &o, const std::string &v, Scratch &) -> std::string {
           char *end = nullptr;
           const double seconds = std::strtod(v.c_str(), &end);
           // strtod also reads "nan" and "inf". A NaN compares false with both limits and would
           // slip through them, so isfinite is needed. The empty text is tested because strtod
           // would leave end at its terminator and return 0.
           if (v.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
               seconds > kMaxWaitSeconds) {
             return Bad("--wait",
                        "seconds from 0 to " + std::to_string(static_cast<int>(kMaxWaitSeconds)),
                        v);
           }
           o.wait_seconds = seconds;
           return "";
         }},
        {"--rate", nullptr, "BYTES/S",
         "pace the data pass to this rate, e.g. 80M (K, M, G are\n10^3, 10^6, 10^9); default: "
         "short pauses, about 6 MB/s",
         [](SendOptions &o, const std::string &v, Scratch &) -> std::string {
           if (!ParseRate(v, &o.rate)) {
             return Bad("--rate", "bytes per second such as 80M (K, M, G: 10^3, 10^6, 10^9)", v);
           }
           return "";
         }},
        Flag<SendOptions>("--strict", nullptr, &SendOptions::strict,
                          "refuse to send when the selection leaves a file or\nfolder out "
                          "(default: send the rest, exit 12)"),
        Flag<SendOptions>("--classic", nullptr, &SendOptions::classic,
                          "send the original data packets even when every receiver\nis a brelk "
                          "receiver (default: compact packets then)"),
    };
    AddCommonOptions(&t);
    return t;
  }();
  return table;
}

const std::vector<Option<ReceiveOptions>> &ReceiveTable() {
  static const std::vector<Option<ReceiveOptions>> table = [] {
    const ReceiveOptions defaults;
    std::vector<Option<ReceiveOptions>> t = {
        {"--dir", nullptr, "DIR",
         "the receive folder, made if missing (default: Z:'s\ndirectory if --drive maps Z, "
         "else " +
             DefaultReceiveFolder(HostFacts{true, ""}) +
             " for\nroot, ~/brelk for other users)",
         [](ReceiveOptions &, const std::string &v, Scratch &s) -> std::string {
           // MakeAbsolute would turn an empty value, as in "--dir=", into the working directory
           // itself.
           if (v.empty()) return "--dir wants a directory";
           s.dir = MakeAbsolute(s.cwd, v);
           return "";
         }},
        Flag<ReceiveOptions>("--allow-any-fs", nullptr, &ReceiveOptions::allow_any_fs,
                             "take tasks into RAM (tmpfs), network (NFS, CIFS),\nFUSE and "
                             "removable file systems too, not only\nfixed local disks (free space "
                             "is still checked)"),
        Flag<ReceiveOptions>("--allow-desktop", nullptr, &ReceiveOptions::allow_desktop,
                             "special folders are the users' real ones (root: the\nlogged-on "
                             "user's desktop); maps a free letter such as\nH: to /home when no "
                             "drive covers it, so a sender may\nthen also name H:\\ directly"),
        {nullptr, nullptr, nullptr, "lets senders write anywhere this user may (warned)",
         nullptr, "--drive Z=/"},
        Flag<ReceiveOptions>("--once", nullptr, &ReceiveOptions::once,
                             "receive one task, then exit with its status"),
        {"--repair-window", nullptr, "N",
         "ask for up to N lost blocks at a time while repairing\n(1-" +
             std::to_string(kMaxRepairWindow) + ", default " +
             std::to_string(defaults.repair_window) +
             ": one per round trip); works with\nevery sender and shortens the repair on lossy "
             "links",
         [](ReceiveOptions &o, const std::string &v, Scratch &) -> std::string {
           long n;
           // The limits also make the cast to uint32_t below lossless: nothing negative or large
           // gets that far.
           if (!ParseLong(v, 1, kMaxRepairWindow, &n)) {
             return Bad("--repair-window",
                        "a number of blocks from 1 to " + std::to_string(kMaxRepairWindow), v);
           }
           o.repair_window = static_cast<uint32_t>(n);
           return "";
         }},
    };
    AddCommonOptions(&t);
    return t;
  }();
  return table;
}

// The help rows of a table, options in table order.
template <typename O>
std::string OptionsHelp(const std::vector<Option<O>> &table) {
  std::string text;
  for (const Option<O> &option : table) {
    std::string words;
    // A row without a name belongs to no option; its left column comes from help_words, which must
    // then be set.
    if (option.name == nullptr) {
      words = option.help_words;
    } else {
      if (option.short_name != nullptr) words = std::string(option.short_name) + ", ";
      words += option.name;
      if (option.value != nullptr) words += std::string(" ") + option.value;
    }
    std::string line = "  " + words;
    // Pads to the help column but leaves at least two spaces. "  --port N" is 10 characters and
    // gets 11 spaces. A left column of more than 19 characters gets 2 and pushes its first help
    // line to the right; without that case the unsigned subtraction could wrap round to a huge
    // count.
    line += std::string(line.size() + 2 > kHelpColumn ? 2 : kHelpColumn - line.size(), ' ');
    size_t from = 0;
    for (;;) {
      const size_t end = option.help.find('\n', from);
      // With no further line break, end is npos and substr takes the rest of the text. The newline
      // is added for every piece, so help texts must not end in one themselves.
      line += option.help.substr(from, end == std::string::npos ? end : end - from) + "\n";
      if (end == std::string::npos) break;
      line += std::string(kHelpColumn, ' ');
      from = end + 1;
    }
    text += line;
  }
  return text;
}

// Walks the words of one command through its table. Words that are no
// option go to positional (when the command takes any: then "--" also ends
// the options); "--opt=value" and "--opt value" are the same; a flag takes
// no "=value". Stops at the first error or at --help.
template <typename O>
ParseResult ParseWords(const std::vector<Option<O>> &table, const std::vector<std::string> &args,
                       const char *command, std::vector<std::string> *positional, O *o,
                       Scratch *scratch) {
  const auto error = [](const std::string &message) {
    return ParseResult{ParseStatus::kError, message};
  };
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    // Set only when positional is not null, so the pointer can be used here unchecked. From now on
    // even a word like "--json" is a path.
    if (options_done) {
      positional->push_back(word);
      continue;
    }
    std::optional<std::string> inline_value;
    // Only long options are split: "--port=5000" becomes "--port" with the value "5000", and
    // "--port=" gives an empty value, not a missing one. The bare "--" is too short to match, and
    // a path such as "a=b" stays whole.
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) {
        inline_value = word.substr(eq + 1);
        word.resize(eq);
      }
    }
    const Option<O> *option = nullptr;
    for (const Option<O> &candidate : table) {
      if (candidate.name == nullptr) continue;
      if (word == candidate.name ||
          (candidate.short_name != nullptr && word == candidate.short_name)) {
        option = &candidate;
        break;
      }
    }
    if (option == nullptr) {
      if (positional != nullptr && word == "--") {
        options_done = true;
        continue;
      }
      // A lone "-" is not treated as an option but goes on as a path. For a command without paths,
      // "--" also ends up here and is reported as unknown.
      if (word.size() > 1 && word[0] == '-') {
        return error("unknown option '" + word + "' (see brelk " + command + " --help)");
      }
      if (positional == nullptr) {
        return error("brelk " + std::string(command) + " takes no paths ('" + word +
                     "'); the sender names the target folder, --dir chooses where it lands");
      }
      positional->push_back(word);
      continue;
    }
    // --help wins over whatever follows, also with a stray "=value".
    if (option->apply == nullptr && option->flag == nullptr) {
      return ParseResult{ParseStatus::kHelp, ""};
    }
    std::string value;
    if (option->value == nullptr) {
      if (inline_value) return error(word + " takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next word is taken as the value whatever it looks like, so "--target --json" makes
      // "--json" the target. Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      return error(word + " wants a value");
    }
    if (option->flag != nullptr) {
      o->*(option->flag) = true;
      continue;
    }
    const std::string problem = option->apply(*o, value, *scratch);
    if (!problem.empty()) return error(problem);
  }
  return {};
}

ParseResult Error(const std::string &msg) { return ParseResult{ParseStatus::kError, msg}; }

// Finds entries whose directory is empty too, that is, letters unmapped with X=none. Letters are
// compared as they stand, which works because AddDriveSpec stores them in upper case. The pointer
// is valid only until the vector changes.
const DriveMapping *FindDrive(const std::vector<DriveMapping> &drives, char letter) {
  for (const DriveMapping &d : drives) {
    if (d.letter == letter) return &d;
  }
  return nullptr;
}

// A letter no mapping names yet: H (for home) if free, else the first free
// one from A; never Z.
char FreeLetter(const std::vector<DriveMapping> &drives) {
  // A letter the user unmapped with X=none still has an entry, so it counts as taken and is not
  // reused against the user's wish. With H and A taken, the result is B.
  if (FindDrive(drives, 'H') == nullptr) return 'H';
  for (char c = 'A'; c < 'Z'; ++c) {
    if (FindDrive(drives, c) == nullptr) return c;
  }
  return '\0';
}

}  // namespace

// Fills o on top of the defaults it already holds. Paths are appended to o->paths, so the caller
// should pass a fresh struct and use it only when the status is kOk.
ParseResult ParseSendArgs(const std::vector<std::string> &args, const std::string &cwd,
                          SendOptions *o) {
  // The struct starts with the group as text only; this sets the number for the case that --group
  // is not given.
  ParseAddress(o->group_text, &o->group);
  Scratch scratch;
  scratch.cwd = cwd;
  std::vector<std::string> raw_paths;
  const ParseResult words = ParseWords(SendTable(), args, "send", &raw_paths, o, &scratch);
  // A request for help returns here as well, before the checks below, so "brelk send --help" works
  // without any path.
  if (words.status != ParseStatus::kOk) return words;
  if (scratch.target && scratch.folder_given) return Error("give --target or --folder, not both");
  if (raw_paths.empty()) return Error("nothing to send: name at least one file or directory");
  if (scratch.target) {
    std::string err;
    if (!TargetToDos(*scratch.target, &o->target_dos, &err)) return Error(err);
    // target_dos takes effect only while folder is -1.
    o->folder = -1;
  }
  for (const std::string &p : raw_paths) {
    // MakeAbsolute would turn an empty path into the working directory, and the whole of it would
    // be sent.
    if (p.empty()) return Error("an empty path cannot be sent");
    o->paths.push_back(MakeAbsolute(cwd, p));
  }
  return {};
}

// A relative home is treated like none at all: the result is empty, and ParseReceiveArgs then asks
// for --dir.
std::string DefaultReceiveFolder(const HostFacts &host) {
  if (host.root) return "/var/lib/brelk";
  if (host.home.empty() || host.home[0] != '/') return "";
  return MakeAbsolute("/", host.home + "/brelk");
}

// The home is normalised before it is compared, so "/home/ann/" and "//home/ann" both count as
// lying under /home and add nothing. A home of "/srv/ann" becomes a second root. For root only
// /home is returned.
std::vector<std::string> UserFolderRoots(const HostFacts &host) {
  std::vector<std::string> roots = {"/home"};
  if (!host.root && !host.home.empty() && host.home[0] == '/') {
    const std::string home = MakeAbsolute("/", host.home);
    if (home.compare(0, 6, "/home/") != 0 && home != "/home") roots.push_back(home);
  }
  return roots;
}

// Works in a fixed order: the receive folder is chosen first, then Z: is mapped to it if needed,
// then drives are added for the users' folders, and the letters that reach "/" are collected last.
// Each step reads the drive list the earlier ones left. desktop_drives and root_letters are
// appended to, so o should be a fresh struct.
ParseResult ParseReceiveArgs(const std::vector<std::string> &args, const std::string &cwd,
                             const HostFacts &host, ReceiveOptions *o) {
  ParseAddress(o->group_text, &o->group);
  // Only what --drive names is mapped; Z: is added below.
  o->drives.clear();
  Scratch scratch;
  scratch.cwd = cwd;
  const ParseResult words = ParseWords(ReceiveTable(), args, "receive", nullptr, o, &scratch);
  if (words.status != ParseStatus::kOk) return words;
  const std::optional<std::string> &dir = scratch.dir;
  const DriveMapping *z = FindDrive(o->drives, 'Z');
  if (dir) {
    // --dir wins over a directory that --drive gives to Z, but it does not change that mapping.
    o->folder = *dir;
  } else if (z != nullptr && !z->directory.empty() && z->directory != "/") {
    o->folder = z->directory;
  } else {
    o->folder = DefaultReceiveFolder(host);
    if (o->folder.empty()) return Error("no home directory to receive into: give --dir DIR");
  }
  // An entry from --drive is left alone, even "Z=none", so Z: then stays unmapped while folder
  // still gets its default. Adding to the list can move its entries, so z must not be followed
  // after this point.
  if (z == nullptr) o->drives.push_back(DriveMapping{'Z', o->folder});
  if (o->allow_desktop) {
    for (const std::string &root : UserFolderRoots(host)) {
      // A root already inside a mapped directory needs no letter. The list grows inside this loop,
      // so a drive added for the first root counts when the second is tested.
      if (Covers(o->drives, root)) continue;
      const char letter = FreeLetter(o->drives);
      if (letter == '\0') return Error("--allow-desktop: no free drive letter left for " + root);
      o->drives.push_back(DriveMapping{letter, root});
      o->desktop_drives.push_back(o->drives.back());
    }
  }
  for (const DriveMapping &d : o->drives) {
    // Runs after the additions above so that their letters are seen too; with "--dir /" and no
    // mapping for Z, it is Z that is recorded here.
    if (d.directory == "/") o->root_letters.push_back(d.letter);
  }
  return {};
}

std::string ChannelText(const CommonOptions &o) {
  return o.group_text + ":" + std::to_string(o.port) +
         (o.iface_text.empty() ? std::string() : " via " + o.iface_text);
}

std::string MainHelp() {
  return "Usage: brelk send [options] PATH...\n"
         "       brelk receive [options]\n"
         "       brelk --version\n"
         "\n"
         "Copies files from one sender to many receivers at once over IPv4 multicast,\n"
         "then repairs what each receiver lost. Start the receivers first.\n"
         "\n"
         "Run 'brelk send --help' or 'brelk receive --help' for the options.\n";
}

// Leaves bytes_per_second untouched when it returns false. The result is rounded to whole bytes,
// so "1.5K" gives 1500.
bool ParseRate(const std::string &text, uint64_t *bytes_per_second) {
  // Plain decimal only: strtod would also take hex, exponents and "inf".
  const size_t digits = text.find_first_not_of("0123456789.");
  if (text.empty() || digits == 0) return false;
  if (digits != std::string::npos && digits + 1 != text.size()) return false;
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  double scale = 1;
  // strtod stops where the number ends, so this is the suffix or the terminator. "1.2.3" gets past
  // the test above, but strtod stops at the second point, which has no case here and is refused.
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': scale = 1e3; ++end; break;
    case 'M': scale = 1e6; ++end; break;
    case 'G': scale = 1e9; ++end; break;
    default: return false;
  }
  if (*end != '\0') return false;
  const double value = number * scale;
  // A very long row of digits can overflow to infinity, which isfinite catches. The upper limit of
  // 100 * 10^9 also keeps the value well inside what llround can return.
  if (!std::isfinite(value) || value < 0 || value > 100e9) return false;
  *bytes_per_second = static_cast<uint64_t>(std::llround(value));
  return true;
}

// The option rows come from the table the parser uses, but the paragraph above them is fixed text
// and has to be edited by hand when the behaviour it describes changes.
std::string SendHelp() {
  return "Usage: brelk send [options] PATH...\n"
         "\n"
         "Sends files and directories, each folder with its whole tree, to every\n"
         "receiver listening on the group; they land in each receiver's receive\n"
         "folder unless --target or --folder names another. Paths may be relative;\n"
         "they are sent under their DOS names (Z:\\... for /, unless --drive maps Z\n"
         "elsewhere).\n"
         "\n"
         "Options:\n" +
         OptionsHelp(SendTable()) + "\n" + ExitStatusTable();
}

// Takes its rows from ReceiveTable, so both the shared options and the help-only row for "--drive
// Z=/" appear here.
std::string ReceiveHelp() {
  return "Usage: brelk receive [options]\n"
         "\n"
         "Waits for tasks from a sender and stores them under the folder the sender\n"
         "names, inside the receive folder: Z:\\srv\\in lands in <folder>/srv/in, and\n"
         "special folders (desktop, documents) in <folder>/Desktop, <folder>/Documents,\n"
         "<folder>/All Users/... Other drive letters are unmapped unless --drive maps\n"
         "them; a task aimed at an unmapped drive is refused. Runs task after task\n"
         "until SIGINT or SIGTERM, unless --once.\n"
         "\n"
         "Options:\n" +
         OptionsHelp(ReceiveTable()) + "\n" + ExitStatusTable();
}

}  // namespace brelk_app
