// The sender's protocol core for replies and timers, without I/O: the
// collection and the task start (copies and pauses), the client table and
// the master scheme, the heartbeat, the end of the data pass (the pauses,
// PKT_FINISH, the first appointment), the master watch, the stop's copies
// and the one outcome of a task.
//
// Contract: a plain object with no threads, locks, clock or platform. The
// driver (CMultiCastServer) serialises every call with one mutex, hands in
// the current time, and carries out the SenderActions each call fills, in
// order and outside its mutex: the debug texts, the datagrams (reporting a
// failed one back with SendFailed before the next call), the resends and
// the task's ending. Two clocks of deadlines: next_deadline() for the timer
// thread (heartbeat, end of the pass, watch), and the sequences (the
// announcements on the host's thread, a stop on the thread that stops),
// each run by the thread that waits for it. Feeding it datagrams of any
// content is safe: every field is checked against the datagram's length.
#ifndef BRELK_SERVER_SENDER_CORE_H_
#define BRELK_SERVER_SENDER_CORE_H_

#include <bitset>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "protocol/compact_packets.h"
#include "protocol/packets.h"
#include "server/announcements.h"
#include "server/client_table.h"
#include "server/sender_actions.h"
#include "server/master_watch.h"
#include "server/range_resends.h"
#include "server/task_outcome.h"

namespace brelk {

class SenderCore final : private WatchScheme {
 public:
  // The end of the data pass: a pause, PKT_FINISH three times 10 ms apart,
  // a pause for the answers, then the first appointment. The appointment
  // comes as soon as every receiver in the table has answered (10 ms after
  // the last copy at the earliest): the answers are what the pause waits
  // for.
  static constexpr uint32_t FINISH_PAUSE = 500;
  static constexpr uint32_t FINISH_SPACING = 10;
  static constexpr int FINISH_COPIES = 3;
  // The same pauses when every receiver is a Brelk one. Its receive loop
  // reads the pass in order and answers within microseconds of the first
  // PKT_FINISH, so the pauses that give slower receivers time to catch up
  // only delay the repair. A little is kept before the copies in case the
  // network reorders the last blocks behind them; a receiver whose answer
  // has not come within the shorter wait most likely missed every copy,
  // and answers when it is appointed.
  static constexpr uint32_t BRELK_FINISH_PAUSE = 5;
  static constexpr uint32_t BRELK_ANSWER_WAIT = 200;
  // A master that can ask by range answers its appointment within a round
  // trip; when nothing comes, the appointment or the answer was lost, and
  // it is sent again (APPOINT_RETRY ms later, then at doubling gaps, at most
  // APPOINT_RETRIES times) rather than left to the watch's first check.
  static constexpr uint32_t APPOINT_RETRY = 20;
  static constexpr int APPOINT_RETRIES = 5;

  // Only the classic wire and its timings, whatever the receivers
  // advertise.
  void SetClassicOnly(bool classic) { features_allowed_ = classic ? 0 : CAPABILITIES_KNOWN; }
  // Every receiver in the table is a Brelk one (it advertised compact
  // data), and the classic wire is not forced: the pauses that exist for
  // other receivers may be shortened. False for an empty table. Fixed with
  // the task's plan while a task runs.
  bool BrelkOnly() const;

  // What a task decides when it starts (SetWire), from the table as the
  // collection left it, and holds until it ends: the wire, its tag and the
  // extension features of the whole group. While a task runs the table
  // takes no new record, so nothing that arrives can change these.
  struct TaskPlan {
    bool fixed = false;
    bool compact = false;
    uint32_t tag = 0;
    uint32_t features = 0;
  };
  const TaskPlan &plan() const { return plan_; }

  // What one master may draw in a task, in resends and parity blocks: its
  // reported loss (or, without a report, the most a receiver may lack and
  // still be repaired) times RESEND_FACTOR, plus RESEND_SLACK; one request
  // may ask for at most its reported loss plus RESEND_SLACK. A master past
  // either is listed with ERR_REPAIR_BEYOND_LOSS and its turn ends: a
  // receiver cannot make the sender resend without end.
  static constexpr uint64_t RESEND_FACTOR = 4;
  static constexpr uint64_t RESEND_SLACK = 64;

