// Windows stand-in for <arpa/inet.h>: Winsock declares the address parsing,
// formatting and byte-order functions that portable sources take from it.
#ifndef BRELK_WINDOWS_COMPAT_ARPA_INET_H_
#define BRELK_WINDOWS_COMPAT_ARPA_INET_H_

#include "platform/windows_api.h"

// The portable sources have a MAX_PATH of their own (the same 260).
#undef MAX_PATH

#endif  // BRELK_WINDOWS_COMPAT_ARPA_INET_H_
