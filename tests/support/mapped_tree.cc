#include "support/mapped_tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "brelk.h"

namespace brelk::test {

void MappedTreeTest::SetUp() {
  char tmpl[] = "/tmp/brelk_tree_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  ASSERT_EQ(BrelkMapDrive(letter_, root_.c_str()), 1);
}

void MappedTreeTest::TearDown() {
  BrelkMapDrive(letter_, nullptr);
  if (!root_.empty()) std::filesystem::remove_all(root_);
}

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