  // A new InitServer: empty table, every value of the last tasks forgotten.
  void Reset();
  // A new task (StartSend): nothing settled, no master yet.
  void StartTask();
  // The task's wire, fixed when it starts: compact or classic, and the tag
  // its compact packets carry. Only a compact task answers name requests,
  // one every NAME_ANSWER_GAP ms at most, and only for receivers of the
  // table.
  static constexpr uint32_t NAME_ANSWER_GAP = 20;
  // Fixes the task's plan: the group's features as the table holds them.
  void SetWire(bool compact, uint32_t tag);
  bool compact() const { return plan_.compact; }
  // The pace of resends that a master asked for by range (bytes per
  // second; 0: the data pass's own pace).
  void SetRepairRate(uint64_t bytes_per_second) { range_resends_.SetRate(bytes_per_second); }
  // The extension features this sender may use (all it knows, unless the
  // host keeps it to the classic wire with 0).
  void SetFeaturesAllowed(uint32_t flags) { features_allowed_ = flags; }
  // The features every receiver of the table advertised and the sender may
  // use: a group with any classic receiver gets none.
  uint32_t GroupFeatures() const {
    return plan_.fixed ? plan_.features : table_.CommonCapabilities() & features_allowed_;
  }
  // What a PKT_MASTER offers: range requests when the whole group takes
  // them, with them parity answers on the compact wire, and the turn token
  // when the whole group echoes it.
  uint32_t RepairOffer() const {
    const uint32_t f = GroupFeatures();
    if ((f & CAP_RANGE_REPAIR) == 0) return 0;
    const uint32_t parity = plan_.compact ? uint32_t{CAP_PARITY_REPAIR} : 0u;
    return f & (CAP_RANGE_REPAIR | CAP_TURN_TOKEN | parity);
  }
  // Where the turn tokens come from (the driver draws it at random for
  // each task; tests set it). Each appointment gets a token of its own, and
  // with CAP_TURN_TOKEN offered only requests that carry the current one
  // are served: a host that did not receive the appointment cannot ask in
  // the master's name.
  void SetTurnSeed(uint64_t seed) { turn_seed_ = seed; }
  uint32_t turn_token() const { return turn_token_; }
  // The task's size, once it is announced.
  void SetTaskCounts(uint32_t file_count, uint32_t total_blocks) {
    file_count_ = file_count;
    total_blocks_ = total_blocks;
  }

  // ---- announcements, sent and waited for by the host's thread ----
  // The collection of InitServer: PKT_COLLECT three times 100 ms apart,
  // then a pause for the answers. With expected > 0 it ends as soon as the
  // table holds that many receivers (the host knows whom it waits for), and
  // two more copies go 20 and 50 ms after the first, so that one lost
  // PKT_COLLECT or PKT_CLIENT costs tens of milliseconds, not 100; the
  // collection still lasts 800 ms when the count is not reached. Answers
  // that come later still join the table. A group that would take the
  // extended wire waits EXTENDED_CONFIRM more, copies still going out, so
  // that a receiver of the original wire whose answer a forged one beat
  // can still contradict it (and keep the classic wire).
  static constexpr uint32_t COLLECT_SPACING = 100;
  static constexpr uint32_t EXTENDED_CONFIRM = 100;
  static constexpr uint32_t COLLECT_PAUSE = 500;
  static constexpr uint32_t EXPECTED_COLLECT_GAPS[] = {20, 30, 50, 100, 100};
  void StartCollect(uint64_t now, int expected = 0);
  // The task start of StartSend: PKT_SERVER_OS, then the given PKT_TASK,
  // three times each, 10 ms apart (BRELK_ANNOUNCE_SPACING apart when the
  // group is Brelk-only: its receivers need no time between the copies).
  // A receiver that loses every copy of PKT_TASK is out of the task, or on
  // the compact wire joins it late and must have all it missed repaired
  // (PKT_X_TASK_REQUEST), so a Brelk-only group, whose copies cost next to
  // no time, gets BRELK_TASK_COPIES of it: at 5 % loss three copies miss
  // one receiver in 8,000, six one in 64 million.
  static constexpr uint32_t ANNOUNCE_SPACING = 10;
  static constexpr uint32_t BRELK_ANNOUNCE_SPACING = 2;
  static constexpr int TASK_COPIES = 3;
  static constexpr int BRELK_TASK_COPIES = 6;
  void StartAnnounce(uint64_t now, uint8_t is_nt, std::vector<uint8_t> task_packet);
  // A receiver of the table that lost every copy of a compact task's
  // PKT_TASK asks for it with PKT_X_TASK_REQUEST; it gets a copy of its
  // own, at most one every TASK_ANSWER_GAP ms.
  static constexpr uint32_t TASK_ANSWER_GAP = 5;  // below the receiver's gap between requests
  // And at most this many copies to one receiver in a task (a receiver
  // asks at most as often for each collection it answers).
  static constexpr int TASK_ANSWERS = 100;
  // The stop's PKT_STOP, three times 10 ms apart (run by the thread that
  // stops the task; the driver lets one stop run at a time), as closely as
  // the task's copies when the group is Brelk-only.
  static constexpr uint32_t STOP_SPACING = 10;
  void StartStopCopies(uint64_t now);
  // Which of the two sequences a call is about.
  enum class Sequence { kAnnounce, kStop };
  // Runs the sequence's step due at now.
  void OnSequenceTimer(Sequence which, uint64_t now, SenderActions *out);
  const Announcements &sequence(Sequence which) const {
    return which == Sequence::kStop ? stop_copies_ : announcements_;
  }
  const Announcements &announcements() const { return announcements_; }

