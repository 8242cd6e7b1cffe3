// The text of a process's owner tag (see ThisProcessTag), shared by the
// POSIX and Windows ways of telling whether its process still runs.
#ifndef BRELK_PLATFORM_PROCESS_TAG_H_
#define BRELK_PLATFORM_PROCESS_TAG_H_

#include <cstdio>
#include <string>

namespace brelk {

// "<pid in hex>-<stamp in 16 hex digits>".
inline std::string FormatProcessTag(unsigned long pid, unsigned long long stamp) {
  char buf[40];  // up to 16 + 1 + 16 digits and the terminator
  std::snprintf(buf, sizeof buf, "%lx-%016llx", pid, stamp);
  return buf;
}

// The tag's parts; false for a text of any other form ("<1 to 8 lower-case
// hex digits>-<16 lower-case hex digits>", nothing around) or process id 0.
inline bool ParseProcessTag(const std::string &tag, unsigned long *pid, unsigned long long *stamp) {
  const size_t dash = tag.find('-');
  if (dash == std::string::npos || dash < 1 || dash > 8 || tag.size() != dash + 17) return false;
  unsigned long long value[2] = {0, 0};
  for (size_t i = 0; i < tag.size(); ++i) {
    if (i == dash) continue;
    const char c = tag[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    unsigned long long &v = value[i < dash ? 0 : 1];
    v = v * 16 + static_cast<unsigned>(digit);
  }
  *pid = static_cast<unsigned long>(value[0]);
  *stamp = value[1];
  return *pid != 0;
}

}  // namespace brelk

#endif  // BRELK_PLATFORM_PROCESS_TAG_H_
