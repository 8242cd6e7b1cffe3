#include "library_setup.h"

#include <cstdio>

#include "brelk.h"

namespace brelk_app {
namespace {

// Called on the library's threads; stdio locks the stream per call, so each
// text comes out whole.
void DebugToStderr(const char *text, void *) {
  if (text != nullptr) std::fputs(text, stderr);
}

}  // namespace

bool SetUpLibrary(const CommonOptions &options, std::string *error) {
  for (const DriveMapping &d : options.drives) {
    if (BrelkMapDrive(d.letter, d.directory.c_str()) != 1) {
      *error = std::string("drive ") + d.letter + ": could not be mapped to " + d.directory;
      return false;
    }
  }
  BrelkSetDebugOutput(options.verbose ? DebugToStderr : nullptr, nullptr);
  return true;
}

}  // namespace brelk_app