  // The task has been announced: the heartbeat begins now.
  void StartHeartbeat(uint64_t now);
  // The sockets are being closed under a running task: the heartbeat is
  // due at once, so that its failed send tells the host.
  void Teardown(uint64_t now);

  // One reply datagram from `from`.
  void OnDatagram(Bytes d, const SockAddr &from, uint64_t now, SenderActions *out);
  // The send thread has sent the last block of the pass.
  void PassEnded(uint64_t now, SenderActions *out);
  // Whatever is due at now.
  void OnTimer(uint64_t now, SenderActions *out);
  // UINT64_MAX when nothing is due.
  uint64_t next_deadline() const;

  // Ends the task with code (0: no master left; else a failure).
  void EndTask(int32_t code, SenderActions *out);
  // A failure already reported to the host on the spot: the task is over.
  void FailTask(int32_t code, SenderActions *out);
  // The host's stop.
  void StopTask(SenderActions *out);
  // A datagram of this call to the group could not be sent; the driver
  // has closed the sockets, unless it was one copy of an announcement.
  void SendFailed(SenderActions::Kind kind, uint64_t now, SenderActions *out);
  // A datagram (or resend) to one address could not be sent: that failure
  // is this address's alone. A receiver of the table at that address is
  // listed with ERR_SEND_FAILED and left out of the repair (the turn moves
  // on when it was the master's); nothing else changes, no socket closes.
  void UnicastFailed(SenderActions::Kind kind, const SockAddr &to, uint64_t now, SenderActions *out);
  // A socket failed elsewhere and the sockets are closed.
  void SocketFailed() { outcome_.SocketFailed(); }
  bool ended() const { return outcome_.settled(); }
  const TaskOutcome &outcome() const { return outcome_; }

  // A client answered PKT_COLLECT: false when the table is full.
  bool AddClient(const SockAddr &address) { return table_.Add(address); }
  ClientTable &table() { return table_; }
  const ClientTable &table() const { return table_; }
  uint32_t ack_file() const { return ack_file_; }
  uint32_t ack_block() const { return ack_block_; }

 private:
  // WatchScheme.
  View Look() const override;
  bool Ended() const override { return outcome_.settled(); }
  bool AppointFirst() override;
  bool GiveUp() override;
  bool MoveOn(bool give_up) override;
  bool Renotify(int is_master) override;
  void ResendAsked() override;
  void EndTask(int32_t code) override { EndTask(code, out_); }

