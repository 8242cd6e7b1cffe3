// The receiver's task state machine (see receiver_core.h): collection, task,
// data, gaps, directories, the master role, resends and the end of the pass.
#include "client/receiver_core.h"

#include <algorithm>
#include <cstring>

#include "brelk.h"
#include "client/relative_name.h"
#include "protocol/compact_packets.h"

namespace brelk {

ReceiverAction &ReceiverActions::Add(ReceiverAction::Kind kind) {
  // The capacity holds the most one call lists; past it the last entry is
  // reused rather than writing out of bounds.
  ReceiverAction &a = items_[count_ < kCapacity ? count_++ : kCapacity - 1];
  a = ReceiverAction{};
  a.kind = kind;
  return a;
}

// ---- actions ----

void ReceiverCore::Debug(const char *text, ReceiverActions *out) {
  out->Add(ReceiverAction::Kind::kDebug).text = text;
}

void ReceiverCore::Post(uint32_t message, uintptr_t wparam, intptr_t lparam,
                        ReceiverActions *out) {
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kPost);
  a.message = message;
  a.wparam = wparam;
  a.lparam = lparam;
}

void ReceiverCore::PostEnd(const ReceiverOutcome::End &end, ReceiverActions *out) {
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kEnd);
  a.message = WM_TRANS_END;
  a.wparam = end.code;
  a.lparam = end.lparam;
}

void ReceiverCore::Pause(uint32_t ms, ReceiverActions *out, bool cut_by_teardown) {
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kPause);
  a.ms = ms;
  a.cut_by_teardown = cut_by_teardown;
}

void ReceiverCore::SendClient(const SockAddr &to, ReceiverActions *out) {
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kClient;
  a.length = static_cast<uint8_t>(
      EncodeClientCapabilities(a.bytes.data(), env_.LocalIsNT() == 1 ? 1 : 0, kCapabilities));
  a.to = to;
}

void ReceiverCore::SendAck(ReceiverActions *out) {
  Debug("\nBrelk-----Client Send ACK !\n", out);
  if (!master_) return;
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kAck;
  const LostBlock at = requests_.Position();
  a.length = static_cast<uint8_t>(EncodeAck(a.bytes.data(), at.file, at.block));
  a.to = reply_;
  requests_.Sent(now_);
}

void ReceiverCore::SendFailedFinishOnce(ReceiverActions *out) {
  if (failed_finish_sent_ || outcome_.Told()) return;
  SendFinish(1, out);
}

void ReceiverCore::SendFinish(uint8_t result, ReceiverActions *out) {
  if (result != 0) failed_finish_sent_ = true;
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kFinish;
  a.length = static_cast<uint8_t>(EncodeFinish(a.bytes.data(), result));
  a.to = reply_;
}

void ReceiverCore::SetReply(const SockAddr &from) {
  reply_ = SockAddr{from.addr, static_cast<uint16_t>(port_ + REPLY_PORT_OFFSET)};
  env_.ReplyTo(reply_);
}

void ReceiverCore::ReportFailure(uint32_t code, ReceiverActions *out) {
  ReceiverOutcome::End end;
  if (!outcome_.Fail(code, &end)) return;
  SendFinish(1, out);
  PostEnd(end, out);
}

bool ReceiverCore::EndTaskFailed(uint32_t code, const char *why, ReceiverActions *out) {
  Debug(why, out);
  // The workers stop first, so that none of them reports an end of its own.
  out->Add(ReceiverAction::Kind::kAbort);
  ReportFailure(code, out);
  return false;
}

// ---- set-up ----

void ReceiverCore::Reset(uint32_t port) {
  port_ = port;
  gate_.Reset();
  requests_.Reset();
  reply_ = SockAddr{};
  file_count_ = total_blocks_ = 0;
  first_pass_ = false;
  master_ = false;
  ranges_offered_ = false;
  turn_token_known_ = false;
  ranges_.Start();
  last_file_ = 1;
  last_block_ = 0;
  last_total_ = 0;
  task_tag_ = 0;
  names_.StartTask(0);
  compact_name_file_ = 0;
  collector_ = SockAddr{};
  collected_ = false;
  task_requests_left_ = 0;
  task_requested_ = false;
  collect_answers_left_ = kCollectAnswerBurst;
  collect_refilled_at_ = 0;
  unnamed_.Clear();
  parity_.Clear();
}

