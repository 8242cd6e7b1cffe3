// Files and directory listings of the Windows platform. Files are opened
// with the sharing the system's own users expect of a copy tool: a file being
// read may be read by others but not changed under the reader, a file being
// written may be read but not written by anyone else.
#include "platform/windows_api.h"

#include <algorithm>
#include <limits>

#include "platform/windows_platform.h"

namespace brelk {
namespace {

// The distance from 1601, where file times start, to 1970: 11,644,473,600 seconds in ticks of 100
// ns.
constexpr int64_t kWindowsToUnixEpoch100ns = 116444736000000000LL;

// Turns ticks since 1601 into nanoseconds since 1970. A time 10,000,000 ticks after the epoch
// gives 1,000,000,000; one before 1970 comes out negative.
int64_t FileTimeNs(const FILETIME &ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kWindowsToUnixEpoch100ns) * 100;
}

// A positioned read or write at byte `at` of a file opened for it.
OVERLAPPED OverlappedAt(uint64_t at) {
  // The position travels as two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(at);
  ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  return ov;
}

// The caller passes the error code in, since recording it makes system calls that may replace the
// thread's last error.
IoStatus IoFailed(const char *operation, DWORD err) {
  RecordWindowsError(operation, err);
  return (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) ? IoStatus::kDiskFull
                                                                    : IoStatus::kError;
}

// Owns its handle and closes it on destruction. Each read or write carries its own offset, so no
// method depends on where an earlier one left the file pointer.
class WindowsFile final : public File {
 public:
  explicit WindowsFile(HANDLE h) : h_(h) {}
  ~WindowsFile() override { CloseHandle(h_); }

  // On failure the output is left untouched and no cause is recorded; Stamp does the same.
  bool Size(uint64_t *size) override {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h_, &li)) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
  }

  bool Stamp(FileStamp *stamp) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info)) return false;
    // Size and time come from one query. A high half of 1 and a low half of 5 make 4,294,967,301
    // bytes.
    stamp->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp->modified_ns = FileTimeNs(info.ftLastWriteTime);
    return true;
  }

  // Reads until n bytes are in or the file ends, so a short count means the end was reached: 50
  // bytes asked for at offset 90 of a 100-byte file return 10. A failure returns -1 even when
  // earlier chunks arrived.
  int64_t ReadAt(uint64_t offset, void *buf, size_t n) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    size_t done = 0;
    while (done < n) {
      // The system's count is 32 bits wide, so large requests go in pieces of at most 1 GiB: 2.5
      // GiB takes pieces of 1, 1 and 0.5.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
      OVERLAPPED ov = OverlappedAt(offset + done);
      DWORD got = 0;
      if (!ReadFile(h_, static_cast<char *>(buf) + done, chunk, &got, &ov)) {
        const DWORD err = GetLastError();
        // A positioned read that starts at or past the end fails with this code instead of
        // succeeding with zero bytes; here it is a normal end.
        if (err == ERROR_HANDLE_EOF) break;
        RecordWindowsError("read from a file", err);
        return -1;
      }
      // Without this, a read that brings nothing would repeat forever.
      if (got == 0) break;
      done += got;
    }
    return static_cast<int64_t>(done);
  }

  // Either all n bytes are written or a failure is returned; chunks written before the failure
  // stay in the file.
  IoStatus WriteAt(uint64_t offset, const void *buf, size_t n) override {
    // n is taken from the limit rather than added to offset, where a huge offset could wrap round
    // and pass. This refusal records no cause.
    if (offset > static_cast<uint64_t>(INT64_MAX) - n) return IoStatus::kError;
    size_t done = 0;
    while (done < n) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
      OVERLAPPED ov = OverlappedAt(offset + done);
      DWORD put = 0;
      if (!WriteFile(h_, static_cast<const char *>(buf) + done, chunk, &put, &ov))
        return IoFailed("write to a file", GetLastError());
      // A write that stores nothing has found no room.
      if (put == 0) return IoFailed("write to a file", ERROR_DISK_FULL);
      done += put;
    }
    return IoStatus::kOk;
  }

  IoStatus SetLength(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) return IoStatus::kError;
    // Sets the end through the handle, to shrink or to grow, without moving the file pointer as
    // SetEndOfFile would require.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info)) return IoStatus::kOk;
    return IoFailed("set the length of a file", GetLastError());
  }

  // Flushing needs write access, so a file opened with kRead gets kError here.
  IoStatus Sync() override {
    if (FlushFileBuffers(h_)) return IoStatus::kOk;
    return IoFailed("sync a file", GetLastError());
  }

 private:
  const HANDLE h_;
};

// True for "C:", "C:\" and "C:\/", false for "C:\a". The character before the colon is not
// checked.
bool IsDriveRoot(const std::string &path) {
  return path.size() >= 2 && path[1] == ':' &&
         path.find_first_not_of("\\/", 2) == std::string::npos;
}

