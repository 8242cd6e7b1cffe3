// The Win32 and Winsock headers, included first by every Windows source of
// the platform layer. <windows.h> turns many API names into macros
// (PostMessage, CreateDirectory, GetComputerName, GetDriveType, Yield) that
// would rename the Platform methods of the same names in this file only, so
// they are undefined here and the A/W functions are called by their own
// names.
#ifndef BRELK_PLATFORM_WINDOWS_API_H_
#define BRELK_PLATFORM_WINDOWS_API_H_

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#undef PostMessage
#undef CreateDirectory
#undef GetComputerName
#undef GetDriveType
#undef Yield
#undef OpenFile
#undef GetMessage

#endif  // BRELK_PLATFORM_WINDOWS_API_H_
