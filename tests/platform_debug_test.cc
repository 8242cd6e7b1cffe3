/*
 * Installs a sink that appends each debug text to a vector, then compares the vector with what the
 * debug functions were given. Texts are expected unchanged, while a cause line is built from the
 * error record that a failed platform call left on the same thread. The sink and its context are
 * set for the whole process, so each test removes them before its vector goes out of scope.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "platform/debug_output.h"
#include "platform/platform.h"

namespace brelk {
namespace {

void Collect(const char *text, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(text);
}

TEST(DebugOutput, EachTextReachesTheSinkOnceByteForByte) {
  Platform &platform = DefaultPlatform();
  std::vector<std::string> got;
  BrelkSetDebugOutput(Collect, &got);
  DebugText(platform, "Server: start\n\tclients=3\n");
  DebugFormat(platform, "%s %d\n", "lost", 17);
  // Formatted output is cut to 1023 characters, so 1977 of these 3000 are lost; the sink still
  // gets one text and not several pieces.
  DebugFormat(platform, "%s", std::string(3000, 'x').c_str());
  BrelkSetDebugOutput(nullptr, nullptr);
  DebugText(platform, "nobody hears this");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "Server: start\n\tclients=3\n");
  EXPECT_EQ(got[1], "lost 17\n");
  EXPECT_EQ(got[2], std::string(1023, 'x'));
}

TEST(DebugOutput, TheCauseLineNamesTheOperationAndErrnoOrNothing) {
  Platform &platform = DefaultPlatform();
  std::vector<std::string> got;
  BrelkSetDebugOutput(Collect, &got);
  platform.ClearLastError();
  DebugCause(platform);  // no record: no line
  // No drive Q: is mapped here, so the open fails and leaves the record that the next call prints.
  EXPECT_EQ(platform.OpenFile("Q:\\gone", FileMode::kRead), nullptr);
  DebugCause(platform);
  BrelkSetDebugOutput(nullptr, nullptr);
  ASSERT_EQ(got.size(), 1u);
#if defined(_WIN32)
  // The system's own text between the operation and its number: file or
  // path not found (Wine says the former for a drive that does not exist).
  const int number = platform.LastError().error_number;
  EXPECT_TRUE(number == 2 || number == 3) << number;
  const std::string head = "\nBrelk-----Cause: open Q:\\gone for reading: ";
  const std::string tail = " (error " + std::to_string(number) + ")\n";
  ASSERT_GT(got[0].size(), head.size() + tail.size()) << got[0];
  EXPECT_EQ(got[0].substr(0, head.size()), head);
  EXPECT_EQ(got[0].substr(got[0].size() - tail.size()), tail);
#else
  EXPECT_EQ(got[0], "\nBrelk-----Cause: open Q:\\gone: no drive maps it: " +
                        std::string(std::strerror(ENOENT)) + " (errno 2)\n");
#endif
}

}  // namespace
}  // namespace brelk
