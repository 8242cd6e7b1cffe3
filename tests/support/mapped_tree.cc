#include "support/mapped_tree.h"

#include <filesystem>
#include <fstream>

#include "brelk.h"
#include "support/native_platform.h"

namespace brelk::test {

#if defined(_WIN32)

// Windows has no drive map of the library's: the runner maps the letter to
// an empty scratch folder beforehand (subst, or a link in Wine's dosdevices),
// and each test fills it and empties it again.
void MappedTreeTest::SetUp() {
  root_ = std::string(1, letter_) + ":\\";
  ASSERT_TRUE(std::filesystem::is_directory(root_))
      << "drive " << letter_ << ": must be mapped to an empty scratch folder";
  // Listing an empty drive root finds nothing at all (a root has no "." or
  // ".." entries), which std::filesystem reports as an error.
  std::error_code ec;
  const std::filesystem::directory_iterator first(root_, ec);
  ASSERT_TRUE(ec || first == std::filesystem::directory_iterator())
      << "drive " << letter_ << ": is not empty";
}

void MappedTreeTest::TearDown() {
  std::error_code ec;
  if (!std::filesystem::is_directory(root_, ec)) return;
  for (const auto &entry : std::filesystem::directory_iterator(root_, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

#else

void MappedTreeTest::SetUp() {
  root_ = MakeTempDirectory("brelk_tree_");
  ASSERT_FALSE(root_.empty());
  ASSERT_EQ(BrelkMapDrive(letter_, root_.c_str()), 1);
}

void MappedTreeTest::TearDown() {
  BrelkMapDrive(letter_, nullptr);
  if (!root_.empty()) std::filesystem::remove_all(root_);
}

#endif

void MappedTreeTest::File(const std::string &rel, const std::string &content) {
  const std::filesystem::path p = std::filesystem::path(root_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string MappedTreeTest::Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) & 0xff);
  return s;
}

}  // namespace brelk::test
