// The master watch: keeps the repair moving when the master's replies
// stall. Every WATCH_TICK it compares the master's last requested position
// with the one it saw before and, when nothing moved, resends the block,
// appoints the master again, or gives up on it and appoints the next one,
// until no master is left and the task ends.
//
// Contract: a plain object on a logical clock (no locks, no I/O, no clock
// reads); its owner serialises the calls and hands it the current time.
// Start arms it (first check 1 s later); OnTimer does the checks that are
// due and acts through the WatchScheme it is given; deadline() is the time
// of the next check, UINT64_MAX when disarmed. The watch disarms itself
// when the scheme reports that the task has ended.
#ifndef BRELK_SERVER_MASTER_WATCH_H_
#define BRELK_SERVER_MASTER_WATCH_H_

#include <cstdint>

namespace brelk {

// What the watch reads of, and does to, the master scheme. Each act
// returns false when it ended the task.
class WatchScheme {
 public:
  struct View {
    uint32_t ack_file = 0;   // position of the master's last PKT_ACK
    uint32_t ack_block = 0;
    uint32_t file_count = 0;
    bool answered = false;   // the master appointed last has acknowledged
    bool none_complete = true;  // no master has yet completed
    int master = 0;
    int client_count = 0;
  };
  virtual View Look() const = 0;
  virtual bool Ended() const = 0;
  // Appoints the first candidate again (the start-up of the repair).
  virtual bool AppointFirst() = 0;
  // Marks the master owed another turn; true when some receiver still
  // waits for its first turn.
  virtual bool GiveUp() = 0;
  // Appoints the next master, giving up on this one first when asked.
  virtual bool MoveOn(bool give_up) = 0;
  // Sends PKT_MASTER is_master to the master again.
  virtual bool Renotify(int is_master) = 0;
  // Resends the block the master asked for last.
  virtual void ResendAsked() = 0;
  virtual void EndTask(int32_t code) = 0;

 protected:
  ~WatchScheme() = default;
};

class MasterWatch {
 public:
  static constexpr uint32_t WATCH_TICK = 500;
  // From the first appointment to the first check.
  static constexpr uint32_t FIRST_CHECK = 1000;

  // Arms the watch for a new repair phase with fresh counters.
  void Start(uint64_t now);
  void Disarm() { deadline_ = UINT64_MAX; }
  // Runs the check due at now (if any).
  void OnTimer(uint64_t now, WatchScheme &scheme);
  uint64_t deadline() const { return deadline_; }

 private:
  // The start-up check (no acknowledgement yet) and then the comparison;
  // false when the check ended in a wait that is already scheduled.
  void Check(uint64_t now, WatchScheme &scheme);
  // Step 4/5 of a check: compares the master's position with the last one
  // seen. True when the next check follows at once.
  bool Compare(WatchScheme &scheme, bool *ended);

  enum class Phase { kCheck, kAfterAppoint };
  Phase phase_ = Phase::kCheck;
  uint64_t deadline_ = UINT64_MAX;
  uint32_t last_file_ = 0;
  uint32_t last_block_ = 0;
  int start_count_ = 0;    // appointments while nobody has acknowledged
  int stall_count_ = 0;    // checks without progress while a block is asked for
  int release_count_ = 0;  // checks without progress after "lacks nothing"
  int silent_count_ = 0;   // checks without a reply since the master changed
  int restart_count_ = 0;  // masters given up before any completed
};

}  // namespace brelk

#endif  // BRELK_SERVER_MASTER_WATCH_H_
