// The receive thread: reads every datagram of the data socket, hands it to
// the receiver's core (ReceiverCore) and carries out what the core decides;
// and the core's questions to the receiver (ReceiverEnv).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "client/multicast_client.h"
#include "platform/debug_output.h"

using brelk::Bytes;
using brelk::DebugText;

int CMultiCastClient::ReceiveThreadProc(CMultiCastClient *c) {
  if (c == nullptr) return 0;
  c->ReceiveLoop();
  return 0;
}

namespace {
// Datagrams taken from the socket in one call when several are queued.
constexpr size_t kReceiveBatch = 16;

// While the first pass streams in, the thread pauses this long once it has
// drained the socket, so that the next datagrams gather in the socket's
// buffer (which holds many times what arrives meanwhile): one wake-up per
// pause rather than one per handful of datagrams.
constexpr uint32_t kStreamPauseUs = 1000;

// Whether d is a block of the first pass.
bool FirstPassBlock(Bytes d) {
  if (!brelk::HasMagic(d)) return false;
  const uint8_t type = brelk::PacketTypeOf(d);
  return type == brelk::PKT_DATA || type == brelk::PKT_X_DATA;
}

// Whether actions only tell the host of progress (or nothing at all): what
// every block of the pass does, and quickly.
bool OnlyProgress(const brelk::ReceiverActions &actions) {
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].kind != brelk::ReceiverAction::Kind::kPost) return false;
  }
  return true;
}
}  // namespace

void CMultiCastClient::ReceiveLoop() {
  brelk::Platform *p = &m_Platform;
  std::vector<uint8_t> bufs(kReceiveBatch * brelk::MAX_PACKET_SIZE, 0);
  int sizes[kReceiveBatch] = {};
  brelk::SockAddr froms[kReceiveBatch];
  // The actions of one call (a few KiB): made once per thread, not per
  // datagram.
  auto actions = std::make_unique<brelk::ReceiverActions>();
  m_Core.StartThread();
  // A deadline found passed while datagrams wait gives way to one batch of
  // them first: they came before it was noticed (the thread was held up by
  // the writer's queue or the scheduler), and may be what it waits for. A
  // master that asked again at once would have every block still on its
  // way sent twice. One batch at most per deadline, so that a busy socket
  // cannot hold a deadline off.
  uint64_t deferred = brelk::ReceiverCore::kNever;
  for (;;) {
    if (FinishedOrAborted()) break;
    const uint64_t due = m_Core.NextDeadline();
    if (due != brelk::ReceiverCore::kNever) {
      uint64_t now = p->NowMs();
      if (now >= due && (due == deferred || !p->WaitReadable(m_DataSocket, 0))) {
        m_Core.OnTimer(now, actions.get());
        if (!CarryOut(*actions)) break;
        continue;
      }
      if (now >= due) {
        deferred = due;
      } else if (!p->WaitReadable(m_DataSocket, static_cast<uint32_t>(due - now))) {
        if (p->NowMs() < due) p->SleepMs(1);  // a failing socket must not spin
        continue;
      }
    }
    const int got = p->ReceiveBatch(m_DataSocket, bufs.data(), brelk::MAX_PACKET_SIZE,
                                    kReceiveBatch, sizes, froms);
    if (got <= 0) {
      p->Yield();
      continue;
    }
    // Each datagram of a batch is handled as if read on its own: the loop's
    // end is checked before each one. The datagrams were all queued when
    // the batch was read, so one reading of the clock serves them, unless
    // what one of them did (a send, a pause) took time.
    bool go_on = true;
    bool streaming = true;
    uint64_t now = p->NowMs();
    for (int i = 0; i < got && go_on; ++i) {
      if (i > 0 && FinishedOrAborted()) {
        go_on = false;
        break;
      }
      const Bytes d(bufs.data() + static_cast<size_t>(i) * brelk::MAX_PACKET_SIZE,
                    static_cast<size_t>(sizes[i]));
      streaming = streaming && FirstPassBlock(d);
      m_Core.OnDatagram(d, froms[i], now, actions.get());
      go_on = CarryOut(*actions);
      if (!OnlyProgress(*actions)) {
        streaming = false;
        now = p->NowMs();
      }
    }
    if (!go_on) break;
    // A short batch may only have emptied the coalesced datagrams of one
    // read: the pause waits for a socket with nothing left.
    if (streaming && static_cast<size_t>(got) < kReceiveBatch && !p->WaitReadable(m_DataSocket, 0))
      p->SleepUs(kStreamPauseUs);
  }
  m_ReceiveDoneEvent->Set();
}

