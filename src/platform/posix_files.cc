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

// The kind of what lstat found; a link is judged by what it leads to.
// target() stats the link's target and is called only for links.
template <typename StatTarget>
PathKind KindOf(const struct stat &st, StatTarget target) {
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (!S_ISLNK(st.st_mode)) return PathKind::kOther;
  struct stat to;
  if (!target(&to)) return PathKind::kOther;
  if (S_ISREG(to.st_mode)) return PathKind::kLinkToFile;
  if (S_ISDIR(to.st_mode)) return PathKind::kLinkToDirectory;
  return PathKind::kOther;
}

IoStatus ErrnoStatus(const char *operation, int err) {
  RecordPosixError(operation, err);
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

  bool Stamp(FileStamp *stamp) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    stamp->size = static_cast<uint64_t>(st.st_size);
    stamp->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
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
        RecordPosixError("read from a file", errno);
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
        return ErrnoStatus("write to a file", errno);
      }
      // A write that stores nothing has found no room.
      if (w == 0) return ErrnoStatus("write to a file", ENOSPC);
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
    return r == 0 ? IoStatus::kOk : ErrnoStatus("set the length of a file", errno);
  }

  IoStatus Sync() override {
    int r;
    do {
      r = fdatasync(fd_);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? IoStatus::kOk : ErrnoStatus("sync a file", errno);
  }

  void StartWriteback(uint64_t offset, uint64_t length) override {
    if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
        length > static_cast<uint64_t>(INT64_MAX) - offset)
      return;
    // Pages already under writeback are skipped, not waited for. A failure
    // is not recorded: it would hide the one the caller is to explain, and
    // the flush meets it again.
#if defined(SYNC_FILE_RANGE_WRITE)
    (void)sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#endif
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<File> MakePosixFile(int fd) { return std::make_unique<PosixFile>(fd); }

std::unique_ptr<File> PosixPlatformImpl::OpenFile(const std::string &path, FileMode mode) {
  std::string native;
  if (!DosToNative(path, &native)) {
    RecordPosixError("open " + path + ": no drive maps it", ENOENT);
    return nullptr;
  }
  const char *how = mode == FileMode::kRead ? " for reading" : " for writing";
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
  if (fd < 0) {
    RecordPosixError("open " + native + how, errno);
    return nullptr;
  }
  // Only regular files are files: a directory, FIFO or device is refused
  // (a directory even opens for reading on Linux).
  struct stat st {};
  errno = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    // Whatever opened that is not a regular file has no errno of its own.
    const int err = errno != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    RecordPosixError("open " + native + how, err);
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

PathKind PosixPlatformImpl::QueryPath(const std::string &path) {
  std::string native;
  if (!DosToNative(path, &native)) return PathKind::kMissing;
  // The folder a drive is mapped to is the owner's choice, link or not.
  const bool drive_root = path.find_first_not_of("\\/", 2) == std::string::npos;
  struct stat st;
  if ((drive_root ? stat(native.c_str(), &st) : lstat(native.c_str(), &st)) != 0) {
    return PathKind::kMissing;
  }
  return KindOf(st, [&native](struct stat *to) { return stat(native.c_str(), to) == 0; });
}

bool PosixPlatformImpl::ListDirectory(const std::string &path, std::vector<DirEntry> *entries) {
  std::string native;
  if (!DosToNative(path, &native)) {
    RecordPosixError("list " + path + ": no drive maps it", ENOENT);
    return false;
  }
  DIR *dir = opendir(native.c_str());
  if (dir == nullptr) {
    RecordPosixError("list " + native, errno);
    return false;
  }
  std::vector<DirEntry> found;
  errno = 0;
  while (dirent *d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    PathKind kind = d->d_type == DT_DIR ? PathKind::kDirectory
                    : d->d_type == DT_REG ? PathKind::kFile
                                          : PathKind::kMissing;
    if (kind == PathKind::kMissing) {
      // Links, special files and file systems that do not fill d_type.
      const int at = dirfd(dir);
      struct stat st;
      if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = 0;
        continue;  // gone since it was listed
      }
      kind = KindOf(st, [at, &name](struct stat *to) { return fstatat(at, name.c_str(), to, 0) == 0; });
    }
    found.push_back(DirEntry{std::move(name), kind});
    errno = 0;
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) {
    RecordPosixError("list " + native, err);
    return false;
  }
  std::sort(found.begin(), found.end(),
            [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
  *entries = std::move(found);
  return true;
}

bool PosixPlatformImpl::CreateDirectory(const std::string &path) {
  std::string native;
  if (!DosToNative(path, &native)) {
    RecordPosixError("make directory " + path + ": no drive maps it", ENOENT);
    return false;
  }
  if (mkdir(native.c_str(), 0755) == 0) return true;
  RecordPosixError("make directory " + native, errno);
  return false;
}

}  // namespace brelk
