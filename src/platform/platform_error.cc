#include "platform/platform.h"

namespace brelk {

std::string PlatformError::Text() const {
  if (empty()) return "";
  std::string text = operation;
  if (!reason.empty()) text += ": " + reason;
  if (error_number != 0) text += " (errno " + std::to_string(error_number) + ")";
  return text;
}

}  // namespace brelk
