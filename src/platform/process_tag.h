// The text of a process's owner tag (see ThisProcessTag), shared by the
// POSIX and Windows ways of telling whether its process still runs.
#ifndef BRELK_PLATFORM_PROCESS_TAG_H_
#define BRELK_PLATFORM_PROCESS_TAG_H_

#include <cstdio>
#include <string>

namespace brelk {

// "<pid in hex>-<stamp in 16 hex digits>".
inline std::string FormatProcessTag(unsigned long pid, unsigned long long stamp) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx-%016llx", pid, stamp);
  return buf;
}

// False for a text of another form, or process id 0.
inline bool ParseProcessTag(const std::string &tag, unsigned long *pid, unsigned long long *stamp) {
  char rest = 0;
  return std::sscanf(tag.c_str(), "%lx-%16llx%c", pid, stamp, &rest) == 2 && *pid != 0;
}

}  // namespace brelk

#endif  // BRELK_PLATFORM_PROCESS_TAG_H_
