// What every brelk command sets up before it starts: the drive map and,
// with --verbose, the debug texts on stderr in the library; the signal
// handlers; the host's message queue.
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

}  // namespace brelk_app

#endif  // BRELK_APPS_LIBRARY_SETUP_H_
