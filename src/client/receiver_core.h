// ReceiverCore: a receiver's protocol without I/O. Fed each datagram with
// its source and the time (OnDatagram), or the passing of its deadline
// (OnTimer), it decides what the receiver does and lists it in a
// ReceiverActions record: replies to send and where, messages for the host,
// debug texts, pauses, and whether the task is complete, aborted or the
// receive thread is to end. NextDeadline() is when OnTimer is due (a
// master's request that went unanswered).
//
// Contract:
// - Holds the receive thread's state of a task: which sender counts and the
//   running task (TaskGate), what is missing (LostBlockLedger), the master
//   role and its requests (RepairRequests), the first pass's position.
// - Makes no system call, takes no lock, reads no clock and never sleeps. What
//   needs the disk or the writer (the target and its room, the queue of
//   blocks and directories, the commit barrier, names in the local code
//   page) it asks of its ReceiverEnv, synchronously; the file facts
//   (TaskFiles) and the task's outcome (ReceiverOutcome) are the driver's
//   objects, shared with the writer, which the core uses by reference.
// - The caller runs the actions in order, after the call, and calls the core
//   from one thread at a time.
#ifndef BRELK_CLIENT_RECEIVER_CORE_H_
#define BRELK_CLIENT_RECEIVER_CORE_H_

#include <array>
#include <span>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/lost_block_ledger.h"
#include "client/parity_groups.h"
#include "client/range_requests.h"
#include "client/repair_requests.h"
#include "client/task_files.h"
#include "client/task_gate.h"
#include "client/receiver_outcome.h"
#include "client/task_names.h"
#include "client/unnamed_blocks.h"
#include "platform/platform.h"
#include "protocol/extension.h"
#include "protocol/packets.h"

namespace brelk {

// One thing for the driver to do.
struct ReceiverAction {
  enum class Kind : uint8_t {
    kSend,        // bytes[0..length) to `to`; reply says which reply it is
    kPost,        // message, wparam, lparam to the host's window
    kEnd,         // WM_TRANS_END wparam, lparam (posted only with a window)
    kDebug,       // text, or format with value when format is set
    kPause,       // wait ms before the next action
    kFinished,    // the task is complete for this receiver
    kAbort,       // every worker stops
    kStartWatch,  // the heartbeat watch of the pinned sender starts
  };
  enum class Reply : uint8_t { kClient, kAck, kFinish, kAnswer, kNameRequest, kRanges, kTaskRequest };
  Kind kind = Kind::kDebug;
  Reply reply = Reply::kAck;
  uint8_t length = 0;
  std::array<uint8_t, 16> bytes{};
  // A datagram longer than `bytes` (a range request) lives in the actions'
  // own buffer: wide points there and wide_length is its length.
  const uint8_t *wide = nullptr;
  uint16_t wide_length = 0;
  const uint8_t *data() const { return wide != nullptr ? wide : bytes.data(); }
  size_t size() const { return wide != nullptr ? wide_length : length; }
  SockAddr to;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  const char *text = nullptr;
  const char *format = nullptr;
  unsigned long value = 0;
  uint32_t ms = 0;
  // A pause that the teardown may end early (nothing after it depends on
  // the time having passed).
  bool cut_by_teardown = false;
};

// The actions of one call, in order. stop: the receive thread ends after
// them.
class ReceiverActions {
 public:
  // More than one call can list (a window of kMaxWindow requests, two
  // actions each, and a few more).
  static constexpr size_t kCapacity = 4 * RepairRequests::kMaxWindow + 32;
  void Clear() {
    count_ = 0;
    stop = false;
  }
  ReceiverAction &Add(ReceiverAction::Kind kind);
  // One call lists at most one range request; its bytes are kept here.
  uint8_t *WideBuffer() { return wide_.data(); }
  size_t size() const { return count_; }
  const ReceiverAction &operator[](size_t i) const { return items_[i]; }
  bool stop = false;

