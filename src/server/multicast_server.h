// CMultiCastServer: the sending side. One object per process (see
// interface/module.cc); tests may make their own.
//
// Contract: the exports run on the host's thread. InitServer starts the
// reply-receive thread; StartSend starts the send thread and the timer
// thread (the heartbeat, and after the pass the repair phase). The protocol decisions about replies and timers (client table,
// master scheme, watch, end of the pass, the task's one outcome) are made by
// m_Core, a SenderCore without I/O; this class feeds it and carries out
// what it asks for. Every thread handle is kept and joined by the host's
// thread (next InitServer, DeInitServer, destructor), never by the thread
// itself. Values that threads share without a lock are atomics; m_StateLock
// guards the reads of m_Stop, m_CoreLock every call into the core,
// m_ResendLock one whole ResendBlock, m_ThreadLock the thread handles.
#ifndef BRELK_SERVER_MULTICAST_SERVER_H_
#define BRELK_SERVER_MULTICAST_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "brelk.h"
#include "platform/event.h"
#include "platform/platform.h"
#include "protocol/packets.h"
#include "server/selection.h"
#include "server/selection_records.h"
#include "protocol/compact_packets.h"
#include "server/sender_core.h"

class CMultiCastServer {
 public:
  // platform: every contact with the system; it outlives the object.
  explicit CMultiCastServer(brelk::Platform &platform);
  virtual ~CMultiCastServer();
  CMultiCastServer(const CMultiCastServer &) = delete;
  CMultiCastServer &operator=(const CMultiCastServer &) = delete;

  // The exports of the sending side.
  int32_t InitServer(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr);
  int32_t SetTargetPath(int32_t nFolder, const char *pszPath);
  int32_t SetSubDirTrans(int32_t bSubDir);
  int32_t SetSelectFiles(CStringArray *pFiles);
  int32_t GetIsHasInvalidChar();
  int32_t StartSend();
  int32_t StopSend();
  int32_t GetErrInfo(ERR_INFO *pInfo);
  int32_t DeInitServer();

  // Records in the client table (for hosts that wait for enough receivers).
  int32_t GetClientCount() const;
  // Up to capacity addresses of the table (network order); the table's size.
  int32_t GetClients(uint32_t *addresses, int32_t capacity) const;
  // Bytes per second for the data pass of the next tasks; 0 = the original
  // pacing. Read once when a pass starts.
  int32_t SetSendRate(uint64_t bytesPerSecond);
  // The number of receivers the host waits for: the collection of the
  // next InitServer calls ends as soon as that many answered. 0 = by time
  // alone. 0 (nothing changed) for a count outside 0..MAX_CLIENTS, else 1.
  int32_t SetExpectedClients(int32_t count);
  // true: every task goes out in the original packets; false (the default):
  // in the compact ones when every receiver of the table advertised them.
  // Read when a task starts.
  int32_t SetClassicWire(bool classic);
  // The task in force went out on the compact wire (fixed at StartSend).
  bool CompactWire() const { return m_CompactWire.load(); }

  // ---- the compact wire's names ----
  // Before the pass every name goes out this many times over; during it one
  // datagram of names follows every kNamesEvery data packets; an answer to
  // a receiver's request is at most kNamesAnswerPackets datagrams.
  static constexpr int kNamesRounds = 2;
  // At a set rate, the most data packets that leave in one batch; a packet
  // may go up to a batch's time before the rate has it due.
  static constexpr size_t kRateBatchPackets = 16;
  static constexpr uint32_t kNamesEvery = 64;
  static constexpr int kNamesAnswerPackets = 4;
  // Sends the names of files first..last (cut to the task) to the group.
  void SendNames(uint32_t first, uint32_t last);

  // ---- internal operations, public so that tests can drive them ----
  int CheckPlatform();
  int InitSockets(uint32_t dwLocalAddr);
  void CloseAll();

  void StartSendThread();

  // The index of address in the client table, or the number of records.
  int FindClient(const brelk::SockAddr &address);
  // Ends the task with code (0: no master left; else a failure, which
  // stops the receivers first). Only the first end of a task is reported.
  void EndTask(int code);
  // Called by the send thread once the last block of the pass is out: the
  // end-of-pass announcements, then the repair phase.
  void PassEnded();
  // A failure already reported on the spot (a heartbeat, data or task
  // packet that could not be sent) ends the task with code, without a stop.
  void FailTask(int code);
  // The host's stop: PKT_STOP three times and WM_TRANS_END 0, each time it
  // is called; settles the task with 0 if it was still open.
  void StopTask();