  // PKT_MASTER is_master to the master, or the end of the task when none is
  // left (checkCode: a candidate whose record already holds a code is
  // passed over). False when the task ended.
  bool NotifyMaster(int is_master, int check_code);
  // Queues PKT_MASTER is_master to receiver master, with the range offer
  // when the group takes ranges; returns the offer (0: none).
  uint32_t QueueMasterPacket(uint32_t is_master, int master);
  // The master has answered its appointment: no further copy of it.
  void MasterAnswered();
  // Sends the appointment again when its time has come and no answer has.
  void RetryAppointment(uint64_t now);
  // The first appointment, once the end of the pass has been answered.
  void AppointFirstNow(uint64_t now);
  void OnAck(const AckPacket &ack, const SockAddr &from);
  void OnFinish(uint8_t status, const SockAddr &from);
  void OnAnswer(uint32_t lost, const SockAddr &from, uint64_t now);
  // Every receiver in the table answered this task's end of pass, or
  // holds a failure that keeps it from a first turn anyway.
  bool AllAnswered() const;
  void OnNameRequest(Bytes d, const SockAddr &from, uint64_t now);
  void OnTaskRequest(Bytes d, const SockAddr &from, uint64_t now);
  void OnRanges(Bytes d, const SockAddr &from, uint64_t now);
  // The master lacks nothing: with a next master waiting, it is told so
  // (PKT_NOT_MASTER, complete) and the next one appointed at once. False
  // when none is left (the master is then released as usual).
  bool HandOnAtOnce();
  // Receiver i (the master) lacks nothing: it is no longer owed a turn.
  void TurnDone(int i);
  // The blocks asked for by range that are due at now, as resends.
  void ReleaseRanges(uint64_t now);
  // The most receiver i may draw as master in this task, and ask for in
  // one request (see RESEND_FACTOR).
  uint64_t ResendBudget(int i) const;
  uint64_t RequestAllowance(int i) const;
  // The master asked beyond its bound: listed, its turn ends.
  void EndTurnBeyondLoss();
  // Receiver i can no longer be reached: listed with code, out of the
  // repair; the turn moves on when it was the master.
  void LeaveOut(int i, int32_t code);
  void Queue(SenderActions::Kind kind, const uint8_t *bytes, size_t n, const SockAddr &to,
             bool to_group);
  void Settle(const TaskEnding &e);

  ClientTable table_;
  Announcements announcements_;
  Announcements stop_copies_;
  MasterWatch watch_;
  RangeResends range_resends_;
  uint32_t features_allowed_ = CAPABILITIES_KNOWN;
  TaskOutcome outcome_;
  SenderActions *out_ = nullptr;  // the actions of the call in progress

  uint32_t file_count_ = 0;
  uint32_t total_blocks_ = 0;
  TaskPlan plan_;
  uint64_t turn_seed_ = 0;
  uint64_t turns_ = 0;
  uint32_t turn_token_ = 0;
  bool names_answered_ = false;
  uint64_t names_answered_at_ = 0;
  // The task's PKT_TASK as announced, and when each receiver of the table
  // (by index) was last sent it again; 0: not yet.
  std::vector<uint8_t> task_packet_;
  std::vector<uint64_t> task_answered_at_;
  std::vector<int> task_answers_;  // copies sent to each receiver
  // The master's last request; kept from one task to the next until the
  // next InitServer, as the watch's start-up test expects.
  uint32_t ack_file_ = 0;
  uint32_t ack_block_ = 0;
  // The master appointed last has acknowledged since its appointment. The
  // watch asks this rather than comparing the master with the one of the
  // last reply: a finish that hands the turn on is itself a handled reply,
  // so the comparison took a new master that never answered for one that
  // had.
  bool answered_ = false;
  bool none_complete_ = true;
  // The task's first master has been appointed: before that the index
  // still names the last task's master, or 0.
  bool repair_started_ = false;

  // The end of the pass: copies of PKT_FINISH still to send, then the
  // first appointment, which answers may bring forward to appoint_earliest_.
  int finish_left_ = 0;
  uint64_t finish_due_ = UINT64_MAX;
  uint64_t appoint_due_ = UINT64_MAX;
  uint64_t appoint_earliest_ = 0;
  // The receivers (by table index) that sent PKT_ANSWER in this task.
  std::bitset<MAX_CLIENTS> answered_pass_;
  // The collection in progress ends at this many receivers (0: by time).
  int expected_ = 0;
  bool collecting_ = false;
  // The next heartbeat, while the task runs.
  uint64_t heartbeat_due_ = UINT64_MAX;
  // The appointment sent again while the master has not answered it.
  uint64_t appoint_retry_due_ = UINT64_MAX;
  uint32_t appoint_retry_gap_ = APPOINT_RETRY;
  int appoint_retries_left_ = 0;
  // The time of the call in progress.
  uint64_t now_ = 0;
};

}  // namespace brelk

#endif  // BRELK_SERVER_SENDER_CORE_H_
