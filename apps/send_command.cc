#include "send_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "brelk.h"
#include "exit_status.h"
#include "host_loop.h"
#include "library_cause.h"
#include "library_setup.h"
#include "reporter.h"

namespace brelk_app {
namespace {

// Pause between two looks for receivers; each InitServer itself listens
// for about 0.8 s.
constexpr uint32_t kRetryPauseMs = 500;
// How long an interrupted send waits for the library to confirm the stop.
constexpr uint64_t kStopWaitMs = 5000;

struct StringArrayDeleter {
  void operator()(CStringArray *a) const { BrelkFreeStringArray(a); }
};
using StringArrayPtr = std::unique_ptr<CStringArray, StringArrayDeleter>;

// Builds the selection in the library's DOS form, by the drives already
// mapped in it; false (with the reason reported) when a path is missing or
// cannot be named that way.
bool BuildSelection(const SendOptions &o, Reporter &rep, CStringArray *selection) {
  for (const std::string &path : o.paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      rep.Error("cannot send '" + path + "': " + std::strerror(errno));
      return false;
    }
    std::string dos, error;
    if (!LibraryDosName(path, &dos, &error)) {
      rep.Error("cannot send " + error);
      return false;
    }
    const std::string problem = SelectionProblem(dos);
    if (!problem.empty()) {
      rep.Error("cannot send '" + path + "': " + problem);
      return false;
    }
    if (BrelkStringArrayAdd(selection, dos.c_str()) == 0) {
      rep.Error("out of memory");
      return false;
    }
  }
  return true;
}

// Expands the selection in the library. kExitOk, or kExitUsage (reported)
// when it is refused or holds nothing to send; warn: report files left out.
int Select(const SendOptions &o, Reporter &rep, CStringArray *selection, bool warn) {
  SetSubDirTrans(o.subdirs ? 1 : 0);
  const int32_t selected = SetSelectFiles(selection);
  if (selected != SELECT_OK && selected != SELECT_FILES_LEFT_OUT) {
    rep.Error("selection refused: " + SelectResultWords(selected));
    return kExitUsage;
  }
  const int32_t left_out = BrelkGetLeftOutCount();
  if (warn && left_out > 0) {
    int32_t listed = 0;
    char name[BRELK_NAME_FIELD_SIZE];
    for (int32_t reason; (reason = BrelkGetLeftOut(listed, name, sizeof name)) != 0; ++listed) {
      rep.LeftOut(name, reason);
    }
    if (left_out > listed) rep.LeftOutBeyondList(left_out - listed);
  }
  if (o.strict && left_out > 0) {
    rep.Error("--strict: not sending, as " + std::to_string(left_out) +
              (left_out == 1 ? " file or folder would be" : " files or folders would be") +
              " left out");
    return kExitUsage;
  }
  uint32_t files = 0, folders = 0;
  BrelkGetSelectionSize(&files, &folders, nullptr);
  if (files == 0 && folders == 0) {
    rep.Error(std::string("nothing to send: the selection holds no file") +
              (o.subdirs ? " (links, FIFOs and devices are not sent)"
                         : " directly inside the named folders; without --top-level their "
                           "subfolders are sent too"));
    return kExitUsage;
  }
  return kExitOk;
}

// The code of a WM_TRANS_END already queued after a failed InitServer.
int64_t QueuedEndCode(const HostWindow &w) {
  BRELK_MSG m{};
  int64_t code = 0;
  while (BrelkGetMessage(w.handle(), &m, 0) == 1) {
    if (m.message == WM_TRANS_END && m.wParam != 0) code = static_cast<int64_t>(m.wParam);
  }
  return code;
}

// Runs InitServer until min_receivers answered. Returns kExitOk with the
// server initialised, or the status to exit with (server not initialised).
int CollectReceivers(const SendOptions &o, const HostWindow &w, Reporter &rep, int32_t *found) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    if (InitServer(w.handle(), o.group, o.port, o.iface) != 1) {
      if (QueuedEndCode(w) == ERR_SERVER_EXISTS) {
        rep.Error("another sender is already active on " + ChannelText(o) +
                  "; wait for it to finish or use another --group or --port");
        return kExitServerExists;
      }
      rep.Error(NetworkSetupError(o));
      return kExitNetworkSetup;
    }
    *found = BrelkGetClientCount();
    if (*found >= o.min_receivers) return kExitOk;
    DeInitServer();
    if (SignalReceived()) return kExitInterrupted;
    const double waited = static_cast<double>(MonotonicMs() - start) / 1000.0;
    if (waited >= o.wait_seconds) {
      std::string msg = *found == 0 ? std::string("no receivers answered on ") + ChannelText(o)
                                    : "only " + std::to_string(*found) + " of " +
                                          std::to_string(o.min_receivers) +
                                          " receivers answered on " + ChannelText(o);
      if (o.wait_seconds > 0) msg += " within " + FormatDuration(o.wait_seconds);
      msg += "; start 'brelk receive' on the receivers first";
      if (o.wait_seconds <= 0) msg += ", or give --wait SECONDS";
      rep.Error(msg);
      return kExitNoReceivers;
    }
    rep.Waiting(*found, o.min_receivers);
    if (SleepUnlessSignalled(kRetryPauseMs)) return kExitInterrupted;
  }
}

}  // namespace

