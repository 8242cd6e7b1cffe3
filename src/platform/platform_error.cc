#include "platform/platform.h"

namespace brelk {

std::string PlatformError::Text() const {
  if (empty()) return "";
  std::string text = operation;
  if (!reason.empty()) text += ": " + reason;
#if defined(_WIN32)
  // GetLastError's and WSAGetLastError's numbers are not errno values.
  const char *const kNumberName = "error";
#else
  const char *const kNumberName = "errno";
#endif
  if (error_number != 0) text += std::string(" (") + kNumberName + " " + std::to_string(error_number) + ")";
  return text;
}

}  // namespace brelk
