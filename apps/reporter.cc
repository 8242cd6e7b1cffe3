/*
 * Reports the events of a transfer either as readable lines or as one JSON object per event. Many
 * methods hand the same event to both Json and Line, and each of these drops it when the mode is
 * not its own. Progress runs from Begin through Block to Draw, with the counters in progress_,
 * which End and the summaries read afterwards. The bar may share a terminal with ordinary lines,
 * so bar_shown_ records whether it must be erased before other text. ReceiveSummary clears the
 * state of one task, while the task and left-out counts last as long as the reporter.
 */
#include "reporter.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "brelk.h"
#include "json_line.h"

namespace brelk_app {
namespace {

// The library's name field holds the name with its terminator; never read more.
constexpr size_t kNameField = BRELK_NAME_FIELD_SIZE;
// Receivers named on the line that says how many answered.
constexpr size_t kAddressesShown = 8;

int TerminalWidth(FILE *f) {
  winsize ws{};
  // A failed query or a width under 40, including a reported 0, falls back to 80. The result is
  // therefore at least 40, and Draw can subtract 1 before its cast to size_t.
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
  return 80;
}

std::string Plural(int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string AddressText(uint32_t net_addr) {
  in_addr a{};
  a.s_addr = net_addr;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// --json, --quiet and --verbose each turn the bar off, even on a terminal. options_ copies only
// the common options, so Listening takes the receive options as an argument. The streams are
// neither opened nor closed here and must stay open as long as the reporter is used.
Reporter::Reporter(const CommonOptions &options, Side side, FILE *out, FILE *err,
                   bool bar_allowed)
    : options_(options),
      side_(side),
      out_(out),
      err_(err),
      bar_(bar_allowed && !options.json && !options.quiet && !options.verbose) {}

void Reporter::ClearBar() {
  if (!bar_shown_) return;
  // Back to the first column, then erase to the end of the line. No newline follows, so the next
  // text takes the bar's place.
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  bar_shown_ = false;
}

void Reporter::Line(const std::string &text) {
  if (options_.json || options_.quiet) return;
  // out_ and err_ may be the same terminal; without this the text would be appended to the bar.
  ClearBar();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void Reporter::Json(const std::string &line) {
  if (!options_.json) return;
  std::fprintf(out_, "%s\n", line.c_str());
  // Output to a pipe is normally held in a buffer, so without the flush a script would get events
  // late.
  std::fflush(out_);
}

void Reporter::Note(const std::string &text) { Line(text); }

void Reporter::Error(const std::string &text) {
  ClearBar();
  // With --json the message goes out twice, as an event on out_ and as text on err_. --quiet is
  // not tested on either path.
  if (options_.json) Json(JsonObject().Add("event", "error").Add("message", text).str());
  std::fprintf(err_, "brelk: %s\n", text.c_str());
  std::fflush(err_);
}

void Reporter::Warning(const std::string &text) {
  ClearBar();
  if (options_.json) Json(JsonObject().Add("event", "warning").Add("message", text).str());
  std::fprintf(err_, "brelk: warning: %s\n", text.c_str());
  std::fflush(err_);
}

void Reporter::Waiting(int32_t found, int32_t need) {
  Json(JsonObject().Add("event", "waiting").Add("found", found).Add("need", need).str());
  Line("waiting for receivers: " + std::to_string(found) + " of " + std::to_string(need) +
       " found");
}

void Reporter::LeftOut(const std::string &dos_name, int32_t reason) {
  // Counted before the output mode is chosen, because SendSummary reports the total in both. 100
  // calls here and LeftOutBeyondList(5) make 105.
  ++left_out_;
  ClearBar();
  if (options_.json) {
    Json(JsonObject()
             .Add("event", "left_out")
             .Add("name", dos_name)
             .Add("reason", static_cast<int64_t>(reason))
             .Add("words", LeftOutWords(reason))
             .str());
    return;
  }
  std::fprintf(err_, "brelk: left out: %s: %s\n", dos_name.c_str(), LeftOutWords(reason).c_str());
  std::fflush(err_);
}

void Reporter::LeftOutBeyondList(int64_t more) {
  left_out_ += more;
  if (options_.json) {
    Json(JsonObject().Add("event", "left_out_more").Add("count", more).str());
    return;
  }
  std::fprintf(err_, "brelk: left out: %lld more\n", static_cast<long long>(more));
  std::fflush(err_);
}

void Reporter::StaleFilesRemoved(int32_t count) {
  Json(JsonObject().Add("event", "cleaned").Add("removed", static_cast<int64_t>(count)).str());
  Line("removed " + std::to_string(count) + " temporary files of tasks that could not finish");
}

void Reporter::Listening(const ReceiveOptions &o) {
  JsonObject drives;
  for (const DriveMapping &d : o.drives) {
    if (!d.directory.empty()) drives.Add(std::string(1, d.letter), d.directory);
  }
  Json(JsonObject()
           .Add("event", "listening")
           .Add("group", options_.group_text)
           .Add("port", options_.port)
           .Add("folder", o.folder)
           .Add("special_folders", o.allow_desktop ? std::string("users") : o.folder)
           .AddRaw("drives", drives.str())
           .str());
  for (const DriveMapping &d : o.drives) {
    if (d.directory.empty()) continue;
    const std::string tail = d.directory == o.folder ? " (the receive folder)" : "";
    Line(std::string("drive ") + d.letter + ": is " + d.directory + tail);
  }
  if (o.allow_desktop) {
    Line("special folders (desktop, documents) are the users' own (--allow-desktop)");
  } else {
    Line("special folders (desktop, documents) land in " + o.folder + "/Desktop, " + o.folder +
         "/Documents and " + o.folder + "/All Users");
  }
  Line(std::string("waiting for ") + (o.once ? "a task" : "tasks") + " on " +
       ChannelText(options_));
}

void Reporter::ReceiversFound(int32_t count, const std::vector<uint32_t> &addresses) {
  std::string json = "[", text;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // The JSON array takes every address, while the readable text stops after kAddressesShown.
    json += (i == 0 ? "\"" : ",\"") + AddressText(addresses[i]) + "\"";
    // A line stays readable: the first few addresses, then how many more.
    if (i < kAddressesShown) text += (i == 0 ? ": " : ", ") + AddressText(addresses[i]);
  }
  json += "]";
  // count can exceed the list: with a count of 12 and 10 addresses, 8 are shown and the text ends
  // "and 4 more". With no addresses text stays empty and the line gives the bare count.
  if (count > static_cast<int32_t>(std::min(addresses.size(), kAddressesShown)) && !text.empty())
    text += " and " + std::to_string(count - static_cast<int32_t>(std::min(addresses.size(), kAddressesShown))) + " more";
  Json(JsonObject().Add("event", "receivers").Add("count", count).AddRaw("addresses", json).str());
  Line(Plural(count, "receiver", "receivers") + " found" + text);
}

void Reporter::Begin(uint64_t now_ms, int64_t who, int64_t blocks, const std::string &from,
                     const std::string &into) {
  who_ = who;
  // Must precede the output below, which takes its byte total from progress_.
  progress_.Begin(now_ms, blocks);
  pass_reported_ = false;
  last_name_.clear();
  const bool sender = side_ == Side::kSender;
  JsonObject j;
  j.Add("event", "begin").Add("side", sender ? "send" : "receive");
  j.Add(sender ? "receivers" : "files", who).Add("blocks", blocks);
  j.Add("bytes", progress_.bytes_total());
  if (!from.empty()) j.Add("sender", from);
  if (!into.empty()) j.Add("into", into);
  Json(j.str());
  const std::string size = Plural(blocks, "block", "blocks") + " (" +
                           FormatBytes(progress_.bytes_total()) + ")";
  if (sender) {
    Line("sending " + size + " to " + Plural(who, "receiver", "receivers"));
  } else {
    Line("receiving " + Plural(who, "file", "files") + ", " + size +
         (from.empty() ? "" : " from " + from) + (into.empty() ? "" : " into " + into));
  }
}

void Reporter::Draw(uint64_t now_ms, intptr_t name_address) {
  // A zero address keeps the previous name on display. Otherwise the name is copied during this
  // call, so the pointer isn't needed later, and strnlen bounds the read even if no terminator is
  // found.
  if (name_address != 0) {
    const char *name = reinterpret_cast<const char *>(name_address);
    last_name_.assign(name, strnlen(name, kNameField - 1));
  }
  const TransferProgress &p = progress_;
  const std::optional<double> eta = p.EtaSeconds(now_ms);
  if (options_.json) {
    // --quiet together with --json drops the periodic events only; Json itself does not test
    // quiet.
    if (options_.quiet) return;
    // Block sets pass_reported_ only after its call to Draw, so the block that completes the pass
    // still yields a progress event, with done equal to total. Later draws give repair events on
    // the sender and nothing on the receiver.
    if (!p.pass_complete() || !pass_reported_) {
      JsonObject j;
      j.Add("event", "progress").Add("blocks", p.done()).Add("total", p.total());
      j.Add("bytes", p.bytes_done()).Add("rate", p.Rate(now_ms));
      // -1 stands for an ETA that is not known yet, so the field is present in each progress
      // event.
      j.Add("eta", eta ? *eta : -1.0).Add("file", last_name_);
      Json(j.str());
    } else if (side_ == Side::kSender) {
      Json(JsonObject().Add("event", "repair").Add("resent", p.resent()).str());
    }
    return;
  }
  if (!bar_) return;
  std::string text;
  if (p.pass_complete() && side_ == Side::kSender) {
    text = "repair: " + Plural(p.resent(), "block", "blocks") + " resent";
  } else {
    // One column stays free: text that wrapped onto a second row could not be overwritten, since
    // the carriage return reaches only the start of the last row.
    text = StatusLine(p, now_ms, last_name_, static_cast<size_t>(TerminalWidth(err_) - 1));
  }
  const size_t width = static_cast<size_t>(TerminalWidth(err_) - 1);
  if (text.size() > width) text.resize(width);
  // Drawn over the old bar in place; the erase at the end removes what a longer previous text left
  // behind.
  std::fprintf(err_, "\r%s\033[K", text.c_str());
  std::fflush(err_);
  bar_shown_ = true;
}

void Reporter::Block(uint64_t now_ms, intptr_t name_address) {
  // Read before the count goes up, as the change from incomplete to complete marks the one block
  // that ends the pass.
  const bool was_complete = progress_.pass_complete();
  progress_.Block(now_ms);
  const bool completes = !was_complete && progress_.pass_complete();
  // The completing block is drawn whatever the throttle says, so the final figures are not
  // skipped. Other blocks wait for the 100 ms interval: of blocks at 0, 40 and 100 ms, the first
  // and third are drawn.
  if (completes || throttle_.Due(now_ms)) Draw(now_ms, name_address);
  if (completes && !pass_reported_) {
    pass_reported_ = true;
    const std::optional<double> secs = progress_.PassSeconds();
    if (side_ == Side::kSender) {
      // Rate uses the recorded end of the pass, so this is the speed of the data pass alone.
      Line("data pass done in " + FormatDuration(secs ? *secs : 0) + " (" +
           FormatRate(progress_.Rate(now_ms)) + "); repairing");
    }
  }
}

void Reporter::StopNotice() {
  Json(JsonObject().Add("event", "stop").str());
  Line("the sender stopped the task; still waiting");
}

void Reporter::End(uint64_t now_ms, int64_t code, int64_t complete_flag,
                   const std::string &cause) {
  (void)now_ms;
  // A receiver's words also depend on whether the task began. End must therefore run before
  // ReceiveSummary, which resets progress_.
  const std::string words = side_ == Side::kReceiver
                                ? ReceiverEndWords(code, complete_flag, progress_.begun())
                                : EndCodeWords(side_, code);
  JsonObject j;
  j.Add("event", "end").Add("code", code);
  if (side_ == Side::kReceiver) j.Add("complete", complete_flag == 1);
  Json(j.Add("words", words).str());
  if (code != 0) {
    // With --json the end event above already carries the code.
    ClearBar();
    // A failure is printed in every mode, and cause appears in this line only, not in the end
    // event. A code of 0 goes through Line instead, which --quiet and --json silence.
    std::fprintf(err_, "brelk: task ended with code %lld: %s%s\n", static_cast<long long>(code),
                 words.c_str(), cause.empty() ? "" : (" (" + cause + ")").c_str());
    std::fflush(err_);
  } else if (side_ == Side::kSender) {
    Line("task ended");
  } else {
    Line("task ended: " + words);
  }
}

void Reporter::SendSummary(uint64_t now_ms, int32_t receivers,
                           const std::vector<FailedReceiver> &failed, int exit_status) {
  const TransferProgress &p = progress_;
  const double secs = p.Elapsed(now_ms);
  // The time runs from Begin to now, repair included, while bytes_done stops at the task's total.
  // 100 MB sent in 10 s and repaired for another 10 s gives 5 MB/s here, against 10 MB/s in the
  // line that closed the data pass.
  const double rate = secs > 0 ? static_cast<double>(p.bytes_done()) / secs : 0;
  if (options_.json) {
    std::string list = "[";
    for (const FailedReceiver &f : failed) {
      // A length above 1 means an entry already follows the opening bracket, so a comma is due.
      if (list.size() > 1) list += ",";
      list += JsonObject()
                  .Add("address", AddressText(f.address))
                  .Add("code", f.code)
                  .Add("words", ClientCodeWords(f.code))
                  .str();
    }
    list += "]";
    JsonObject j;
    j.Add("event", "summary").Add("receivers", receivers).Add("blocks", p.done());
    j.Add("bytes", p.bytes_done()).Add("resent", p.resent()).Add("seconds", secs);
    j.Add("rate", rate).AddRaw("failed", list).Add("left_out", left_out_);
    j.Add("exit", static_cast<int64_t>(exit_status));
    Json(j.str());
    return;
  }
  ClearBar();
  if (!options_.quiet && p.begun()) {
    std::fprintf(out_, "summary: %s, %s in %s (%s), %s resent\n",
                 Plural(receivers, "receiver", "receivers").c_str(),
                 FormatBytes(p.bytes_done()).c_str(), FormatDuration(secs).c_str(),
                 FormatRate(rate).c_str(), Plural(p.resent(), "block", "blocks").c_str());
  }
  if (!failed.empty()) {
    // Failed receivers are listed even with --quiet.
    std::fprintf(out_, "%d of %s failed:\n", static_cast<int>(failed.size()),
                 Plural(receivers, "receiver", "receivers").c_str());
    for (const FailedReceiver &f : failed) {
      std::fprintf(out_, "  %-15s  %s (code %d)\n", AddressText(f.address).c_str(),
                   ClientCodeWords(f.code).c_str(), f.code);
    }
  } else if (!options_.quiet && (exit_status == 0 || left_out_ > 0)) {
    // Reached only when no receiver is listed as failed. With left_out_ above 0 the sentence is
    // narrowed to what was sent, since part of the selection never went out.
    std::fprintf(out_, left_out_ > 0 ? "every receiver has everything that was sent\n"
                                     : "every receiver has everything\n");
  }
  if (left_out_ > 0) {
    std::fprintf(out_, "%s left out at selection (listed above)\n",
                 Plural(left_out_, "file or folder was", "files or folders were").c_str());
  }
  std::fflush(out_);
}

void Reporter::ReceiveSummary(uint64_t now_ms, int64_t code, int64_t complete_flag,
                              int exit_status) {
  const TransferProgress &p = progress_;
  // Without a Begin the start time is still 0, and Elapsed would return the whole clock reading as
  // the duration.
  const double secs = p.begun() ? p.Elapsed(now_ms) : 0;
  const double rate = secs > 0 ? static_cast<double>(p.bytes_done()) / secs : 0;
  // Raised before the output, so the totals in the event include this task. A task that ended
  // before it began counts too.
  ++tasks_;
  if (exit_status != 0) ++failed_tasks_;
  if (options_.json) {
    JsonObject j;
    j.Add("event", "summary").Add("files", who_).Add("blocks", p.done()).Add("total", p.total());
    j.Add("bytes", p.bytes_done()).Add("seconds", secs).Add("rate", rate).Add("code", code);
    j.Add("complete", complete_flag == 1).Add("exit", static_cast<int64_t>(exit_status));
    j.Add("tasks", tasks_).Add("failed_tasks", failed_tasks_);
    Json(j.str());
  } else if (!options_.quiet && p.begun()) {
    ClearBar();
    std::fprintf(out_, "summary: %s, %s of %s blocks (%s) in %s (%s)\n",
                 Plural(who_, "file", "files").c_str(), std::to_string(p.done()).c_str(),
                 std::to_string(p.total()).c_str(), FormatBytes(p.bytes_done()).c_str(),
                 FormatDuration(secs).c_str(), FormatRate(rate).c_str());
    std::fflush(out_);
  }
  // Has to come last, as the output above still reads these fields. The task counters are kept for
  // Stopped.
  progress_ = TransferProgress();
  who_ = 0;
  pass_reported_ = false;
  last_name_.clear();
}

void Reporter::Stopped() {
  // Only ReceiveSummary raises these two counts, so it must have run for each ended task before
  // this call.
  Json(JsonObject()
           .Add("event", "stopped")
           .Add("tasks", tasks_)
           .Add("failed_tasks", failed_tasks_)
           .str());
  Line("stopped after " + Plural(tasks_, "task", "tasks") + ", " +
       std::to_string(failed_tasks_) + " failed");
}

}  // namespace brelk_app