bool CMultiCastClient::CarryOut(const brelk::ReceiverActions &actions) {
  using Kind = brelk::ReceiverAction::Kind;
  using Reply = brelk::ReceiverAction::Reply;
  for (size_t i = 0; i < actions.size(); ++i) {
    const brelk::ReceiverAction &a = actions[i];
    switch (a.kind) {
      case Kind::kSend: {
        if (a.reply == Reply::kAck) m_Core.AckSentAt(m_Platform.NowMs());
        const bool sent = m_Platform.SendTo(m_DataSocket, a.data(), a.size(), a.to);
        if (sent) break;
        switch (a.reply) {
          case Reply::kClient:
            // A collection comes from anyone, from any address it claims:
            // an answer that cannot go there is that answer's failure
            // alone, and a sender that can be reached is answered.
            DebugText(m_Platform, "\nBrelk-----Send client failed!\n");
            brelk::DebugCause(m_Platform);
            break;
          case Reply::kAck:
          case Reply::kRanges:
            // Asked again when its time-out passes.
            DebugText(m_Platform, "\nBrelk-----Client Send ACK Failed!\n");
            brelk::DebugCause(m_Platform);
            break;
          case Reply::kFinish: {
            DebugText(m_Platform, "\nBrelk-----Client send finish Failed!\n");
            brelk::DebugCause(m_Platform);
            // The sender never hears how the task ended, and the teardown
            // below stops every thread that could still tell the host: the
            // end is told here, before it, unless it has been told already.
            brelk::ReceiverOutcome::End end;
            if (m_Outcome.Fail(ERR_SEND_FAILED, &end)) NotifyEnd(end);
            CloseAll();
            break;
          }
          case Reply::kAnswer:
            DebugText(m_Platform, "\nBrelk-----Send Answer Failed!\n");
            brelk::DebugCause(m_Platform);
            break;
          case Reply::kNameRequest:
            // Asked again at the next block without its name.
            DebugText(m_Platform, "\nBrelk-----Send Name Request Failed!\n");
            break;
          case Reply::kTaskRequest:
            // Asked again at a later packet of the task.
            DebugText(m_Platform, "\nBrelk-----Send Task Request Failed!\n");
            break;
        }
        break;
      }
      case Kind::kPost:
        m_Platform.PostMessage(m_HostWnd, a.message, a.wparam, a.lparam);
        break;
      case Kind::kEnd:
        NotifyEnd(a.wparam, a.lparam);
        break;
      case Kind::kDebug:
        if (a.format != nullptr)
          brelk::DebugFormat(m_Platform, a.format, a.value);
        else
          DebugText(m_Platform, a.text);
        break;
      case Kind::kPause:
        if (a.cut_by_teardown && m_StopEvent)
          m_StopEvent->Wait(a.ms);
        else
          m_Platform.SleepMs(a.ms);
        break;
      case Kind::kFinished:
        SetFinished();
        break;
      case Kind::kAbort:
        SetAbort();
        break;
      case Kind::kStartWatch:
        StartLivenessThread();
        break;
    }
  }
  return !actions.stop;
}

int32_t CMultiCastClient::SetRepairWindow(uint32_t blocks) {
  return static_cast<int32_t>(m_Core.SetRepairWindow(blocks));
}

// ---- what the core asks of the receiver ----

void CMultiCastClient::ReplyTo(const brelk::SockAddr &to) { SetReplyAddress(to); }

void CMultiCastClient::BeginTask(uint32_t sender_addr, uint32_t file_count,
                                 uint32_t total_blocks) {
  m_PinnedAddr = sender_addr;
  ++m_TaskSerial;
  DestoryAll();
  m_Finished = false;
  m_TotalBlocks = total_blocks;
  m_FileCount = file_count;
}

uint32_t CMultiCastClient::PrepareTarget(int32_t folder, const brelk::NameField &path,
                                         uint64_t needed) {
  ResolveTargetPath(folder, ConvertWireName(path));
  const uint32_t r = CheckDiskSpace(needed);
  if (r == 0) return ERROR_DISK_FULL;
  return r == ERR_TARGET_NOT_FIXED ? ERR_TARGET_NOT_FIXED : 0;
}

std::string CMultiCastClient::ConvertName(const brelk::NameField &name) {
  return ConvertWireName(name);
}

void CMultiCastClient::SetServerFamily(uint8_t is_nt) { m_ServerIsNT = is_nt; }

uint8_t CMultiCastClient::LocalIsNT() { return m_IsNT == 1 ? 1 : 0; }

