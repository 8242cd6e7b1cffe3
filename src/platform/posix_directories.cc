// Directories held open on Linux; see posix_directories.h.
#include "platform/posix_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/drive_map.h"
#include "platform/posix_platform.h"

namespace brelk {
namespace {

// Opens directories and files relative to held descriptors, so that names from a caller cannot
// lead out of the root they were given for. OpenPosixRootDirectory turns a DOS path into the first
// descriptor and wraps it in a PosixDirectory, whose methods then act on single names beneath it;
// OpenDirectory goes deeper one component at a time. Opens beneath a directory pass through
// OpenBeneath, which picks openat2 or the O_NOFOLLOW walk at each call. Failures become an
// FsStatus, mostly with the errno recorded for the calling thread, and entries made by root are
// handed to the owner of the directory they are in.
std::atomic<bool> g_force_walk{false};

// Who the entries made in a directory belong to: its own owner.
struct Owner {
  bool give = false;  // the process may and must hand its entries over
  uid_t uid = 0;
  gid_t gid = 0;
};

// Ownership is handed over only when the process runs as root and the directory belongs to someone
// else. If fstat fails, give stays false and new entries keep the process's own ids.
Owner OwnerOf(int fd) {
  Owner o;
  struct stat st;
  if (fstat(fd, &st) != 0) return o;
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  o.give = geteuid() == 0 && st.st_uid != geteuid();
  return o;
}

void GiveAway(int fd, const Owner &o) {
  // Best effort: a file system without owners (vfat) keeps root's.
  if (o.give && fchown(fd, o.uid, o.gid) != 0) return;
}

FsStatus FromErrno(int err) {
  switch (err) {
    case ENOENT:
      return FsStatus::kMissing;
    case EEXIST:
      return FsStatus::kExists;
    case ELOOP:  // O_NOFOLLOW met a link, or a magic link under openat2
    case EXDEV:  // RESOLVE_BENEATH: the lookup would leave the directory
      return FsStatus::kEscapes;
    case ENOTDIR:
      return FsStatus::kNotDirectory;
    case ENOSPC:
    case EDQUOT:
      return FsStatus::kDiskFull;
    default:
      return FsStatus::kError;
  }
}

// Records why operation failed (err) for the calling thread and gives the
// status err stands for.
FsStatus Failed(const std::string &operation, int err) {
  RecordPosixError(operation, err);
  return FromErrno(err);
}

long RawOpenat2(int dirfd, const char *name, int flags, mode_t mode) {
  // Zeroed because the kernel refuses an open_how with unknown bits set.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 fails with EINVAL when a mode comes without a creating flag, whereas openat ignores
  // it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, dirfd, name, &how, sizeof how);
}

// Only ENOSYS and EPERM count as "not available". Another error, such as running out of
// descriptors, shows that the call itself is known, so it must not switch the whole process to the
// walk.
bool ProbeOpenat2() {
  long fd = RawOpenat2(AT_FDCWD, ".", O_PATH | O_CLOEXEC, 0);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return true;
  }
  // A sandbox's filter may answer EPERM for a call it does not know.
  return errno != ENOSYS && errno != EPERM;
}

// One component name beneath dirfd, never through a link that leaves it.
int OpenBeneath(int dirfd, const std::string &name, int flags, mode_t mode = 0) {
  flags |= O_CLOEXEC;
  const bool beneath = !g_force_walk.load() && HaveOpenat2();
  long fd;
  do {
    // O_NOFOLLOW guards only the last component of a path, which is enough here because name is a
    // single component. Callers must split paths before they come here.
    fd = beneath ? RawOpenat2(dirfd, name.c_str(), flags, mode)
                 : openat(dirfd, name.c_str(), flags | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The status of a failed open of name in dirfd: a link in the way is an
// escape, whatever errno the open chose for it.
FsStatus Classify(int dirfd, const std::string &name, int err) {
  // The extra look is needed because errno can mislead: opening a link with O_DIRECTORY and
  // O_NOFOLLOW gives ENOTDIR, which would otherwise be reported as kNotDirectory.
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return FsStatus::kEscapes;
  return FromErrno(err);
}

// Components of rel; false when one of them climbs ("..").
bool SplitRelative(const std::string &rel, std::vector<std::string> *parts) {
  // Both slashes separate, and empty or "." components vanish: "a\.\b//c" gives a, b, c. A ".." is
  // refused even where it would cancel out, as in "a\..\b", since a link at a would change its
  // meaning. On false, parts may already hold the components before it.
  std::string part;
  auto flush = [&] {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    part.clear();
    return true;
  };
  for (char c : rel) {
    if (c == '\\' || c == '/') {
      if (!flush()) return false;
    } else {
      part += c;
    }
  }
  // The last component has no separator after it and is flushed here. An empty rel passes with no
  // parts.
  return flush();
}

// A single entry name of a directory.
bool IsEntryName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

class PosixDirectory final : public Directory {
 public:
  // Takes over fd, which the destructor closes. The owner is read once, so a later chown of the
  // directory does not affect files created through this object.
  explicit PosixDirectory(int fd) : fd_(fd), owner_(OwnerOf(fd)) {}
  ~PosixDirectory() override { close(fd_); }

  FsStatus OpenDirectory(const std::string &rel, bool create,
                         std::unique_ptr<Directory> *out) override {
    std::vector<std::string> parts;
    if (!SplitRelative(rel, &parts)) return FsStatus::kEscapes;
    // The walk closes cur at each step, so it starts from a duplicate and leaves fd_ open. With no
    // components, the duplicate itself becomes the result.
    int cur = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return Failed("duplicate a directory descriptor", errno);
    for (const std::string &part : parts) {
      // Under openat2 a link is followed only while it stays beneath cur, the component's direct
      // parent, not merely beneath the root. The walk follows none.
      int next = OpenBeneath(cur, part, O_RDONLY | O_DIRECTORY);
      if (next < 0 && errno == ENOENT && create) {
        bool made = mkdirat(cur, part.c_str(), 0755) == 0;
        // EEXIST means that someone else made the entry since the failed open. It is then opened
        // like one that was there before, and made stays false so that its owner is left alone.
        if (!made && errno != EEXIST) {
          FsStatus st = Failed("make directory " + part, errno);
          close(cur);
          return st;
        }
        next = OpenBeneath(cur, part, O_RDONLY | O_DIRECTORY);
        // The owner comes from cur, not owner_, so in a chain of new directories each takes the
        // owner its parent has just been given.
        if (made && next >= 0) GiveAway(next, OwnerOf(cur));
      }
      if (next < 0) {
        // Saved at once, because recording, the fstatat in Classify and close can each change
        // errno.
        const int err = errno;
        RecordPosixError("open directory " + part, err);
        FsStatus st = Classify(cur, part, err);
        close(cur);
        return st;
      }
      close(cur);
      cur = next;
    }
    *out = std::make_unique<PosixDirectory>(cur);
    return FsStatus::kOk;
  }

  FsStatus CreateTempFile(const std::string &hint, uint64_t *token,
                          std::unique_ptr<File> *out) override {
    // Only separators are refused here, since the hint becomes part of a name and is not an entry
    // name itself.
    if (hint.find_first_of("/\\") != std::string::npos) return FsStatus::kEscapes;
    for (int attempt = 0; attempt < 8; ++attempt) {
      uint64_t r = 0;
      if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        RecordPosixError("draw a random file name", errno);
        return FsStatus::kError;
      }
      const std::string candidate = TempFileName(hint, r);
      // O_EXCL makes the name ours alone: an existing file or link gives EEXIST, and the loop
      // draws a new number. After eight collisions the caller gets kExists.
      int fd = OpenBeneath(fd_, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return Failed("create " + candidate, errno);
      }
      GiveAway(fd, owner_);
      *token = r;
      *out = MakePosixFile(fd);
      return FsStatus::kOk;
    }
    return FsStatus::kExists;
  }

  FsStatus OpenFile(const std::string &name, std::unique_ptr<File> *out) override {
    if (!IsEntryName(name)) return FsStatus::kEscapes;
    // O_NONBLOCK: a FIFO planted at the name must not hold the open up.
    int fd = OpenBeneath(fd_, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      RecordPosixError("open " + name + " for writing", err);
      return Classify(fd_, name, err);
    }
    struct stat st {};
    // Cleared so that a file of the wrong kind can be told from a failed call. For a FIFO both
    // calls before the kind test succeed, errno stays 0 and EINVAL is recorded. The zeroed st
    // keeps the S_ISDIR test defined when fstat fails.
    errno = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      const int err = errno != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      RecordPosixError("open " + name + " for writing", err);
      close(fd);
      return FsStatus::kError;
    }
    *out = MakePosixFile(fd);
    return FsStatus::kOk;
  }

  FsStatus Rename(const std::string &from, const std::string &to) override {
    if (!IsEntryName(from) || !IsEntryName(to)) return FsStatus::kEscapes;
    // Both names are in this directory, so the rename stays within it and replaces an existing
    // file at to in one step.
    if (renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
      return Failed("rename " + from + " to " + to, errno);
    }
    return FsStatus::kOk;
  }

  FsStatus Remove(const std::string &name) override {
    if (!IsEntryName(name)) return FsStatus::kEscapes;
    // Removing is how a failed write is cleaned up: its own failure would
    // hide the one that caused it, so it leaves no record.
    if (unlinkat(fd_, name.c_str(), 0) != 0) return FromErrno(errno);
    return FsStatus::kOk;
  }

  FsStatus Query(const std::string &name, PathKind *kind) override {
    if (!IsEntryName(name)) return FsStatus::kEscapes;
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing entry is an answer, not a failure: the status is kOk and kind says kMissing. A
      // link is not followed and counts as kFile.
      if (errno != ENOENT) return Failed("look up " + name, errno);
      *kind = PathKind::kMissing;
      return FsStatus::kOk;
    }
    *kind = S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
    return FsStatus::kOk;
  }

  FsStatus ForEachEntry(const std::function<bool(const std::string &, PathKind)> &fn) override {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and fd_
    // survives.
    const int dup = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Failed("duplicate a directory descriptor", errno);
    DIR *d = fdopendir(dup);
    if (d == nullptr) {
      const FsStatus st = Failed("list a directory", errno);
      close(dup);
      return st;
    }
    // The duplicate shares its read position with fd_, so without the rewind a second listing
    // would start where the first one ended.
    rewinddir(d);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, also after a continue, so that a failed fstatat is not taken for a
    // listing error.
    for (errno = 0; dirent *e = readdir(d); errno = 0) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      PathKind kind = PathKind::kFile;
      if (e->d_type == DT_DIR) {
        kind = PathKind::kDirectory;
      } else if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        // An entry that can no longer be examined, for instance because it was removed meanwhile,
        // is left out and the listing goes on.
        if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
      }
      if (!fn(name, kind)) break;
    }
    const int err = errno;
    closedir(d);
    return err == 0 ? FsStatus::kOk : Failed("list a directory", err);
  }

  uint64_t FileSystemId() override {
    struct stat st;
    // Zero is kept for "unknown", so device numbers are moved up by one: device 0 gives 1 and
    // device 2049 gives 2050.
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_dev) + 1 : 0;
  }

  FsStatus Sync() override {
    int r;
    do {
      // Syncing the directory is what makes created, renamed and removed names last through a
      // crash; syncing a file does not cover its name.
      r = fsync(fd_);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? FsStatus::kOk : Failed("sync a directory", errno);
  }

  FsStatus SyncFileSystem() override {
    // Since Linux 5.8 syncfs also reports a write-back error of any file
    // of the file system met since this descriptor was opened.
    return syncfs(fd_) == 0 ? FsStatus::kOk : Failed("sync the file system", errno);
  }

 private:
  const int fd_;
  const Owner owner_;
};

