// CMultiCastServer: the sending side. One object per process (see
// interface/module.cc); tests may make their own.
//
// Contract: the exports run on the host's thread. InitServer starts the
// reply-receive thread; StartSend starts the send and heartbeat threads; the
// send thread starts the master-watch thread. Every thread handle is kept and
// joined by the host's thread (next InitServer, DeInitServer, destructor),
// never by the thread itself. Values that threads share without a lock are
// atomics; m_StateLock guards the reads of m_Stop, m_MasterLock every change
// of the client table and the master state, m_ResendLock one whole
// ResendBlock, m_ThreadLock the thread handles.
#ifndef BRELK_SERVER_MULTICAST_SERVER_H_
#define BRELK_SERVER_MULTICAST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brelk.h"
#include "platform/event.h"
#include "platform/forwarding_platform.h"
#include "platform/platform.h"
#include "protocol/packets.h"
#include "server/selection.h"
#include "server/selection_records.h"

// One receiver. The address is written once, before m_ClientCount publishes
// the record; the other fields change while a task runs.
struct CLIENT_RECORD {
  brelk::SockAddr Address;
  std::atomic<int32_t> Settled{0};
  std::atomic<int32_t> Incomplete{0};
  std::atomic<int32_t> Code{0};
};

class CMultiCastServer {
 public:
  // platform: every contact with the system; it outlives the object.
  explicit CMultiCastServer(brelk::Platform &platform);
  // TRANSITIONAL: the installed platform (GetPlatform) at each call; goes
  // once every caller passes its own.
  CMultiCastServer() : CMultiCastServer(brelk::InstalledPlatform()) {}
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
  // Bytes per second for the data pass of the next tasks; 0 = the original
  // pacing. Read once when a pass starts.
  int32_t SetSendRate(uint64_t bytesPerSecond);

  // ---- internal operations, public so that tests can drive them ----
  int CheckPlatform();
  int InitSockets(uint32_t dwLocalAddr);
  void CloseAll();

  int CollectClients();
  void StartTask();
  int StartReplyThread();
  void StartSendThread();
  void StartWatchThread();
  void StartReportThread();

  static int ReplyThreadProc(CMultiCastServer *server);
  void AddClient(const brelk::SockAddr &address);
  int FindClient(const brelk::SockAddr &address) const;
  void OnAnswer(const brelk::SockAddr &address, uint32_t lost);
  int SelectNextMaster(int after);
  int NotifyMaster(int isMaster, int checkCode);
  void ReplyNotMaster(const brelk::SockAddr &address, int complete);
  void EndTask(int code);
  // The send thread's appointment at the end of the pass, and the watch's
  // while nobody has acknowledged: 8 when no master is left.
  int AppointFirstMaster();

  static int ReportThreadProc(CMultiCastServer *server);
  void SendFinish();
  void StopTask();

  // required: a failed first copy ends the task; otherwise best effort.
  int SendEmptyDirectories(bool required = true);
  static int SendThreadProc(CMultiCastServer *server);
  // The send thread's last act after a complete pass: the directories once
  // more, PKT_FINISH between two pauses, the first master and the watch.
  void PassEnded();

  // Resends block `block` of file `file` to `to`. True when it ended the
  // task (the caller's thread then stops its work).
  bool ResendBlock(uint32_t file, uint32_t block, const brelk::SockAddr &to);
  // Resends the block the master asked for last, where the retry cycle
  // sends it.
  bool ResendAsked();
  static int WatchThreadProc(CMultiCastServer *server);

  // Access for tests.
  const brelk::Selection &FileSelection() const { return m_Selection; }
  CLIENT_RECORD &Client(int i) { return m_Clients[i]; }
  int32_t Master() const { return m_Master; }
  int32_t RetryCycle() const { return m_RetryCycle; }
  void SetRetryState(int32_t retry_cycle, int32_t some_incomplete) {
    std::lock_guard<std::mutex> lock(m_MasterLock);
    m_RetryCycle = retry_cycle;
    m_SomeIncomplete = some_incomplete;
  }
  void SetTaskCounts(uint32_t files, uint32_t blocks) {
    m_FileCount = files;
    m_TotalBlocks = blocks;
  }

  static constexpr double LOSS_RATIO_LIMIT = 0.3;
  static constexpr uint32_t WATCH_TICK = 500;
  static constexpr const char *ILLEGAL_NAME_CHARS = brelk::Selection::ILLEGAL_NAME_CHARS;

 private:
  brelk::Platform &m_Platform;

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
  void ReplyNotMaster(const brelk::SockAddr &address, int complete, uint8_t retry);

