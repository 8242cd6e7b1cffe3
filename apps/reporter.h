// What brelk tells its user: human lines on stdout, a progress bar on
// stderr (only on a terminal, at most ten times a second), or with --json
// one JSON object per line on stdout for every event. The send and receive
// commands report through one Reporter and never print on their own.
#ifndef BRELK_APPS_REPORTER_H_
#define BRELK_APPS_REPORTER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_options.h"
#include "code_words.h"
#include "progress.h"

namespace brelk_app {

struct FailedReceiver {
  uint32_t address = 0;  // network byte order
  int32_t code = 0;
};

// Dotted form of a network-order IPv4 address.
std::string AddressText(uint32_t net_addr);

class Reporter {
 public:
  // bar_allowed: stderr is a terminal.
  Reporter(const CommonOptions &options, Side side, FILE *out, FILE *err, bool bar_allowed);

  void Note(const std::string &text);   // an ordinary line ("3 receivers found")
  void Error(const std::string &text);  // always shown, also with --quiet
  // Something the user asked for that weakens the program's safety; always
  // shown, as an event with --json.
  void Warning(const std::string &text);
  void Waiting(int32_t found, int32_t need);
  // The receiver is ready for tasks (scripts start senders after this);
  // says where files land.
  void Listening(const ReceiveOptions &options);
  // Temporary files of tasks that can no longer finish were removed from
  // the receive folder at start.
  void StaleFilesRemoved(int32_t count);
  // The receivers that answered (network-order addresses; count may exceed
  // the addresses listed).
  void ReceiversFound(int32_t count, const std::vector<uint32_t> &addresses = {});
  // A file or folder the selection left out (reason: BRELK_LEFT_OUT_...),
  // and how many more were left out than were listed.
  void LeftOut(const std::string &dos_name, int32_t reason);
  void LeftOutBeyondList(int64_t more);
  // WM_TRANS_BEGIN. who: receivers (sender) or files (receiver); on a
  // receiver, from: the sender's address and into: where the task lands
  // (either empty when unknown).
  void Begin(uint64_t now_ms, int64_t who, int64_t blocks, const std::string &from = "",
             const std::string &into = "");
  // WM_TRANS_FILE; name_address is its lParam, read only when shown.
  void Block(uint64_t now_ms, intptr_t name_address);
  void StopNotice();
  // WM_TRANS_END.
  // cause: the library's explanation of a failure (library_cause.h), added
  // to the human-readable line of an end with a code; "" when none.
  void End(uint64_t now_ms, int64_t code, int64_t complete_flag, const std::string &cause = "");
  // The sender's closing report.
  void SendSummary(uint64_t now_ms, int32_t receivers, const std::vector<FailedReceiver> &failed,
                   int exit_status);
  // The receiver's report of one task; the next task's figures start from
  // zero, so a task refused before it began reports none.
  void ReceiveSummary(uint64_t now_ms, int64_t code, int64_t complete_flag, int exit_status);
  // The receiver daemon stopped between tasks: how many tasks it ended, and
  // how many of those failed (any exit status but 0).
  void Stopped();

  const TransferProgress &progress() const { return progress_; }

 private:
  void Line(const std::string &text);
  void Json(const std::string &line);
  void ClearBar();
  void Draw(uint64_t now_ms, intptr_t name_address);

  CommonOptions options_;
  Side side_;
  FILE *out_;
  FILE *err_;
  bool bar_;
  bool bar_shown_ = false;
  bool pass_reported_ = false;
  int64_t who_ = 0;
  TransferProgress progress_;
  Throttle throttle_{100};
  std::string last_name_;
  int64_t tasks_ = 0;
  int64_t failed_tasks_ = 0;
  int64_t left_out_ = 0;
};

}  // namespace brelk_app

#endif  // BRELK_APPS_REPORTER_H_
