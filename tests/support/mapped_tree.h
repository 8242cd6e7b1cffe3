// A temporary directory mapped as one drive letter for the length of a test,
// so that the sender's DOS paths ("T:\\dir\\file") name files the test
// writes. Contract: SetUp makes the directory and maps the letter; TearDown
// unmaps it and removes the directory with everything in it. On Windows the
// letter must already name an empty scratch folder (the runner maps it); the
// test fills it and TearDown empties it.
#ifndef BRELK_TESTS_SUPPORT_MAPPED_TREE_H_
#define BRELK_TESTS_SUPPORT_MAPPED_TREE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace brelk::test {

class MappedTreeTest : public ::testing::Test {
 protected:
  explicit MappedTreeTest(char letter) : letter_(letter) {}
  void SetUp() override;
  void TearDown() override;

  // Writes content to rel below the tree, making its folders.
  void File(const std::string &rel, const std::string &content);
  // n bytes that differ from block to block (seed tells files apart).
  static std::string Pattern(size_t n, int seed);

  std::string root_;

 private:
  char letter_;
};

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_MAPPED_TREE_H_