  // required: a failed first copy ends the task; otherwise best effort.
  int SendEmptyDirectories(bool required = true);
  static int SendThreadProc(CMultiCastServer *server);

  // Resends block `block` of file `file` to `to`. True when it ended the
  // task (the caller's thread then stops its work).
  bool ResendBlock(uint32_t file, uint32_t block, const brelk::SockAddr &to);
  // Resends blocks asked for by range, in order, in batches of datagrams:
  // a block past the end of its file, or of a file beyond the task, is
  // skipped. True when it ended the task.
  bool ResendBlocks(std::span<const brelk::SenderActions::Resend> blocks, const brelk::SockAddr &to);
  // The resends' shared steps, under m_ResendLock: keep `file` open (0, or
  // the code that ends the task), check it is still the version selected,
  // and build the resend of `block` into packet (its length, -1 when the
  // read failed) on the task's wire.
  int OpenForResend(uint32_t file, const FileRecord &item);
  int CheckResendVersion(const FileRecord &item);
  int64_t BuildResend(uint8_t *packet, uint32_t file, uint32_t block, const FileRecord &item);
  // A PKT_X_PARITY of block's group standing in for `block` (>= 1) of the
  // open file, with the group's next parity number; 0 when the group has
  // used every number (the block is then resent as it is), -1 when the file
  // cannot be read.
  int64_t BuildParity(uint8_t *packet, uint32_t file, uint32_t block, const FileRecord &item);

  // Access for tests.
  const brelk::Selection &FileSelection() const { return m_Selection; }
  // The task's counts as StartTask fixes them, for tests that run a pass or
  // a resend without a task.
  void SetTaskCounts(uint32_t files, uint32_t blocks) {
    m_FileCount = files;
    m_TotalBlocks = blocks;
  }
  static constexpr const char *ILLEGAL_NAME_CHARS = brelk::Selection::ILLEGAL_NAME_CHARS;

 private:
  brelk::Platform &m_Platform;

  // ---- the driver of the core (collect_and_start.cc, sender_driver.cc) ----
  int CollectClients();
  // Another sender on the group and port, heard while this one collected
  // and until kWatchMs after its first PKT_COLLECT (another_sender.cc):
  // true when this one must give way (the other was past its collection,
  // or collects from a lower address). Closes the find socket.
  bool GiveWayToAnotherSender(uint64_t first_collect_ms);
  void CloseFindSocket();
  void StartTask();
  int StartReplyThread();
  void StartWatchThread();
  // The reply-receive thread: feeds each reply to the core.
  static int ReplyThreadProc(CMultiCastServer *server);
  // The timer thread (from StartSend to the end of the task): feeds the
  // core its deadlines (the heartbeat, the end of the pass, the watch).
  static int WatchThreadProc(CMultiCastServer *server);

  bool Stopped();
  void RaiseStop();
  // CloseAll on a failure path: later ends with code 0 also report 1003.
  void CloseAllOnFailure();
  // Raises the stop flag, closes the sockets and joins every thread.
  void ShutDownWorkers();
  void JoinWorkers();
  // Unblocks the reply-receive thread so that it sees m_Stop.
  void WakeReplyThread();
  bool SendPacket(brelk::Socket s, const void *data, size_t n, const brelk::SockAddr &to);
  // Sends count datagrams in order; false as soon as one fails.
  bool SendPackets(brelk::Socket s, const brelk::Datagram *packets, size_t count,
                   const brelk::SockAddr &to);
  void Post(uint32_t message, uintptr_t wparam, intptr_t lparam);
  // Carries out what the core asked for, outside m_CoreLock.
  void CarryOut(const brelk::SenderActions &a);
  // A datagram the core asked for could not be sent: to a group (the
  // sockets close), or to one address (that address's failure alone).
  void OnSendFailed(brelk::SenderActions::Kind kind);
  void OnUnicastFailed(brelk::SenderActions::Kind kind, const brelk::SockAddr &to);
  // A datagram to `to` goes to one receiver, not the group, while the
  // sockets are open.
  bool ToOneReceiver(const brelk::SockAddr &to) const;
  // The end of a task: the stop, then `between`, then the codes.
  void CarryOutEnding(const brelk::TaskEnding &e, const std::function<void()> &between = {});
  // PKT_STOP three times, then WM_TRANS_END 0.
  void SendStop();
  // Runs one of the core's sequences of copies on the calling thread until
  // it is done or has failed.
  brelk::Announcements::Result RunSequence(brelk::SenderCore::Sequence which);
  // Wakes the timer thread: the core's deadline may have changed.
  void WakeTimer();

