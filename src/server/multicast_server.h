// CMultiCastServer: the sending side. One object per process (see
// interface/module.cc); tests may make their own.
#ifndef BRELK_SERVER_MULTICAST_SERVER_H_
#define BRELK_SERVER_MULTICAST_SERVER_H_

#include <cstdint>

#include "brelk.h"

class CMultiCastServer {
 public:
  CMultiCastServer();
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
};

#endif  // BRELK_SERVER_MULTICAST_SERVER_H_
