// Committing the files of a task beneath its target. While the task runs
// each file is a temporary entry beside its final name; the commit flushes
// them, renames them over their names and flushes the folders, so a name
// holds either its old file or the whole new one. A task that fails or is
// cut short removes its temporary entries. Two names of one task never land
// on one entry: two files of one name, or a file where a folder of the task
// is, fail the commit. Also: the folders made for a task
// (CreateDirectoryPath).
#include <algorithm>
#include <functional>
#include <vector>

#include "client/relative_name.h"
#include "client/stale_temp_files.h"
#include "client/task_files.h"
#include "client/task_writer.h"
#include "platform/debug_output.h"

namespace brelk {

namespace {

uint32_t CodeOf(FsStatus st) {
  return st == FsStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN;
}

uint32_t CodeOf(IoStatus st) {
  return st == IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN;
}

// The first n components joined with backslashes.
std::string JoinComponents(const std::vector<std::string> &parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

FsStatus TaskWriter::OpenTargetDirectory(std::unique_ptr<Directory> *out) {
  std::string target;
  RootKind kind;
  m_Context.Target(&target, &kind);
  std::unique_ptr<Directory> root;
  FsStatus st = m_Platform.OpenRootDirectory(target, kind, &root);
  if (st != FsStatus::kOk || kind == RootKind::kFolder) {
    if (st == FsStatus::kOk) *out = std::move(root);
    return st;
  }
  // A literal target: its components below the drive, beneath the drive.
  return root->OpenDirectory(target.size() > 2 ? target.substr(2) : std::string(), true, out);
}

int TaskWriter::CreateDirectoryPath(std::string path) {
  std::string target;
  RootKind kind;
  m_Context.Target(&target, &kind);
  if (target.empty() || path.compare(0, target.size(), target) != 0) return 0;
  std::string rel = path.substr(target.size());
  // "Z:\\inx" is not below "Z:\\in".
  if (!rel.empty() && rel[0] != '\\' && target.back() != '\\') return 0;
  std::unique_ptr<Directory> top, made;
  if (OpenTargetDirectory(&top) != FsStatus::kOk) return 0;
  return top->OpenDirectory(rel, true, &made) == FsStatus::kOk ? 1 : 0;
}

void TaskWriter::EnterTask(uint32_t serial) {
  // A pending run belongs to the old task's file, which goes unwritten.
  m_BufferedBlocks = 0;
  m_BufferedBytes = 0;
  Discard();
  m_TargetDir.reset();
  m_SweptFolders.fill(0);
  m_SweptNext = 0;
  m_CurrentFileIndex = 0;
  m_WriterTaskSerial = serial;
}

uint32_t TaskWriter::OpenTaskFile(uint32_t file, const char *name, uint64_t length) {
  // A failure below says why through the platform's record of this thread.
  m_Platform.ClearLastError();
  auto refuse = [this](uint32_t code) {
    DebugCause(m_Platform);
    m_Context.ReportFailure(code);
    return code;
  };
  // Every queued block carries its file's kept name, and the receive thread
  // takes no file index beyond what a task may hold.
  if (name == nullptr || file == 0 || file > TaskFiles::kMaxFiles)
    return refuse(ERR_TARGET_FILE_OPEN);
  std::unique_ptr<File> f;
  if (file <= m_TaskFiles.size() && m_TaskFiles[file - 1].name != nullptr) {
    // A resend: the file's temporary entry, where its blocks went before.
    const TaskFile &known = m_TaskFiles[file - 1];
    std::vector<std::string> parts = NameComponents(known.name);
    std::unique_ptr<Directory> dir;
    FsStatus st = m_TargetDir ? m_TargetDir->OpenDirectory(JoinComponents(parts, parts.size() - 1),
                                                           false, &dir)
                              : FsStatus::kMissing;
    if (st == FsStatus::kOk) st = dir->OpenFile(TempFileName(parts.back(), known.token), &f);
    if (st != FsStatus::kOk) return refuse(CodeOf(st));
    m_File = std::move(f);
    return 0;
  }
  std::string target;
  RootKind kind;
  m_Context.Target(&target, &kind);
  std::string path = target + name;
  // A name the sender's file systems cannot hold is refused rather than
  // stored under another name that another file of the task may have.
  if (!IsSafeRelativeName(name) || HasStrippedChar(path))
    return refuse(ERR_TARGET_FILE_OPEN);
  if (path.size() > MAX_PATH) return refuse(ERR_PATH_TOO_LONG);
  std::vector<std::string> parts = NameComponents(name);
  if (parts.empty()) return refuse(ERR_TARGET_FILE_OPEN);
  TaskFile entry;
  entry.name = name;
  FsStatus st = FsStatus::kOk;
  if (!m_TargetDir) st = OpenTargetDirectory(&m_TargetDir);
  std::unique_ptr<Directory> dir;
  const std::string folder = JoinComponents(parts, parts.size() - 1);
  if (st == FsStatus::kOk) st = m_TargetDir->OpenDirectory(folder, true, &dir);
  if (st == FsStatus::kOk) SweepOnce(folder, *dir);
  if (st == FsStatus::kOk) st = dir->CreateTempFile(parts.back(), &entry.token, &f);
  if (st != FsStatus::kOk) return refuse(CodeOf(st));
  if (m_TaskFiles.size() < file) m_TaskFiles.resize(file);
  m_TaskFiles[file - 1] = entry;
  ++m_TaskFilesOpened;
  m_File = std::move(f);
  m_OpenFileName = path;
  IoStatus ls = m_File->SetLength(length);
  if (ls != IoStatus::kOk) {
    m_WriteFailureReported = true;
    DebugCause(m_Platform);
    m_Context.ReportFailure(CodeOf(ls));
  }
  return 0;
}

void TaskWriter::SweepOnce(const std::string &rel, Directory &dir) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : rel) h = (h ^ ch) * 1099511628211ull;
  h |= 1;  // 0 marks a free slot
  for (uint64_t seen : m_SweptFolders)
    if (seen == h) return;
  m_SweptFolders[m_SweptNext] = h;
  m_SweptNext = (m_SweptNext + 1) % kSweptFolders;
  SweepCount count;
  SweepFolder(dir, &count);
  if (count.removed != 0)
    DebugFormat(m_Platform, "\nBrelk-----Removed %lu temporary files of tasks that cannot finish\n",
                static_cast<unsigned long>(count.removed));
}

namespace {

// A file's place beneath the target in the form it is opened: its folder
// (components joined with backslashes, "" for the target itself) and its
// entry name.
struct Place {
  std::string dir, entry;
};

Place PlaceOf(const char *name) {
  std::vector<std::string> parts = NameComponents(name);
  if (parts.empty()) return Place{};
  return Place{JoinComponents(parts, parts.size() - 1), parts.back()};
}

// 64-bit FNV-1a of a file's place. Two names that land on one entry always
// hash alike; two that do not might too (an accidental or forged clash), and
// then the task fails rather than risk one file replacing another.
uint64_t PlaceHash(const Place &p) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const std::string &s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
  };
  mix(p.dir);
  h = (h ^ 0x5C) * 1099511628211ull;
  mix(p.entry);
  return h;
}

}  // namespace