int RunSend(const SendOptions &o) {
  Reporter rep(o, Side::kSender, stdout, stderr, isatty(STDERR_FILENO) == 1);
  StringArrayPtr selection(BrelkNewStringArray());
  if (!selection) {
    rep.Error("out of memory");
    return kExitInternal;
  }
  HostWindow window;
  if (const int status = PrepareHost(o, window, rep); status != 0) return status;
  if (!BuildSelection(o, rep, selection.get())) return kExitUsage;
  // A selection that cannot be sent is refused before anyone waits for it.
  if (const int status = Select(o, rep, selection.get(), true); status != kExitOk) return status;

  // Stop listening for receivers once as many as asked for have answered.
  BrelkSetExpectedClients(o.expected_receivers);
  int32_t found = 0;
  const int collected = CollectReceivers(o, window, rep, &found);
  if (collected != kExitOk) {
    if (collected == kExitInterrupted) rep.Error("interrupted while looking for receivers");
    return collected;
  }
  std::vector<uint32_t> addresses(MAX_CLIENTS);
  found = BrelkGetClients(addresses.data(), MAX_CLIENTS);
  addresses.resize(static_cast<size_t>(std::min<int32_t>(found, MAX_CLIENTS)));
  rep.ReceiversFound(found, addresses);

  if (SetTargetPath(o.folder, o.folder == -1 ? o.target_dos.c_str() : "") != 1) {
    rep.Error("the target path '" + o.target_dos + "' is too long");
    DeInitServer();
    return kExitUsage;
  }
  BrelkSetSendRate(o.rate);
  BrelkSetClassicWire(o.classic ? 1 : 0);
  // Selected again now that receivers are here, so the task sends the files
  // as they are, not as they were when the wait began.
  if (const int status = Select(o, rep, selection.get(), false); status != kExitOk) {
    DeInitServer();
    return status;
  }

  if (SignalReceived()) {
    rep.Error("interrupted before the task started");
    DeInitServer();
    return kExitInterrupted;
  }
  TakeLibraryCause();  // only this task's cause may explain its end
  StartSend();
  SendOutcome outcome;
  outcome.receivers = found;
  bool ended = false;
  uint64_t stop_deadline = 0;
  BRELK_MSG m{};
  while (!ended) {
    int32_t timeout = -1;
    if (outcome.interrupted) {
      const uint64_t now = MonotonicMs();
      timeout = now >= stop_deadline ? 0 : static_cast<int32_t>(stop_deadline - now);
    }
    const WaitResult r = WaitForEvent(window, timeout, &m);
    if (r == WaitResult::kTimeout) {
      rep.Error("the library did not confirm the stop; leaving anyway");
      break;
    }
    if (r == WaitResult::kSignal) {
      if (outcome.interrupted) break;  // a second signal: do not wait any longer
      outcome.interrupted = true;
      rep.Error("interrupted: stopping the task");
      StopSend();
      stop_deadline = MonotonicMs() + kStopWaitMs;
      continue;
    }
    switch (m.message) {
      case WM_TRANS_BEGIN:
        outcome.receivers = static_cast<int32_t>(m.wParam);
        rep.Begin(MonotonicMs(), static_cast<int64_t>(m.wParam), m.lParam);
        break;
      case WM_TRANS_FILE:
        rep.Block(MonotonicMs(), m.lParam);
        break;
      case WM_TRANS_END:
        outcome.end_code = static_cast<int64_t>(m.wParam);
        ended = true;
        break;
      default:
        break;
    }
  }
  // DeInitServer returns once the sender's threads have ended, so the client
  // table is settled and whatever they posted is queued by then: after a stop
  // caused by a failure, a second WM_TRANS_END carries the code that the
  // stop's 0 did not. No waiting on the clock for it. (The table lives until
  // the next InitServer.)
  DeInitServer();
  if (ended) {
    while (BrelkGetMessage(window.handle(), &m, 0) == 1) {
      if (m.message == WM_TRANS_FILE) rep.Block(MonotonicMs(), m.lParam);
      if (m.message == WM_TRANS_END && m.wParam != 0 && outcome.end_code == 0) {
        outcome.end_code = static_cast<int64_t>(m.wParam);
      }
    }
    rep.End(MonotonicMs(), outcome.end_code, 0,
            outcome.end_code != 0 ? TakeLibraryCause() : std::string());
  }
  ERR_INFO info{};
  int32_t listed = GetErrInfo(&info);
  if (listed < 0) listed = 0;
  if (listed > MAX_CLIENTS) listed = MAX_CLIENTS;
  std::vector<FailedReceiver> failed;
  for (int32_t i = 0; i < listed; ++i) {
    failed.push_back(FailedReceiver{info.Entries[i].dwClientAddr, info.Entries[i].nCode});
  }
  outcome.failed = static_cast<int32_t>(failed.size());
  outcome.left_out = BrelkGetLeftOutCount();
  const ExitStatus status = SendExitStatus(outcome);
  rep.SendSummary(MonotonicMs(), outcome.receivers, failed, status);
  return status;
}

}  // namespace brelk_app
