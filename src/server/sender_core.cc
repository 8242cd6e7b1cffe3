// The sender's protocol core for replies and timers.
#include "server/sender_core.h"

#include <algorithm>
#include <iterator>

#include "brelk.h"
#include "protocol/compact_packets.h"
#include "protocol/extension.h"

namespace brelk {

void SenderCore::Reset() {
  table_.Clear();
  outcome_.Reset();
  file_count_ = 0;
  total_blocks_ = 0;
  ack_file_ = 0;
  ack_block_ = 0;
  answered_ = false;
  // And everything a new task starts without.
  StartTask();
}

void SenderCore::StartTask() {
  watch_.Disarm();
  range_resends_.Clear();
  outcome_.StartTask();
  table_.StartTask();
  plan_ = TaskPlan{};
  names_answered_ = false;
  task_packet_.clear();
  task_answered_at_.clear();
  task_answers_.clear();
  none_complete_ = true;
  repair_started_ = false;
  finish_left_ = 0;
  finish_due_ = UINT64_MAX;
  appoint_due_ = UINT64_MAX;
  appoint_earliest_ = 0;
  answered_pass_.reset();
  heartbeat_due_ = UINT64_MAX;
  appoint_retry_due_ = UINT64_MAX;
  appoint_retries_left_ = 0;
}

bool SenderCore::BrelkOnly() const {
  return (GroupFeatures() & CAP_COMPACT_DATA) != 0;
}

void SenderCore::SetWire(bool compact, uint32_t tag) {
  plan_.features = table_.CommonCapabilities() & features_allowed_;
  plan_.compact = compact;
  plan_.tag = tag;
  plan_.fixed = true;
  names_answered_ = false;
  range_resends_.SetBlockBytes(compact ? X_DATA_PACKET_SIZE : RangeResends::kBlockBytes);
}

bool SenderCore::AllAnswered() const {
  if (table_.count() == 0) return false;
  for (int i = 0; i < table_.count(); ++i) {
    if (!answered_pass_[static_cast<size_t>(i)] && table_.at(i).Code == 0) return false;
  }
  return true;
}

uint64_t SenderCore::next_deadline() const {
  return std::min({heartbeat_due_, finish_due_, appoint_due_, watch_.deadline(),
                   range_resends_.deadline(), appoint_retry_due_});
}

void SenderCore::StartCollect(uint64_t now, int expected) {
  expected_ = expected > 0 ? expected : 0;
  collecting_ = true;
  uint8_t packet[COLLECT_SIZE];
  const size_t n = EncodeHeader(packet, PKT_COLLECT);
  Announcements::Stage stage{SenderActions::Kind::kCollect, std::vector<uint8_t>(packet, packet + n), 3,
                             COLLECT_SPACING};
  if (expected_ > 0) {
    stage.gaps.assign(std::begin(EXPECTED_COLLECT_GAPS), std::end(EXPECTED_COLLECT_GAPS));
    stage.copies = static_cast<int>(stage.gaps.size());
  }
  announcements_.Start(now, {std::move(stage)}, COLLECT_PAUSE);
}

void SenderCore::StartAnnounce(uint64_t now, uint8_t is_nt, std::vector<uint8_t> task_packet) {
  uint8_t os[SERVER_OS_SIZE];
  const size_t n = EncodeServerOs(os, is_nt);
  collecting_ = false;
  const uint32_t spacing = BrelkOnly() ? BRELK_ANNOUNCE_SPACING : ANNOUNCE_SPACING;
  const int task_copies = BrelkOnly() ? BRELK_TASK_COPIES : TASK_COPIES;
  task_packet_ = task_packet;
  task_answered_at_.clear();
  task_answers_.clear();
  announcements_.Start(now,
                       {{SenderActions::Kind::kServerOs, std::vector<uint8_t>(os, os + n), 3, spacing},
                        {SenderActions::Kind::kTask, std::move(task_packet), task_copies, spacing}},
                       0);
}

void SenderCore::StartStopCopies(uint64_t now) {
  uint8_t packet[STOP_SIZE];
  const size_t n = EncodeHeader(packet, PKT_STOP);
  const uint32_t spacing = BrelkOnly() ? BRELK_ANNOUNCE_SPACING : STOP_SPACING;
  stop_copies_.Start(now, {{SenderActions::Kind::kStop, std::vector<uint8_t>(packet, packet + n), 3, spacing}},
                     0);
}

void SenderCore::OnSequenceTimer(Sequence which, uint64_t now, SenderActions *out) {
  (which == Sequence::kStop ? stop_copies_ : announcements_).OnTimer(now, out);
}

void SenderCore::StartHeartbeat(uint64_t now) {
  if (!outcome_.settled()) heartbeat_due_ = now;
}

void SenderCore::Teardown(uint64_t now) {
  if (heartbeat_due_ != UINT64_MAX) heartbeat_due_ = now;
}

void SenderCore::Queue(SenderActions::Kind kind, const uint8_t *bytes, size_t n,
                       const SockAddr &to, bool to_group) {
  out_->sends.push_back(SenderActions::Send{kind, PacketBytes(bytes, n), to, to_group});
}

void SenderCore::Settle(const TaskEnding &e) {
  if (outcome_.settled()) {
    watch_.Disarm();
    range_resends_.Clear();
    finish_left_ = 0;
    finish_due_ = UINT64_MAX;
    appoint_due_ = UINT64_MAX;
    heartbeat_due_ = UINT64_MAX;
    appoint_retry_due_ = UINT64_MAX;
  }
  if (e.empty()) return;
  TaskEnding &into = out_->ending;
  into.stop = into.stop || e.stop;
  into.codes.insert(into.codes.end(), e.codes.begin(), e.codes.end());
}

void SenderCore::EndTask(int32_t code, SenderActions *out) {
  out_ = out;
  Settle(outcome_.End(code));
}

void SenderCore::FailTask(int32_t code, SenderActions *out) {
  out_ = out;
  Settle(outcome_.Fail(code));
}

void SenderCore::StopTask(SenderActions *out) {
  out_ = out;
  Settle(outcome_.Stop());
}

void SenderCore::SendFailed(SenderActions::Kind kind, uint64_t now, SenderActions *out) {
  out_ = out;
  switch (kind) {
    case SenderActions::Kind::kCollect:
    case SenderActions::Kind::kServerOs:
    case SenderActions::Kind::kTask:
      // Judged once all copies of the stage are out; no socket is closed
      // for one copy.
      announcements_.CopyFailed();
      return;
    case SenderActions::Kind::kStop:
      stop_copies_.CopyFailed();
      return;
    default:
      break;
  }
  outcome_.SocketFailed();
  switch (kind) {
    case SenderActions::Kind::kHeartbeat:
      // Receivers would give up on a sender without heartbeat.
      Settle(outcome_.Fail(ERR_SEND_FAILED));
      break;
    case SenderActions::Kind::kFinish:
      // No further copy; the appointment follows after the pause as usual.
      if (finish_left_ > 0 || finish_due_ != UINT64_MAX) {
        finish_left_ = 0;
        finish_due_ = UINT64_MAX;
        appoint_earliest_ = now;
        appoint_due_ = now + FINISH_PAUSE;
      }
      break;
    default:
      break;
  }
}

void SenderCore::UnicastFailed(SenderActions::Kind kind, const SockAddr &to, uint64_t now,
                               SenderActions *out) {
  out_ = out;
  now_ = now;
  if (outcome_.settled()) return;
  const int i = table_.FindMember(to);
  if (i >= table_.count()) return;
  // A copy of the task it asked for: it asks again, and is not failed yet.
  if (kind == SenderActions::Kind::kTaskAgain) return;
  out->texts.push_back("\nBrelk-----A client could not be reached, it is left out!\n");
  LeaveOut(i, ERR_SEND_FAILED);
}

void SenderCore::LeaveOut(int i, int32_t code) {
  ClientRecord &c = table_.at(i);
  table_.RaiseCode(i, code);
  c.Settled = 1;
  c.Incomplete = 0;
  if (!repair_started_ || i != table_.master()) return;
  range_resends_.Clear();
  table_.SetMaster(table_.SelectNextMaster(i));
  NotifyMaster(1, 0);
}

void SenderCore::OnDatagram(Bytes d, const SockAddr &from, uint64_t now, SenderActions *out) {
  out_ = out;
  now_ = now;
  if (outcome_.settled()) return;
  if (!HasMagic(d)) return;
  switch (PacketTypeOf(d)) {
    case PKT_CLIENT: {
      uint8_t is_nt;
      if (!DecodeClient(d, &is_nt)) break;
      // The running task's group was fixed when it started.
      if (plan_.fixed) {
        out->texts.push_back("\nBrelk-----Client answer during a task ignored\n");
        break;
      }
      out->texts.push_back("\nOne Client!\n");
      if (!table_.Add(from, DecodeClientCapabilities(d))) out->texts.push_back("\nBrelk-----Client table full, client refused!\n");
      if (collecting_ && expected_ > 0 && table_.count() >= expected_) {
        if ((table_.CommonCapabilities() & features_allowed_) == 0) {
          collecting_ = false;
          announcements_.EndEarly();
        } else {
          announcements_.EndBy(now + EXTENDED_CONFIRM);
        }
      }
      break;
    }
    case PKT_ACK: {
      AckPacket ack;
      if (DecodeAck(d, &ack)) OnAck(ack, from);
      break;
    }
    case PKT_FINISH: {
      uint8_t status;
      if (DecodeFinish(d, &status)) OnFinish(status, from);
      break;
    }
    case PKT_ANSWER: {
      uint32_t lost;
      if (DecodeAnswer(d, &lost)) OnAnswer(lost, from, now);
      break;
    }
    case PKT_X_NAME_REQUEST:
      OnNameRequest(d, from, now);
      break;
    case PKT_X_TASK_REQUEST:
      OnTaskRequest(d, from, now);
      break;
    case PKT_X_RANGES:
      OnRanges(d, from, now);
      break;
    default:
      break;
  }
}

void SenderCore::OnAck(const AckPacket &ack, const SockAddr &from) {
  if (repair_started_ && table_.IsMaster(from)) {
    // Only the master's request moves the position that the watch follows
    // and the resend serves: an acknowledgement from anyone else (a former
    // master, a stray or forged datagram) would make the watch take a
    // master that never answered for one that had.
    ack_file_ = ack.file;
    ack_block_ = ack.block;
    MasterAnswered();
    if (ack.file > file_count_) {
      none_complete_ = false;
      if ((GroupFeatures() & CAP_RANGE_REPAIR) == 0 || !HandOnAtOnce()) NotifyMaster(0, 0);
    } else {
      ResendAsked();
    }
    return;
  }
  const uint8_t complete = ack.file > file_count_ ? 1 : 0;
  // Only a receiver of the task is answered, at the address it answered
  // the collection from.
  const int i = table_.FindMember(from);
  if (i >= table_.count()) return;
  // A receiver written off for losing too much, or failed by its own word,
  // keeps that code and is not owed a retry.
  if (complete == 0 && (table_.at(i).Code == 0 || table_.at(i).Code == ERROR_TIMEOUT)) {
    table_.at(i).Incomplete = 1;
    table_.RaiseCode(i, ERROR_TIMEOUT);
    table_.MarkSomeIncomplete();
  }
  uint8_t packet[NOT_MASTER_SIZE];
  const size_t n = EncodeNotMaster(packet, complete, static_cast<uint8_t>(table_.retry_cycle()));
  Queue(SenderActions::Kind::kNotMaster, packet, n, table_.at(i).Address, false);
}

void SenderCore::TurnDone(int i) {
  // The receiver lacks nothing: its turn is over, and a mark that it was
  // owed one goes with it. A failure it reported stays.
  ClientRecord &c = table_.at(i);
  c.Incomplete = 0;
  if (c.Code == ERROR_TIMEOUT) c.Code = 0;
}

bool SenderCore::HandOnAtOnce() {
  // A master that lacks nothing still flushes its files before it can say
  // so with PKT_FINISH; in a group of Brelk receivers the next master's turn
  // need not wait for that. The last master is released as always, so the
  // task ends only after its word, and a commit that fails afterwards is
  // still told with PKT_FINISH 1 while later turns run.
  const int done = table_.master();
  const int next = table_.SelectNextMaster(done);
  if (next >= table_.count()) return false;
  TurnDone(done);
  const ClientRecord &c = table_.at(done);
  uint8_t packet[NOT_MASTER_SIZE];
  const size_t n = EncodeNotMaster(packet, 1, static_cast<uint8_t>(table_.retry_cycle()));
  Queue(SenderActions::Kind::kNotMaster, packet, n, c.Address, false);
  table_.SetMaster(next);
  NotifyMaster(1, 0);
  return true;
}

void SenderCore::OnFinish(uint8_t status, const SockAddr &from) {
  if (status != 0) {
    const int i = table_.FindMember(from);
    if (i < table_.count()) {
      table_.RaiseCode(i, ERROR_DISK_FULL);
      // Nobody left to send to (every receiver refused the task or failed):
      // the pass ends here instead of streaming to no one.
      if (!table_.AnyLeftInTask()) EndTask(0, out_);
    }
    return;
  }
  if (!repair_started_ || !table_.IsMaster(from)) return;
  TurnDone(table_.master());
  table_.SetMaster(table_.SelectNextMaster(table_.master()));
  NotifyMaster(1, 0);
}

void SenderCore::OnAnswer(uint32_t lost, const SockAddr &from, uint64_t now) {
  const int i = table_.FindMember(from);
  if (i < table_.count()) answered_pass_.set(static_cast<size_t>(i));
  const bool written_off = table_.OnAnswer(from, lost, total_blocks_);
  // Once the copies are out, the last answer ends the pause for them. A
  // Brelk-only group needs no further copy either: every receiver has
  // closed its pass.
  if (appoint_due_ != UINT64_MAX && AllAnswered()) {
    appoint_due_ = std::min(appoint_due_, std::max(now, appoint_earliest_));
  } else if (finish_left_ > 0 && finish_left_ < FINISH_COPIES && BrelkOnly() && AllAnswered()) {
    finish_left_ = 0;
    finish_due_ = UINT64_MAX;
    AppointFirstNow(now);
  }
  // A master that missed every end-of-pass announcement answers only when
  // appointed; written off for losing too much, it gives up its turn at
  // once rather than being repaired and then cleared. A receiver that
  // lacks nothing answers only once its files are flushed, which can take
  // longer than the wait for the answers: appointed meanwhile, it has ended
  // and will not take the turn, so the turn moves on as a PKT_FINISH 0
  // would move it.
  if (repair_started_ && table_.IsMaster(from) && (written_off || lost == 0)) {
    if (lost == 0) TurnDone(table_.master());
    table_.SetMaster(table_.SelectNextMaster(table_.master()));
    NotifyMaster(1, 0);
  }
}

void SenderCore::OnNameRequest(Bytes d, const SockAddr &from, uint64_t now) {
  NameRequest r;
  if (!plan_.compact || !DecodeNameRequest(d, &r) || r.tag != plan_.tag) return;
  // Answers go to the group and cost the pass its bandwidth: only for
  // receivers of the task, and not faster than one every gap.
  if (table_.FindMember(from) >= table_.count()) return;
  if (names_answered_ && now < names_answered_at_ + NAME_ANSWER_GAP) return;
  const uint32_t last = std::min(r.last, file_count_);
  if (r.first > last) return;
  names_answered_ = true;
  names_answered_at_ = now;
  out_->names.push_back(SenderActions::NameAnswer{r.first, last});
}

void SenderCore::OnTaskRequest(Bytes d, const SockAddr &from, uint64_t now) {
  uint32_t tag;
  if (!plan_.compact || task_packet_.empty() || !DecodeTaskRequest(d, &tag) || tag != plan_.tag) return;
  // Only a receiver of the table gets it, at its own address: one that
  // asks too often is answered once every gap.
  const int i = table_.FindMember(from);
  if (i >= table_.count()) return;
  const size_t at = static_cast<size_t>(i);
  if (task_answered_at_.size() <= at) {
    task_answered_at_.resize(at + 1, 0);
    task_answers_.resize(at + 1, 0);
  }
  uint64_t &last = task_answered_at_[at];
  if (last != 0 && now < last + TASK_ANSWER_GAP) return;
  if (task_answers_[at] >= TASK_ANSWERS) return;
  ++task_answers_[at];
  last = std::max<uint64_t>(now, 1);
  out_->texts.push_back("\nBrelk-----Task sent again to a client that lost it\n");
  Queue(SenderActions::Kind::kTaskAgain, task_packet_.data(), task_packet_.size(), table_.at(i).Address,
        false);
}

void SenderCore::OnRanges(Bytes d, const SockAddr &from, uint64_t now) {
  // Only the master may ask, and only when the sender offered ranges to a
  // group that can all take them.
  if (!repair_started_ || !table_.IsMaster(from) || (GroupFeatures() & CAP_RANGE_REPAIR) == 0) return;
  RangesHeader h;
  if (!DecodeRangesHeader(d, &h)) return;
  if ((RepairOffer() & CAP_TURN_TOKEN) != 0 && ((h.flags & RANGES_TOKEN) == 0 || h.token != turn_token_)) return;
  BlockSpan first;
  const uint64_t asked = range_resends_.Accept(d, h, file_count_, total_blocks_, now, &first);
  if (asked == 0) return;
  const int m = table_.master();
  if (asked > RequestAllowance(m) || table_.at(m).Resent + range_resends_.queued() > ResendBudget(m)) {
    EndTurnBeyondLoss();
    return;
  }
  // The request's first block is the position the watch follows, as an
  // acknowledgement's would be.
  ack_file_ = first.file;
  ack_block_ = first.first_block;
  MasterAnswered();
  // The blocks go from the timer, not from here: the thread that reads the
  // master's requests stays free to read the next one, so a restart
  // replaces the queue as soon as it arrives instead of waiting behind the
  // requests it makes stale.
}

void SenderCore::ReleaseRanges(uint64_t now) {
  BlockSpan due[RangeResends::kMaxPerCall];
  const size_t n = range_resends_.Take(now, due);
  if (n == 0) return;
  // In the retry cycle the resends go to the master alone, as a single
  // request's do.
  SenderActions::Resend r{0, 0, SockAddr{}, true, true, (RepairOffer() & CAP_PARITY_REPAIR) != 0};
  if (table_.retry_cycle() == 1 && table_.HasMaster()) {
    r.to = table_.at(table_.master()).Address;
    r.to_group = false;
  }
  for (size_t i = 0; i < n; ++i) {
    r.file = due[i].file;
    r.block = due[i].first_block;
    out_->resends.push_back(r);
  }
  if (table_.HasMaster()) table_.at(table_.master()).Resent += n;
}

uint64_t SenderCore::RequestAllowance(int i) const {
  const int64_t reported = table_.at(i).ReportedLost;
  // Without a report: the most it could lack and still be repaired.
  const uint64_t lacked = reported != ClientRecord::kNotReported
                              ? static_cast<uint64_t>(reported)
                              : static_cast<uint64_t>(ClientTable::LOSS_RATIO_LIMIT * total_blocks_);
  return lacked + RESEND_SLACK;
}

uint64_t SenderCore::ResendBudget(int i) const {
  return RESEND_FACTOR * (RequestAllowance(i) - RESEND_SLACK) + RESEND_SLACK;
}

void SenderCore::EndTurnBeyondLoss() {
  out_->texts.push_back("\nBrelk-----Master asked beyond what it lacked, its turn is ended!\n");
  LeaveOut(table_.master(), ERR_REPAIR_BEYOND_LOSS);
}

bool SenderCore::NotifyMaster(int is_master, int check_code) {
  int master = table_.master();
  const int n = table_.count();
  if (master < 0 || master >= n) {
    EndTask(0, out_);
    return false;
  }
  if (is_master == 1 && check_code == 1 && table_.at(master).Code != 0) {
    table_.RaiseCode(master, ERROR_TIMEOUT);
    master = table_.SelectNextMaster(master);
    table_.SetMaster(master);
    if (master >= n) {
      EndTask(0, out_);
      return false;
    }
  }
  if (is_master == 1) {
    answered_ = false;
    // A new turn, a new token (SplitMix64 of the seed and the turn).
    uint64_t z = turn_seed_ + 0x9E3779B97F4A7C15ull * ++turns_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    turn_token_ = static_cast<uint32_t>(z ^ (z >> 31));
  }
  // What was asked by range belongs to the turn that ends here.
  range_resends_.Clear();
  const uint32_t offer = QueueMasterPacket(static_cast<uint32_t>(is_master), master);
  appoint_retry_due_ = UINT64_MAX;
  if (is_master == 1 && offer != 0) {
    appoint_retry_gap_ = APPOINT_RETRY;
    appoint_retries_left_ = APPOINT_RETRIES;
    appoint_retry_due_ = now_ + appoint_retry_gap_;
  }
  return true;
}

uint32_t SenderCore::QueueMasterPacket(uint32_t is_master, int master) {
  uint8_t packet[MASTER_WITH_TOKEN_SIZE];
  const uint32_t offer = RepairOffer();
  const size_t len = (offer & CAP_TURN_TOKEN) != 0 ? EncodeMasterToken(packet, is_master, offer, turn_token_)
                     : offer != 0                  ? EncodeMasterOffer(packet, is_master, offer)
                                                   : EncodeMaster(packet, is_master);
  Queue(is_master == 1 ? SenderActions::Kind::kAppoint : SenderActions::Kind::kRelease, packet, len,
        table_.at(master).Address, false);
  return offer;
}

void SenderCore::MasterAnswered() {
  answered_ = true;
  appoint_retry_due_ = UINT64_MAX;
}

void SenderCore::RetryAppointment(uint64_t now) {
  if (now < appoint_retry_due_) return;
  appoint_retry_due_ = UINT64_MAX;
  const uint32_t offer = GroupFeatures() & CAP_RANGE_REPAIR;
  if (answered_ || offer == 0 || !repair_started_ || !table_.HasMaster() || appoint_retries_left_ <= 0)
    return;
  QueueMasterPacket(1, table_.master());
  --appoint_retries_left_;
  appoint_retry_gap_ *= 2;
  if (appoint_retries_left_ > 0) appoint_retry_due_ = now + appoint_retry_gap_;
}

void SenderCore::AppointFirstNow(uint64_t now) {
  appoint_due_ = UINT64_MAX;
  if (AppointFirst()) watch_.Start(now);
}

void SenderCore::PassEnded(uint64_t now, SenderActions *out) {
  out_ = out;
  now_ = now;
  if (outcome_.settled()) return;
  finish_left_ = FINISH_COPIES;
  finish_due_ = now + (BrelkOnly() ? BRELK_FINISH_PAUSE : FINISH_PAUSE);
  appoint_due_ = UINT64_MAX;
}

void SenderCore::OnTimer(uint64_t now, SenderActions *out) {
  out_ = out;
  now_ = now;
  if (outcome_.settled()) {
    Settle(TaskEnding{});
    return;
  }
  if (now >= heartbeat_due_) {
    uint8_t packet[REPORT_SIZE];
    const size_t n = EncodeReport(packet);
    Queue(SenderActions::Kind::kHeartbeat, packet, n, SockAddr{}, false);
    heartbeat_due_ = now + REPORT_INTERVAL;
  }
  if (finish_left_ > 0 && now >= finish_due_) {
    uint8_t packet[FINISH_SIZE];
    const size_t n = EncodeFinish(packet, 0);
    Queue(SenderActions::Kind::kFinish, packet, n, SockAddr{}, true);
    --finish_left_;
    finish_due_ = UINT64_MAX;
    if (finish_left_ > 0) {
      finish_due_ = now + FINISH_SPACING;
    } else {
      // The last copy is followed by its spacing and then the pause, which
      // is over once every receiver has answered.
      appoint_earliest_ = now + FINISH_SPACING;
      appoint_due_ = appoint_earliest_;
      if (!AllAnswered()) appoint_due_ += BrelkOnly() ? BRELK_ANSWER_WAIT : FINISH_PAUSE;
    }
  }
  if (now >= appoint_due_) AppointFirstNow(now);
  watch_.OnTimer(now, *this);
  if (!outcome_.settled()) RetryAppointment(now);
  if (!outcome_.settled()) ReleaseRanges(now);
}

WatchScheme::View SenderCore::Look() const {
  View v;
  v.ack_file = ack_file_;
  v.ack_block = ack_block_;
  v.file_count = file_count_;
  v.answered = answered_;
  v.none_complete = none_complete_;
  v.master = table_.master();
  v.client_count = table_.count();
  return v;
}

bool SenderCore::AppointFirst() {
  repair_started_ = true;
  table_.SetMaster(table_.SelectNextMaster(-1));
  return NotifyMaster(1, 1);
}

bool SenderCore::GiveUp() {
  table_.GiveUpOnMaster();
  return table_.HasFirstTurnCandidate();
}

bool SenderCore::MoveOn(bool give_up) {
  if (give_up) table_.GiveUpOnMaster();
  table_.SetMaster(table_.SelectNextMaster(table_.master()));
  return NotifyMaster(1, 0);
}

bool SenderCore::Renotify(int is_master) { return NotifyMaster(is_master, 0); }

void SenderCore::ResendAsked() {
  if (!table_.HasMaster()) return;
  ClientRecord &c = table_.at(table_.master());
  if (c.Resent >= ResendBudget(table_.master())) {
    EndTurnBeyondLoss();
    return;
  }
  ++c.Resent;
  // In the retry cycle the resend goes to the master alone, otherwise to
  // the group. A request that carries no turn token goes to the group when
  // the group has tokens: only a token shows that the master's address is
  // the host that asks.
  SenderActions::Resend r{ack_file_, ack_block_, SockAddr{}, true};
  if (table_.retry_cycle() == 1 && table_.HasMaster() && (RepairOffer() & CAP_TURN_TOKEN) == 0) {
    r.to = table_.at(table_.master()).Address;
    r.to_group = false;
  }
  out_->resends.push_back(r);
}

}  // namespace brelk