bool ReceiverCore::TakeCollectAnswer() {
  if (now_ >= collect_refilled_at_ + kCollectAnswerGapMs) {
    const uint64_t earned = (now_ - collect_refilled_at_) / kCollectAnswerGapMs;
    collect_answers_left_ = static_cast<int>(
        std::min<uint64_t>(kCollectAnswerBurst, static_cast<uint64_t>(collect_answers_left_) + earned));
    collect_refilled_at_ += earned * kCollectAnswerGapMs;
  }
  if (collect_answers_left_ == 0) return false;
  --collect_answers_left_;
  return true;
}

void ReceiverCore::StartThread() {
  watch_started_ = false;
  requests_.StartTask();
}

uint64_t ReceiverCore::NextDeadline() const {
  // The sender answers every acknowledgement of its master with a resend
  // (or a release); when neither comes, the request or its answer was
  // lost, and asking again at once beats waiting for the sender's watch,
  // which gives a request up after two lost answers.
  if (!master_) return kNever;
  // Once nothing is missing, "nothing missing" is repeated as a classic
  // master repeats it, until the release comes.
  return ranges_offered_ && !ledger_.Empty() ? ranges_.Due() : requests_.ReackDue();
}

void ReceiverCore::OnTimer(uint64_t now_ms, ReceiverActions *out) {
  out->Clear();
  now_ = now_ms;
  if (now_ms < NextDeadline()) return;
  if (ranges_offered_ && !ledger_.Empty()) {
    // Nothing came for a while: the request or its resends were lost, or
    // the sender's queue ran dry. Asking again from the first lost block
    // replaces whatever the sender still held.
    if (ranges_.Reask()) AskRanges(true, out);
    return;
  }
  Reacknowledge(out);
}

void ReceiverCore::OnDatagram(Bytes d, const SockAddr &from, uint64_t now_ms,
                              ReceiverActions *out) {
  out->Clear();
  now_ = now_ms;
  if (!Datagram(d, from, out)) {
    out->stop = true;
    return;
  }
  CheckLedger(out);
}

void ReceiverCore::CheckLedger(ReceiverActions *out) {
  if (!out->stop && ledger_.Full())
    out->stop = !EndTaskFailed(ERR_TASK_MALFORMED, "\nBrelk-----Too many lost ranges, task ended!\n",
                               out);
}

// ---- the master's requests ----

void ReceiverCore::Reacknowledge(ReceiverActions *out) {
  // After many unanswered requests the sender has stopped answering; its
  // heartbeat watch decides the end.
  if (!requests_.Reack()) return;
  requests_.Aim(ledger_, file_count_);
  SendAck(out);
  RequestWindow(out);
}

void ReceiverCore::RequestWindow(ReceiverActions *out) {
  // Only after a request for a block: the completion acknowledgement (file
  // count + 1) has nothing after it. With a window of W > 1 a master also
  // asks for the next W - 1 lost blocks, so W requests are in flight.
  if (!requests_.OpenWindow(file_count_)) return;
  const uint32_t window = requests_.Window();
  for (uint32_t i = 1; i < window; ++i) {
    if (!RequestNextLost(out)) return;
  }
}

bool ReceiverCore::AskRanges(bool restart, ReceiverActions *out) {
  uint8_t *buffer = out->WideBuffer();
  const size_t n = ranges_.Build(ledger_, restart, now_, buffer, turn_token_known_ ? &turn_token_ : nullptr);
  if (n == 0) return false;
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kRanges;
  a.wide = buffer;
  a.wide_length = static_cast<uint16_t>(n);
  a.to = reply_;
  return true;
}

void ReceiverCore::RangeBlockPassed(const DataPacket &pkt, ReceiverActions *out) {
  ranges_.Arrived(pkt.file, pkt.block, now_);
  if (!ranges_.WantsNext() || ledger_.Empty()) return;
  // The next ranges go while the sender still has blocks to send. With
  // nothing left after them, what was lost on the way is asked for again
  // once every request has been served.
  if (!AskRanges(false, out) && ranges_.Drained()) AskRanges(true, out);
}

bool ReceiverCore::RequestNextLost(ReceiverActions *out) {
  if (!master_) return false;
  if (!requests_.Advance(ledger_)) return false;
  SendAck(out);
  return true;
}

// ---- the end of the first pass ----

