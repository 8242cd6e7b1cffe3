// CMultiCastClient: the receiving side. One object per process (see
// interface/module.cc); tests may make their own.
#ifndef BRELK_CLIENT_MULTICAST_CLIENT_H_
#define BRELK_CLIENT_MULTICAST_CLIENT_H_

#include <cstdint>

#include "brelk.h"

class CMultiCastClient {
 public:
  CMultiCastClient();
  virtual ~CMultiCastClient();
  CMultiCastClient(const CMultiCastClient &) = delete;
  CMultiCastClient &operator=(const CMultiCastClient &) = delete;

  // The exports of the receiving side.
  int32_t InitClient(HWND hWnd, uint32_t dwGroupAddr, int32_t nPort, uint32_t dwLocalAddr);
  int32_t StartReceive();
  int32_t StopReceive();
  int32_t DeInitClient();
};

#endif  // BRELK_CLIENT_MULTICAST_CLIENT_H_
