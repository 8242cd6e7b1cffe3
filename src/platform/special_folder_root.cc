/*
 * Keeps one process-wide optional root directory behind a mutex, and separately maps a few folder
 * ids to fixed names below a root that the caller passes in.
 */
#include "platform/special_folder_root.h"

#include <mutex>

namespace brelk {
namespace {

struct RootSetting {
  std::mutex mu;
  std::optional<std::string> root;
};

RootSetting &Setting() {
  static RootSetting *setting = new RootSetting;  // outlives every static user
  return *setting;
}

}  // namespace

bool SetSpecialFolderRoot(const std::optional<std::string> &directory) {
  std::optional<std::string> value;
  if (directory) {
    if (directory->empty() || (*directory)[0] != '/') return false;
    // Trailing slashes go but a lone one stays: "/data//" is stored as "/data" and "//" as "/".
    std::string dir = *directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    value = dir;
  }
  RootSetting &s = Setting();
  std::lock_guard<std::mutex> lock(s.mu);
  s.root = value;
  return true;
}

std::optional<std::string> SpecialFolderRoot() {
  RootSetting &s = Setting();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.root;
}

std::string SpecialFolderBelowRoot(const std::string &root, int csidl) {
  const char *name = nullptr;
  switch (csidl) {
    case 0:   // desktop
    case 16:  // desktop directory
      name = "Desktop";
      break;
    case 5:  // personal (documents)
      name = "Documents";
      break;
    case 25:  // common desktop
      name = "All Users/Desktop";
      break;
    case 46:  // common documents
      name = "All Users/Documents";
      break;
    default:
      return "";
  }
  // A root of "/" adds nothing before the slash, so id 5 gives "/Documents" there and
  // "/data/Documents" below "/data".
  return (root == "/" ? "" : root) + "/" + name;
}

}  // namespace brelk
