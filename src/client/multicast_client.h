// CMultiCastClient: the receiving side. One object per process (see
// interface/module.cc); tests may make their own.
//
// Contract: InitClient opens the data socket (any address, port P, member of
// the data group) and the report socket (port 28000, member of the heartbeat
// group); StartReceive starts the receive and write threads; the first
// accepted PKT_TASK starts the liveness thread. DeInitClient ends all three
// workers before anything they use is released, may be called any
// number of times, and leaves the object ready for another InitClient.
//
// The protocol lives in m_Core (ReceiverCore, no I/O: which sender counts,
// what is missing, the master's requests and their deadline), the one end
// of a task in m_Outcome, the heartbeat looks in the liveness thread's
// LivenessWatch; each is tested without sockets. This class is their driver:
// it owns the sockets and threads, feeds the core each datagram and the
// passing of its deadline, carries out its actions (sends, posts, waits),
// and answers its questions about the disk and the writer (ReceiverEnv).
//
// The members below the exports let tests, benchmarks and fuzz targets
// drive one concern at a time; hosts use only the exports.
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
#include "client/receiver_core.h"
#include "client/task_files.h"
#include "client/task_writer.h"
#include "client/write_queue.h"
#include "client/receiver_outcome.h"
#include "platform/event.h"
#include "platform/platform.h"
#include "protocol/packets.h"

class CMultiCastClient : public brelk::ReceiverEnv {
 public:
  // platform: every contact with the system; it outlives the object.
  explicit CMultiCastClient(brelk::Platform &platform);
  virtual ~CMultiCastClient();
  CMultiCastClient(const CMultiCastClient &) = delete;
  CMultiCastClient &operator=(const CMultiCastClient &) = delete;

  // The exports of the receiving side.
  int32_t InitClient(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr);
  int32_t StartReceive();
  int32_t StopReceive();
  int32_t DeInitClient();
  // Extension: requests in flight during the repair (1..RepairRequests::kMaxWindow;
  // values outside are clamped). Returns the window now in force.
  int32_t SetRepairWindow(uint32_t blocks);
  // Whether tasks may land on RAM, network and removable file systems too.
  void SetAnyFileSystem(bool allow) { m_AnyFileSystem = allow; }
  // The sender of the task that began last (network order); 0 before one.
  uint32_t TaskSender() const { return m_PinnedAddr.load(); }

  // ---- for tests, benchmarks and fuzz targets ----
  // Runs the receive loop on the calling thread (the receive thread's body).
  void ReceiveLoop();
  // For drivers that run no write thread (fuzz targets): writes the queued
  // items and the pending run on the calling thread.
  void WriteQueuedItems();
  // The queue between the receive and write threads.
  brelk::WriteQueue &WriteQueueForTests() { return m_WriteQueue; }
  // The protocol core, to be fed directly on a logical clock.
  brelk::ReceiverCore &CoreForTests() { return m_Core; }
  // The files of the current task.
  brelk::TaskFiles &FilesForTests() { return m_Files; }
  // The file count of the accepted task.
  uint32_t FileCountForTests() const { return m_FileCount; }
  // Sets the OS families that the name conversion follows (1: NT).
  void SetFamiliesForTests(int local_nt, int server_nt) {
    m_IsNT = local_nt;
    m_ServerIsNT = server_nt;
  }
  // Raises the abort flag, as the teardown does, without tearing down.
  void AbortForTests() { SetAbort(); }

  // ---- target path (target_path.cc) ----
  // Sets the target and records its confinement root (StoreTargetPath).
  int ResolveTargetPath(int32_t folder, const std::string &path);
  int MapProfileNames(std::string *path);

  // ---- disk check and names (disk_and_names.cc) ----
  // needed is 64-bit so that tasks of 4 GiB and more are checked whole.
  uint32_t CheckDiskSpace(uint64_t needed);
  std::string ConvertWireName(const brelk::NameField &name);

  // m_TargetPath, read and replaced whole from any thread.
  // The confinement root: for a literal target (kDrive) the directory its
  // drive letter is mapped to; for a special folder (kFolder) the folder
  // itself. Nothing is created or opened outside it.
  std::string TargetPath() override;
  void StoreTargetPath(const std::string &path,
                       brelk::RootKind root = brelk::RootKind::kDrive);

 private:
  // ---- set-up (client_setup.cc) ----
  int32_t InitSockets(uint32_t dwLocalAddr);
  void StartReceiveThread();
  void StartWriteThread();
  void StartLivenessThread();

  // ---- receive loop (receive_loop.cc) ----
  static int ReceiveThreadProc(CMultiCastClient *client);
  // Carries out the core's actions in order; false when the receive thread
  // is to end.
  bool CarryOut(const brelk::ReceiverActions &actions);

