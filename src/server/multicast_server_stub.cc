// Placeholder until the sending side lands.
#include "server/multicast_server.h"

CMultiCastServer::CMultiCastServer() = default;
CMultiCastServer::~CMultiCastServer() = default;
// The arguments are dropped and no member is touched, so these calls give the same results in any
// order.
int32_t CMultiCastServer::InitServer(HWND, uint32_t, int32_t, uint32_t) { return 0; }
int32_t CMultiCastServer::SetTargetPath(int32_t, const char *) { return 1; }
int32_t CMultiCastServer::SetSubDirTrans(int32_t) { return 1; }
int32_t CMultiCastServer::SetSelectFiles(CStringArray *) { return 1; }
int32_t CMultiCastServer::GetIsHasInvalidChar() { return 0; }
int32_t CMultiCastServer::StartSend() { return 1; }
int32_t CMultiCastServer::StopSend() { return 1; }
// Only nCount is written; anything else in the caller's record stays as it was, and a null p is
// accepted.
int32_t CMultiCastServer::GetErrInfo(ERR_INFO *p) { if (p) p->nCount = 0; return 0; }
int32_t CMultiCastServer::DeInitServer() { return 1; }
int32_t CMultiCastServer::GetClientCount() const { return 0; }
