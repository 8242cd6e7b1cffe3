// Exports added beyond the original interface; like the others they keep no
// state beyond the host's settings and let nothing escape as an exception.
#include <algorithm>

#include "brelk.h"
#include "client/stale_temp_files.h"
#include "interface/module.h"
#include "platform/special_folder_root.h"

namespace {

// The folders one sweep visits at most.
constexpr uint64_t kMaxFolders = 200000;

}  // namespace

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

// This setting goes to the receiver, unlike the send rate and the expected clients, which go to
// the sender.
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

// Any nonzero value allows. The 1 says only that the setter did not throw.
extern "C" BRELK_API int32_t BrelkSetAnyFileSystem(int32_t allow) {
  try {
    brelk::TheClient().SetAnyFileSystem(allow != 0);
    return 1;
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
    // Null becomes nullopt, while an empty string is passed on as a string, so the two stay
    // distinct for SetSpecialFolderRoot.
    const std::optional<std::string> root =
        directory != nullptr ? std::optional<std::string>(directory) : std::nullopt;
    return brelk::SetSpecialFolderRoot(root) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkGetTaskSource(uint32_t *senderAddr, char *target, int32_t size) {
  try {
    CMultiCastClient &client = brelk::TheClient();
    const uint32_t sender = client.TaskSender();
    // A sender of 0 means there is no source to tell: the result is 0 and neither output is
    // written.
    if (sender == 0) return 0;
    if (senderAddr != nullptr) *senderAddr = sender;
    if (target != nullptr && size > 0) {
      const std::string path = client.TargetPath();
      // One byte is kept for the terminator, which copy does not write: with size 4, a longer path
      // gives its first three characters and the NUL. The cut is not reported. A size of 0 or less
      // skips the target, and the result is still 1.
      const size_t n = std::min(path.size(), static_cast<size_t>(size) - 1);
      path.copy(target, n);
      target[n] = '\0';
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkGetClients(uint32_t *addresses, int32_t capacity) {
  try {
    return brelk::TheServer().GetClients(addresses, capacity);
  } catch (...) {
    return 0;
  }
}

// Each output may be null, so a host can ask for just the figures it wants.
extern "C" BRELK_API int32_t BrelkGetSelectionSize(uint32_t *files, uint32_t *emptyFolders, uint32_t *blocks) {
  try {
    const brelk::Selection &s = brelk::TheServer().FileSelection();
    if (files != nullptr) *files = s.FileCount();
    if (emptyFolders != nullptr) *emptyFolders = static_cast<uint32_t>(s.EmptyDirList().size());
    if (blocks != nullptr) *blocks = s.CountTotalBlocks();
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API int32_t BrelkGetLeftOutCount(void) {
  try {
    // Clamped before the cast: a count of 3000000000 comes back as 2147483647 rather than as a
    // negative number.
    return static_cast<int32_t>(std::min<uint32_t>(brelk::TheServer().FileSelection().LeftOutCount(), INT32_MAX));
  } catch (...) {
    return 0;
  }
}

// The index runs from 0 to one below the length of the list; outside it the result is 0 and name
// is not written. Otherwise the entry's reason is returned, also when name is null, and a long
// name is cut to size - 1 characters.
extern "C" BRELK_API int32_t BrelkGetLeftOut(int32_t index, char *name, int32_t size) {
  try {
    const auto &list = brelk::TheServer().FileSelection().LeftOutList();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return 0;
    const auto &entry = list[static_cast<size_t>(index)];
    if (name != nullptr && size > 0) {
      const size_t n = std::min(entry.name.size(), static_cast<size_t>(size) - 1);
      entry.name.copy(name, n);
      name[n] = '\0';
    }
    return entry.reason;
  } catch (...) {
    return 0;
  }
}

// Returns -1 when the folder cannot be opened or something throws, so 0 means a sweep that removed
// nothing.
extern "C" BRELK_API int32_t BrelkRemoveStaleFiles(const char *dosFolder) {
  try {
    if (dosFolder == nullptr) return -1;
    const std::string path = dosFolder;
    if (path.size() < 2 || path[1] != ':') return -1;
    std::unique_ptr<brelk::Directory> root, folder;
    if (brelk::ThePlatform().OpenRootDirectory(path, brelk::RootKind::kDrive, &root) != brelk::FsStatus::kOk)
      return -1;
    // The drive root is open already, so only the part after the colon is passed: C:\data\in opens
    // \data\in below it.
    if (root->OpenDirectory(path.substr(2), false, &folder) != brelk::FsStatus::kOk) return -1;
    brelk::SweepCount count;
    brelk::SweepTree(*folder, kMaxFolders, &count);
    return static_cast<int32_t>(std::min<uint64_t>(count.removed, INT32_MAX));
  } catch (...) {
    return -1;
  }
}
