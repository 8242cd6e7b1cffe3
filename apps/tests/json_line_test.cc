/*
 * Checks the JSON writer: JsonString quotes and escapes one text, and JsonObject joins fields into
 * a single-line object.
 */
#include "json_line.h"

#include <cmath>

#include <gtest/gtest.h>

namespace brelk_app {
namespace {

TEST(JsonString, EscapesAndRepairsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\\dir\\file", "\"\\\\dir\\\\file\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"latin1 \xe9t\xe9", "\"latin1 \\ufffdt\\ufffd\""},  // 8-bit names that are not UTF-8
      {"\xc3", "\"\\ufffd\""},                             // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                  // overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},       // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
  };
  for (const Case &c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.in;
}

TEST(JsonObject, BuildsFieldsInOrder) {
  // Doubles are written with three decimals, and NaN becomes null because JSON has no such number.
  // AddRaw inserts its text unquoted, so the caller must hand it valid JSON.
  const std::string line = JsonObject()
                               .Add("event", "end")
                               .Add("code", int64_t{1460})
                               .Add("complete", false)
                               .Add("rate", 1.5)
                               .Add("eta", std::nan(""))
                               .AddRaw("failed", "[]")
                               .str();
  EXPECT_EQ(line,
            "{\"event\":\"end\",\"code\":1460,\"complete\":false,\"rate\":1.500,\"eta\":null,"
            "\"failed\":[]}");
  EXPECT_EQ(JsonObject().str(), "{}");
}

}  // namespace
}  // namespace brelk_app
