#include <gtest/gtest.h>

#include "brelk.h"

namespace {

TEST(StringArrayExports, AddCopiesAndCounts) {
  CStringArray *a = BrelkNewStringArray();
  ASSERT_NE(a, nullptr);
  char text[] = "Z:\\data\\a.txt";
  EXPECT_EQ(BrelkStringArrayAdd(a, text), 1);
  text[0] = 'Y';  // the array keeps its own copy
  EXPECT_EQ(BrelkStringArrayAdd(a, "Z:\\b"), 2);
  EXPECT_EQ(BrelkStringArrayAdd(a, nullptr), 0);
  EXPECT_EQ(BrelkStringArrayAdd(nullptr, "x"), 0);
  ASSERT_EQ(a->GetSize(), 2);
  EXPECT_EQ(a->GetAt(0), "Z:\\data\\a.txt");
  EXPECT_EQ(a->GetAt(1), "Z:\\b");
  BrelkFreeStringArray(a);
  BrelkFreeStringArray(nullptr);
}

}  // namespace
