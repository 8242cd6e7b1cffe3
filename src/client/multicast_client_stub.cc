// Placeholder until the receiving side lands.
#include "client/multicast_client.h"

// InitClient ignores its arguments and returns 0; the other three return 1, and no socket or
// thread is touched.
CMultiCastClient::CMultiCastClient() = default;
CMultiCastClient::~CMultiCastClient() = default;
int32_t CMultiCastClient::InitClient(HWND, uint32_t, int32_t, uint32_t) { return 0; }
int32_t CMultiCastClient::StartReceive() { return 1; }
int32_t CMultiCastClient::StopReceive() { return 1; }
int32_t CMultiCastClient::DeInitClient() { return 1; }
