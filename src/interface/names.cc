// Exports that give hosts the library's own name rules, so that a host
// checks and converts names exactly as the library will.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "brelk.h"
#include "platform/drive_map.h"
#include "protocol/name_rules.h"
#include "server/multicast_server.h"

// The sender's expansion leaves out files by the same characters that the
// selection refuses.
static_assert(std::string_view(CMultiCastServer::ILLEGAL_NAME_CHARS) == BRELK_ILLEGAL_NAME_CHARS);

extern "C" BRELK_API int32_t BrelkCheckSelectName(const char *dosName) {
  if (dosName == nullptr) return SELECT_ILLEGAL_CHAR;
  return brelk::CheckSelectName(dosName);
}

extern "C" BRELK_API int32_t BrelkNativeToDos(const char *nativePath, char *dosPath, int32_t size) {
  try {
    if (nativePath == nullptr) return 0;
    const std::string native = nativePath;
    std::string dos;
    if (native.find('\\') != std::string::npos || !brelk::NativeToDos(native, &dos)) return 0;
    if (dosPath != nullptr && size > 0) {
      const size_t n = std::min(dos.size(), static_cast<size_t>(size) - 1);
      std::memcpy(dosPath, dos.data(), n);
      dosPath[n] = '\0';
    }
    return static_cast<int32_t>(std::min<size_t>(dos.size(), INT32_MAX));
  } catch (...) {
    return 0;
  }
}