  // ---- replies, liveness, teardown (client_replies.cc) ----
  void SendFinish(uint8_t result);
  // Posts WM_TRANS_END; only ever called with what m_Outcome hands out (or
  // a PKT_STOP's 0/0, which ends nothing).
  void NotifyEnd(uintptr_t code, intptr_t lParam);
  void NotifyEnd(const brelk::ReceiverOutcome::End &end) { NotifyEnd(end.code, end.lparam); }
  // The task's failure code so far (0: none).
  uint32_t EndCode() const { return m_Outcome.Code(); }
  static int LivenessThreadProc(CMultiCastClient *client);
  void CloseAll();
  void DestoryAll();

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
  uint32_t CommitTask() override;
  static constexpr uint32_t kCommitWaitMs = 60000;

  // ---- target path and reply address (target_path.cc, client_setup.cc) ----
  int GetLoggedOnUserName(std::string *out);
  int ReadRegistryString(const std::string &key, const std::string &value, std::string *out);
  brelk::RootKind TargetRootKind();
  // m_ReplyAddress, read and replaced whole from any thread.
  brelk::SockAddr ReplyAddress() const;
  void SetReplyAddress(const brelk::SockAddr &a);

  bool FinishedOrAborted();
  bool Aborted();
  void SetFinished();
  void SetAbort();
  void Release();
  // ---- what the core asks (receive_loop.cc) ----
  void ReplyTo(const brelk::SockAddr &to) override;
  void BeginTask(uint32_t sender_addr, uint32_t file_count, uint32_t total_blocks) override;
  uint32_t PrepareTarget(int32_t folder, const brelk::NameField &path, uint64_t needed) override;
  std::string ConvertName(const brelk::NameField &name) override;
  void SetServerFamily(uint8_t is_nt) override;
  uint8_t LocalIsNT() override;
  // Hands a checked block (name: its file's kept name) to the write thread;
  // false when there is no room within wait_ms (or no memory): the block is
  // then not kept.
  bool QueueBlock(const brelk::DataPacket &pkt, uint32_t wait_ms, const char *name) override;
  bool QueueParityGroup(const brelk::DataPacket &pkt, const char *name, uint32_t first,
                        uint32_t lost_mask, std::span<const uint8_t> numbers,
                        std::span<const uint8_t> parity, uint32_t wait_ms) override;
  // Queues a directory of the task (a DOS path at or below the target) for
  // the write thread, which makes it in order with the blocks and before
  // the commit; one that cannot be made, or finds no room in the queue
  // within ReceiverCore::kQueueRoomWaitMs, fails the task (reported once).
  // Once the task has failed, a directory does not wait for room.
  void QueueDirectory(const std::string &path) override;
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
  // Address (high 32 bits) and port (low 16) packed, so that every thread
  // reads a whole address.
  std::atomic<uint64_t> m_ReplyAddress{0};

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
  // The pinned sender's address, for the liveness thread: heartbeats from
  // any other host are not counted.
  std::atomic<uint32_t> m_PinnedAddr{0};
  std::atomic<bool> m_AnyFileSystem{false};
  // Counts accepted PKT_TASK copies; the writer starts afresh when it changes,
  // so a new task's file 1 never lands in the previous task's open file.
  std::atomic<uint32_t> m_TaskSerial{0};

  // Flags.
  // Read by the receive thread before every datagram: no lock.
  std::atomic<bool> m_Finished{false};
  std::atomic<bool> m_Abort{false};
  std::atomic<bool> m_Closed{false};
  // How the task ends: its failure code (blocks left outstanding, 1460, or
  // the first failure of the task) and the one WM_TRANS_END that tells it.
  brelk::ReceiverOutcome m_Outcome;
  // The protocol: the receive thread feeds it and carries out its actions.
  brelk::ReceiverCore m_Core{*this, m_Files, m_Outcome};

  // Threads and events.
  std::unique_ptr<brelk::Thread> m_ReceiveThread, m_WriteThread, m_LivenessThread;
  std::unique_ptr<brelk::Event> m_ReceiveDoneEvent, m_WriteDoneEvent;
  // Set by the teardown: cuts the liveness thread's long waits short.
  std::unique_ptr<brelk::Event> m_StopEvent;
  bool m_SocketsStarted = false;  // SocketStartup succeeded and is not yet undone
  bool m_SetUp = false;           // an InitClient ran and its release is pending

  // The write side: the queue the receive thread fills, the barrier of the
  // commit, and the writer that the write thread (or the teardown, once it
  // has ended) runs.
  WriterLink m_WriterLink{*this};
  brelk::WriteQueue m_WriteQueue{m_Platform};
  brelk::CommitBarrier m_Commit;
  brelk::TaskWriter m_Writer{m_Platform, m_WriterLink, m_WriteQueue, m_Commit};
};

#endif  // BRELK_CLIENT_MULTICAST_CLIENT_H_
