// `brelk receive`: one task (--once) or task after task until SIGINT or
// SIGTERM, each stored under the folder its sender names.
#ifndef BRELK_APPS_RECEIVE_COMMAND_H_
#define BRELK_APPS_RECEIVE_COMMAND_H_

#include "cli_options.h"

namespace brelk_app {

int RunReceive(const ReceiveOptions &options);

}  // namespace brelk_app

#endif  // BRELK_APPS_RECEIVE_COMMAND_H_