 private:
  std::array<ReceiverAction, kCapacity> items_;
  std::array<uint8_t, RANGES_MAX_SIZE> wide_{};
  size_t count_ = 0;
};

// What the core asks of the receiver around it.
class ReceiverEnv {
 public:
  virtual ~ReceiverEnv() = default;
  // The pinned sender's reply address (for the writer's own replies too).
  virtual void ReplyTo(const SockAddr &to) = 0;
  // A new task from sender_addr begins: the writer's task moves on and its
  // queue empties; the task is no longer finished.
  virtual void BeginTask(uint32_t sender_addr, uint32_t file_count, uint32_t total_blocks) = 0;
  // Resolves the task's target and checks its room for `needed` bytes: 0 when
  // the task fits, ERROR_DISK_FULL or ERR_TARGET_NOT_FIXED otherwise.
  virtual uint32_t PrepareTarget(int32_t folder, const NameField &path, uint64_t needed) = 0;
  virtual std::string TargetPath() = 0;
  // A name field in the local code page (the sender's family as announced).
  virtual std::string ConvertName(const NameField &name) = 0;
  virtual void SetServerFamily(uint8_t is_nt) = 0;
  virtual uint8_t LocalIsNT() = 0;
  // The writer's side: a checked block (false when it could not be queued
  // within wait_ms), a directory of the task, the commit barrier (0 or the
  // task's end code).
  virtual bool QueueBlock(const DataPacket &pkt, uint32_t wait_ms, const char *name) = 0;
  virtual void QueueDirectory(const std::string &path) = 0;
  // The parity blocks that give back the blocks lost_mask marks in the
  // group from block `first` of pkt.file (pkt: the file's facts), all or
  // none (false: none was queued within wait_ms).
  virtual bool QueueParityGroup(const DataPacket &pkt, const char *name, uint32_t first,
                                uint32_t lost_mask, std::span<const uint8_t> numbers,
                                std::span<const uint8_t> parity, uint32_t wait_ms) = 0;
  virtual uint32_t CommitTask() = 0;
};

class ReceiverCore {
 public:
  static constexpr uint64_t kNever = RepairRequests::kNever;
  // A resend waits this long for room in the write queue (the master sets
  // the pace there, and asking again at once would only repeat the resend).
  static constexpr uint32_t kQueueRoomWaitMs = 1000;
  // The extension features this receiver understands; its PKT_CLIENT
  // advertises them (protocol/extension.h).
  static constexpr uint32_t kCapabilities =
      CAP_COMPACT_DATA | CAP_RANGE_REPAIR | CAP_PARITY_REPAIR | CAP_TURN_TOKEN;
  // A receiver missing a name asks for the names of that file and the next
  // ones, at most this many, and not more often than every kNameRequestGapMs.
  static constexpr uint32_t kNameRequestSpan = 64;
  static constexpr uint64_t kNameRequestGapMs = 50;
  // A receiver that answered a collection and then hears that sender's
  // compact task without having taken one up has lost every copy of its
  // PKT_TASK: it asks for it, at most every kTaskRequestGapMs and at most
  // kTaskRequests times for each collection it answered.
  // A request or its answer lost costs one gap of the pass, which the
  // receiver then lacks: the gap is short, about a busy round trip.
  static constexpr uint64_t kTaskRequestGapMs = 10;
  static constexpr int kTaskRequests = 100;
  // PKT_COLLECT comes from anyone: the answers draw on a bucket of
  // kCollectAnswerBurst that refills one every kCollectAnswerGapMs, so a
  // stream of collections gets at most 1000 / kCollectAnswerGapMs answers a
  // second, while a sender's few copies of one collection are all answered.
  static constexpr int kCollectAnswerBurst = 16;
  static constexpr uint64_t kCollectAnswerGapMs = 50;
  // The copies of the last PKT_FINISH 0 for a sender that offered ranges.
  static constexpr int kFinishCopies = 3;
  static constexpr uint32_t kFinishCopyGapMs = 1;

  ReceiverCore(ReceiverEnv &env, TaskFiles &files, ReceiverOutcome &outcome)
      : env_(env), files_(files), outcome_(outcome) {}

  // A new set-up (InitClient): nothing pinned, no task; port is the data
  // port (replies go to port + REPLY_PORT_OFFSET).
  void Reset(uint32_t port);
  // A new receive thread: its own watch, no request outstanding.
  void StartThread();

  void OnDatagram(Bytes d, const SockAddr &from, uint64_t now_ms, ReceiverActions *out);
  // The deadline passed: a master asks again.
  void OnTimer(uint64_t now_ms, ReceiverActions *out);
  uint64_t NextDeadline() const;
  // A ledger that could not hold a gap no longer knows what is missing: the
  // task ends as malformed (stop set).
  void CheckLedger(ReceiverActions *out);