bool ReceiverCore::CloseFirstPass(ReceiverActions *out) {
  const bool first_pass = first_pass_;
  first_pass_ = false;
  // Blocks still waiting for their names are lost with the pass's tail.
  unnamed_.Clear();
  return first_pass && AnswerPass(out);
}

bool ReceiverCore::AnswerPass(ReceiverActions *out) {
  // The blocks after the last one seen in the first pass: the rest of that
  // file, then block 0 of every later file (two ranges, however many).
  // Every gap of the pass was added as it was noticed.
  if (last_block_ < last_total_) ledger_.AddBlocks(last_file_, last_block_ + 1, last_total_);
  if (last_file_ < file_count_) ledger_.AddFileHeads(last_file_ + 1, file_count_);
  // A ledger that refused a gap cannot tell what is missing; the task ends.
  if (ledger_.Full()) return false;
  const uint32_t count = ledger_.Count();
  // "Nothing missing" is said only once every file is flushed under its
  // name; a commit that fails says so first (the answer still goes, so the
  // sender does not wait for it).
  if (count == 0) {
    const uint32_t before = outcome_.Code();
    if (env_.CommitTask() != 0 && before == 0) SendFailedFinishOnce(out);
  }
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kAnswer;
  a.length = static_cast<uint8_t>(EncodeAnswer(a.bytes.data(), count));
  a.to = reply_;
  if (count != 0) return false;
  out->Add(ReceiverAction::Kind::kFinished);
  // The task is complete and said so: a host that closes the receiver on
  // its end message need not wait for this pause.
  Pause(100, out, true);
  return true;
}

// ---- datagrams ----

bool ReceiverCore::Datagram(Bytes d, const SockAddr &from, ReceiverActions *out) {
  if (!HasMagic(d)) return true;
  const uint8_t type = PacketTypeOf(d);
  // Once a task is accepted only its sender counts (a collection or a new
  // task from elsewhere is still answered, so a restarted sender can take
  // over); the packets of a task mean nothing before a task, but a
  // compact task's packets tell a receiver that lost its announcement.
  if (!gate_.Running()) AskForMissedTask(d, from, out);
  if (!gate_.Counts(type, from)) return true;
  const bool from_sender = gate_.FromSender(from);
  const SockAddr reply{from.addr, static_cast<uint16_t>(port_ + REPLY_PORT_OFFSET)};

  switch (type) {
    case PKT_COLLECT:
      if (!IsPacketOf(d, PKT_COLLECT, COLLECT_SIZE)) return true;
      // Past the bucket: unanswered, silently (a flood would flood the log).
      if (!TakeCollectAnswer()) return true;
      if (from_sender) SetReply(from);
      SendClient(reply, out);
      collector_ = from;
      collected_ = true;
      task_requests_left_ = kTaskRequests;
      return true;
    case PKT_MASTER: {
      uint32_t v;
      if (!DecodeMaster(d, &v)) return true;
      SetReply(from);
      // Every copy of the end-of-pass announcement can be lost; the pass
      // must be closed (its tail counted as lost) before this receiver can
      // say what it lacks, or a lost tail would pass for complete.
      if (CloseFirstPass(out)) {
        // The answer committed the task; a failure there or before is no 0.
        if (outcome_.Code() == 0)
          SendFinish(0, out);
        else
          SendFailedFinishOnce(out);
        return false;
      }
      master_ = v != 0;
      requests_.ResetReacks();
      // Only a receiver that advertised the feature honours the offer.
      ranges_offered_ = (DecodeMasterOffer(d) & kCapabilities & CAP_RANGE_REPAIR) != 0;
      turn_token_known_ = (kCapabilities & CAP_TURN_TOKEN) != 0 && DecodeMasterToken(d, &turn_token_);
      ranges_.Start();
      if (v == 0) {
        if (ledger_.Empty()) {
          // Complete only once every file is flushed under its name.
          if (env_.CommitTask() == 0) {
            SendFinish(0, out);
            // This receiver ends here and cannot answer a repeated release:
            // a sender that offered ranges gets a few copies, so that one
            // lost datagram does not leave it waiting for its watch.
            for (int i = 1; ranges_offered_ && i < kFinishCopies; ++i) {
              Pause(kFinishCopyGapMs, out);
              SendFinish(0, out);
            }
          } else {
            SendFailedFinishOnce(out);
          }
          out->Add(ReceiverAction::Kind::kFinished);
          return false;
        }
        master_ = true;
      }
      if (ranges_offered_ && AskRanges(true, out)) return true;
      requests_.Aim(ledger_, file_count_);
      SendAck(out);
      RequestWindow(out);
      return true;
    }
    case PKT_NOT_MASTER: {
      NotMasterPacket nm;
      if (!DecodeNotMaster(d, &nm)) return true;
      SetReply(from);
      const bool nothing = ledger_.Empty();
      if ((nm.complete != 0 && nothing) || nm.retry != 0) {
        // The sender has given up on this receiver: blocks still missing
        // are not a success.
        if (!nothing) outcome_.Record(ERROR_TIMEOUT);
        if (nothing && outcome_.Code() == 0 && env_.CommitTask() != 0) SendFailedFinishOnce(out);
        out->Add(ReceiverAction::Kind::kFinished);
        return false;
      }
      master_ = false;
      return true;
    }
    case PKT_TASK:
      return Task(d, from, out);
    case PKT_RESEND:
    case PKT_X_RESEND:
      return Resend(d, type, from, out);
    case PKT_X_PARITY:
      return Parity(d, from, out);
    case PKT_FINISH: {
      uint8_t status;
      if (!DecodeFinish(d, &status)) return true;
      SetReply(from);
      if (CloseFirstPass(out)) {
        Debug("\n-------------Receive", out);
        return false;
      }
      return true;
    }
    case PKT_STOP:
      if (!IsPacketOf(d, PKT_STOP, STOP_SIZE)) return true;
      SetReply(from);
      gate_.Stop();
      // Each copy is told; it ends nothing (a task may go on or follow).
      PostEnd(ReceiverOutcome::End{0, 0}, out);
      return true;
    case PKT_EMPTY_DIR:
      return EmptyDir(d, from, out);
    case PKT_DATA:
    case PKT_X_DATA:
      return Data(d, type, from, out);
    case PKT_X_NAMES:
      return Names(d, from, out);
    case PKT_SERVER_OS: {
      uint8_t is_nt;
      if (!DecodeServerOs(d, &is_nt)) return true;
      SetReply(from);
      env_.SetServerFamily(is_nt);
      name_file_ = 0;
      return true;
    }
    default:
      SetReply(from);
      return true;
  }
}

