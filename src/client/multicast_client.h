// CMultiCastClient: the receiving side. One object per process (see
// interface/module.cc); tests may make their own.
//
// Contract: InitClient opens the data socket (any address, port P, member of
// the data group) and the report socket (port 28000, member of the heartbeat
// group); StartReceive starts the receive and write threads; the first
// accepted PKT_TASK starts the ledger and liveness threads. DeInitClient ends
// all four workers before anything they use is released, may be called any
// number of times, and leaves the object ready for another InitClient.
//
// The operations below the exports are public so that tests can drive one
// concern at a time; hosts use only the exports.
#ifndef BRELK_CLIENT_MULTICAST_CLIENT_H_
#define BRELK_CLIENT_MULTICAST_CLIENT_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brelk.h"
#include "client/commit_barrier.h"
#include "client/lost_block_ledger.h"
#include "client/range_ledger.h"
#include "client/task_files.h"
#include "client/task_writer.h"
#include "client/write_queue.h"
#include "platform/event.h"
#include "platform/forwarding_platform.h"
#include "platform/platform.h"
#include "protocol/packets.h"

// One gap noticed in the first pass: the block seen before and the block that
// revealed the gap, and the task (m_TaskSerial) whose pass it belongs to; a
// record of another task is never expanded.
struct GapRecord {
  uint32_t prev_file, prev_block, prev_total;
  uint32_t file, block, total;
  uint32_t task = 0;
};

class CMultiCastClient {
 public:
  // platform: every contact with the system; it outlives the object.
  explicit CMultiCastClient(brelk::Platform &platform);
  // TRANSITIONAL: the installed platform (GetPlatform) at each call; goes
  // once every caller passes its own.
  CMultiCastClient() : CMultiCastClient(brelk::InstalledPlatform()) {}
  virtual ~CMultiCastClient();
  CMultiCastClient(const CMultiCastClient &) = delete;
  CMultiCastClient &operator=(const CMultiCastClient &) = delete;

  // The exports of the receiving side.
  int32_t InitClient(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr);
  int32_t StartReceive();
  int32_t StopReceive();
  int32_t DeInitClient();
  // Extension: requests in flight during the repair (1..kMaxRepairWindow;
  // values outside are clamped). Returns the window now in force.
  int32_t SetRepairWindow(uint32_t blocks);

  // ---- set-up (client_setup.cc) ----
  int32_t InitSockets(uint32_t dwLocalAddr);
  void StartReceiveThread();
  void StartWriteThread();
  void StartLedgerThread();
  void StartLivenessThread();

  // ---- receive loop (receive_loop.cc) ----
  static int ReceiveThreadProc(CMultiCastClient *client);
  void ReceiveLoop();
  // The position a master asks for now: the first lost block, or the file
  // count + 1 while nothing is outstanding or gaps are still being expanded.
  void SetAckPosition();
  // A master whose acknowledgement went unanswered asks again (see ReceiveLoop).
  void Reacknowledge();
  // With a repair window of W > 1: after asking for the first lost block, a
  // master also asks for the next W - 1, and each block that arrives lets it
  // ask for one more, so W requests are in flight instead of one. Each
  // request is an ordinary acknowledgement, which any sender answers with a
  // resend. With W = 1 (the default) nothing more is sent.
  void RequestWindow();
  // Asks for the next lost block after the last one asked for; false when
  // there is none (or this receiver is not master).
  bool RequestNextLost();
  // Closes the first pass if it is still open; true when that found the
  // task complete (m_Finished is then set).
  bool CloseFirstPass();

  // ---- replies, liveness, teardown (client_replies.cc) ----
  int SendClient(const brelk::SockAddr &to);
  int SendAck();
  void SendFinish(uint8_t result);
  int SendAnswer();
  void NotifyEnd(uintptr_t code, intptr_t lParam);
  static int LivenessThreadProc(CMultiCastClient *client);
  void CloseAll();
  void DestoryAll();

