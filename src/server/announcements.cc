// Announcements sent as spaced copies.
#include "server/announcements.h"

namespace brelk {

void Announcements::Start(uint64_t now, std::vector<Stage> stages, uint32_t final_pause) {
  stages_ = std::move(stages);
  stage_ = 0;
  sent_ = 0;
  failed_ = 0;
  final_pause_ = final_pause;
  pausing_ = false;
  deadline_ = now;
  // Drops the limit of an earlier run, so EndBy only takes effect when called after Start.
  end_by_ = UINT64_MAX;
  result_ = Result::kBusy;
}

void Announcements::EndEarly() {
  if (result_ != Result::kBusy) return;
  result_ = Result::kDone;
  deadline_ = UINT64_MAX;
}

void Announcements::EndBy(uint64_t t) {
  if (result_ == Result::kBusy && t < end_by_) end_by_ = t;
}

void Announcements::OnTimer(uint64_t now, SenderActions *out) {
  if (result_ != Result::kBusy || now < deadline()) return;
  // Tested before the stage is judged: once the EndBy time has come the sequence ends as done,
  // even if every copy so far failed.
  if (now >= end_by_) {
    EndEarly();
    return;
  }
  if (pausing_) {
    result_ = Result::kDone;
    deadline_ = UINT64_MAX;
    return;
  }
  // The spacing after the last copy of a stage has passed: judge it.
  while (stage_ < stages_.size() && sent_ == stages_[stage_].copies) {
    if (failed_ == sent_) {
      failed_kind_ = stages_[stage_].kind;
      result_ = Result::kFailed;
      deadline_ = UINT64_MAX;
      return;
    }
    ++stage_;
    sent_ = 0;
    failed_ = 0;
  }
  if (stage_ == stages_.size()) {
    pausing_ = true;
    // The pause follows the last copy's spacing: three copies spaced 10 from time 0 are judged at
    // 30, so a pause of 50 ends at 80.
    deadline_ = now + final_pause_;
    if (final_pause_ == 0) {
      result_ = Result::kDone;
      deadline_ = UINT64_MAX;
    }
    return;
  }
  const Stage &s = stages_[stage_];
  out->sends.push_back(SenderActions::Send{s.kind, PacketBytes(s.bytes.data(), s.bytes.size()), SockAddr{}, true});
  const size_t copy = static_cast<size_t>(sent_);
  // Counted from now, not from the old deadline, so a late call shifts the later copies instead of
  // bunching them.
  deadline_ = now + (copy < s.gaps.size() ? s.gaps[copy] : s.spacing);
  ++sent_;
}

}  // namespace brelk
