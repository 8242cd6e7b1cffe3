#include "client/relative_name.h"


namespace brelk {

bool IsSafeRelativeName(const std::string &name) {
  if (name.empty() || name[0] != '\\') return false;
  if (name.find(':') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    // A component of dots only climbs out on some file systems ("..") or is
    // ambiguous ("..." on Windows); only "." and ordinary names pass.
    std::string part = name.substr(start, end - start);
    if (part.size() >= 2 && part.find_first_not_of('.') == std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

bool HasStrippedChar(const std::string &name) {
  return name.find_first_of("/*?><") != std::string::npos;
}

std::vector<std::string> NameComponents(const std::string &name) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += name[i];
    }
  }
  return parts;
}

}  // namespace brelk
