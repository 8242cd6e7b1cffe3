#include "cli_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "brelk.h"
#include "exit_status.h"

namespace brelk_app {
namespace {

// The reply port is the data port + 2, and both must be valid ports.
constexpr long kMaxPort = 65535 - BRELK_REPLY_PORT_OFFSET;

// Walks argv-style words, splitting "--opt=value".
class ArgCursor {
 public:
  explicit ArgCursor(const std::vector<std::string> &args) : args_(args) {}
  bool Done() const { return i_ >= args_.size(); }
  // The next word as it is (after "--").
  std::string Raw() { return args_[i_++]; }
  // The next word; for "--opt=value" the option part, keeping the value.
  std::string Next() {
    std::string word = args_[i_++];
    pending_.reset();
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) {
        pending_ = word.substr(eq + 1);
        word.resize(eq);
      }
    }
    return word;
  }
  bool Value(const std::string &option, std::string *value, std::string *error) {
    if (pending_) {
      *value = *pending_;
      pending_.reset();
      return true;
    }
    if (Done()) {
      *error = option + " wants a value";
      return false;
    }
    *value = args_[i_++];
    return true;
  }
  // A flag must not carry "=value".
  bool NoValue(const std::string &option, std::string *error) {
    if (!pending_) return true;
    *error = option + " takes no value";
    return false;
  }

 private:
  const std::vector<std::string> &args_;
  size_t i_ = 0;
  std::optional<std::string> pending_;
};

bool ParseLong(const std::string &text, long min, long max, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseAddress(const std::string &text, uint32_t *out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool IsMulticast(uint32_t net_addr) { return (ntohl(net_addr) >> 28) == 0xE; }

// Options both subcommands share. Returns true when word was one of them
// (result then says whether it parsed).
bool CommonOption(const std::string &word, ArgCursor &cur, const std::string &cwd,
                  CommonOptions *o, ParseResult *result) {
  std::string v;
  std::string &err = result->error;
  const auto fail = [&](const std::string &msg) {
    result->status = ParseStatus::kError;
    if (!msg.empty()) err = msg;
    return true;
  };
  if (word == "--group") {
    if (!cur.Value(word, &v, &err)) return fail("");
    if (!ParseAddress(v, &o->group) || !IsMulticast(o->group)) {
      return fail("--group wants an IPv4 multicast address (224.0.0.0 to 239.255.255.255), not '" +
                  v + "'");
    }
    o->group_text = v;
  } else if (word == "--port") {
    long n;
    if (!cur.Value(word, &v, &err)) return fail("");
    if (!ParseLong(v, 1, kMaxPort, &n)) {
      return fail("--port wants a number from 1 to 65533 (replies use port + 2), not '" + v + "'");
    }
    o->port = static_cast<int32_t>(n);
  } else if (word == "--iface") {
    if (!cur.Value(word, &v, &err)) return fail("");
    if (!ParseAddress(v, &o->iface)) {
      return fail("--iface wants the IPv4 address of a local interface, not '" + v + "'");
    }
    o->iface_text = v;
  } else if (word == "--drive") {
    if (!cur.Value(word, &v, &err)) return fail("");
    if (!AddDriveSpec(v, cwd, &o->drives, &err)) return fail("");
  } else if (word == "--json") {
    if (!cur.NoValue(word, &err)) return fail("");
    o->json = true;
  } else if (word == "--quiet" || word == "-q") {
    if (!cur.NoValue(word, &err)) return fail("");
    o->quiet = true;
  } else if (word == "--verbose" || word == "-v") {
    if (!cur.NoValue(word, &err)) return fail("");
    o->verbose = true;
  } else {
    return false;
  }
  return true;
}

ParseResult Error(const std::string &msg) { return ParseResult{ParseStatus::kError, msg}; }

}  // namespace

ParseResult ParseSendArgs(const std::vector<std::string> &args, const std::string &cwd,
                          SendOptions *o) {
  ParseAddress(o->group_text, &o->group);
  ArgCursor cur(args);
  std::vector<std::string> raw_paths;
  std::optional<std::string> target;
  bool folder_given = false;
  bool options_done = false;
  while (!cur.Done()) {
    if (options_done) {
      raw_paths.push_back(cur.Raw());
      continue;
    }
    const std::string word = cur.Next();
    ParseResult r;
    std::string v;
    if (word == "--help" || word == "-h") return ParseResult{ParseStatus::kHelp, ""};
    if (CommonOption(word, cur, cwd, o, &r)) {
      if (r.status == ParseStatus::kError) return r;
    } else if (word == "--target") {
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      target = v;
    } else if (word == "--folder") {
      long n;
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      if (!ParseLong(v, 0, INT32_MAX, &n)) {
        return Error("--folder wants a special-folder id (0 = desktop), not '" + v +
                     "'; use --target for a path");
      }
      o->folder = static_cast<int32_t>(n);
      folder_given = true;
    } else if (word == "--subdirs") {
      if (!cur.NoValue(word, &r.error)) return Error(r.error);
      o->subdirs = true;
    } else if (word == "--min-receivers") {
      long n;
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      if (!ParseLong(v, 1, MAX_CLIENTS, &n)) {
        return Error("--min-receivers wants a number from 1 to 200, not '" + v + "'");
      }
      o->min_receivers = static_cast<int32_t>(n);
    } else if (word == "--wait") {
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      char *end = nullptr;
      const double s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !std::isfinite(s) || s < 0 || s > 86400) {
        return Error("--wait wants seconds from 0 to 86400, not '" + v + "'");
      }
      o->wait_seconds = s;
    } else if (word == "--rate") {
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      if (!ParseRate(v, &o->rate)) {
        return Error("--rate wants bytes per second such as 80M (K, M, G: 10^3, 10^6, 10^9), not '" +
                     v + "'");
      }
    } else if (word == "--") {
      options_done = true;
    } else if (word.size() > 1 && word[0] == '-') {
      return Error("unknown option '" + word + "' (see brelk send --help)");
    } else {
      raw_paths.push_back(word);
    }
  }
  if (target && folder_given) return Error("give --target or --folder, not both");
  if (raw_paths.empty()) return Error("nothing to send: name at least one file or directory");
  if (target) {
    std::string err;
    if (!TargetToDos(*target, &o->target_dos, &err)) return Error(err);
    o->folder = -1;
  }
  for (const std::string &p : raw_paths) {
    if (p.empty()) return Error("an empty path cannot be sent");
    o->paths.push_back(MakeAbsolute(cwd, p));
  }
  return {};
}

