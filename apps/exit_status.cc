/*
 * Turns the outcome of a finished send or receive into the program's exit status, and holds the
 * help text that explains the numbers. Both mappings depend only on their arguments: they test the
 * possible causes in order of precedence and the first match wins, so moving a test changes the
 * result. The help table is hand-written text, so a changed meaning has to be edited there as well
 * as in the enum.
 */
#include "exit_status.h"

#include "brelk.h"

namespace brelk_app {

std::string ExitStatusTable() {
  return "Exit status:\n"
         "   0  success: every receiver that took part has everything (receive: the\n"
         "      task is complete, or the daemon was stopped between tasks)\n"
         "   1  internal error\n"
         "   2  usage error: bad option or path, selection refused\n"
         "   3  no receivers, or fewer than --min-receivers, answered\n"
         "   4  the task ended but one or more receivers failed (listed)\n"
         "   5  the send failed: the task ended with an error code (a repair that\n"
         "      gave up on receivers it lists is 4)\n"
         "   6  another sender is active on this group and port\n"
         "   7  interrupted by SIGINT or SIGTERM (send: the task is stopped first;\n"
         "      receive: during a task, or --once before a task came)\n"
         "   8  the network could not be set up\n"
         "   9  receive --once: the task failed on this host (also: the target drive\n"
         "      filled up during the task, or the task was replaced or malformed)\n"
         "  10  receive --once: task refused at its start (target drive full, not a\n"
         "      fixed disk, or not mapped)\n"
         "  11  receive --once: the sender was lost\n"
         "  12  send: every receiver has what was sent, but files or folders were\n"
         "      left out at selection (listed; --strict refuses to send then)\n";
}

ExitStatus SendExitStatus(const SendOutcome &o) {
  // Tested first because a stopped task may also carry an end code or failed receivers;
  // interrupted with 2 failed is 7, not 4.
  if (o.interrupted) return kExitInterrupted;
  if (o.end_code == ERR_SERVER_EXISTS) return kExitServerExists;
  // A repair that gave up is a verdict on receivers, not a failure of the
  // send: with the receivers it gave up on listed, it says the same as 4.
  if (o.end_code == ERROR_TIMEOUT && o.failed > 0) return kExitReceiversFailed;
  // ERROR_TIMEOUT with no receiver listed as failed falls through to here and gives 5; with 3
  // listed it has already returned 4.
  if (o.end_code != 0) return kExitSendFailed;
  if (o.receivers <= 0) return kExitNoReceivers;
  if (o.failed > 0) return kExitReceiversFailed;
  // Comes last, so 1 failed receiver and 5 files left out give 4, not 12.
  if (o.left_out > 0) return kExitLeftOut;
  return kExitOk;
}

ExitStatus ReceiveExitStatus(int64_t code, int64_t complete_flag, bool begun) {
  if (code == 0) return complete_flag == 1 ? kExitOk : kExitReceiveFailed;
  switch (code) {
    case ERROR_DISK_FULL:
    case ERR_TARGET_NOT_FIXED:
      // The same code means two things: a full disk before the task began is 10, afterwards 9.
      return begun ? kExitReceiveFailed : kExitTaskRefused;
    case ERR_SERVER_LOST:
      return kExitServerLost;
    default:
      return kExitReceiveFailed;
  }
}

}  // namespace brelk_app