bool ReceiverCore::Task(Bytes d, const SockAddr &from, ReceiverActions *out) {
  TaskPacket task;
  if (!DecodeTask(d, &task)) return true;
  switch (gate_.Classify(d, from)) {
    case TaskGate::Verdict::kNew:
      break;
    case TaskGate::Verdict::kRepeat:
      return true;
    // Taking the new task would leave the running one half written while
    // its host and sender believe it goes on.
    case TaskGate::Verdict::kReplacedBySender:
      return EndTaskFailed(ERR_TASK_REPLACED,
                           "\nBrelk-----A new task arrived while a task ran, task ended!\n", out);
    case TaskGate::Verdict::kReplacedByAnother:
      return EndTaskFailed(
          ERR_TASK_REPLACED,
          "\nBrelk-----Another sender's task arrived while a task ran, task ended!\n", out);
  }
  gate_.Pin(from);
  SetReply(from);
  env_.BeginTask(from.addr, task.file_count, task.total_blocks);
  ledger_.StartTask();
  first_pass_ = true;
  unnamed_.Clear();
  parity_.Clear();
  // The pass starts as if nothing of file 1 had arrived, so that lost first
  // blocks are noticed like any other gap.
  last_file_ = 0;
  last_block_ = 0;
  last_total_ = 0;
  outcome_.Begin();
  failed_finish_sent_ = false;
  name_file_ = 0;
  requests_.StartTask();
  total_blocks_ = task.total_blocks;
  file_count_ = task.file_count;
  gate_.Restart();
  if (!files_.StartTask(task.file_count, task.total_blocks)) {
    // Not taken: nothing of it is accepted, so its sender is told and the
    // thread ends as for a task without room.
    Debug("\nBrelk-----Task announces more files than it can hold, task refused!\n", out);
    ReportFailure(ERR_TASK_MALFORMED, out);
    return false;
  }
  const uint32_t refused =
      env_.PrepareTarget(task.folder, task.path, uint64_t{task.total_blocks} * BLOCK_SIZE);
  if (refused != 0) {
    ReceiverOutcome::End end;
    if (outcome_.Fail(refused, &end)) {
      SendFinish(1, out);
      Pause(100, out);
      PostEnd(end, out);
      Pause(10, out);
    }
    return false;
  }
  gate_.Accept(d);
  task_tag_ = TaskTag(d);
  names_.StartTask(task.file_count);
  compact_name_file_ = 0;
  name_requested_ = false;
  if (!watch_started_) {
    out->Add(ReceiverAction::Kind::kStartWatch);
    watch_started_ = true;
  }
  Post(WM_TRANS_BEGIN, file_count_, static_cast<intptr_t>(total_blocks_), out);
  return true;
}