  // File the resends read from; guarded by m_ResendLock.
  std::unique_ptr<brelk::File> m_File;
  int m_FileOpen = 0;

  // The host's selection; changed by the host's thread alone.
  brelk::Selection m_Selection{m_Platform};
  int32_t m_IsNT = 0;

  uint32_t m_GroupAddr = 0;
  int32_t m_Port = 0;
  uint32_t m_LocalAddr = 0;
  // The socket that watches the group for another sender from the start of
  // InitServer to the end of its collection, and this sender's own source
  // address on the group (0: unknown, the watch ends after 100 ms). The
  // host's thread alone uses them.
  brelk::Socket m_FindSocket = brelk::kNoSocket;
  uint32_t m_OwnSource = 0;

  // The protocol state of replies and timers; every call into it is made
  // under m_CoreLock, by whichever thread feeds it, and what it asks for is
  // carried out after the lock is released. Taken after no other lock
  // except m_ThreadLock is never held under it.
  mutable std::mutex m_CoreLock;
  brelk::SenderCore m_Core;
  // Signalled when the core's deadline may have moved or the task stopped.
  std::condition_variable m_CoreWake;
  int32_t m_TargetFolder = 0;
  std::string m_TargetPath;
  std::atomic<uint32_t> m_FileCount{0};
  std::atomic<uint32_t> m_TotalBlocks{0};

  std::mutex m_ThreadLock;
  std::unique_ptr<brelk::Thread> m_hWatchThread;
  std::unique_ptr<brelk::Thread> m_hReplyThread;
  std::unique_ptr<brelk::Thread> m_hSendThread;

  std::atomic<int32_t> m_Stop{0};

  // ResendBlock's state; guarded by m_ResendLock.
  std::mutex m_ResendLock;
  // The PKT_RESEND being sent, built whole for each resend.
  uint8_t m_ResendPacket[brelk::DATA_PACKET_SIZE] = {};
  // ResendBlocks' datagrams of one batch.
  static constexpr size_t kResendBatch = 16;
  std::vector<uint8_t> m_ResendStaging = std::vector<uint8_t>(kResendBatch * brelk::DATA_PACKET_SIZE);
  uint32_t m_LastResent = 0;
  // Parity answers: the next number of each group that has had parity in
  // this task, and the group last read (its blocks zero padded).
  std::unordered_map<uint64_t, uint8_t> m_ParityNext;
  uint64_t m_ParityReadKey = 0;  // file << 32 | first block; 0: none read
  std::vector<uint8_t> m_ParityGroupData =
      std::vector<uint8_t>(brelk::PARITY_GROUP_BLOCKS * brelk::BLOCK_SIZE);

  HWND m_hWnd = nullptr;
  brelk::SockAddr m_GroupSockAddr;
  brelk::SockAddr m_LocalSockAddr;
  brelk::SockAddr m_ReportSockAddr;

  std::atomic<brelk::Socket> m_SendSocket{brelk::kNoSocket};
  std::atomic<brelk::Socket> m_ReplySocket{brelk::kNoSocket};
  std::atomic<brelk::Socket> m_ReportSocket{brelk::kNoSocket};
  std::atomic<bool> m_SocketsStarted{false};
  std::mutex m_StateLock;
  // One stop's copies at a time (the host's stop and a failure's may meet).
  std::mutex m_StopLock;

  std::atomic<uint64_t> m_SendRate{0};
  std::atomic<int32_t> m_ExpectedClients{0};
  std::atomic<bool> m_ClassicWire{false};
  // The task's wire and the tag of its compact packets, fixed by StartTask
  // before the send thread starts.
  std::atomic<bool> m_CompactWire{false};
  std::atomic<uint32_t> m_TaskTag{0};

  // The data packet being sent at rate 0; written by the send thread alone.
  uint8_t m_DataPacket[brelk::DATA_PACKET_SIZE] = {};
};

#endif  // BRELK_SERVER_MULTICAST_SERVER_H_
