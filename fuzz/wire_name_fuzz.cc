// ConvertWireName on an arbitrary name field and length, for each mix of
// sender and receiver family. The field is a buffer of exactly 520 bytes, so
// ASan sees a read past it; the text never holds more than the field.
//
// Input: byte 0 picks the families (bit 0 sender NT, bit 1 receiver NT),
// bytes 1..4 the length value, the rest fills the field (zeros after it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/multicast_client.h"
#include "fuzz_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static brelk::fuzz::FuzzPlatform *platform = [] {
    auto *p = new brelk::fuzz::FuzzPlatform();
    return p;
  }();
  if (size < 5) return 0;
  static CMultiCastClient client(*platform);
  client.SetFamiliesForTests((data[0] >> 1) & 1, data[0] & 1);
  std::vector<uint8_t> field(brelk::NAME_FIELD_SIZE, 0);
  std::memcpy(field.data(), data + 5, std::min(size - 5, field.size()));
  brelk::NameField name{field.data(), brelk::ReadU32(data + 1)};
  std::string text = client.ConvertWireName(name);
  if (text.size() > brelk::NAME_FIELD_SIZE) abort();
  // Whatever the family, the text never runs past the first zero byte.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) abort();
  return 0;
}