bool ReceiverCore::UsableBlock(const DataPacket &pkt) const {
  if (pkt.file == 0 || pkt.file > file_count_) return false;
  if (pkt.block > pkt.last_block || pkt.last_block >= total_blocks_) return false;
  if (pkt.last_length > BLOCK_SIZE) return false;
  const size_t length = pkt.block == pkt.last_block ? pkt.last_length : BLOCK_SIZE;
  return pkt.data.size() >= length;
}

ReceiverCore::BlockCheck ReceiverCore::TakeBlock(Bytes d, uint8_t type, const SockAddr &from,
                                                 DataPacket *pkt, const char **name,
                                                 ReceiverActions *out) {
  if (type == PKT_X_DATA || type == PKT_X_RESEND) {
    if (!DecodeCompact(d, type, from, pkt, out)) return BlockCheck::kDrop;
  } else if (!DecodeData(d, type, pkt) || !UsableBlock(*pkt)) {
    return BlockCheck::kDrop;
  }
  SetReply(from);
  // A resend carries no first-pass flag worth reading.
  if ((type == PKT_DATA || type == PKT_X_DATA) && pkt->data_flag == 0) return BlockCheck::kDrop;
  return CheckBlockFacts(*pkt, name, out);
}

ReceiverCore::BlockCheck ReceiverCore::CheckBlockFacts(const DataPacket &pkt, const char **name,
                                                       ReceiverActions *out) {
  // The same bytes convert to the same text: only a file's first block, or
  // one whose name differs from the block before, is converted.
  const bool same_bytes = name_file_ != 0 && pkt.file == name_file_ &&
                          pkt.name.length == name_length_ &&
                          std::memcmp(pkt.name.bytes, name_bytes_.data(), NAME_FIELD_SIZE) == 0 &&
                          files_.Name(pkt.file) != nullptr;
  std::string text;
  if (!same_bytes) {
    text = env_.ConvertName(pkt.name);
    if (text.size() > NAME_FIELD_SIZE) text.resize(NAME_FIELD_SIZE);
  }
  const std::string_view checked = same_bytes ? files_.NameView(pkt.file) : std::string_view(text);
  switch (files_.Admit(pkt.file, pkt.last_block, pkt.last_length, checked)) {
    case TaskFiles::Verdict::kFirstSight:
    case TaskFiles::Verdict::kAgrees:
      if (!same_bytes) {
        name_file_ = pkt.file;
        name_length_ = pkt.name.length;
        std::memcpy(name_bytes_.data(), pkt.name.bytes, NAME_FIELD_SIZE);
      }
      *name = files_.Name(pkt.file);
      return BlockCheck::kUse;
    case TaskFiles::Verdict::kDisagrees:
      // Only one of the versions can be the file; the first one seen stays.
      Debug("\nBrelk-----Block contradicts its file's first block, dropped!\n", out);
      return BlockCheck::kDrop;
    case TaskFiles::Verdict::kOverTotal:
      EndTaskFailed(ERR_TASK_MALFORMED,
                    "\nBrelk-----Files exceed the task's announced blocks, task ended!\n", out);
      return BlockCheck::kEnd;
    case TaskFiles::Verdict::kNoRoom:
      break;
  }
  EndTaskFailed(ERR_TASK_MALFORMED, "\nBrelk-----No room for the task's file names, task ended!\n",
                out);
  return BlockCheck::kEnd;
}