// Follows links anywhere in the path, so it suits only the configured part of a path, not names
// beneath a root.
int OpenPlainDirectory(const std::string &native) {
  int fd;
  do {
    fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void SetBeneathLookup(BeneathLookup how) {
  // OpenBeneath reads the flag at every open, so directories that are already held change their
  // lookup as well.
  g_force_walk = how == BeneathLookup::kComponentWalk;
}

bool HaveOpenat2() {
  // The probe runs once per process, and the language makes concurrent first calls wait for its
  // result.
  static const bool have = ProbeOpenat2();
  return have;
}

FsStatus OpenPosixRootDirectory(const std::string &path, RootKind kind,
                                std::unique_ptr<Directory> *out) {
  std::string native;
  // For a drive only the first two characters count, so "C:\in\box" opens the folder that C: is
  // mapped to.
  if (!DosToNative(kind == RootKind::kDrive ? path.substr(0, 2) : path, &native))
    return FsStatus::kMissing;
  int fd = -1;
  size_t slash = native.rfind('/');
  if (kind == RootKind::kDrive || native == "/" || slash == std::string::npos) {
    fd = OpenPlainDirectory(native);
    if (fd < 0) return Failed("open directory " + native, errno);
  } else {
    // The parent may be reached through links, but the last component may not be one. For
    // /srv/in/box, /srv/in is opened normally and box with O_NOFOLLOW.
    int parent = OpenPlainDirectory(slash == 0 ? "/" : native.substr(0, slash));
    if (parent < 0) return Failed("open directory " + native.substr(0, slash), errno);
    const std::string last = native.substr(slash + 1);
    fd = openat(parent, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only the last component is created. A missing parent has already ended the call with
    // kMissing.
    if (fd < 0 && errno == ENOENT) {
      bool made = mkdirat(parent, last.c_str(), 0755) == 0;
      fd = openat(parent, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made && fd >= 0) GiveAway(fd, OwnerOf(parent));
    }
    const int err = errno;
    if (fd < 0) RecordPosixError("open directory " + native, err);
    // Classify looks the name up in parent again, so this must come before parent is closed.
    FsStatus st = fd < 0 ? Classify(parent, last, err) : FsStatus::kOk;
    close(parent);
    if (st != FsStatus::kOk) return st;
  }
  *out = std::make_unique<PosixDirectory>(fd);
  return FsStatus::kOk;
}

FsStatus PosixPlatformImpl::OpenRootDirectory(const std::string &path, RootKind kind,
                                              std::unique_ptr<Directory> *out) {
  return OpenPosixRootDirectory(path, kind, out);
}

}  // namespace brelk
