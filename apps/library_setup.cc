#include "library_setup.h"

#include <cstdio>

#include "brelk.h"
#include "exit_status.h"

namespace brelk_app {
namespace {

// Called on the library's threads; stdio locks the stream per call, so each
// text comes out whole.
void DebugToStderr(const char *text, void *) {
  if (text != nullptr) std::fputs(text, stderr);
}

}  // namespace

int PrepareHost(const CommonOptions &options, const HostWindow &window, Reporter &rep) {
  for (const DriveMapping &d : options.drives) {
    if (BrelkMapDrive(d.letter, d.directory.c_str()) != 1) {
      rep.Error(std::string("drive ") + d.letter + ": could not be mapped to " + d.directory);
      return kExitUsage;
    }
  }
  BrelkSetDebugOutput(options.verbose ? DebugToStderr : nullptr, nullptr);
  if (!InstallSignalHandlers()) {
    rep.Error("cannot catch signals");
    return kExitInternal;
  }
  if (!window.ok()) {
    rep.Error("cannot make a message queue");
    return kExitInternal;
  }
  return 0;
}

}  // namespace brelk_app