bool ReceiverCore::CompactFacts(Bytes d, uint8_t type, DataPacket *pkt) const {
  CompactBlock b;
  if (!DecodeCompactBlock(d, type, &b) || b.tag != task_tag_) return false;
  pkt->file = b.file;
  pkt->block = b.block;
  pkt->last_block = b.last_block;
  pkt->data_flag = type == PKT_X_DATA ? 1 : 0;
  pkt->last_length = b.last_length;
  pkt->data = b.data;
  return UsableBlock(*pkt);
}

bool ReceiverCore::DecodeCompact(Bytes d, uint8_t type, const SockAddr &from, DataPacket *pkt,
                                 ReceiverActions *out) {
  if (!CompactFacts(d, type, pkt)) return false;
  if (!NameCompactBlock(pkt)) {
    RequestNames(pkt->file, out);
    // A block of the pass waits for its name; a resend, or a block the full
    // hold refuses, is lost: the repair fetches it once the name is here.
    if (type == PKT_X_DATA && HoldsPassBlocks()) unnamed_.Hold(d, from);
    return false;
  }
  return true;
}

bool ReceiverCore::NameCompactBlock(DataPacket *pkt) {
  // A file's kept name never changes within the task: the field is filled
  // again only when the file changes.
  if (pkt->file != compact_name_file_) {
    compact_name_length_ = names_.Fill(pkt->file, compact_name_.data());
    compact_name_file_ = compact_name_length_ != 0 ? pkt->file : 0;
  }
  if (compact_name_file_ == 0) return false;
  pkt->name = NameField{compact_name_.data(), compact_name_length_};
  return true;
}

bool ReceiverCore::AckIfComplete(ReceiverActions *out) {
  if (!ledger_.Empty()) return false;
  requests_.AimAtEnd(file_count_);
  SendAck(out);
  return true;
}

void ReceiverCore::RequestNames(uint32_t file, ReceiverActions *out) {
  if (name_requested_ && now_ < name_request_at_ + kNameRequestGapMs) return;
  name_requested_ = true;
  name_request_at_ = now_;
  const uint32_t last =
      file_count_ - file < kNameRequestSpan ? file_count_ : file + kNameRequestSpan - 1;
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kNameRequest;
  a.length = static_cast<uint8_t>(EncodeNameRequest(a.bytes.data(), task_tag_, file, last));
  a.to = reply_;
}

void ReceiverCore::AskForMissedTask(Bytes d, const SockAddr &from, ReceiverActions *out) {
  // Only the sender that has this receiver in its table is asked, and only
  // for a task that is not the one this receiver took up last (whose late
  // packets may still come after its end).
  if (!collected_ || !(from == collector_) || task_requests_left_ == 0) return;
  uint32_t tag;
  if (!CompactTagOf(d, &tag) || (gate_.Accepted() && tag == task_tag_)) return;
  if (task_requested_ && now_ < task_request_at_ + kTaskRequestGapMs) return;
  task_requested_ = true;
  task_request_at_ = now_;
  --task_requests_left_;
  Debug("\nBrelk-----Task announcement missed, asked for again!\n", out);
  ReceiverAction &a = out->Add(ReceiverAction::Kind::kSend);
  a.reply = ReceiverAction::Reply::kTaskRequest;
  a.length = static_cast<uint8_t>(EncodeTaskRequest(a.bytes.data(), tag));
  a.to = SockAddr{from.addr, static_cast<uint16_t>(port_ + REPLY_PORT_OFFSET)};
}

bool ReceiverCore::Names(Bytes d, const SockAddr &from, ReceiverActions *out) {
  NamesPacketReader r(d);
  if (!r.Valid() || r.tag() != task_tag_ || !gate_.Running()) return true;
  SetReply(from);
  NameEntry e;
  while (r.Next(&e)) names_.Keep(e.file, e.bytes, e.length);
  return TakeHeldBlocks(out);
}

bool ReceiverCore::TakeHeldBlocks(ReceiverActions *out) {
  while (unnamed_.Holding()) {
    const Bytes d = unnamed_.Front();
    DataPacket pkt;
    if (!CompactFacts(d, PKT_X_DATA, &pkt) || !names_.Has(pkt.file)) return true;
    taking_held_ = true;
    const bool go_on = Data(d, PKT_X_DATA, unnamed_.FrontFrom(), out);
    taking_held_ = false;
    unnamed_.PopFront();
    if (!go_on) {
      unnamed_.Clear();
      return false;
    }
  }
  return true;
}

