// The name rules the library gives hosts: the selection check agrees with
// SetSelectFiles, and the DOS conversion with the drive map.
#include <string>

#include <gtest/gtest.h>

#include "brelk.h"

namespace {

TEST(CheckSelectName, AnswersWhatSetSelectFilesAnswersForTheName) {
  struct Case {
    std::string name;
    int32_t want;
  } cases[] = {
      {"Z:\\a", SELECT_OK},
      {"Z:\\" + std::string(257, 'x'), SELECT_OK},  // exactly BRELK_MAX_PATH
      {"Z:\\" + std::string(258, 'x'), SELECT_NAME_TOO_LONG},
      {"Z:", SELECT_NAME_TOO_SHORT},
      {"Z\\\\ab", SELECT_NO_DRIVE},
      {"Z:/ab", SELECT_OK},  // the first three characters are not looked at
      {"Z:\\a:b", SELECT_ILLEGAL_CHAR},
      {"Z:\\what?", SELECT_ILLEGAL_CHAR},
      {"Z:\\a|b", SELECT_ILLEGAL_CHAR},
      {"Z:\\a\"b", SELECT_ILLEGAL_CHAR},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BrelkCheckSelectName(c.name.c_str()), c.want) << c.name;
    // SetSelectFiles refuses with the same code (a name it accepts goes on to
    // the expansion, which these missing files leave out).
    if (c.want == SELECT_OK) continue;
    CStringArray selection;
    selection.Add(c.name.c_str());
    EXPECT_EQ(SetSelectFiles(&selection), c.want) << c.name;
  }
  EXPECT_EQ(BrelkCheckSelectName(nullptr), SELECT_ILLEGAL_CHAR);
}

class NativeToDosTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (char c = 'A'; c <= 'Y'; ++c) BrelkMapDrive(c, nullptr);
    BrelkMapDrive('Z', "/");
  }
  static std::string Dos(const char *native) {
    char buf[BRELK_NAME_FIELD_SIZE];
    const int32_t n = BrelkNativeToDos(native, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(none)");
  }
};

TEST_F(NativeToDosTest, LongestMappedDirectoryWinsAtComponentBoundary) {
  ASSERT_EQ(BrelkMapDrive('d', "/srv/data"), 1);
  struct Case {
    const char *native, *want;
  } cases[] = {
      {"/srv/data/a/b.txt", "D:\\a\\b.txt"},
      {"/srv/data", "D:\\"},
      {"/srv/database/x", "Z:\\srv\\database\\x"},  // a longer name, not below /srv/data
      {"/home/anna/r.pdf", "Z:\\home\\anna\\r.pdf"},
      {"/", "Z:\\"},
      {"relative/x", "(none)"},
      // "a\b" is one Linux name but two DOS names: it would name another file.
      {"/tmp/a\\b", "(none)"},
  };
  for (const Case &c : cases) EXPECT_EQ(Dos(c.native), c.want) << c.native;

  BrelkMapDrive('Z', nullptr);
  EXPECT_EQ(Dos("/home/x"), "(none)") << "no drive covers it";
  EXPECT_EQ(Dos("/srv/data/x"), "D:\\x");
}

TEST_F(NativeToDosTest, ReturnsTheWholeLengthAndCutsToTheBuffer) {
  char buf[6];
  EXPECT_EQ(BrelkNativeToDos("/abc/def", buf, sizeof buf), 10);  // Z:\abc\def
  EXPECT_STREQ(buf, "Z:\\ab");
  EXPECT_EQ(BrelkNativeToDos("/abc/def", nullptr, 0), 10);
}

}  // namespace