  // ---- lost-block ledger (lost_block_ledger.cc) ----
  // Each operation holds m_LedgerLock for one call. An add or take that the
  // ledger's range cap refuses sets m_LedgerFull; the receive thread then
  // ends the task (ERR_TASK_MALFORMED), so a refused add never passes for
  // a complete task.
  static int LedgerThreadProc(CMultiCastClient *client);
  // Adds the blocks a gap leaves missing, unless the record belongs to
  // another task than the ledger's (checked under the ledger's lock).
  void ExpandGap(const GapRecord &gap);
  void AddLostBlock(uint32_t file, uint32_t block);
  // Blocks first..last of one file (nothing when last < first).
  void AddLostBlocks(uint32_t file, uint32_t first, uint32_t last);
  // Block 0 of files first..last (nothing when last < first).
  void AddLostFileHeads(uint32_t first, uint32_t last);
  bool TakeLostBlock(uint32_t file, uint32_t block);
  // REQUIRES: the ledger is not empty. The smallest pair (file, then block).
  LostBlock FirstLostBlock();
  // The lost block with the smallest pair after (file, block), if any.
  bool NextLostBlockAfter(uint32_t file, uint32_t block, LostBlock *next);
  // The number of blocks held (at most UINT32_MAX is reported).
  uint32_t LostBlockCount();
  void ClearLedger();
  // Empties the ledger and gives it to task; gap records of other tasks are
  // refused from then on.
  void StartLedgerTask(uint32_t task);
  void ProcessLostFile(const brelk::DataPacket &item);

  // ---- the write side (write_side.cc; the writer itself: task_writer.h) ----
  static int WriteThreadProc(CMultiCastClient *client);
  // The barrier before this receiver says "complete" (receive thread):
  // waits, at most kCommitWaitMs, until the write thread has written every
  // item queued for the current task (blocks and directories), flushed its
  // files and renamed them to their names. 0 when all of that succeeded;
  // otherwise the task's end code: a failure recorded before (then nothing
  // is renamed) or the commit's own (112 for a full disk, 1001 otherwise,
  // 1460 when the writer did not confirm in time), which is recorded as the
  // end code. With no write thread running, the caller writes what is
  // queued and commits itself.
  uint32_t CommitTask();
  static constexpr uint32_t kCommitWaitMs = 60000;
  // For drivers that run no write thread (fuzz targets): writes the queued
  // items and the pending run on the calling thread.
  void WriteQueuedItems();
  // Tests and benchmarks: the queue between the receive and write threads.
  brelk::WriteQueue &WriteQueueForTests() { return m_WriteQueue; }

  // ---- target path (target_path.cc) ----
  // Sets the target and records its confinement root (StoreTargetPath).
  int ResolveTargetPath(int32_t folder, const std::string &path);
  int MapProfileNames(std::string *path);
  int GetLoggedOnUserName(std::string *out);
  int ReadRegistryString(const std::string &key, const std::string &value, std::string *out);

  // ---- disk check and names (disk_and_names.cc) ----
  // needed is 64-bit so that tasks of 4 GiB and more are checked whole.
  uint32_t CheckDiskSpace(uint64_t needed);
  std::string ConvertWireName(const brelk::NameField &name);

  // m_TargetPath and m_ReplyAddress, read and replaced whole from any thread.
  // The confinement root: for a literal target (kDrive) the directory its
  // drive letter is mapped to; for a special folder (kFolder) the folder
  // itself. Nothing is created or opened outside it.
  std::string TargetPath();
  void StoreTargetPath(const std::string &path,
                       brelk::RootKind root = brelk::RootKind::kDrive);
  brelk::RootKind TargetRootKind();
  brelk::SockAddr ReplyAddress() const;
  void SetReplyAddress(const brelk::SockAddr &a);

  // ---- members ----
  brelk::Platform &m_Platform;
  // Host, addresses, sockets.
  std::atomic<HWND> m_HostWnd{nullptr};
  uint32_t m_GroupAddr = 0;
  uint32_t m_Port = 0;
  uint32_t m_LocalAddr = 0;
  std::atomic<brelk::Socket> m_DataSocket{brelk::kNoSocket};
  std::atomic<brelk::Socket> m_ReportSocket{brelk::kNoSocket};
  uint32_t m_GroupMembership[2] = {0, 0};   // group, interface
  uint32_t m_ReportMembership[2] = {0, 0};  // group, interface
  brelk::SockAddr m_FromAddr;
  // Address (high 32 bits) and port (low 16) packed, so that every thread
  // reads a whole address.
  std::atomic<uint64_t> m_ReplyAddress{0};
  // The sender whose PKT_TASK was accepted; once set, only its packets count.
  bool m_SenderPinned = false;
  brelk::SockAddr m_PinnedSender;

