// Argument parsing for the small programs the tests run in lab hosts.
#ifndef BRELK_TESTS_SUPPORT_PARSE_INT_H_
#define BRELK_TESTS_SUPPORT_PARSE_INT_H_

#include <cstdlib>

namespace brelk::test {

// A whole decimal number in [lo, hi]; false for anything else.
inline bool ParseInt(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_PARSE_INT_H_
