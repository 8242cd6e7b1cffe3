/*
 * Writes a sample directory tree to disk and compares two trees by reading both fully into memory.
 * The random files are drawn from one generator in a fixed order, so the same seed and size give
 * the same bytes. The comparison turns both roots into sorted maps, walks the expected one for
 * missing or differing entries, then the actual one for extras.
 */
#include "support/e2e_tree.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <system_error>

namespace brelk::test {
namespace fs = std::filesystem;
namespace {

void WriteRandom(const fs::path &file, uint64_t bytes, std::mt19937 &rng) {
  std::ofstream out(file, std::ios::binary);
  std::string chunk;
  while (bytes > 0) {
    // Goes out in chunks of at most 64 KiB: 70000 bytes become 65536 and then 4464.
    const uint64_t n = bytes < 65536 ? bytes : 65536;
    chunk.resize(n);
    for (auto &c : chunk) c = static_cast<char>(rng() & 0xFF);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// Relative path -> "d" for a directory, or "f" + contents for a file.
std::map<std::string, std::string> Snapshot(const fs::path &root, std::string *error) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    *error = root.string() + " is not a directory";
    return entries;
  }
  // An error of the walk lands in ec and ends the loop, so a half-listed tree is reported below
  // instead of compared.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      entries[rel] = "d";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      entries[rel] = "f" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (ec) *error = "cannot list " + root.string() + ": " + ec.message();
  return entries;
}

}  // namespace

void MakeSampleTree(const std::string &dir, uint64_t randomBytes, uint32_t seed) {
  std::mt19937 rng(seed);
  const fs::path root(dir);
  fs::create_directories(root / "docs" / "notes" / "old");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "media" / "nothing" / "here");
  std::ofstream(root / "docs" / "empty.txt");
  std::ofstream(root / "docs" / "notes" / "hello.txt") << "hello from the sender\n";
  // Whole blocks: the file's last block carries no bytes.
  WriteRandom(root / "docs" / "seven_blocks.bin", 7 * 1096, rng);
  // Drawn after seven_blocks.bin from the same rng: another randomBytes changes this file and
  // odd.bin, not the earlier one.
  WriteRandom(root / "media" / "random.bin", randomBytes, rng);
  WriteRandom(root / "media" / "odd.bin", 12345, rng);
}

std::string DescribeTreeDifference(const std::string &expected, const std::string &actual) {
  std::string error;
  const auto want = Snapshot(expected, &error);
  const auto got = Snapshot(actual, &error);
  if (!error.empty()) return error;
  std::string out;
  int shown = 0;
  auto note = [&](const std::string &line) {
    // Counts on past 5 for the closing line: 8 differences print 5 and "... 3 more".
    if (shown++ < 5) out += line + "\n";
  };
  for (const auto &[name, body] : want) {
    const auto it = got.find(name);
    if (it == got.end()) {
      note("missing: " + name);
    } else if (it->second != body) {
      // The tag letter is the first byte of both bodies, hence size() - 1; a directory shows 0
      // bytes.
      note((body == "d" || it->second == "d" ? "kind differs: " : "contents differ: ") + name +
           " (" + std::to_string(body.size() - 1) + " bytes expected, " +
           std::to_string(it->second.size() - 1) + " found)");
    }
  }
  for (const auto &[name, body] : got) {
    if (!want.count(name)) note("unexpected: " + name);
  }
  if (shown > 5) out += "... " + std::to_string(shown - 5) + " more\n";
  return out;
}

}  // namespace brelk::test
