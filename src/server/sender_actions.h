// What one call of the sender's core asks its driver to do: datagrams to
// send (and why, for the reaction when one cannot be sent), blocks to resend,
// names to send again, debug texts, and the task's ending. Filled by SenderCore and the objects it
// owns; carried out in this order by CMultiCastServer.
#ifndef BRELK_SERVER_SENDER_ACTIONS_H_
#define BRELK_SERVER_SENDER_ACTIONS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "protocol/packets.h"
#include "server/task_outcome.h"

namespace brelk {

// A datagram's bytes held in place, so that handling a reply allocates
// nothing; the longest the core sends is PKT_TASK.
class PacketBytes {
 public:
  static constexpr size_t kCapacity = TASK_SIZE;
  PacketBytes() = default;
  // REQUIRES: n <= kCapacity.
  PacketBytes(const uint8_t *p, size_t n) : size_(n) { std::memcpy(data_, p, n); }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(data_, data_ + size_); }

 private:
  uint8_t data_[kCapacity] = {};
  size_t size_ = 0;
};

// What one call of the core asks the driver to do.
struct SenderActions {
  // Why a datagram goes out: the driver's reaction when it cannot be sent.
  enum class Kind {
    kCollect,    // PKT_COLLECT
    kServerOs,   // PKT_SERVER_OS
    kTask,       // PKT_TASK
    kHeartbeat,  // PKT_REPORT, to the report group
    kFinish,     // PKT_FINISH at the end of the pass
    kAppoint,    // PKT_MASTER 1
    kRelease,    // PKT_MASTER 0
    kNotMaster,  // PKT_NOT_MASTER
    kStop,       // PKT_STOP
    kTaskAgain,  // PKT_TASK to one receiver that lost every copy
    kResend,     // a resend or parity block to one receiver (reported by the driver)
  };
  struct Send {
    Kind kind;
    PacketBytes bytes;
    SockAddr to;        // the group is `to_group`; a heartbeat goes to the report group
    bool to_group = false;
  };
  struct Resend {
    uint32_t file = 0;
    uint32_t block = 0;
    SockAddr to;        // the group is `to_group`
    bool to_group = false;
    // Asked for as part of a range: a block past the end of its file is
    // not sent.
    bool within_file = false;
    // Answered with a parity block of the block's group where it has one.
    bool parity = false;
  };
  // A receiver asked for the names of files first..last (compact wire).
  struct NameAnswer {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  // Debug texts to write, in order, before anything else.
  std::vector<const char *> texts;
  std::vector<Send> sends;
  std::vector<Resend> resends;
  std::vector<NameAnswer> names;
  // Set when the task has been settled by this call.
  TaskEnding ending;
  void Clear() {
    texts.clear();
    sends.clear();
    resends.clear();
    names.clear();
    ending = TaskEnding{};
  }
  bool empty() const { return sends.empty() && resends.empty() && names.empty() && ending.empty(); }
};

}  // namespace brelk

#endif  // BRELK_SERVER_SENDER_ACTIONS_H_
