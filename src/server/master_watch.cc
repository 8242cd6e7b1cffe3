// The watch that keeps the master scheme moving when replies stall.
#include <cstring>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

int CMultiCastServer::WatchThreadProc(CMultiCastServer *server) {
  if (server == nullptr) return 0;
  CMultiCastServer &s = *server;
  uint32_t last_file = 0, last_block = 0;
  int start_count = 0, stall_count = 0, release_count = 0, silent_count = 0, restart_count = 0;

  s.m_WorkerWake.Wait(1000);
  for (;;) {
    if (s.Stopped()) return 0;
    MasterView v = s.ViewMaster();
    if (v.ack_file == 0 && v.ack_block == 0) {
      if (start_count > 3) {
        // The appointed receiver never answered (it may have died during
        // the pass). It is given up, so that it is listed, and the next
        // receiver still owed a turn is tried; only when nobody is left does
        // the whole repair end as timed out.
        if (!s.GiveUpOnMaster(v.turn)) {
          s.EndTask(ERROR_TIMEOUT);
          return 0;
        }
        start_count = 0;
        continue;
      }
      if (s.AppointFirstMaster() == 8) return 0;
      ++start_count;
      s.m_WorkerWake.Wait(500);
      v = s.ViewMaster();
    }
    const uint32_t ack_file = v.ack_file;
    const uint32_t ack_block = v.ack_block;
    if (last_file != 0 && ack_file == last_file && ack_block == last_block) {
      if (ack_file > s.m_FileCount) {
        if (v.answered) {
          ++release_count;
          if (release_count >= 2 && release_count <= 3) {
            if (s.RenotifyMaster(v.turn, 0) == 8) return 0;
          } else if (release_count >= 4) {
            if (s.MoveOnFrom(v.turn, false) == 8) return 0;
            release_count = 0;
            continue;
          }
        } else {
          release_count = 0;
          if (s.RenotifyMaster(v.turn, 1) == 8) return 0;
          ++silent_count;
          if (silent_count > 8) {
            if (s.MoveOnFrom(v.turn, true) == 8) return 0;
            silent_count = 0;
            continue;
          }
        }
      } else {
        silent_count = 0;
        ++stall_count;
        if (stall_count >= 2 && stall_count <= 8) {
          // A resend lost on its way is asked for again at every check, not
          // only at the first: on a lossy link two losses in a row are common
          // enough to make a master look stuck when it only missed answers.
          if (s.ResendAsked()) return 0;
        } else if (stall_count > 8) {
          if (v.none_complete == 1) {
            if (restart_count > 2) {
              s.EndTask(ERROR_TIMEOUT);
              return 0;
            }
            ++restart_count;
            last_file = 0;
            last_block = 0;
            if (v.client_count == 1) {
              s.GiveUpOnMaster(v.turn);
              s.EndTask(ERROR_TIMEOUT);
              return 0;
            }
            if (s.MoveOnFrom(v.turn, true) == 8) return 0;
          } else {
            if (v.client_count >= 1 && v.master < v.client_count) {
              if (s.MoveOnFrom(v.turn, true) == 8) return 0;
            }
            last_file = 1;
            last_block = 0;
            stall_count = 0;
          }
        }
      }
    } else {
      last_file = ack_file;
      last_block = ack_block;
      stall_count = 0;
    }
    s.m_WorkerWake.Wait(WATCH_TICK);
  }
}