void TaskWriter::ForEachTaskFile(
    const std::function<uint32_t(Directory *, const std::string &entry,
                                 const TaskFile &)> &body,
    uint32_t *code) {
  // Files of one folder mostly follow each other; its handle is kept while
  // they do.
  std::string open_dir;
  std::unique_ptr<Directory> dir;
  for (const TaskFile &file : m_TaskFiles) {
    if (file.name == nullptr) continue;
    if (*code != 0) return;
    Place place = PlaceOf(file.name);
    if (!dir || place.dir != open_dir) {
      dir.reset();
      FsStatus st = m_TargetDir->OpenDirectory(place.dir, false, &dir);
      if (st != FsStatus::kOk) {
        *code = CodeOf(st);
        return;
      }
      open_dir = place.dir;
    }
    *code = body(dir.get(), place.entry, file);
  }
}

void TaskWriter::Discard() {
  CloseOpenFile();
  // Each entry is tried, whatever became of the ones before it; a folder's
  // handle is kept while its files follow each other (a task of 200,000
  // small files is discarded in a fraction of the time).
  std::string open_dir;
  std::unique_ptr<Directory> dir;
  bool opened = false;
  for (const TaskFile &file : m_TaskFiles) {
    if (file.name == nullptr || !m_TargetDir) continue;
    Place place = PlaceOf(file.name);
    if (!opened || place.dir != open_dir) {
      dir.reset();
      opened = true;
      open_dir = place.dir;
      if (m_TargetDir->OpenDirectory(place.dir, false, &dir) != FsStatus::kOk) dir.reset();
    }
    if (dir) dir->Remove(TempFileName(place.entry, file.token));
  }
  m_TaskFiles.clear();
  m_TaskFiles.shrink_to_fit();
  m_TaskFilesOpened = 0;
}

