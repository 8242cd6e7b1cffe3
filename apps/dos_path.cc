/*
 * Converts between native absolute paths and DOS names, using a list that maps drive letters to
 * directories. MakeAbsolute is the base: it normalises paths purely as text, and the other
 * functions rely on its form with a leading slash and no trailing one. An entry with an empty
 * directory means the letter is explicitly unmapped, and lookups skip it. Functions that can fail
 * return false and put a message in error.
 */
#include "dos_path.h"

#include <cctype>

#include "brelk.h"

namespace brelk_app {
namespace {

// Accepts "D:" and "D:\in", but not "D:in" or "D:/in".
bool IsDosForm(const std::string &p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p.size() == 2 || p[2] == '\\');
}

}  // namespace

std::vector<DriveMapping> DefaultDrives() { return {DriveMapping{'Z', "/"}}; }

// Works on text alone, so links are not followed. With cwd "/srv", "a/./b/../c" becomes
// "/srv/a/c"; a ".." at the top is dropped, so "/../x" gives "/x".
std::string MakeAbsolute(const std::string &cwd, const std::string &path) {
  std::string joined = (!path.empty() && path[0] == '/') ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t i = 0;
  // The last part has no slash after it; j is then the size, and i moves one past it, which ends
  // the loop.
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool AddDriveSpec(const std::string &spec, const std::string &cwd,
                  std::vector<DriveMapping> *drives, std::string *error) {
  // The minimum of three characters ensures that something follows the "=", since an empty
  // directory would be resolved to cwd.
  if (spec.size() < 3 || !std::isalpha(static_cast<unsigned char>(spec[0])) || spec[1] != '=') {
    *error = "--drive wants X=DIR (a drive letter and a directory), not '" + spec + "'";
    return false;
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(spec[0])));
  // Only the exact word "none" unmaps; a directory of that name can be given as "./none".
  const std::string dir = spec.substr(2) == "none" ? "" : MakeAbsolute(cwd, spec.substr(2));
  for (DriveMapping &d : *drives) {
    if (d.letter == letter) {
      d.directory = dir;
      return true;
    }
  }
  drives->push_back(DriveMapping{letter, dir});
  return true;
}

std::string NativeOfDos(const std::vector<DriveMapping> &drives, const std::string &dos) {
  if (dos.size() < 2 || dos[1] != ':') return dos;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dos[0])));
  for (const DriveMapping &d : drives) {
    if (d.letter != letter || d.directory.empty()) continue;
    std::string rest = dos.substr(2);
    for (char &c : rest) {
      if (c == '\\') c = '/';
    }
    // The doubled slash that arises here is removed by MakeAbsolute: with D mapped to /srv,
    // "D:\in" becomes "/srv//in" and then "/srv/in".
    return MakeAbsolute("/", d.directory + "/" + rest);
  }
  return dos;
}

bool Covers(const std::vector<DriveMapping> &drives, const std::string &abs_path) {
  for (const DriveMapping &d : drives) {
    const std::string &dir = d.directory;
    if (dir.empty()) continue;
    // The character after the prefix must be a slash, so "/home" covers "/home/ann" but not
    // "/homes". "/" needs its own case because it already ends in that slash.
    if (dir == "/" ? !abs_path.empty() && abs_path[0] == '/'
                   : abs_path.compare(0, dir.size(), dir) == 0 &&
                         (abs_path.size() == dir.size() || abs_path[dir.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool LibraryDosName(const std::string &abs_path, std::string *dos, std::string *error) {
  // The first call only asks for the length. The buffer gets one more character for the
  // terminator, which the resize below cuts off again.
  const int32_t n = BrelkNativeToDos(abs_path.c_str(), nullptr, 0);
  if (n > 0) {
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    BrelkNativeToDos(abs_path.c_str(), buf.data(), n + 1);
    buf.resize(static_cast<size_t>(n));
    *dos = buf;
    return true;
  }
  if (abs_path.find('\\') != std::string::npos) {
    *error = "'" + abs_path + "' holds a backslash, which a DOS name reads as a separator";
  } else {
    *error = "'" + abs_path + "' is not under any mapped drive";
  }
  return false;
}

// A DOS form is passed on unchanged. A native path is normalised and put on Z:, so "/srv/in/"
// becomes "Z:\srv\in" and "/" becomes "Z:\".
bool TargetToDos(const std::string &target, std::string *dos, std::string *error) {
  if (IsDosForm(target)) {
    *dos = target;
    return true;
  }
  if (target.empty() || target[0] != '/') {
    *error = "--target wants an absolute path on the receivers (or a DOS form like D:\\in), not '" +
             target + "'";
    return false;
  }
  // Receivers map Z: to "/" unless told otherwise.
  std::string rest = MakeAbsolute("/", target);
  // Checked before the slashes are replaced, since afterwards a backslash from the name could not
  // be told from a separator.
  if (rest.find('\\') != std::string::npos) {
    *error = "'" + rest + "' holds a backslash, which a DOS name reads as a separator";
    return false;
  }
  for (char &c : rest) {
    if (c == '/') c = '\\';
  }
  *dos = "Z:" + rest;
  return true;
}

// Returns an empty string when the name can be selected.
std::string SelectionProblem(const std::string &dos) {
  switch (BrelkCheckSelectName(dos.c_str())) {
    case SELECT_OK:
      return "";
    case SELECT_NAME_TOO_LONG:
      return "its name is " + std::to_string(dos.size()) + " characters long (at most " +
             std::to_string(BRELK_MAX_PATH) + ")";
    case SELECT_NAME_TOO_SHORT:
      return "its name is shorter than 3 characters";
    case SELECT_NO_DRIVE:
      return "its name does not begin with a drive";
    default: {
      // The search starts after the drive prefix, as in "Z:\". If it finds nothing, bad is npos
      // and the message shows '?'.
      const size_t bad = dos.find_first_of(BRELK_ILLEGAL_NAME_CHARS, 3);
      return std::string("its name holds '") + (bad < dos.size() ? dos[bad] : '?') +
             "', which receivers cannot store";
    }
  }
}

}  // namespace brelk_app