  // ---- the master scheme under m_MasterLock (client_table.cc) ----
  // A decision about the master, carried out once the lock is released.
  struct MasterOrder {
    bool end = false;   // no master left: the task ends with 0
    bool send = false;  // PKT_MASTER isMaster to `to`
    uint32_t isMaster = 0;
    brelk::SockAddr to;
  };
  // What the watch judges by, taken at one moment.
  struct MasterView {
    uint32_t ack_file = 0;
    uint32_t ack_block = 0;
    uint32_t turn = 0;
    bool answered = false;
    int32_t none_complete = 0;
    int32_t master = 0;
    int32_t client_count = 0;
  };
  // REQUIRES m_MasterLock for the *Locked members.
  bool IsMasterLocked(const brelk::SockAddr &address) const;
  // Sets a record's code unless it already holds one that says more.
  void RaiseCodeLocked(int i, int32_t code);
  void SetMasterLocked(int master);
  // True when the answer wrote the receiver off for losing too much.
  bool OnAnswerLocked(const brelk::SockAddr &address, uint32_t lost);
  int SelectNextMasterLocked(int after);
  MasterOrder PrepareNotifyLocked(int isMaster, int checkCode);
  void GiveUpOnMasterLocked();
  // A receiver that still waits for its first master turn.
  bool HasFirstTurnCandidateLocked() const;
  // Sends the order's PKT_MASTER, or ends the task (8); else 1.
  int CarryOut(const MasterOrder &order);
  MasterView ViewMaster();
  // The watch's acts on the master it saw at turn `turn`; each does nothing
  // (and gives 1) when the master has changed since. Gives up on the master
  // and tells whether any receiver still waits for its first turn.
  bool GiveUpOnMaster(uint32_t turn);
  // Appoints the next master (giving up on this one first); 8 when none is
  // left.
  int MoveOnFrom(uint32_t turn, bool give_up);
  // Sends PKT_MASTER isMaster to the master again.
  int RenotifyMaster(uint32_t turn, int isMaster);

  // File the resends read from; guarded by m_ResendLock.
  std::unique_ptr<brelk::File> m_File;
  int m_FileOpen = 0;

  // The host's selection; changed by the host's thread alone.
  brelk::Selection m_Selection{m_Platform};
  int32_t m_IsNT = 0;

  uint32_t m_GroupAddr = 0;
  int32_t m_Port = 0;
  uint32_t m_LocalAddr = 0;

  // Every change of the master state (m_Master, m_LastMaster, m_MasterTurn,
  // m_MasterAnswered, m_AckFile, m_AckBlock, m_NoneComplete, m_RetryCycle,
  // m_SomeIncomplete, m_RepairStarted, m_ClientCount and the records'
  // fields) is made under this lock, by whichever of the reply, send and
  // watch threads makes it, so that each decision sees one state. It is
  // taken after no other lock and none is taken under it, and it is never
  // held across a send or a wait. The fields stay atomic for the readers
  // that need no decision (GetErrInfo, the resend's destination).
  std::mutex m_MasterLock;
  std::atomic<int32_t> m_Master{0};
  // Counts the changes of m_Master: the watch acts only on the master it
  // judged.
  std::atomic<uint32_t> m_MasterTurn{0};
  // The send thread has appointed the task's first master.
  std::atomic<bool> m_RepairStarted{false};
  std::atomic<int32_t> m_LastMaster{0};
  // The master appointed last has acknowledged since its appointment. The
  // watch asks this rather than comparing m_Master with m_LastMaster: a
  // finish that hands the turn on is itself a handled reply, so the
  // comparison took a new master that never answered for one that had.
  std::atomic<bool> m_MasterAnswered{false};
  std::atomic<int32_t> m_ClientCount{0};
  int32_t m_TargetFolder = 0;
  std::string m_TargetPath;
  std::atomic<uint32_t> m_AckFile{0};
  std::atomic<uint32_t> m_AckBlock{0};
  std::atomic<uint32_t> m_FileCount{0};
  std::atomic<uint32_t> m_TotalBlocks{0};

  std::mutex m_ThreadLock;
  std::unique_ptr<brelk::Thread> m_hWatchThread;
  std::unique_ptr<brelk::Thread> m_hReplyThread;
  std::unique_ptr<brelk::Thread> m_hSendThread;
  std::unique_ptr<brelk::Thread> m_hReportThread;

  std::atomic<int32_t> m_RetryCycle{0};
  std::atomic<int32_t> m_Stop{0};
  std::atomic<int32_t> m_NoneComplete{0};
  std::atomic<int32_t> m_SomeIncomplete{0};
  std::atomic<int32_t> m_SocketFailure{0};

  // ResendBlock's state; guarded by m_ResendLock.
  std::mutex m_ResendLock;
  // The PKT_RESEND being sent, built whole for each resend.
  uint8_t m_ResendPacket[brelk::DATA_PACKET_SIZE] = {};
  uint32_t m_LastResent = 0;

  HWND m_hWnd = nullptr;
  CLIENT_RECORD m_Clients[MAX_CLIENTS];
  brelk::SockAddr m_GroupSockAddr;
  brelk::SockAddr m_LocalSockAddr;
  brelk::SockAddr m_ReportSockAddr;

  std::atomic<brelk::Socket> m_SendSocket{brelk::kNoSocket};
  std::atomic<brelk::Socket> m_ReplySocket{brelk::kNoSocket};
  std::atomic<brelk::Socket> m_ReportSocket{brelk::kNoSocket};
  std::atomic<bool> m_SocketsStarted{false};
  std::mutex m_StateLock;
  // Cuts the heartbeat's 5 s wait and the watch's pauses short on a stop or
  // a teardown, so that the end of a task is not held up by a pause.
  brelk::Event m_WorkerWake{m_Platform};

  std::atomic<uint64_t> m_SendRate{0};

  // The data packet being sent at rate 0; written by the send thread alone.
  uint8_t m_DataPacket[brelk::DATA_PACKET_SIZE] = {};
};

#endif  // BRELK_SERVER_MULTICAST_SERVER_H_