  // The acknowledgement just listed left at now_ms (the driver may have
  // waited for the writer after the core's time): its repetition counts
  // from then.
  void AckSentAt(uint64_t now_ms) { requests_.Sent(now_ms); }
  uint32_t SetRepairWindow(uint32_t blocks) { return requests_.SetWindow(blocks); }
  const LostBlockLedger &ledger() const { return ledger_; }
  const TaskNames &names() const { return names_; }
  const ParityGroups &parity() const { return parity_; }
  LostBlockLedger &ledger() { return ledger_; }
  bool master() const { return master_; }
  // The sender offered range requests with this master turn.
  bool asks_ranges() const { return master_ && ranges_offered_; }
  uint32_t file_count() const { return file_count_; }
  // The end of the first pass as a test sets it: the last block seen.
  void SetLastSeen(uint32_t file, uint32_t block, uint32_t total, uint32_t file_count) {
    last_file_ = file, last_block_ = block, last_total_ = total, file_count_ = file_count;
  }
  // The end of the first pass: what it lacks is reported (PKT_ANSWER);
  // true when nothing is missing (the task is then complete).
  bool AnswerPass(ReceiverActions *out);
  // A resent block 0 of a file of which nothing arrived in this task: the
  // rest of the file is missing too.
  void ProcessLostFile(const DataPacket &item, ReceiverActions *out);

 private:
  enum class BlockCheck { kUse, kDrop, kEnd };
  bool Datagram(Bytes d, const SockAddr &from, ReceiverActions *out);
  bool Task(Bytes d, const SockAddr &from, ReceiverActions *out);
  // type: the classic packet or its compact form.
  bool Data(Bytes d, uint8_t type, const SockAddr &from, ReceiverActions *out);
  bool Resend(Bytes d, uint8_t type, const SockAddr &from, ReceiverActions *out);
  bool Names(Bytes d, const SockAddr &from, ReceiverActions *out);
  // PKT_X_PARITY: like a resend, but it stands in for one block of its group
  // that this receiver lacks, whichever (see ParityGroups).
  bool Parity(Bytes d, const SockAddr &from, ReceiverActions *out);
  void HoldParity(const DataPacket &pkt, uint8_t number, const char *name, ReceiverActions *out);
  // The group of pkt.block (>= 1) once the ledger lacks none of its blocks
  // and parity stands in for some: its parity goes to the writer.
  void RecoverGroup(const DataPacket &pkt, const char *name, ReceiverActions *out);
  // First-pass blocks without a name yet are held (unnamed_) while the pass
  // runs, except those being taken from the hold.
  bool HoldsPassBlocks() const { return first_pass_ && !taking_held_; }
  // Takes the held blocks whose names have come, oldest first, up to the
  // first still without one; false when one of them ended the task.
  bool TakeHeldBlocks(ReceiverActions *out);
  // A compact block's facts as the classic decoder would give them, without
  // its name; false when it is not a usable block of this task.
  bool CompactFacts(Bytes d, uint8_t type, DataPacket *pkt) const;
  // A compact block as the classic decoder would give it, its name from
  // names_; false when it cannot be. Without its name, the name is asked for
  // and a block of the pass (from `from`) is held until it comes.
  bool DecodeCompact(Bytes d, uint8_t type, const SockAddr &from, DataPacket *pkt,
                     ReceiverActions *out);
  // Gives a compact block its kept name; false when the name has not come.
  bool NameCompactBlock(DataPacket *pkt);
  void RequestNames(uint32_t file, ReceiverActions *out);
  // d, from the sender that collected this receiver, belongs to a compact
  // task this receiver never took up: its PKT_TASK is asked for.
  void AskForMissedTask(Bytes d, const SockAddr &from, ReceiverActions *out);
  // With nothing missing, the "nothing missing" acknowledgement; true then.
  bool AckIfComplete(ReceiverActions *out);
  bool EmptyDir(Bytes d, const SockAddr &from, ReceiverActions *out);
  bool UsableBlock(const DataPacket &pkt) const;
  BlockCheck TakeBlock(Bytes d, uint8_t type, const SockAddr &from, DataPacket *pkt,
                       const char **name, ReceiverActions *out);
  BlockCheck CheckBlockFacts(const DataPacket &pkt, const char **name, ReceiverActions *out);
  bool CloseFirstPass(ReceiverActions *out);
  void Reacknowledge(ReceiverActions *out);
  void RequestWindow(ReceiverActions *out);
  bool RequestNextLost(ReceiverActions *out);
  // A range request: from the first lost block (restart) or after the last
  // one asked for. False when there was nothing to ask for.
  bool AskRanges(bool restart, ReceiverActions *out);
  // A resent block passed while ranges are asked for: the next request
  // when most of the last ones came.
  void RangeBlockPassed(const DataPacket &pkt, ReceiverActions *out);
  // Ends the task as failed (debug text, every worker stops, the failure
  // told once); false.
  bool EndTaskFailed(uint32_t code, const char *why, ReceiverActions *out);
  // The failure told to the sender and the host, if it is the first.
  void ReportFailure(uint32_t code, ReceiverActions *out);

