/*
 * Builds temporary file names that carry a token and the tag of the running process, and takes the
 * tag back out of such a name. Parsing works from the end, because the hint may contain dots
 * itself.
 */
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/process_tag.h"

namespace brelk {

namespace {

constexpr const char kSuffix[] = ".brelk";
constexpr size_t kSuffixSize = sizeof kSuffix - 1;

bool IsHex(const std::string &s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string TempFileName(const std::string &hint, uint64_t token) {
  char middle[24];
  std::snprintf(middle, sizeof middle, ".%016llx.", static_cast<unsigned long long>(token));
  // Hint "a.txt" and token 255 give ".a.txt.00000000000000ff." followed by the tag and ".brelk".
  return "." + hint.substr(0, 64) + middle + ThisProcessTag() + kSuffix;
}

bool ParseTempFileName(const std::string &name, std::string *tag) {
  // "." hint "." 16 hex [ "." tag ] ".brelk", the hint at least one byte.
  if (name.size() < 1 + 1 + 1 + 16 + kSuffixSize || name[0] != '.' ||
      name.compare(name.size() - kSuffixSize, kSuffixSize, kSuffix) != 0)
    return false;
  const std::string stem = name.substr(0, name.size() - kSuffixSize);
  const size_t last_dot = stem.rfind('.');
  if (last_dot == std::string::npos || last_dot < 2) return false;
  const std::string last = stem.substr(last_dot + 1);
  // A tag has at least 18 characters, so 16 hex digits here can only be the token.
  if (last.size() == 16 && IsHex(last, 0, 16)) {
    tag->clear();  // an older release's name
    return true;
  }
  unsigned long pid = 0;
  unsigned long long stamp = 0;
  if (!ParseProcessTag(last, &pid, &stamp)) return false;
  const size_t token_dot = stem.rfind('.', last_dot - 1);
  // The distance of 17 is the dot plus the token's 16 digits; a dot before index 2 would leave no
  // hint.
  if (token_dot == std::string::npos || token_dot < 2 || last_dot - token_dot != 17 ||
      !IsHex(stem, token_dot + 1, 16))
    return false;
  *tag = last;
  return true;
}

}  // namespace brelk
