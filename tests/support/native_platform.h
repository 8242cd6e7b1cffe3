// The real platform of the system the tests run on (POSIX on Linux, the
// Windows one under Windows), for fakes that forward to it, and the few
// system calls the test helpers themselves need on both systems.
#ifndef BRELK_TESTS_SUPPORT_NATIVE_PLATFORM_H_
#define BRELK_TESTS_SUPPORT_NATIVE_PLATFORM_H_

#include <string>

#include "platform/platform.h"

namespace brelk::test {

// Never destroyed; the same object the library's exports use.
Platform *NativePlatform();

// Records a failure a test ordered in the calling thread's record, as the
// native platform records a real one: an I/O error (kTestIoError), or a
// full disk.
void RecordTestFailure(const std::string &operation, bool disk_full = false);
// A cause line shows the system's number as "(errno 5)" on POSIX and as
// "(error 1117)" on Windows.
#if defined(_WIN32)
inline constexpr int kTestIoError = 1117;  // ERROR_IO_DEVICE
inline constexpr char kErrorNumberName[] = "error";
#else
inline constexpr int kTestIoError = 5;     // EIO
inline constexpr char kErrorNumberName[] = "errno";
#endif

// Makes a new, empty directory whose name begins with prefix in the
// system's folder for temporary files; returns its native path ("" when none
// could be made).
std::string MakeTempDirectory(const std::string &prefix);

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_NATIVE_PLATFORM_H_
