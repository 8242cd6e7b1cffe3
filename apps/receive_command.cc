#include "receive_command.h"

#include <unistd.h>

#include "brelk.h"
#include "exit_status.h"
#include "host_loop.h"
#include "library_cause.h"
#include "library_setup.h"
#include "dos_path.h"
#include "reporter.h"

namespace brelk_app {
namespace {

enum class TaskEnd { kEnded, kSignalled };

struct TaskResult {
  TaskEnd how = TaskEnd::kEnded;
  bool begun = false;
  int64_t code = 0;
  int64_t complete = 0;
};

// Follows one task until its WM_TRANS_END (wParam 0 with lParam 0 is only
// the sender's stop notice, of which up to three come per stop) or a signal.
// drives: the receiver's mappings, to say where a task lands.
TaskResult FollowTask(const HostWindow &w, Reporter &rep, const std::vector<DriveMapping> &drives) {
  TaskResult t;
  bool stop_noted = false;
  BRELK_MSG m{};
  for (;;) {
    if (WaitForEvent(w, -1, &m) == WaitResult::kSignal) {
      t.how = TaskEnd::kSignalled;
      return t;
    }
    switch (m.message) {
      case WM_TRANS_BEGIN:
        // Every copy of the task packet that passes the disk check posts one;
        // after a stop the receiver stays up and the next sender's task
        // begins afresh within the same session.
        if (!t.begun || stop_noted) {
          uint32_t sender = 0;
          char target[BRELK_NAME_FIELD_SIZE] = "";
          std::string from, into;
          if (BrelkGetTaskSource(&sender, target, sizeof target) == 1) {
            from = AddressText(sender);
            into = NativeOfDos(drives, target);
          }
          rep.Begin(MonotonicMs(), static_cast<int64_t>(m.wParam), m.lParam, from, into);
        }
        t.begun = true;
        stop_noted = false;
        break;
      case WM_TRANS_FILE:
        if (t.begun) rep.Block(MonotonicMs(), m.lParam);
        break;
      case WM_TRANS_END:
        if (m.wParam == 0 && m.lParam == 0) {
          if (!stop_noted) rep.StopNotice();
          stop_noted = true;
          break;
        }
        t.code = static_cast<int64_t>(m.wParam);
        t.complete = m.lParam;
        return t;
      default:
        break;
    }
  }
}

void DiscardQueued(const HostWindow &w) {
  BRELK_MSG m{};
  while (BrelkGetMessage(w.handle(), &m, 0) == 1) {
  }
}

}  // namespace

int RunReceive(const ReceiveOptions &o) {
  Reporter rep(o, Side::kReceiver, stdout, stderr, isatty(STDERR_FILENO) == 1);
  HostWindow window;
  if (const int status = PrepareHost(o, window, rep); status != 0) return status;
  if (const int status = PrepareReceiveFolder(o, rep); status != 0) return status;
  BrelkSetRepairWindow(o.repair_window);
  BrelkSetAnyFileSystem(o.allow_any_fs ? 1 : 0);
  bool announced = false;
  for (;;) {
    if (InitClient(window.handle(), o.group, o.port, o.iface) != 1) {
      rep.Error(NetworkSetupError(o));
      return kExitNetworkSetup;
    }
    TakeLibraryCause();  // only this task's cause may explain its end
    StartReceive();
    if (!announced) {
      rep.Listening(o);
      announced = true;
    }
    const TaskResult t = FollowTask(window, rep, o.drives);
    if (t.how == TaskEnd::kSignalled) {
      DeInitClient();
      if (t.begun) {
        rep.Error("interrupted during a task");
        return kExitInterrupted;
      }
      if (o.once) {
        rep.Error("interrupted before a task came");
        return kExitInterrupted;
      }
      rep.Stopped();
      return kExitOk;
    }
    const uint64_t now = MonotonicMs();
    // The cause of this task's failure only, never an earlier task's.
    const std::string cause = TakeLibraryCause();
    rep.End(now, t.code, t.complete, t.code != 0 ? cause : std::string());
    const ExitStatus status = ReceiveExitStatus(t.code, t.complete, t.begun);
    rep.ReceiveSummary(now, t.code, t.complete, status);
    DeInitClient();
    if (o.once) return status;
    // Late copies of the last task's messages must not start the next one.
    DiscardQueued(window);
    if (SignalReceived()) {
      rep.Stopped();
      return kExitOk;
    }
  }
}

}  // namespace brelk_app
