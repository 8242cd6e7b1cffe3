// Sample trees for end-to-end transfers and their byte-for-byte comparison.
//
// Contract: MakeSampleTree fills an existing (empty) directory with nested
// and empty directories, an empty file, a file of exactly a whole number of
// 1096-byte blocks and random data of the requested size, all from a fixed
// seed so a failing run can be repeated. DescribeTreeDifference compares two
// trees entry by entry (kind, name, size, bytes; empty directories count)
// and returns "" when they are identical, else the first few differences.
#pragma once

#include <cstdint>
#include <string>

namespace brelk::test {

void MakeSampleTree(const std::string &dir, uint64_t randomBytes, uint32_t seed);
std::string DescribeTreeDifference(const std::string &expected, const std::string &actual);

}  // namespace brelk::test
