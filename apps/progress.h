// Progress of one task as the host sees it: one WM_TRANS_FILE per block.
// On the sender, messages beyond the task's total are blocks resent during
// the repair. Volumes are counted in whole blocks of BRELK_BLOCK_SIZE bytes (the last
// block of a file is shorter, so byte figures are an upper bound).
// Times are passed in (milliseconds on any monotonic clock) so the
// arithmetic can be tested without waiting.
#ifndef BRELK_APPS_PROGRESS_H_
#define BRELK_APPS_PROGRESS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "brelk.h"

namespace brelk_app {

constexpr uint64_t kBlockBytes = BRELK_BLOCK_SIZE;

class TransferProgress {
 public:
  // A task of total_blocks begins (again: counts restart).
  void Begin(uint64_t now_ms, int64_t total_blocks);
  // One WM_TRANS_FILE.
  void Block(uint64_t now_ms);

  bool begun() const { return begun_; }
  int64_t total() const { return total_; }
  int64_t messages() const { return messages_; }
  int64_t done() const { return messages_ < total_ ? messages_ : total_; }
  int64_t resent() const { return messages_ > total_ ? messages_ - total_ : 0; }
  bool pass_complete() const { return messages_ >= total_; }
  uint64_t bytes_done() const { return static_cast<uint64_t>(done()) * kBlockBytes; }
  uint64_t bytes_total() const { return static_cast<uint64_t>(total_) * kBlockBytes; }
  // Fraction of the first pass in [0, 1].
  double Fraction() const;
  // Seconds since Begin.
  double Elapsed(uint64_t now_ms) const;
  // Bytes per second over the first pass so far (or the whole pass once it
  // is complete); 0 before any time has passed.
  double Rate(uint64_t now_ms) const;
  // Seconds left in the first pass at the current rate; none until a rate
  // is known.
  std::optional<double> EtaSeconds(uint64_t now_ms) const;
  // Seconds the first pass took, once complete.
  std::optional<double> PassSeconds() const;

 private:
  bool begun_ = false;
  uint64_t start_ms_ = 0;
  std::optional<uint64_t> pass_end_ms_;
  int64_t total_ = 0;
  int64_t messages_ = 0;
};

// Lets an action through at most once per interval.
class Throttle {
 public:
  explicit Throttle(uint64_t interval_ms) : interval_ms_(interval_ms) {}
  bool Due(uint64_t now_ms);

 private:
  uint64_t interval_ms_;
  std::optional<uint64_t> last_ms_;
};

std::string FormatBytes(uint64_t bytes);      // "6.2 MB" (decimal units)
std::string FormatRate(double bytes_per_s);   // "1.5 MB/s"
std::string FormatDuration(double seconds);   // "4.1 s", "2:05", "1:02:03"
// "[#####.....]" with width cells between the brackets.
std::string RenderBar(double fraction, int width);

// The progress line of the data pass, at most width characters: bar,
// percentage, bytes, rate and ETA always (the ETA is what a narrow terminal
// must not lose), then as much of the file name as fits, cut at its start.
std::string StatusLine(const TransferProgress &progress, uint64_t now_ms, const std::string &name,
                       size_t width);

}  // namespace brelk_app

#endif  // BRELK_APPS_PROGRESS_H_
