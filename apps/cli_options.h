// Command line of `brelk send` and `brelk receive`: parsing into plain
// structs and the --help texts. No side effects: the caller passes its
// working directory and, for receive, who runs the program (HostFacts);
// nothing is checked against the file system here.
//
// Options take their value as "--opt VALUE" or "--opt=VALUE"; "--" ends the
// options; -h, -q and -v stand for --help, --quiet and --verbose.
#ifndef BRELK_APPS_CLI_OPTIONS_H_
#define BRELK_APPS_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brelk.h"
#include "dos_path.h"

namespace brelk_app {

struct CommonOptions {
  std::string group_text = BRELK_DEFAULT_GROUP;
  uint32_t group = 0;  // network byte order; set by the parser
  int32_t port = BRELK_DEFAULT_PORT;
  std::string iface_text;  // empty: any interface
  uint32_t iface = 0;      // network byte order, 0 = any
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  std::vector<DriveMapping> drives = DefaultDrives();
};

struct SendOptions : CommonOptions {
  std::vector<std::string> paths;  // absolute, normalised native paths
  std::string target_dos = "Z:\\";  // with folder -1: the receive folder itself
  int32_t folder = -1;               // -1: target_dos; 0 = the receivers' desktop
  bool subdirs = true;               // false: --top-level
  int32_t min_receivers = 1;
  // --min-receivers given: the collection ends as soon as that many answered
  // (0: it lasts its full time).
  int32_t expected_receivers = 0;
  double wait_seconds = 0;
  uint64_t rate = 0;  // bytes per second for the data pass; 0 = library default
  bool classic = false;  // the original packets even for a group of brelk receivers
  bool strict = false;   // refuse to send when the selection leaves anything out
};

struct ReceiveOptions : CommonOptions {
  bool once = false;
  uint32_t repair_window = 1;  // requests in flight while master; 1 = library default
  // The receive folder: Z: (unless --drive maps Z) and, without
  // --allow-desktop, every special folder resolve inside it. Absolute.
  std::string folder;
  bool allow_desktop = false;  // special folders are the users' own
  bool allow_any_fs = false;   // RAM, network and removable file systems too
  // Letters the parser mapped so that --allow-desktop reaches the users'
  // folders (also in drives), for the start-up notice.
  std::vector<DriveMapping> desktop_drives;
  // Letters mapped to "/": a sender may write anywhere this user may.
  std::vector<char> root_letters;
};

// What the receive command's defaults depend on, passed in so that parsing
// stays free of side effects.
struct HostFacts {
  bool root = false;  // effective uid 0
  std::string home;   // the running user's home directory; may be empty
};

// The conventional receive folder: /var/lib/brelk for root, ~/brelk for
// anyone else; empty when a non-root user has no absolute home.
std::string DefaultReceiveFolder(const HostFacts &host);

// Where users' special folders live, which --allow-desktop makes reachable:
// the parent of ordinary homes, and the running user's own home when it
// lies elsewhere.
std::vector<std::string> UserFolderRoots(const HostFacts &host);

enum class ParseStatus { kOk, kHelp, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string error;  // for kError
};

// args are the words after the subcommand.
ParseResult ParseSendArgs(const std::vector<std::string> &args, const std::string &cwd,
                          SendOptions *out);
// Receive: without --dir the receive folder is Z:'s directory when --drive
// maps Z to one other than "/", else DefaultReceiveFolder(host).
ParseResult ParseReceiveArgs(const std::vector<std::string> &args, const std::string &cwd,
                             const HostFacts &host, ReceiveOptions *out);

// A rate in bytes per second: a number with an optional decimal suffix
// K, M or G (10^3, 10^6, 10^9), e.g. "80M" or "1.5G". False when malformed
// or above 100G.
bool ParseRate(const std::string &text, uint64_t *bytes_per_second);

// "235.9.2.9:27001" (and " via ADDR" with --iface), for messages.
std::string ChannelText(const CommonOptions &options);

std::string MainHelp();
std::string SendHelp();
std::string ReceiveHelp();

}  // namespace brelk_app

#endif  // BRELK_APPS_CLI_OPTIONS_H_
