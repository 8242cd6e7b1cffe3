// Settings every brelk command makes in the library before it starts:
// the drive map and, with --verbose, the debug texts on stderr.
#ifndef BRELK_APPS_LIBRARY_SETUP_H_
#define BRELK_APPS_LIBRARY_SETUP_H_

#include <string>

#include "cli_options.h"

namespace brelk_app {

// False with a message when a drive cannot be mapped.
bool SetUpLibrary(const CommonOptions &options, std::string *error);

}  // namespace brelk_app

#endif  // BRELK_APPS_LIBRARY_SETUP_H_