  // Task state (receive thread, unless noted).
  std::atomic<uint32_t> m_FileCount{0};
  std::atomic<uint32_t> m_TotalBlocks{0};
  std::mutex m_TargetPathLock;
  std::string m_TargetPath;
  brelk::RootKind m_TargetRoot = brelk::RootKind::kDrive;
  // The files of the task: facts and the one name of each file index, fixed
  // at first sight. WM_TRANS_FILE carries the address of a kept name, which
  // stays until DeInitClient: a host that reads its messages late never
  // finds the text rewritten under it. Receive thread only (names released
  // once the workers have ended).
  brelk::TaskFiles m_Files;
  std::atomic<int> m_IsNT{0};
  std::atomic<int> m_ServerIsNT{1};
  std::atomic<uint32_t> m_IsMaster{0};
  uint32_t m_AckFile = 1, m_AckBlock = 0;
  // Repair window (see RequestWindow): set by the host, read by the receive
  // thread; the last block asked for is the receive thread's own.
  static constexpr uint32_t kMaxRepairWindow = 64;
  std::atomic<uint32_t> m_RepairWindow{1};
  uint32_t m_RequestedFile = 0, m_RequestedBlock = 0;
  // Re-acknowledgement (receive thread only): when a master's request is not
  // answered within a few round trips it is sent again, at most kMaxReacks
  // times in a row. The round trip is measured from each acknowledgement to
  // the resend that fills it (smoothed, times 8, as TCP does).
  static constexpr uint32_t kReackMinMs = 5;
  static constexpr uint32_t kReackMaxMs = 250;
  static constexpr int kMaxReacks = 400;
  uint32_t ReackIntervalMs() const;
  uint32_t m_RoundTripX8 = 8 * 10;
  uint64_t m_LastAckMs = 0;
  int m_ReackCount = 0;
  bool m_ReackArmed = false;
  uint32_t m_LastFile = 1, m_LastBlock = 0, m_LastTotal = 0;
  bool m_TaskAccepted = false;
  // The sender stopped the accepted task (PKT_STOP): a new task may follow.
  bool m_TaskStopped = false;
  // The accepted PKT_TASK as it came: a byte-identical copy from the pinned
  // sender is a repeat, anything else while the task runs replaces it.
  std::vector<uint8_t> m_TaskBytes;
  // The pinned sender's address, for the liveness thread: heartbeats from
  // any other host are not counted.
  std::atomic<uint32_t> m_PinnedAddr{0};
  bool m_WorkersStarted = false;  // this receive thread started ledger and liveness
  // Counts accepted PKT_TASK copies; the writer starts afresh when it changes,
  // so a new task's file 1 never lands in the previous task's open file.
  std::atomic<uint32_t> m_TaskSerial{0};

  // Flags.
  std::mutex m_FirstPassLock, m_FinishedLock, m_AbortLock;
  bool m_FirstPass = false;
  bool m_Finished = false;
  bool m_Abort = false;
  std::atomic<bool> m_Closed{false};
  // The code that replaces the final 0/1 of WM_TRANS_END: blocks left
  // outstanding (1460) or the first write failure of the task.
  std::atomic<uint32_t> m_EndCode{0};

  // Collections.
  std::mutex m_GapQueueLock, m_LedgerLock;
  // A first-pass block that finds the write queue full counts as never
  // received; a resend (or a directory) waits up to kQueueRoomWaitMs for the
  // writer to make room (the master sets the pace there, and asking again at
  // once would only repeat the resend).
  static constexpr uint32_t kQueueRoomWaitMs = 1000;
  // At most kMaxQueuedGaps records wait for the ledger thread; beyond that
  // the receive thread expands a gap itself (a few tree steps), so a flood
  // of gaps costs neither memory nor lost gaps.
  static constexpr size_t kMaxQueuedGaps = 65536;
  std::deque<GapRecord> m_GapQueue;
  // Guarded by m_LedgerLock, with the task it belongs to.
  brelk::RangeLedger m_Ledger;
  uint32_t m_LedgerTask = 0;
  std::atomic<bool> m_LedgerFull{false};

