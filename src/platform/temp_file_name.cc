#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace brelk {

std::string TempFileName(const std::string &hint, uint64_t token) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(token));
  return "." + hint.substr(0, 64) + suffix + ".brelk";
}

}  // namespace brelk
