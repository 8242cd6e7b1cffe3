/*
 * Translates between DOS-style and native paths through one table of 26 optional directories,
 * indexed by letter and shared by all callers. Both directions are pure text work: neither asks
 * the file system whether anything exists. The table's mutex is held only while a mapping is read
 * or changed, and results are built from copies. MapDrive stores directories without a trailing
 * slash, which the prefix match in NativeToDos relies on.
 */
#include "platform/drive_map.h"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "brelk.h"

namespace brelk {
namespace {

struct DriveTable {
  std::mutex mu;
  std::array<std::optional<std::string>, 26> dirs;
  DriveTable() { dirs['Z' - 'A'] = "/"; }
};

DriveTable &Table() {
  static DriveTable *table = new DriveTable;  // outlives every static user
  return *table;
}

int LetterIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return -1;
}

// Drops trailing slashes except for the root itself.
std::string TrimDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = "/";
  return dir;
}

}  // namespace

bool DosToNative(const std::string &dos, std::string *native) {
  if (dos.size() < 2 || dos[1] != ':') return false;
  int index = LetterIndex(dos[0]);
  if (index < 0) return false;
  std::string base;
  {
    DriveTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!t.dirs[index]) return false;
    base = *t.dirs[index];
  }
  // Rest of the path, split on either separator. Empty components and "."
  // vanish; ".." climbs, but never above the drive's directory, as on a
  // Windows drive root ("C:\\..\\x" is "C:\\x").
  std::vector<std::string> parts;
  std::string component;
  auto flush = [&] {
    if (component == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!component.empty() && component != ".") {
      parts.push_back(component);
    }
    component.clear();
  };
  for (size_t i = 2; i < dos.size(); ++i) {
    char c = dos[i];
    if (c == '\\' || c == '/') {
      flush();
    } else {
      component += c;
    }
  }
  // No separator follows the last component, so it is still pending here. With X: on "/srv",
  // "X:\\a\\..\\b" leaves only "b" and gives "/srv/b".
  flush();
  std::string out = base;
  for (const std::string &part : parts) {
    // A base of "/" already ends in a slash, so "Z:\\a" becomes "/a" and not "//a".
    if (out.back() != '/') out += '/';
    out += part;
  }
  *native = out;
  return true;
}

bool NativeToDos(const std::string &native_abs, std::string *dos) {
  if (native_abs.empty() || native_abs[0] != '/') return false;
  int best = -1;
  size_t best_len = 0;
  {
    DriveTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    for (int i = 0; i < 26; ++i) {
      if (!t.dirs[i]) continue;
      const std::string &dir = *t.dirs[i];
      bool covers;
      if (dir == "/") {
        covers = true;
      } else {
        // The character after the prefix must end a component: "/data" covers "/data" and
        // "/data/x" but not "/database".
        covers = native_abs.compare(0, dir.size(), dir) == 0 &&
                 (native_abs.size() == dir.size() || native_abs[dir.size()] == '/');
      }
      // Z: = "/" covers everything; a longer directory wins, ties go to the
      // earlier letter.
      size_t len = dir == "/" ? 0 : dir.size();
      if (covers && (best < 0 || len > best_len)) {
        best = i;
        best_len = len;
      }
    }
  }
  if (best < 0) return false;
  std::string out;
  out += static_cast<char>('A' + best);
  out += ":\\";
  // The root counts as length 0, so its slash stays in rest like that of any other drive. With D:
  // on "/srv/data", "/srv/data//a/" leaves "//a/", which becomes "D:\\a": runs of slashes collapse
  // and a trailing one is dropped.
  std::string rest = native_abs.substr(best_len);
  bool need_sep = false;
  for (char c : rest) {
    if (c == '/') {
      need_sep = true;
      continue;
    }
    if (need_sep && out.back() != '\\') out += '\\';
    need_sep = false;
    out += c;
  }
  *dos = out;
  return true;
}

bool MapDrive(char letter, const char *directory) {
  int index = LetterIndex(letter);
  if (index < 0) return false;
  DriveTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (directory == nullptr) {
    t.dirs[index].reset();
  } else {
    t.dirs[index] = TrimDir(directory);
  }
  return true;
}

}  // namespace brelk