  // Threads and events.
  std::unique_ptr<brelk::Thread> m_ReceiveThread, m_WriteThread, m_LedgerThread, m_LivenessThread;
  std::unique_ptr<brelk::Event> m_ReceiveDoneEvent, m_WriteDoneEvent, m_LedgerDoneEvent;
  // Set by the teardown: cuts the liveness thread's long waits short.
  std::unique_ptr<brelk::Event> m_StopEvent;
  bool m_SocketsStarted = false;  // SocketStartup succeeded and is not yet undone
  bool m_SetUp = false;           // an InitClient ran and its release is pending

 private:
  bool FinishedOrAborted();
  bool Aborted();
  void SetFinished();
  void SetAbort();
  void Release();
  // False when the receive thread is to end.
  bool HandleDatagram(brelk::Bytes d, const brelk::SockAddr &from);
  bool HandleTask(brelk::Bytes d, const brelk::SockAddr &from);
  bool HandleResend(brelk::Bytes d);
  bool HandleData(brelk::Bytes d);
  bool HandleEmptyDir(brelk::Bytes d);
  bool UsableBlock(const brelk::DataPacket &pkt);
  // Hands a checked block (name: its file's kept name) to the write thread;
  // false when there is no room within wait_ms (or no memory): the block is
  // then not kept.
  bool QueueBlock(const brelk::DataPacket &pkt, uint32_t wait_ms, const char *name);
  // Queues a directory of the task (a DOS path at or below the target) for
  // the write thread, which makes it in order with the blocks and before
  // the commit; one that cannot be made, or finds no room in the queue
  // within kQueueRoomWaitMs, fails the task (reported once). Once the task
  // has failed, a directory does not wait for room.
  void QueueDirectory(const std::string &path);
  void PostFileName(const char *kept);
  // Holds a usable block against the facts of its file (task_checks.cc):
  // kUse (then *name is the file's kept name), kDrop for a block that
  // contradicts its file's first block, kEnd when the task has been ended
  // as malformed.
  enum class BlockCheck { kUse, kDrop, kEnd };
  BlockCheck CheckBlockFacts(const brelk::DataPacket &pkt, const char **name);
  // Decodes a PKT_DATA or PKT_RESEND, checks it against the task and its
  // file; kUse with the file's kept name when the block is to be taken.
  BlockCheck TakeBlock(brelk::Bytes d, uint8_t type, brelk::DataPacket *pkt, const char **name);
  // A PKT_TASK while a task runs: true for a repeat of the accepted one
  // (nothing changes); otherwise the running task has been ended as
  // replaced and false is returned.
  bool RepeatOfRunningTask(brelk::Bytes d, const brelk::SockAddr &from);
  // Ends the task as failed: debug text, PKT_FINISH 1 to the sender,
  // WM_TRANS_END code, every worker stops. Returns false (the receive
  // thread ends).
  bool EndTaskFailed(uint32_t code, const char *why);
  bool NothingOutstanding();
  void RecordFailure(uint32_t code);
  // Records the task's failure and tells the sender (PKT_FINISH 1) and the
  // host (WM_TRANS_END code).
  void ReportTaskFailure(uint32_t code);
  // What the writer asks of this receiver (write_side.cc).
  class WriterLink final : public brelk::WriterContext {
   public:
    explicit WriterLink(CMultiCastClient &client) : c_(client) {}
    void Target(std::string *path, brelk::RootKind *kind) override;
    uint32_t CurrentTask() override;
    uint32_t FileCount() override;
    uint32_t EndCode() override;
    void RecordFailure(uint32_t code) override;
    void ReportFailure(uint32_t code) override;
    bool Aborted() override;
    bool Finished() override;
    void TaskWritten(uint32_t code) override;

   private:
    CMultiCastClient &c_;
  };
  // The write side: the queue the receive thread fills, the barrier of the
  // commit, and the writer that the write thread (or the teardown, once it
  // has ended) runs.
  WriterLink m_WriterLink{*this};
  brelk::WriteQueue m_WriteQueue{m_Platform};
  brelk::CommitBarrier m_Commit;
  brelk::TaskWriter m_Writer{m_Platform, m_WriterLink, m_WriteQueue, m_Commit};
};

#endif  // BRELK_CLIENT_MULTICAST_CLIENT_H_
