#include "dos_path.h"

#include <cctype>

namespace brelk_app {
namespace {

// The longest name SetSelectFiles accepts.
constexpr size_t kMaxSelectName = 260;

bool IsDosForm(const std::string &p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p.size() == 2 || p[2] == '\\');
}

}  // namespace

std::vector<DriveMapping> DefaultDrives() { return {DriveMapping{'Z', "/"}}; }

std::string MakeAbsolute(const std::string &cwd, const std::string &path) {
  std::string joined = (!path.empty() && path[0] == '/') ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t i = 0;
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
  if (spec.size() < 3 || !std::isalpha(static_cast<unsigned char>(spec[0])) || spec[1] != '=') {
    *error = "--drive wants X=DIR (a drive letter and a directory), not '" + spec + "'";
    return false;
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(spec[0])));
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

bool NativeToDos(const std::vector<DriveMapping> &drives, const std::string &abs_path,
                 std::string *dos, std::string *error) {
  const DriveMapping *best = nullptr;
  for (const DriveMapping &d : drives) {
    const std::string &dir = d.directory;
    bool covers;
    if (dir.empty()) {
      covers = false;
    } else if (dir == "/") {
      covers = !abs_path.empty() && abs_path[0] == '/';
    } else {
      covers = abs_path.compare(0, dir.size(), dir) == 0 &&
               (abs_path.size() == dir.size() || abs_path[dir.size()] == '/');
    }
    if (covers && (best == nullptr || dir.size() > best->directory.size())) best = &d;
  }
  if (best == nullptr) {
    *error = "'" + abs_path + "' is not under any mapped drive";
    return false;
  }
  if (abs_path.find('\\') != std::string::npos) {
    *error = "'" + abs_path + "' holds a backslash, which a DOS name reads as a separator";
    return false;
  }
  std::string rest = best->directory == "/" ? abs_path : abs_path.substr(best->directory.size());
  for (char &c : rest) {
    if (c == '/') c = '\\';
  }
  *dos = std::string(1, best->letter) + ":" + (rest.empty() ? "\\" : rest);
  return true;
}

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
  return NativeToDos(DefaultDrives(), MakeAbsolute("/", target), dos, error);
}

std::string SelectionProblem(const std::string &dos) {
  if (dos.size() > kMaxSelectName) {
    return "its name is " + std::to_string(dos.size()) + " characters long (at most " +
           std::to_string(kMaxSelectName) + ")";
  }
  if (dos.size() < 3) return "its name is shorter than 3 characters";
  if (dos[1] != ':') return "its name does not begin with a drive";
  const std::string illegal = "/*?><\"|:";
  const size_t bad = dos.find_first_of(illegal, 3);
  if (bad != std::string::npos) {
    return std::string("its name holds '") + dos[bad] + "', which receivers cannot store";
  }
  return "";
}

}  // namespace brelk_app
