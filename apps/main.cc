// brelk: the command-line host of libbrelk. Dispatches to the send and
// receive commands; everything it knows of the library is include/brelk.h.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_options.h"
#include "exit_status.h"
#include "receive_command.h"
#include "send_command.h"

namespace {

// Doubles the buffer while getcwd reports ERANGE, from 4096 bytes up to a last try with 2 MiB. Any
// other error, or a path still too long, gives "/", so the option parsers get an absolute
// directory in each case.
std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

// Who runs the program, for the receive folder's default.
brelk_app::HostFacts ThisHost() {
  brelk_app::HostFacts host;
  host.root = geteuid() == 0;
  const char *home = std::getenv("HOME");
  // HOME counts only when it is absolute; unset, empty or relative, it gives way to the password
  // database entry of the effective user.
  if (home != nullptr && home[0] == '/') {
    host.home = home;
  } else {
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 even when there is no such user, and only found tells the difference.
    // The strings in pw point into buf, so the home directory is copied while buf is alive.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        pw.pw_dir != nullptr) {
      host.home = pw.pw_dir;
    }
  }
  return host;
}

int Usage(const std::string &error) {
  std::fprintf(stderr, "brelk: %s\n", error.c_str());
  return brelk_app::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace brelk_app;
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Running without arguments is a usage error: the same help goes to stderr with status 2, while
  // an explicit --help writes to stdout with 0.
  if (words.empty()) {
    std::fputs(MainHelp().c_str(), stderr);
    return kExitUsage;
  }
  const std::string &command = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(MainHelp().c_str(), stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "-V") {
    std::printf("brelk %s\n", BRELK_VERSION);
    return kExitOk;
  }
  if (command == "send") {
    SendOptions options;
    const ParseResult r = ParseSendArgs(rest, WorkingDirectory(), &options);
    // The comma drops the result of fputs, so the status is 0. Help and errors both return before
    // RunSend, which therefore sees only options that parsed.
    if (r.status == ParseStatus::kHelp) return std::fputs(SendHelp().c_str(), stdout), kExitOk;
    if (r.status == ParseStatus::kError) return Usage(r.error);
    return RunSend(options);
  }
  if (command == "receive") {
    ReceiveOptions options;
    const ParseResult r = ParseReceiveArgs(rest, WorkingDirectory(), ThisHost(), &options);
    if (r.status == ParseStatus::kHelp) return std::fputs(ReceiveHelp().c_str(), stdout), kExitOk;
    if (r.status == ParseStatus::kError) return Usage(r.error);
    return RunReceive(options);
  }
  // Reached only when no command matched, since each branch above returns.
  return Usage("unknown command '" + command + "' (try brelk --help)");
}