std::string DefaultReceiveFolder(const HostFacts &host) {
  if (host.root) return "/var/lib/brelk";
  if (host.home.empty() || host.home[0] != '/') return "";
  return MakeAbsolute("/", host.home + "/brelk");
}

std::vector<std::string> UserFolderRoots(const HostFacts &host) {
  std::vector<std::string> roots = {"/home"};
  if (!host.root && !host.home.empty() && host.home[0] == '/') {
    const std::string home = MakeAbsolute("/", host.home);
    if (home.compare(0, 6, "/home/") != 0 && home != "/home") roots.push_back(home);
  }
  return roots;
}

namespace {

const DriveMapping *FindDrive(const std::vector<DriveMapping> &drives, char letter) {
  for (const DriveMapping &d : drives) {
    if (d.letter == letter) return &d;
  }
  return nullptr;
}

// A letter no mapping names yet: H (for home) if free, else the first free
// one from A; never Z.
char FreeLetter(const std::vector<DriveMapping> &drives) {
  if (FindDrive(drives, 'H') == nullptr) return 'H';
  for (char c = 'A'; c < 'Z'; ++c) {
    if (FindDrive(drives, c) == nullptr) return c;
  }
  return '\0';
}

}  // namespace

ParseResult ParseReceiveArgs(const std::vector<std::string> &args, const std::string &cwd,
                             const HostFacts &host, ReceiveOptions *o) {
  ParseAddress(o->group_text, &o->group);
  // Only what --drive names is mapped; Z: is added below.
  o->drives.clear();
  std::optional<std::string> dir;
  ArgCursor cur(args);
  while (!cur.Done()) {
    const std::string word = cur.Next();
    ParseResult r;
    std::string v;
    if (word == "--help" || word == "-h") return ParseResult{ParseStatus::kHelp, ""};
    if (CommonOption(word, cur, cwd, o, &r)) {
      if (r.status == ParseStatus::kError) return r;
    } else if (word == "--once") {
      if (!cur.NoValue(word, &r.error)) return Error(r.error);
      o->once = true;
    } else if (word == "--dir") {
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      if (v.empty()) return Error("--dir wants a directory");
      dir = MakeAbsolute(cwd, v);
    } else if (word == "--allow-desktop") {
      if (!cur.NoValue(word, &r.error)) return Error(r.error);
      o->allow_desktop = true;
    } else if (word == "--repair-window") {
      long n;
      if (!cur.Value(word, &v, &r.error)) return Error(r.error);
      if (!ParseLong(v, 1, 64, &n)) {
        return Error("--repair-window wants a number of blocks from 1 to 64, not '" + v + "'");
      }
      o->repair_window = static_cast<uint32_t>(n);
    } else if (word.size() > 1 && word[0] == '-') {
      return Error("unknown option '" + word + "' (see brelk receive --help)");
    } else {
      return Error("brelk receive takes no paths ('" + word +
                   "'); the sender names the target folder, --dir chooses where it lands");
    }
  }
  const DriveMapping *z = FindDrive(o->drives, 'Z');
  if (dir) {
    o->folder = *dir;
  } else if (z != nullptr && !z->directory.empty() && z->directory != "/") {
    o->folder = z->directory;
  } else {
    o->folder = DefaultReceiveFolder(host);
    if (o->folder.empty()) return Error("no home directory to receive into: give --dir DIR");
  }
  if (z == nullptr) o->drives.push_back(DriveMapping{'Z', o->folder});
  if (o->allow_desktop) {
    for (const std::string &root : UserFolderRoots(host)) {
      if (Covers(o->drives, root)) continue;
      const char letter = FreeLetter(o->drives);
      if (letter == '\0') return Error("--allow-desktop: no free drive letter left for " + root);
      o->drives.push_back(DriveMapping{letter, root});
      o->desktop_drives.push_back(o->drives.back());
    }
  }
  for (const DriveMapping &d : o->drives) {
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

namespace {

const char kCommonHelp[] =
    "  --group ADDR       multicast group (default 235.9.2.9)\n"
    "  --port N           data port (default 27001; replies use N + 2)\n"
    "  --iface ADDR       address of the local interface to use (default any)\n"
    "  --drive X=DIR      map drive letter X to directory DIR (repeatable);\n"
    "                     X=none unmaps X\n"
    "  --json             one JSON object per line for every event, on stdout\n"
    "  -q, --quiet        no progress; only errors and failures\n"
    "  -v, --verbose      the library's debug texts on stderr\n"
    "  -h, --help         this text\n";

}  // namespace

bool ParseRate(const std::string &text, uint64_t *bytes_per_second) {
  // Plain decimal only: strtod would also take hex, exponents and "inf".
  const size_t digits = text.find_first_not_of("0123456789.");
  if (text.empty() || digits == 0) return false;
  if (digits != std::string::npos && digits + 1 != text.size()) return false;
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  double scale = 1;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': scale = 1e3; ++end; break;
    case 'M': scale = 1e6; ++end; break;
    case 'G': scale = 1e9; ++end; break;
    default: return false;
  }
  if (*end != '\0') return false;
  const double value = number * scale;
  if (!std::isfinite(value) || value < 0 || value > 100e9) return false;
  *bytes_per_second = static_cast<uint64_t>(std::llround(value));
  return true;
}

std::string SendHelp() {
  return std::string(
             "Usage: brelk send [options] PATH...\n"
             "\n"
             "Sends files and directories to every receiver listening on the group.\n"
             "Paths may be relative; they are sent under their DOS names (Z:\\... for /,\n"
             "unless --drive maps Z elsewhere).\n"
             "\n"
             "Options:\n"
             "  --target PATH      folder on the receivers (an absolute path, sent as\n"
             "                     Z:\\..., or a DOS form such as D:\\in)\n"
             "  --folder ID        a special-folder id instead (default 0, the desktop:\n"
             "                     a receiver keeps it in <receive folder>/Desktop unless\n"
             "                     it runs with --allow-desktop)\n"
             "  --subdirs          descend into subdirectories\n"
             "  --min-receivers N  receivers needed before sending (default 1)\n"
             "  --wait SECONDS     keep looking for receivers this long (default 0: once)\n"
             "  --rate BYTES/S     pace the data pass to this rate, e.g. 80M (K, M, G are\n"
             "                     10^3, 10^6, 10^9); default: short pauses, about 6 MB/s\n") +
         kCommonHelp + "\n" + ExitStatusTable();
}

std::string ReceiveHelp() {
  return std::string(
             "Usage: brelk receive [options]\n"
             "\n"
             "Waits for tasks from a sender and stores them under the folder the sender\n"
             "names, inside the receive folder: Z:\\srv\\in lands in <folder>/srv/in, and\n"
             "special folders (desktop, documents) in <folder>/Desktop, <folder>/Documents,\n"
             "<folder>/All Users/... Other drive letters are unmapped unless --drive maps\n"
             "them; a task aimed at an unmapped drive is refused. Runs task after task\n"
             "until SIGINT or SIGTERM, unless --once.\n"
             "\n"
             "Options:\n"
             "  --dir DIR          the receive folder, made if missing (default: Z:'s\n"
             "                     directory if --drive maps Z, else /var/lib/brelk for\n"
             "                     root, ~/brelk for other users)\n"
             "  --allow-desktop    special folders are the users' real ones (root: the\n"
             "                     logged-on user's desktop); maps a free letter such as\n"
             "                     H: to /home when no drive covers it, so a sender may\n"
             "                     then also name H:\\ directly\n"
             "  --drive Z=/        lets senders write anywhere this user may (warned)\n"
             "  --once             receive one task, then exit with its status\n"
             "  --repair-window N  ask for up to N lost blocks at a time while repairing\n"
             "                     (1-64, default 1: one per round trip); works with\n"
             "                     every sender and shortens the repair on lossy links\n") +
         kCommonHelp + "\n" + ExitStatusTable();
}

}  // namespace brelk_app