bool ReceiverCore::Data(Bytes d, uint8_t type, const SockAddr &from, ReceiverActions *out) {
  // Behind a block that waits for its name, the pass's next blocks wait too,
  // so that its gaps are counted in arrival order.
  if (type == PKT_X_DATA && unnamed_.Holding() && HoldsPassBlocks()) {
    DataPacket pkt;
    if (!CompactFacts(d, type, &pkt)) return true;
    if (!names_.Has(pkt.file)) RequestNames(pkt.file, out);
    unnamed_.Hold(d, from);
    return true;
  }
  DataPacket pkt;
  const char *name = nullptr;
  const BlockCheck check = TakeBlock(d, type, from, &pkt, &name, out);
  if (check != BlockCheck::kUse) return check == BlockCheck::kDrop;
  // A block that cannot be queued is treated as never received, so that the
  // next block shows it as a gap and the repair fetches it.
  if (!env_.QueueBlock(pkt, 0, name)) return true;
  files_.MarkBlockTaken(pkt.file);
  Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(name), out);
  // Any block that is not the direct successor of the last one seen leaves
  // a gap (the ledger works out which blocks, if any, are missing).
  const bool successor = last_block_ < last_total_
                             ? (pkt.file == last_file_ && pkt.block == last_block_ + 1)
                             : (pkt.file == last_file_ + 1 && pkt.block == 0);
  if (!successor) {
    Debug("\n", out);
    ReceiverAction &a = out->Add(ReceiverAction::Kind::kDebug);
    a.format = "Lost : %lu";
    a.value = pkt.block;
    Debug("\n", out);
    ledger_.AddGap(GapRecord{last_file_, last_block_, last_total_, pkt.file, pkt.block,
                             pkt.last_block});
  }
  last_file_ = pkt.file;
  last_block_ = pkt.block;
  last_total_ = pkt.last_block;
  return true;
}

bool ReceiverCore::Resend(Bytes d, uint8_t type, const SockAddr &from, ReceiverActions *out) {
  DataPacket pkt;
  const char *name = nullptr;
  const BlockCheck check = TakeBlock(d, type, from, &pkt, &name, out);
  if (check != BlockCheck::kUse) return check == BlockCheck::kDrop;
  if (CloseFirstPass(out)) return false;
  requests_.ResetReacks();
  if (AckIfComplete(out)) return true;
  if (ledger_.Take(pkt.file, pkt.block)) {
    if (master_) requests_.Filled(pkt.file, pkt.block, now_);
    if (pkt.block == 0) ProcessLostFile(pkt, out);
    files_.MarkBlockTaken(pkt.file);
    if (!env_.QueueBlock(pkt, kQueueRoomWaitMs, name)) ledger_.Add(pkt.file, pkt.block);  // asked for again
    Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(name), out);
    // The last block its group lacked besides those parity stands in for.
    if (pkt.block >= 1) RecoverGroup(pkt, name, out);
    if (AckIfComplete(out)) return true;
    if (asks_ranges()) {
      RangeBlockPassed(pkt, out);
    } else if (requests_.Window() > 1) {
      // The earlier requests of the window are still on their way; this
      // block makes room for one more. When none is left to ask for, the
      // re-acknowledgement catches whatever does not arrive.
      RequestNextLost(out);
    } else {
      requests_.Aim(ledger_, file_count_);
      SendAck(out);
    }
  } else if (asks_ranges()) {
    // A block it holds already still tells how far the sender has come.
    RangeBlockPassed(pkt, out);
  } else if (master_ && pkt.block != last_block_ && pkt.file != last_file_ && !ledger_.Empty()) {
    requests_.Aim(ledger_, file_count_);
    SendAck(out);
  }
  last_file_ = pkt.file;
  last_block_ = pkt.block;
  return true;
}

