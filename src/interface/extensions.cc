// Exports added beyond the original interface; like the others they keep no
// state beyond the host's settings and let nothing escape as an exception.
#include "brelk.h"
#include "interface/module.h"
#include "platform/special_folder_root.h"

extern "C" BRELK_API int32_t BrelkGetClientCount(void) {
  try {
    return brelk::TheServer().GetClientCount();
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkSetExpectedClients(int32_t count) {
  try {
    return brelk::TheServer().SetExpectedClients(count);
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkSetRepairWindow(uint32_t blocks) {
  try {
    return brelk::TheClient().SetRepairWindow(blocks);
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkSetSendRate(uint64_t bytesPerSecond) {
  try {
    return brelk::TheServer().SetSendRate(bytesPerSecond);
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkSetClassicWire(int32_t classic) {
  try {
    return brelk::TheServer().SetClassicWire(classic != 0);
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkSetSpecialFolderRoot(const char *directory) {
  try {
    const std::optional<std::string> root =
        directory != nullptr ? std::optional<std::string>(directory) : std::nullopt;
    return brelk::SetSpecialFolderRoot(root) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
