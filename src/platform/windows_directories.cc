// Directories held open on Windows (Directory in platform.h). A Directory
// holds a handle of its folder opened without FILE_SHARE_DELETE, so nobody
// can rename, replace or remove the folder (or, NTFS refusing to rename a
// folder with open entries below it, any folder above it) while it is held;
// it names entries by the folder's final path, read back from that handle.
// Each component below it is opened with FILE_FLAG_OPEN_REPARSE_POINT and
// refused when it is a reparse point (a symbolic link, junction or mount
// point) or when the path the system holds for it is not the one named (a
// link without a reparse point, as Wine shows Linux links), so no lookup
// leaves the folder. Names that Windows would read as
// something else than the name they are (a device, a stream, a name with a
// trailing dot) are refused as leaving it too.
#include "platform/windows_api.h"

#include <cctype>
#include <random>
#include <string_view>
#include <vector>

#include "platform/windows_platform.h"

namespace brelk {
namespace {

FsStatus Failed(const std::string &operation, DWORD err) {
  RecordWindowsError(operation, err);
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FsStatus::kMissing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FsStatus::kExists;
    case ERROR_DIRECTORY:
      return FsStatus::kNotDirectory;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FsStatus::kDiskFull;
    default:
      return FsStatus::kError;
  }
}

bool IsDeviceName(const std::string &name) {
  // The part before the first dot, without trailing spaces, names the
  // device: "nul.txt" and "CON .log" are devices too.
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char &c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char *device : kDevices)
    if (base == device) return true;
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

// Splits a relative name into its components; false when one of them would
// leave the directory or is not a plain name.
bool SplitRelative(const std::string &rel, std::vector<std::string> *parts) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find_first_of("\\/", pos);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (!IsPlainWindowsName(part)) return false;
    parts->push_back(part);
  }
  return true;
}

std::wstring Join(const std::wstring &dir, const std::string &name) {
  std::wstring path = dir;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path + WidenAnsi(name);
}

// The path the system holds for an open folder ("\\?\C:\dir"): what the
// handle names, whatever links led to it. Empty when it cannot be read.
std::wstring FinalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 2; ++i) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.assign(n + 1, L'\0');
  }
  return std::wstring();
}

// True when the open h is not what path names: a link on the way led
// elsewhere. This also catches links that carry no reparse point of their
// own (a file system that shows its links as plain entries). A handle whose
// path cannot be read counts as leading elsewhere. A short (8.3) name of an
// entry counts as elsewhere too: the system holds its long name.
bool LeadsElsewhere(HANDLE h, const std::wstring &path) {
  const std::wstring final_path = FinalPath(h);
  if (final_path.empty()) return true;
  if (final_path.size() > 0x7fffffff || path.size() > 0x7fffffff) return true;
  return CompareStringOrdinal(final_path.data(), static_cast<int>(final_path.size()), path.data(),
                              static_cast<int>(path.size()), TRUE) != CSTR_EQUAL;
}

enum class Follow { kNo, kYes };

// Opens the folder at path for holding: others may read and write in it,
// nobody may rename or remove it.
FsStatus OpenFolderHandle(const std::wstring &path, Follow follow, HANDLE *out) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (follow == Follow::kNo) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed("open folder " + NarrowAnsi(path), GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Failed("look at folder " + NarrowAnsi(path), err);
  }
  if (follow == Follow::kNo && ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                               LeadsElsewhere(h, path))) {
    CloseHandle(h);
    RecordWindowsError(NarrowAnsi(path) + " is a link", ERROR_CANT_ACCESS_FILE);
    return FsStatus::kEscapes;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    RecordWindowsError(NarrowAnsi(path) + " is not a folder", ERROR_DIRECTORY);
    return FsStatus::kNotDirectory;
  }
  *out = h;
  return FsStatus::kOk;
}