uint32_t TaskWriter::Commit() {
  WriteRun();
  CloseOpenFile();
  m_Platform.ClearLastError();
  uint32_t code = m_Context.EndCode();
  // Every file of the task must have reached the writer.
  if (code == 0 && m_TaskFilesOpened < m_Context.FileCount()) code = ERR_TARGET_FILE_OPEN;
  if (code == 0 && m_TaskFilesOpened != 0 && !m_TargetDir) code = ERR_TARGET_FILE_OPEN;
  // Two files of the task under one name: neither replaces the other. (A
  // file where a folder is fails its rename: the folders are all made by
  // now.) Only hashes are kept, 8 bytes a file.
  if (code == 0) {
    std::vector<uint64_t> places;
    places.reserve(m_TaskFilesOpened);
    for (const TaskFile &file : m_TaskFiles)
      if (file.name != nullptr) places.push_back(PlaceHash(PlaceOf(file.name)));
    std::sort(places.begin(), places.end());
    if (std::adjacent_find(places.begin(), places.end()) != places.end()) {
      DebugText(m_Platform, "\nBrelk-----Two files of the task have one name, task failed!\n");
      code = ERR_TARGET_FILE_OPEN;
    }
  }
  // The data first: no name is replaced before every file is on disk. A
  // flush per file costs a disk round trip each (2,000 small files: 1.2 to
  // 2.9 s on ext4), one flush of the file system about 30 ms; a few files
  // are flushed one by one, sparing the rest of the file system.
  // The task's folders may lie on other file systems than the target
  // (a mount beneath it): each one is flushed.
  bool flushed = false;
  if (code == 0 && m_TaskFilesOpened > kFlushEachFileUpTo) {
    std::vector<uint64_t> synced;
    auto sync_fs = [&](Directory *dir) -> uint32_t {
      const uint64_t id = dir->FileSystemId();
      if (id != 0 && std::find(synced.begin(), synced.end(), id) != synced.end()) return 0;
      FsStatus st = dir->SyncFileSystem();
      if (st == FsStatus::kUnsupported) return 1;  // file by file, below
      if (st != FsStatus::kOk) return CodeOf(st);
      if (id == 0) return 1;  // cannot tell the file systems apart
      synced.push_back(id);
      return 0;
    };
    code = sync_fs(m_TargetDir.get());
    ForEachTaskFile(
        [&](Directory *dir, const std::string &, const TaskFile &) -> uint32_t { return sync_fs(dir); },
        &code);
    flushed = code == 0;
    if (code == 1) code = 0;
  }
  if (!flushed) {
    ForEachTaskFile(
        [](Directory *dir, const std::string &entry, const TaskFile &file) -> uint32_t {
          std::unique_ptr<File> f;
          FsStatus st = dir->OpenFile(TempFileName(entry, file.token), &f);
          if (st != FsStatus::kOk) return CodeOf(st);
          IoStatus io = f->Sync();
          return io == IoStatus::kOk ? 0 : CodeOf(io);
        },
        &code);
  }
  // A folder at a final name would fail its rename after others were made:
  // the task fails before any name is replaced.
  ForEachTaskFile(
      [](Directory *dir, const std::string &entry, const TaskFile &) -> uint32_t {
        PathKind kind = PathKind::kMissing;
        const FsStatus st = dir->Query(entry, &kind);
        if (st != FsStatus::kOk) return CodeOf(st);
        return kind == PathKind::kDirectory ? ERR_TARGET_FILE_OPEN : 0;
      },
      &code);
  ForEachTaskFile(
      [](Directory *dir, const std::string &entry, const TaskFile &file) -> uint32_t {
        FsStatus st = dir->Rename(TempFileName(entry, file.token), entry);
        return st == FsStatus::kOk ? 0 : CodeOf(st);
      },
      &code);
  // The renames, and the folders made for the task, last only once the
  // folders holding them are on disk too: the target, then for each file
  // the folders of its path below what the file before it shared with it
  // (files of one folder follow each other, so each folder is flushed about
  // once, with nothing kept per folder).
  if (code == 0 && m_TaskFilesOpened != 0) {
    auto sync = [&](const std::string &folder) {
      std::unique_ptr<Directory> dir;
      FsStatus st = m_TargetDir->OpenDirectory(folder, false, &dir);
      if (st == FsStatus::kOk) st = dir->Sync();
      if (st != FsStatus::kOk) code = CodeOf(st);
    };
    sync(std::string());
    std::vector<std::string> previous;
    for (const TaskFile &file : m_TaskFiles) {
      if (file.name == nullptr || code != 0) continue;
      std::vector<std::string> parts = NameComponents(file.name);
      if (!parts.empty()) parts.pop_back();
      size_t shared = 0;
      while (shared < parts.size() && shared < previous.size() && parts[shared] == previous[shared])
        ++shared;
      for (size_t n = shared + 1; n <= parts.size() && code == 0; ++n)
        sync(JoinComponents(parts, n));
      previous = std::move(parts);
    }
  }
  if (code != 0) {
    DebugCause(m_Platform);
    m_Context.RecordFailure(code);
    code = m_Context.EndCode();
    Discard();  // renamed entries are no longer there to remove
  }
  m_TaskFiles.clear();
  m_TaskFiles.shrink_to_fit();
  m_TaskFilesOpened = 0;
  return code;
}

void TaskWriter::ServeCommit(uint32_t serial) {
  if (serial != m_WriterTaskSerial) EnterTask(serial);
  m_Commit.Served(serial, Commit());
}

void TaskWriter::Close() {
  if (m_File) DebugText(m_Platform, ("\n" + m_OpenFileName).c_str());
  // A write thread that never ran leaves its task's files to this.
  Discard();
  m_TargetDir.reset();
}

}  // namespace brelk