  void Debug(const char *text, ReceiverActions *out);
  void SendClient(const SockAddr &to, ReceiverActions *out);
  void SendAck(ReceiverActions *out);
  void SendFinish(uint8_t result, ReceiverActions *out);
  // PKT_FINISH 1 after a commit or an end that found the task failed,
  // unless the sender has heard of the failure already in this task (a
  // failure told on the spot, or an earlier PKT_FINISH 1).
  void SendFailedFinishOnce(ReceiverActions *out);
  void Post(uint32_t message, uintptr_t wparam, intptr_t lparam, ReceiverActions *out);
  void PostEnd(const ReceiverOutcome::End &end, ReceiverActions *out);
  void Pause(uint32_t ms, ReceiverActions *out, bool cut_by_teardown = false);
  void SetReply(const SockAddr &from);

  ReceiverEnv &env_;
  TaskFiles &files_;
  ReceiverOutcome &outcome_;
  TaskGate gate_;
  LostBlockLedger ledger_;
  RepairRequests requests_;
  RangeRequests ranges_;
  // The last PKT_MASTER offered range requests (the whole group can take
  // them); otherwise a master asks block by block.
  bool ranges_offered_ = false;
  // The last PKT_MASTER's turn token, which its range requests carry back.
  bool turn_token_known_ = false;
  uint32_t turn_token_ = 0;
  uint32_t port_ = 0;
  SockAddr reply_;
  uint64_t now_ = 0;
  uint32_t file_count_ = 0, total_blocks_ = 0;
  bool first_pass_ = false;
  bool master_ = false;
  // This task's PKT_FINISH 1 has gone out from the core.
  bool failed_finish_sent_ = false;
  // The wire name of the last block admitted and its file: the blocks of
  // one file that follow it with the same bytes are held against the kept
  // name without converting theirs again. 0: nothing remembered (a new
  // task, or the sender's family changed, which changes the conversion).
  uint32_t name_file_ = 0;
  uint32_t name_length_ = 0;
  std::array<uint8_t, NAME_FIELD_SIZE> name_bytes_{};
  // The compact wire: the accepted task's tag, the names it announced, the
  // name field a compact block is given, and when names were last asked for.
  uint32_t task_tag_ = 0;
  TaskNames names_;
  std::array<uint8_t, NAME_FIELD_SIZE> compact_name_{};
  uint32_t compact_name_file_ = 0;  // whose name compact_name_ holds; 0: none
  uint32_t compact_name_length_ = 0;
  uint64_t name_request_at_ = 0;
  bool name_requested_ = false;
  // The sender whose collection this receiver answered last, and the
  // requests for a missed task still allowed and when the last one went.
  SockAddr collector_;
  bool collected_ = false;
  int task_requests_left_ = 0;
  uint64_t task_request_at_ = 0;
  bool task_requested_ = false;
  // Answers to collections still allowed, as of collect_refilled_at_.
  int collect_answers_left_ = kCollectAnswerBurst;
  uint64_t collect_refilled_at_ = 0;
  // Takes one answer from the bucket; false when it is empty.
  bool TakeCollectAnswer();
  UnnamedBlocks unnamed_;
  ParityGroups parity_;
  bool taking_held_ = false;  // Data is taking a held block
  bool watch_started_ = false;  // this receive thread started the heartbeat watch
  uint32_t last_file_ = 1, last_block_ = 0, last_total_ = 0;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_RECEIVER_CORE_H_
