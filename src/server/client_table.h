// The client table and the choice of the master: who takes part in a task,
// what each receiver still needs, and whose turn it is.
//
// Contract: a plain value object with no locks, no I/O and no clock; its
// owner (SenderCore) serialises every call. At most MAX_CLIENTS records,
// each IPv4 address once; records are only appended, and emptied by Clear
// (a new InitServer). The first answer from an address makes its record:
// its port is where the receiver's replies come from and where the
// sender's unicast goes, and its capabilities are what it advertised; a
// later answer that differs in either marks the record as conflicting,
// which keeps the group on the classic wire. A reply counts as a member's
// only from the record's address and port (FindMember). A record's Code is
// only ever replaced by one that says more (see RaiseCode). master() is an
// index into the table, or count() when no master is left.
#ifndef BRELK_SERVER_CLIENT_TABLE_H_
#define BRELK_SERVER_CLIENT_TABLE_H_

#include <cstdint>

#include "brelk.h"
#include "platform/platform.h"

namespace brelk {

struct ClientRecord {
  SockAddr Address;
  int32_t Settled = 0;     // needs no master turn (lacks nothing, or lost too much)
  int32_t Incomplete = 0;  // owed a turn in the retry cycle
  int32_t Code = 0;        // failure code listed by GetErrInfo; 0 = none
  uint32_t Capabilities = 0;  // extension flags its first PKT_CLIENT advertised
  // A later PKT_CLIENT from the address differed from the first (another
  // port or other flags): somebody else answers in its name.
  bool Conflict = false;
  // This task: the blocks it said it lacked at the end of the pass
  // (kNotReported until its PKT_ANSWER), and the resends and parity blocks
  // sent for it as master.
  static constexpr int64_t kNotReported = -1;
  int64_t ReportedLost = kNotReported;
  uint64_t Resent = 0;
};

class ClientTable {
 public:
  // Above this fraction of the task's blocks lost, a receiver is written off.
  static constexpr double LOSS_RATIO_LIMIT = 0.3;

  // Empties the table and resets the master choice (a new InitServer).
  void Clear();
  int count() const { return count_; }
  // The index of the record with address's IPv4 address, or count().
  int Find(const SockAddr &address) const;
  // The index of the record with address's IPv4 address and port, or
  // count(): the only records a reply may speak for.
  int FindMember(const SockAddr &address) const;
  // Appends a record for a new address. False only when the table is full.
  // A known address keeps its first record; an answer that differs from
  // it marks the record as conflicting.
  bool Add(const SockAddr &address, uint32_t capabilities = 0);
  // The extension flags every receiver in the table advertised; 0 when the
  // table is empty or any record is conflicting.
  uint32_t CommonCapabilities() const;
  // Whether some receiver is still in the task: without a code, or only
  // owed another turn (1460).
  bool AnyLeftInTask() const;
  // A new task: what each record reported and drew in the last one is
  // forgotten.
  void StartTask();
  ClientRecord &at(int i) { return records_[i]; }
  const ClientRecord &at(int i) const { return records_[i]; }

  // Sets a record's code unless it already holds one that says more: 1460
  // (owed another turn) < 1 (too much lost) < anything the receiver
  // reported about itself.
  void RaiseCode(int i, int32_t code);
  // A PKT_ANSWER: lost 0 settles the receiver; more than LOSS_RATIO_LIMIT
  // of total_blocks settles it with ERR_TOO_MANY_LOST. True when it was
  // written off just now. Unknown addresses change nothing.
  bool OnAnswer(const SockAddr &address, uint32_t lost, uint32_t total_blocks);

  // The master scheme's walk: the first cycle goes forward once through
  // the receivers that are neither settled nor failed; the retry cycle then
  // visits those marked incomplete. Returns count() when none is left.
  // May begin the retry cycle.
  int SelectNextMaster(int after);
  int master() const { return master_; }
  void SetMaster(int master) { master_ = master; }
  // master() names a record.
  bool HasMaster() const { return master_ >= 0 && master_ < count_; }
  bool IsMaster(const SockAddr &address) const {
    return HasMaster() && records_[master_].Address == address;
  }
  // Marks the master as owed another turn (1460).
  void GiveUpOnMaster();
  // Some receiver still waits for its first master turn.
  bool HasFirstTurnCandidate() const;

  int32_t retry_cycle() const { return retry_cycle_; }
  int32_t some_incomplete() const { return some_incomplete_; }
  void MarkSomeIncomplete() { some_incomplete_ = 1; }
  // For tests and the fuzzer: a table met in the middle of a task.
  void SetRetryState(int32_t retry_cycle, int32_t some_incomplete) {
    retry_cycle_ = retry_cycle;
    some_incomplete_ = some_incomplete;
  }

  // The failed receivers in table order, as GetErrInfo lists them.
  int32_t FillErrInfo(ERR_INFO *info) const;

 private:
  ClientRecord records_[MAX_CLIENTS];
  int count_ = 0;
  int master_ = 0;
  int32_t retry_cycle_ = 0;
  int32_t some_incomplete_ = 0;
};

}  // namespace brelk

#endif  // BRELK_SERVER_CLIENT_TABLE_H_