class WindowsDirectory final : public Directory {
 public:
  WindowsDirectory(HANDLE h, std::wstring path) : h_(h), path_(std::move(path)) {}
  ~WindowsDirectory() override { CloseHandle(h_); }

  FsStatus OpenDirectory(const std::string &rel, bool create,
                         std::unique_ptr<Directory> *out) override {
    std::vector<std::string> parts;
    if (!SplitRelative(rel, &parts)) return FsStatus::kEscapes;
    std::wstring path = path_;
    HANDLE held = nullptr;  // the component above the next one, held open
    for (const std::string &part : parts) {
      const std::wstring child = Join(path, part);
      if (create && GetFileAttributesW(child.c_str()) == INVALID_FILE_ATTRIBUTES &&
          !CreateDirectoryW(child.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD err = GetLastError();
        if (held != nullptr) CloseHandle(held);
        return Failed("make folder " + NarrowAnsi(child), err);
      }
      HANDLE h = nullptr;
      const FsStatus st = OpenFolderHandle(child, Follow::kNo, &h);
      if (held != nullptr) CloseHandle(held);
      if (st != FsStatus::kOk) return st;
      held = h;
      path = child;
    }
    if (held == nullptr) {
      // rel named this directory again: a second handle of it.
      const FsStatus st = OpenFolderHandle(path_, Follow::kNo, &held);
      if (st != FsStatus::kOk) return st;
    }
    *out = std::make_unique<WindowsDirectory>(held, path);
    return FsStatus::kOk;
  }

  FsStatus CreateTempFile(const std::string &hint, uint64_t *token,
                          std::unique_ptr<File> *out) override {
    // The file is renamed to hint when complete: a name that Windows would
    // read as another one is refused before any data is written for it.
    if (!IsPlainWindowsName(hint)) return FsStatus::kEscapes;
    uint64_t seed = 0;
    try {
      std::random_device rd;
      seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      seed = static_cast<uint64_t>(GetTickCount64()) * 0x9E3779B97F4A7C15ull;
    }
    std::mt19937_64 gen(seed ^ reinterpret_cast<uintptr_t>(this));
    for (int attempt = 0; attempt < 16; ++attempt) {
      const uint64_t t = gen();
      const std::string name = TempFileName(hint, t);
      if (!IsPlainWindowsName(name)) return FsStatus::kEscapes;
      const std::wstring path = Join(path_, name);
      // CREATE_NEW fails on any entry already there, link or not. Others may
      // read the file and rename it away (the rename that completes it is
      // ours, with the file still open).
      HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
        return Failed("create " + NarrowAnsi(path), err);
      }
      *token = t;
      *out = MakeWindowsFile(h);
      return FsStatus::kOk;
    }
    return FsStatus::kExists;
  }

  FsStatus OpenFile(const std::string &name, std::unique_ptr<File> *out) override {
    if (!IsPlainWindowsName(name)) return FsStatus::kEscapes;
    const std::wstring path = Join(path_, name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failed("open " + NarrowAnsi(path), GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      RecordWindowsError("open " + NarrowAnsi(path) + ": not a file", ERROR_INVALID_FUNCTION);
      return FsStatus::kError;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || LeadsElsewhere(h, path)) {
      CloseHandle(h);
      RecordWindowsError(NarrowAnsi(path) + " is a link", ERROR_CANT_ACCESS_FILE);
      return FsStatus::kEscapes;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CloseHandle(h);
      RecordWindowsError("open " + NarrowAnsi(path) + ": a folder", ERROR_ACCESS_DENIED);
      return FsStatus::kError;
    }
    *out = MakeWindowsFile(h);
    return FsStatus::kOk;
  }

  FsStatus Rename(const std::string &from, const std::string &to) override {
    if (!IsPlainWindowsName(from) || !IsPlainWindowsName(to)) return FsStatus::kEscapes;
    const std::wstring source = Join(path_, from);
    const std::wstring target = Join(path_, to);
    // A link at to is replaced itself; a folder there makes the move fail.
    // Write-through: the new name is on the disk when the call returns.
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return FsStatus::kOk;
    return Failed("rename " + NarrowAnsi(source) + " to " + to, GetLastError());
  }

  FsStatus Remove(const std::string &name) override {
    // A step of a cleanup: records nothing.
    if (!IsPlainWindowsName(name)) return FsStatus::kEscapes;
    const std::wstring path = Join(path_, name);
    if (DeleteFileW(path.c_str())) return FsStatus::kOk;
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? FsStatus::kMissing : FsStatus::kError;
  }

  FsStatus Query(const std::string &name, PathKind *kind) override {
    if (!IsPlainWindowsName(name)) return FsStatus::kEscapes;
    const std::wstring path = Join(path_, name);
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        return Failed("look up " + NarrowAnsi(path), err);
      *kind = PathKind::kMissing;
      return FsStatus::kOk;
    }
    // A link counts as a file whatever it leads to: it is never followed.
    const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    *kind = !link && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDirectory : PathKind::kFile;
    return FsStatus::kOk;
  }

