// The master watch on a logical clock.
#include "server/master_watch.h"

#include "brelk.h"

namespace brelk {

void MasterWatch::Start(uint64_t now) {
  *this = MasterWatch{};
  phase_ = Phase::kCheck;
  deadline_ = now + FIRST_CHECK;
}

void MasterWatch::OnTimer(uint64_t now, WatchScheme &scheme) {
  if (deadline_ == UINT64_MAX || now < deadline_) return;
  if (scheme.Ended()) {
    Disarm();
    return;
  }
  if (phase_ == Phase::kAfterAppoint) {
    phase_ = Phase::kCheck;
    bool ended = false;
    const bool again = Compare(scheme, &ended);
    if (ended) {
      Disarm();
      return;
    }
    if (!again) {
      deadline_ = now + WATCH_TICK;
      return;
    }
  }
  Check(now, scheme);
}

void MasterWatch::Check(uint64_t now, WatchScheme &scheme) {
  for (;;) {
    if (scheme.Ended()) {
      Disarm();
      return;
    }
    const WatchScheme::View v = scheme.Look();
    if (v.ack_file == 0 && v.ack_block == 0) {
      if (start_count_ > 3) {
        // The appointed receiver never answered (it may have died during
        // the pass). It is given up, so that it is listed, and the next
        // receiver still owed a turn is tried; only when nobody is left does
        // the whole repair end as timed out.
        if (!scheme.GiveUp()) {
          scheme.EndTask(ERROR_TIMEOUT);
          Disarm();
          return;
        }
        start_count_ = 0;
        continue;
      }
      if (!scheme.AppointFirst()) {
        Disarm();
        return;
      }
      ++start_count_;
      // The comparison follows after a pause, on what the pause brought.
      phase_ = Phase::kAfterAppoint;
      deadline_ = now + WATCH_TICK;
      return;
    }
    bool ended = false;
    const bool again = Compare(scheme, &ended);
    if (ended) {
      Disarm();
      return;
    }
    if (again) continue;
    phase_ = Phase::kCheck;
    deadline_ = now + WATCH_TICK;
    return;
  }
}

bool MasterWatch::Compare(WatchScheme &scheme, bool *ended) {
  const WatchScheme::View v = scheme.Look();
  if (last_file_ == 0 || v.ack_file != last_file_ || v.ack_block != last_block_) {
    last_file_ = v.ack_file;
    last_block_ = v.ack_block;
    stall_count_ = 0;
    return false;
  }
  if (v.ack_file > v.file_count) {
    // The master lacks nothing.
    if (v.answered) {
      ++release_count_;
      if (release_count_ >= 2 && release_count_ <= 3) {
        *ended = !scheme.Renotify(0);
      } else if (release_count_ >= 4) {
        *ended = !scheme.MoveOn(false);
        release_count_ = 0;
        return !*ended;
      }
      return false;
    }
    release_count_ = 0;
    if (!scheme.Renotify(1)) {
      *ended = true;
      return false;
    }
    ++silent_count_;
    if (silent_count_ > 8) {
      *ended = !scheme.MoveOn(true);
      silent_count_ = 0;
      return !*ended;
    }
    return false;
  }
  // The master still asks for a block.
  silent_count_ = 0;
  ++stall_count_;
  if (stall_count_ >= 2 && stall_count_ <= 8) {
    // A resend lost on its way is asked for again at every check, not
    // only at the first: on a lossy link two losses in a row are common
    // enough to make a master look stuck when it only missed answers.
    scheme.ResendAsked();
    *ended = scheme.Ended();
  } else if (stall_count_ > 8) {
    if (v.none_complete) {
      if (restart_count_ > 2) {
        scheme.EndTask(ERROR_TIMEOUT);
        *ended = true;
        return false;
      }
      ++restart_count_;
      last_file_ = 0;
      last_block_ = 0;
      if (v.client_count == 1) {
        scheme.GiveUp();
        scheme.EndTask(ERROR_TIMEOUT);
        *ended = true;
        return false;
      }
      *ended = !scheme.MoveOn(true);
    } else {
      if (v.client_count >= 1 && v.master < v.client_count) *ended = !scheme.MoveOn(true);
      last_file_ = 1;
      last_block_ = 0;
      stall_count_ = 0;
    }
  }
  return false;
}

}  // namespace brelk
