// `brelk send`: waits for receivers, hands the selection to the library,
// follows the task through its messages and returns the exit status.
#ifndef BRELK_APPS_SEND_COMMAND_H_
#define BRELK_APPS_SEND_COMMAND_H_

#include "cli_options.h"

namespace brelk_app {

int RunSend(const SendOptions &options);

}  // namespace brelk_app

#endif  // BRELK_APPS_SEND_COMMAND_H_