bool ReceiverCore::Parity(Bytes d, const SockAddr &from, ReceiverActions *out) {
  ParityBlock p;
  if (!DecodeParityBlock(d, &p) || p.block.tag != task_tag_ || !gate_.Running()) return true;
  DataPacket pkt;
  pkt.file = p.block.file;
  pkt.block = p.block.block;
  pkt.last_block = p.block.last_block;
  pkt.last_length = p.block.last_length;
  pkt.data_flag = 0;
  pkt.data = p.block.data;
  if (!UsableBlock(pkt)) return true;
  if (!NameCompactBlock(&pkt)) {
    // Lost like a resend without its name: the master asks again.
    RequestNames(pkt.file, out);
    return true;
  }
  SetReply(from);
  const char *name = nullptr;
  const BlockCheck check = CheckBlockFacts(pkt, &name, out);
  if (check != BlockCheck::kUse) return check == BlockCheck::kDrop;
  if (CloseFirstPass(out)) return false;
  requests_.ResetReacks();
  if (AckIfComplete(out)) return true;
  // Parity helps only where every block of the file is known: lost in the
  // ledger, or taken. A file of which nothing came has only its head there.
  if (files_.BlockTaken(pkt.file)) HoldParity(pkt, p.number, name, out);
  if (AckIfComplete(out)) return true;
  if (asks_ranges()) RangeBlockPassed(pkt, out);
  return true;
}

void ReceiverCore::HoldParity(const DataPacket &pkt, uint8_t number, const char *name,
                              ReceiverActions *out) {
  uint32_t first, last;
  ParityGroupOf(pkt.block, pkt.last_block, &first, &last);
  if (parity_.HasNumber(pkt.file, first, number)) return;
  // The first block of the group still lacked, if any: the parity stands in
  // for it.
  LostBlock lost, next;
  if (!ledger_.NextAfter(pkt.file, first - 1, &lost) || lost.file != pkt.file || lost.block > last)
    return;
  const bool completes = !ledger_.NextAfter(lost.file, lost.block, &next) ||
                         next.file != pkt.file || next.block > last;
  // Held parity is bounded: past it, only parity that gives its group back
  // at once is taken; the rest is asked for again by the master.
  if (!completes && parity_.Full()) return;
  if (!ledger_.Take(lost.file, lost.block)) return;
  parity_.Hold(pkt.file, first, number, lost.block - first, pkt.data);
  if (completes) RecoverGroup(pkt, name, out);
}

void ReceiverCore::RecoverGroup(const DataPacket &pkt, const char *name, ReceiverActions *out) {
  uint32_t first, last;
  ParityGroupOf(pkt.block, pkt.last_block, &first, &last);
  if (!parity_.Holds(pkt.file, first)) return;
  LostBlock next;
  if (ledger_.NextAfter(pkt.file, first - 1, &next) && next.file == pkt.file && next.block <= last)
    return;
  const ParityGroups::Group g = parity_.Release(pkt.file, first);
  if (!env_.QueueParityGroup(pkt, name, first, g.lost_mask, g.numbers, g.data, kQueueRoomWaitMs)) {
    // Not handed over: the blocks it stood in for are missing again.
    for (uint32_t i = 0; i <= last - first; ++i)
      if ((g.lost_mask >> i) & 1) ledger_.Add(pkt.file, first + i);
    return;
  }
  files_.MarkBlockTaken(pkt.file);
  Post(WM_TRANS_FILE, 0, reinterpret_cast<intptr_t>(name), out);
}

void ReceiverCore::ProcessLostFile(const DataPacket &item, ReceiverActions *out) {
  Debug("\n", out);
  Debug("Process Lost", out);
  Debug("\n", out);
  // Whether any block of the file arrived in this task decides, not whether
  // a file of that name exists: an older file at the target is no evidence.
  // (The writer makes the file's folders when it opens the file.)
  if (files_.BlockTaken(item.file)) return;
  ledger_.AddBlocks(item.file, 1, item.last_block);
}

bool ReceiverCore::EmptyDir(Bytes d, const SockAddr &from, ReceiverActions *out) {
  uint32_t announced, present;
  if (!DecodeEmptyDirHeader(d, &announced, &present)) return true;
  SetReply(from);
  const std::string target = env_.TargetPath();
  for (uint32_t i = 0; i < present; ++i) {
    const std::string name = env_.ConvertName(EmptyDirEntry(d, i));
    if (!IsSafeRelativeName(name) || HasStrippedChar(target + name)) {
      // A directory that would land outside the target, or on a name the
      // sender's file systems cannot hold, is refused like a file that
      // cannot be created.
      ReportFailure(ERR_TARGET_FILE_OPEN, out);
      continue;
    }
    const std::string path = target + name;
    if (path.size() > MAX_PATH) {
      ReportFailure(ERR_PATH_TOO_LONG, out);
      return false;
    }
    env_.QueueDirectory(path);
  }
  return true;
}

}  // namespace brelk
