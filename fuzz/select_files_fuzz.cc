// The selection's name checks and expansion, on arbitrary names,
// over a small tree on the sandbox drive T:. Names may reach only T:
// (anything else behaves as a missing drive).
//
// Input: byte 0 bit 0 = subdirectories on; the rest is the list of names,
// one per line (at most 8).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_platform.h"
#include "server/selection.h"

namespace {

brelk::fuzz::FuzzPlatform *Platform() {
  static brelk::fuzz::FuzzPlatform *platform = [] {
    auto *p = new brelk::fuzz::FuzzPlatform();
    namespace fs = std::filesystem;
    fs::path root(p->sandbox());
    fs::create_directories(root / "src" / "sub" / "deeper");
    fs::create_directories(root / "src" / "empty");
    std::ofstream(root / "src" / "a.txt") << "hello";
    std::ofstream(root / "src" / "sub" / "b.bin") << std::string(3000, 'b');
    std::ofstream(root / "src" / "sub" / "deeper" / "c") << "";
    return p;
  }();
  return platform;
}

void CheckField(const uint8_t *field, int32_t length) {
  const void *zero = std::memchr(field, 0, brelk::NAME_FIELD_SIZE);
  if (zero == nullptr) abort();  // a field always holds its terminator
  size_t text = static_cast<size_t>(static_cast<const uint8_t *>(zero) - field);
  if (length != static_cast<int32_t>(text + 1)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  brelk::fuzz::FuzzPlatform *platform = Platform();
  if (size < 1) return 0;
  brelk::Selection selection(*platform);
  CStringArray names;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t start = 0;
  for (int i = 0; i < 8 && start <= rest.size(); ++i) {
    size_t end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    names.Add(rest.substr(start, end - start).c_str());
    start = end + 1;
  }
  selection.SetSubDirTrans(data[0] & 1);
  int32_t code = selection.Select(&names);
  if (code < 1 || code > 7) abort();
  for (const NameRecord *r : selection.SelectList()) CheckField(r->Name, r->Length);
  // 1 and 7 (something left out) both come after the expansion.
  if (code != 1 && code != 7) return 0;
  uint64_t blocks = 0;
  for (const FileRecord *f : selection.FileList()) {
    CheckField(f->FullPath, f->FullPathLength);
    CheckField(f->RelativeName, f->RelativeNameLength);
    // Relative names come from the last selected name's folder; names taken
    // from other folders may lack the leading backslash, and receivers then
    // refuse that file (1001), so that is not checked here.
    if (f->Blocks == 0) abort();
    blocks += f->Blocks;
  }
  for (const NameRecord *r : selection.EmptyDirList()) CheckField(r->Name, r->Length);
  if (blocks > UINT32_MAX) abort();
  return 0;
}
