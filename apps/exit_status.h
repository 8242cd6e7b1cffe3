// brelk's exit statuses: one per cause, so scripts can tell them apart.
// The numbers are documented in --help and brelk(1); never renumber them.
#ifndef BRELK_APPS_EXIT_STATUS_H_
#define BRELK_APPS_EXIT_STATUS_H_

#include <cstdint>
#include <string>

namespace brelk_app {

enum ExitStatus : int {
  kExitOk = 0,
  kExitInternal = 1,         // the program itself failed (no message queue, ...)
  kExitUsage = 2,            // bad options or paths, selection refused
  kExitNoReceivers = 3,      // send: not enough receivers answered
  kExitReceiversFailed = 4,  // send: the task ended, but receivers are listed as failed
  kExitSendFailed = 5,       // send: the task ended with an error code
  kExitServerExists = 6,     // send: another sender is active on the group and port
  kExitInterrupted = 7,      // SIGINT or SIGTERM
  kExitNetworkSetup = 8,     // sockets could not be set up (InitServer / InitClient)
  kExitReceiveFailed = 9,    // receive --once: the task failed on this host
  kExitTaskRefused = 10,     // receive --once: refused at its start (drive full or not a fixed disk)
  kExitServerLost = 11,      // receive --once: the sender went silent
  kExitLeftOut = 12,         // send: every receiver has what was sent, but files were left out
};

// The help text's table of statuses.
std::string ExitStatusTable();

struct SendOutcome {
  bool interrupted = false;
  int64_t end_code = 0;     // the non-zero WM_TRANS_END code if any, else 0
  int32_t receivers = 0;    // client table records announced in WM_TRANS_BEGIN
  int32_t failed = 0;       // entries GetErrInfo listed
  int64_t left_out = 0;     // files and folders the selection left out
};

// Zero only when at least one receiver took part, the task ended with code 0
// and nobody is listed as failed. A task that ended 1460 (the repair gave
// up) with receivers listed is 4: the send worked, receivers failed. A
// clean task that left files out at selection is 12.
ExitStatus SendExitStatus(const SendOutcome &outcome);

// For the receiver's end of a task: WM_TRANS_END's wParam and lParam, and
// whether WM_TRANS_BEGIN came first. A task is refused only at its start:
// a drive that fills up once the task began is a failure on this host.
ExitStatus ReceiveExitStatus(int64_t code, int64_t complete_flag, bool begun);

}  // namespace brelk_app

#endif  // BRELK_APPS_EXIT_STATUS_H_
