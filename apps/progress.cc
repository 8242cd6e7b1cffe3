/*
 * Turns a count of block messages and caller-supplied millisecond times into a fraction, a byte
 * rate and an ETA, and formats such figures as text. Begin comes before Block, because it resets
 * the counter and the start time. Block records when the first pass ended, and Rate and
 * PassSeconds work from that recorded time. StatusLine joins the figures and the formatters into
 * one line of limited width.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>

namespace brelk_app {

void TransferProgress::Begin(uint64_t now_ms, int64_t total_blocks) {
  begun_ = true;
  start_ms_ = now_ms;
  total_ = total_blocks > 0 ? total_blocks : 0;
  messages_ = 0;
  pass_end_ms_.reset();
  // With no blocks due, the pass ends as it starts, so PassSeconds gives 0 instead of none.
  if (total_ == 0) pass_end_ms_ = now_ms;
}

void TransferProgress::Block(uint64_t now_ms) {
  ++messages_;
  // Recorded once, by the message that reaches total_. Resent blocks raise messages_ only, so they
  // can't stretch the time that Rate divides by.
  if (!pass_end_ms_ && messages_ >= total_) pass_end_ms_ = now_ms;
}

double TransferProgress::Fraction() const {
  if (total_ <= 0) return 1.0;
  return static_cast<double>(done()) / static_cast<double>(total_);
}

double TransferProgress::Elapsed(uint64_t now_ms) const {
  // The times are unsigned: without the test, a now_ms before the start would wrap to a huge
  // duration.
  return now_ms > start_ms_ ? static_cast<double>(now_ms - start_ms_) / 1000.0 : 0.0;
}

double TransferProgress::Rate(uint64_t now_ms) const {
  const double seconds = Elapsed(pass_end_ms_ ? *pass_end_ms_ : now_ms);
  return seconds > 0 ? static_cast<double>(bytes_done()) / seconds : 0.0;
}

std::optional<double> TransferProgress::EtaSeconds(uint64_t now_ms) const {
  if (pass_complete()) return 0.0;
  const double rate = Rate(now_ms);
  if (rate <= 0) return std::nullopt;
  return static_cast<double>(bytes_total() - bytes_done()) / rate;
}

std::optional<double> TransferProgress::PassSeconds() const {
  if (!pass_end_ms_) return std::nullopt;
  return Elapsed(*pass_end_ms_);
}

bool Throttle::Due(uint64_t now_ms) {
  // A refused call leaves last_ms_ alone, so the interval runs from the last call let through; the
  // first call passes.
  if (last_ms_ && now_ms - *last_ms_ < interval_ms_) return false;
  last_ms_ = now_ms;
  return true;
}

std::string FormatBytes(uint64_t bytes) {
  static const char *const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1000.0;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  }
  return buf;
}

std::string FormatRate(double bytes_per_s) {
  // The negated test also catches NaN, which, like infinity, must not reach the integer cast.
  if (!(bytes_per_s > 0) || !std::isfinite(bytes_per_s)) return "0 B/s";
  return FormatBytes(static_cast<uint64_t>(bytes_per_s)) + "/s";
}

std::string FormatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
  }
  const auto total = static_cast<unsigned long long>(std::llround(seconds));
  // 3723 s gives h = 1, m = 62 % 60 = 2 and s = 3, shown as 1:02:03.
  const unsigned long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", m, s);
  }
  return buf;
}

std::string RenderBar(double fraction, int width) {
  if (width < 1) width = 1;
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  // Rounds down, so the bar is not full early: 0.99 of 20 cells fills 19.
  const int filled = static_cast<int>(fraction * width);
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

std::string StatusLine(const TransferProgress &p, uint64_t now_ms, const std::string &name,
                       size_t width) {
  const std::optional<double> eta = p.EtaSeconds(now_ms);
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(p.Fraction() * 100));
  std::string line = RenderBar(p.Fraction(), 20) + " " + pct + "  " + FormatBytes(p.bytes_done()) + "/" +
                     FormatBytes(p.bytes_total()) + "  " + FormatRate(p.Rate(now_ms)) + "  ETA " +
                     (eta ? FormatDuration(*eta) : std::string("?"));
  if (line.size() > width) {
    line.resize(width);
    return line;
  }
  // "  ...tail of the name": what is left for the name after two spaces.
  if (!name.empty() && line.size() + 2 < width) {
    const size_t room = width - line.size() - 2;
    line += "  ";
    // With room for 10, a longer name becomes "..." and its last 7 characters.
    line += name.size() <= room ? name : (room > 3 ? "..." + name.substr(name.size() - (room - 3)) : "");
  }
  return line;
}

}  // namespace brelk_app