  FsStatus ForEachEntry(const std::function<bool(const std::string &, PathKind)> &fn) override {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return err == ERROR_FILE_NOT_FOUND ? FsStatus::kOk : Failed("list folder " + NarrowAnsi(path_), err);
    }
    do {
      const std::wstring wide = found.cFileName;
      if (wide == L"." || wide == L"..") continue;
      // A reparse point (a link or junction) is never followed: a file.
      const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (!fn(NarrowAnsi(wide), folder ? PathKind::kDirectory : PathKind::kFile)) break;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return FsStatus::kOk;
  }

  uint64_t FileSystemId() override {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(h_, &info) ? uint64_t{info.dwVolumeSerialNumber} + 1 : 0;
  }

  FsStatus Sync() override {
    // NTFS logs the entries of a folder itself, and the renames that complete
    // files are written through (Rename): nothing is left to flush.
    return FsStatus::kOk;
  }

 private:
  const HANDLE h_;
  const std::wstring path_;
};

}  // namespace

bool IsPlainWindowsName(const std::string &name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 32) return false;
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

FsStatus OpenWindowsRootDirectory(const std::string &path, RootKind kind,
                                  std::unique_ptr<Directory> *out) {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
    RecordWindowsError("open " + path + ": not on a drive", ERROR_PATH_NOT_FOUND);
    return FsStatus::kMissing;
  }
  const std::wstring drive = WidenAnsi(path.substr(0, 2) + "\\");
  std::wstring parent;
  std::string last;
  if (kind == RootKind::kDrive) {
    parent = drive;
  } else {
    std::string rest = path.substr(2);
    while (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.pop_back();
    const size_t cut = rest.find_last_of("\\/");
    last = cut == std::string::npos ? rest : rest.substr(cut + 1);
    const std::string above = cut == std::string::npos ? "" : rest.substr(0, cut);
    parent = WidenAnsi(path.substr(0, 2) + (above.empty() ? "\\" : above));
    if (!last.empty() && !IsPlainWindowsName(last)) {
      RecordWindowsError("open " + path, ERROR_INVALID_NAME);
      return FsStatus::kEscapes;
    }
  }
  // The folders above the root are the owner's choice, links or not; from
  // the root down nothing is followed.
  HANDLE h = nullptr;
  FsStatus st = OpenFolderHandle(parent, Follow::kYes, &h);
  if (st != FsStatus::kOk) return st;
  std::wstring held = FinalPath(h);
  if (held.empty()) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Failed("read the path of " + NarrowAnsi(parent), err);
  }
  auto dir = std::make_unique<WindowsDirectory>(h, held);
  if (last.empty()) {
    *out = std::move(dir);
    return FsStatus::kOk;
  }
  return dir->OpenDirectory(last, /*create=*/true, out);
}

}  // namespace brelk
