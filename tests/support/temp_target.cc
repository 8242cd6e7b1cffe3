/*
 * Keeps one directory under two spellings and turns DOS relative names into native paths. Read,
 * Write, IsDirectory and Exists go through Native, and the destructor removes the tree.
 */
#include "support/temp_target.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/native_platform.h"

namespace brelk::test {

TempTarget::TempTarget() {
  native_ = MakeTempDirectory("brelk-target-");
  // A non-empty name keeps Native from turning "\a" into the root path "/a".
  if (native_.empty()) native_ = "brelk-target-failed";
#if defined(_WIN32)
  // A Windows path is already the DOS form.
  dos_ = native_;
#else
  dos_ = "Z:" + native_;
#endif
  for (char &c : dos_)
    if (c == '/') c = '\\';
}

TempTarget::~TempTarget() {
  std::error_code ec;
  // With ec, a failed removal is not thrown out of the destructor as a filesystem_error.
  std::filesystem::remove_all(native_, ec);
}

std::string TempTarget::Native(const std::string &relative) const {
  std::string r = relative;
  for (char &c : r)
    if (c == '\\') c = '/';
  // Plain joining, so relative needs its leading backslash: "\sub\a.txt" adds "/sub/a.txt".
  return native_ + r;
}

std::optional<std::string> TempTarget::Read(const std::string &relative) const {
  std::ifstream in(Native(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file inserts nothing and sets failbit on s, yet str() still returns "", which differs
  // from nullopt.
  s << in.rdbuf();
  return s.str();
}

void TempTarget::Write(const std::string &relative, const std::string &contents) const {
  std::filesystem::path p(Native(relative));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool TempTarget::IsDirectory(const std::string &relative) const {
  return std::filesystem::is_directory(Native(relative));
}

bool TempTarget::Exists(const std::string &relative) const {
  return std::filesystem::exists(Native(relative));
}

}  // namespace brelk::test
