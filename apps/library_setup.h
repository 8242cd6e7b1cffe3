// What every brelk command sets up before it starts: the drive map (letters
// with no directory are unmapped) and, with --verbose, the debug texts on
// stderr in the library; the signal handlers; the host's message queue. A
// receiver also makes its receive folder and points the library's special
// folders into it.
#ifndef BRELK_APPS_LIBRARY_SETUP_H_
#define BRELK_APPS_LIBRARY_SETUP_H_

#include <string>

#include "cli_options.h"
#include "host_loop.h"
#include "reporter.h"

namespace brelk_app {

// 0 when the library, the signal handlers and window are ready; otherwise
// the exit status, after the reason went to rep.
int PrepareHost(const CommonOptions &options, const HostWindow &window, Reporter &rep);

// Makes options.folder (and its missing parents: 0755 for root, else 0700),
// sets the library's special-folder root to it unless --allow-desktop, and
// warns about letters mapped to "/" and letters --allow-desktop added. 0, or
// the exit status after the reason went to rep.
int PrepareReceiveFolder(const ReceiveOptions &options, Reporter &rep);

// The message for an InitServer or InitClient that returned 0 on this
// thread: "the network could not be set up on CHANNEL: CAUSE", with the
// library's record of what failed and why (BrelkGetLastError); without one,
// a pointer to --verbose unless it is on.
std::string NetworkSetupError(const CommonOptions &options);

}  // namespace brelk_app

#endif  // BRELK_APPS_LIBRARY_SETUP_H_
