// One JSON object per line, for --json. Names from the wire are 8-bit text
// that need not be UTF-8: valid UTF-8 passes through, every other byte
// becomes U+FFFD, so each line is always valid JSON.
#ifndef BRELK_APPS_JSON_LINE_H_
#define BRELK_APPS_JSON_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace brelk_app {

// text as a quoted JSON string.
std::string JsonString(std::string_view text);

// Builds {"key":value,...} in the order the fields are added.
class JsonObject {
 public:
  JsonObject &Add(std::string_view key, std::string_view value);
  JsonObject &Add(std::string_view key, const char *value) { return Add(key, std::string_view(value)); }
  JsonObject &Add(std::string_view key, int64_t value);
  JsonObject &Add(std::string_view key, int32_t value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObject &Add(std::string_view key, uint64_t value);
  // Non-finite numbers are written as null.
  JsonObject &Add(std::string_view key, double value);
  JsonObject &Add(std::string_view key, bool value);
  // value must already be JSON (an array or object built elsewhere).
  JsonObject &AddRaw(std::string_view key, std::string_view json);
  std::string str() const { return body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_ = "{";
};

}  // namespace brelk_app

#endif  // BRELK_APPS_JSON_LINE_H_
