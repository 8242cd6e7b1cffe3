// Files and directories of the POSIX platform: DOS paths go through the drive
// map; a path on an unmapped drive behaves like one on a missing drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/drive_map.h"
#include "platform/posix_platform.h"

namespace brelk {
namespace {

IoStatus ErrnoStatus(int err) {
  return (err == ENOSPC || err == EDQUOT) ? IoStatus::kDiskFull : IoStatus::kError;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }

  bool Size(uint64_t *size) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  int64_t ReadAt(uint64_t offset, void *buf, size_t n) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    size_t done = 0;
    while (done < n) {
      ssize_t r = pread(fd_, static_cast<char *>(buf) + done, n - done,
                        static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
  }

  IoStatus WriteAt(uint64_t offset, const void *buf, size_t n) override {
    if (offset > static_cast<uint64_t>(INT64_MAX) - n) return IoStatus::kError;
    size_t done = 0;
    while (done < n) {
      ssize_t w = pwrite(fd_, static_cast<const char *>(buf) + done, n - done,
                         static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno);
      }
      // A write that stores nothing has found no room.
      if (w == 0) return IoStatus::kDiskFull;
      done += static_cast<size_t>(w);
    }
    return IoStatus::kOk;
  }

  IoStatus SetLength(uint64_t length) override {
    if (length > static_cast<uint64_t>(INT64_MAX)) return IoStatus::kError;
    int r;
    do {
      r = ftruncate(fd_, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? IoStatus::kOk : ErrnoStatus(errno);
  }

  IoStatus Sync() override {
    int r;
    do {
      r = fdatasync(fd_);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? IoStatus::kOk : ErrnoStatus(errno);
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<File> MakePosixFile(int fd) { return std::make_unique<PosixFile>(fd); }

std::unique_ptr<File> PosixPlatformImpl::OpenFile(const std::string &path, FileMode mode) {
  std::string native;
  if (!DosToNative(path, &native)) return nullptr;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared below for
  // the regular files that are kept.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case FileMode::kRead:
      flags |= O_RDONLY;
      break;
    case FileMode::kWriteExisting:
      flags |= O_RDWR;
      break;
    case FileMode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  int fd;
  do {
    fd = open(native.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Only regular files are files: a directory, FIFO or device is refused
  // (a directory even opens for reading on Linux).
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

PathKind PosixPlatformImpl::QueryPath(const std::string &path) {
  std::string native;
  struct stat st;
  if (!DosToNative(path, &native) || stat(native.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
}

bool PosixPlatformImpl::ListDirectory(const std::string &path, std::vector<DirEntry> *entries) {
  std::string native;
  if (!DosToNative(path, &native)) return false;
  DIR *dir = opendir(native.c_str());
  if (dir == nullptr) return false;
  std::vector<DirEntry> found;
  errno = 0;
  while (dirent *d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
      struct stat st;
      std::string full = native + (native.back() == '/' ? "" : "/") + name;
      is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    found.push_back(DirEntry{std::move(name), is_dir});
    errno = 0;
  }
  bool ok = errno == 0;
  closedir(dir);
  if (!ok) return false;
  std::sort(found.begin(), found.end(),
            [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
  *entries = std::move(found);
  return true;
}

bool PosixPlatformImpl::CreateDirectory(const std::string &path) {
  std::string native;
  return DosToNative(path, &native) && mkdir(native.c_str(), 0755) == 0;
}

}  // namespace brelk
