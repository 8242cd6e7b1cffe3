// Command line of `brelk send` and `brelk receive`: parsing into plain
// structs and the --help texts. No side effects: the caller passes its
// working directory, and nothing is checked against the file system here.
//
// Options take their value as "--opt VALUE" or "--opt=VALUE"; "--" ends the
// options; -h, -q and -v stand for --help, --quiet and --verbose.
#ifndef BRELK_APPS_CLI_OPTIONS_H_
#define BRELK_APPS_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dos_path.h"

namespace brelk_app {

struct CommonOptions {
  std::string group_text = "235.9.2.9";
  uint32_t group = 0;  // network byte order; set by the parser
  int32_t port = 27001;
  std::string iface_text;  // empty: any interface
  uint32_t iface = 0;      // network byte order, 0 = any
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  std::vector<DriveMapping> drives = DefaultDrives();
};

struct SendOptions : CommonOptions {
  std::vector<std::string> paths;  // absolute, normalised native paths
  std::string target_dos;          // with folder -1
  int32_t folder = 0;              // 0 = the receivers' desktop
  bool subdirs = false;
  int32_t min_receivers = 1;
  double wait_seconds = 0;
  uint64_t rate = 0;  // bytes per second for the data pass; 0 = library default
};

struct ReceiveOptions : CommonOptions {
  bool once = false;
  uint32_t repair_window = 1;  // requests in flight while master; 1 = library default
};

enum class ParseStatus { kOk, kHelp, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string error;  // for kError
};

// args are the words after the subcommand.
ParseResult ParseSendArgs(const std::vector<std::string> &args, const std::string &cwd,
                          SendOptions *out);
ParseResult ParseReceiveArgs(const std::vector<std::string> &args, const std::string &cwd,
                             ReceiveOptions *out);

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