// The kind of what a reparse point (link, junction, mount point) leads to.
PathKind KindBehindLink(const std::wstring &wide) {
  // Access 0 asks for attributes only, which avoids most sharing conflicts. Backup semantics are
  // required to open a directory, and without the open-reparse-point flag the system follows the
  // link to its target.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A link whose target is gone or cannot be opened ends here.
  if (h == INVALID_HANDLE_VALUE) return PathKind::kOther;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!ok) return PathKind::kOther;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kLinkToDirectory;
  return type == FILE_TYPE_DISK ? PathKind::kLinkToFile : PathKind::kOther;
}

// The attributes describe the link itself, so its target must be opened to learn the kind. With
// follow set, a link answers as the plain file or directory behind it; otherwise it stays a link.
PathKind KindOfAttributes(DWORD attrs, const std::wstring &wide, bool follow) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const PathKind behind = KindBehindLink(wide);
    if (!follow) return behind;
    if (behind == PathKind::kLinkToDirectory) return PathKind::kDirectory;
    if (behind == PathKind::kLinkToFile) return PathKind::kFile;
    return PathKind::kOther;
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kDirectory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

}  // namespace

// Takes over the handle: the returned object closes it.
std::unique_ptr<File> MakeWindowsFile(void *h) { return std::make_unique<WindowsFile>(h); }

std::unique_ptr<File> WindowsPlatformImpl::OpenFile(const std::string &path, FileMode mode) {
  const std::wstring wide = WidenAnsi(path);
  const char *how = mode == FileMode::kRead ? " for reading" : " for writing";
  if (wide.empty()) {
    RecordWindowsError("open " + path + how, ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  // Both writing modes keep read access too. kWriteExisting fails when the file is missing, while
  // kCreate makes it or empties the one already there.
  switch (mode) {
    case FileMode::kRead:
      break;
    case FileMode::kWriteExisting:
      access |= GENERIC_WRITE;
      break;
    case FileMode::kCreate:
      access |= GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
  }
  // Others may read, nobody else may write while the file is open.
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RecordWindowsError("open " + path + how, GetLastError());
    return nullptr;
  }
  // Only files on a disk are files: a device (CON, NUL, a pipe) is refused.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    RecordWindowsError("open " + path + how, ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  return std::make_unique<WindowsFile>(h);
}

PathKind WindowsPlatformImpl::QueryPath(const std::string &path) {
  const std::wstring wide = WidenAnsi(path);
  if (wide.empty()) return PathKind::kMissing;
  // Any failure, such as denied access, reads as missing, and no cause is recorded.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  // A drive's root is what it leads to (a mounted volume is a reparse point
  // of its own).
  return KindOfAttributes(attrs, wide, IsDriveRoot(path));
}

bool WindowsPlatformImpl::ListDirectory(const std::string &path, std::vector<DirEntry> *entries) {
  // Trailing separators go, but three characters stay so that a root keeps its own: "C:\tmp\"
  // searches "C:\tmp\*", and "C:\" searches "C:\*".
  std::string dir = path;
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  const std::string sep = (!dir.empty() && dir.back() != '\\' && dir.back() != '/') ? "\\" : "";
  const std::wstring pattern = WidenAnsi(dir + sep + "*");
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    RecordWindowsError("list " + path, GetLastError());
    return false;
  }
  std::vector<DirEntry> list;
  // The first entry was already filled in by FindFirstFileW, so the search advances only after
  // each pass, including those that skip an entry.
  for (bool more = true; more; more = FindNextFileW(h, &found) != FALSE) {
    const std::wstring wname = found.cFileName;
    if (wname == L"." || wname == L"..") continue;
    std::string name = NarrowAnsi(wname);
    // A character the code page lacks comes out as "?", which the sender's
    // name rules refuse and report.
    if (name.empty()) continue;
    // Worked out before the name is moved into the list, as the path is built from it.
    const PathKind kind =
        KindOfAttributes(found.dwFileAttributes, WidenAnsi(dir + sep + name), false);
    list.push_back(DirEntry{std::move(name), kind});
  }
  // Read before FindClose, which may replace it. A search that ran to its end also stops with an
  // error, ERROR_NO_MORE_FILES; any other code discards the partial list and leaves *entries as it
  // was.
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    RecordWindowsError("list " + path, err);
    return false;
  }
  // Byte order, independent of the file system's own: "B" comes before "a".
  std::sort(list.begin(), list.end(),
            [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
  *entries = std::move(list);
  return true;
}

// Makes one level only: a missing parent is a failure, and so is a directory that already exists.
bool WindowsPlatformImpl::CreateDirectory(const std::string &path) {
  const std::wstring wide = WidenAnsi(path);
  if (!wide.empty() && CreateDirectoryW(wide.c_str(), nullptr)) return true;
  RecordWindowsError("make directory " + path, wide.empty() ? ERROR_INVALID_NAME : GetLastError());
  return false;
}

FsStatus WindowsPlatformImpl::OpenRootDirectory(const std::string &path, RootKind kind,
                                                std::unique_ptr<Directory> *out) {
  return OpenWindowsRootDirectory(path, kind, out);
}

}  // namespace brelk
