// Committing the files of a task beneath its target. While the task runs
// each file is a temporary entry beside its final name; the commit flushes
// them, renames them over their names and flushes the folders, so a name
// holds either its old file or the whole new one. A task that fails or is
// cut short removes its temporary entries. Two names of one task never land
// on one entry: two files of one name, or a file where a folder of the task
// is, fail the commit. Also: the folders made for a task
// (CreateDirectoryPath).
#include <algorithm>
#include <set>
#include <vector>

#include "client/multicast_client.h"
#include "client/relative_name.h"
#include "platform/debug_output.h"

using brelk::FsStatus;
using brelk::GetPlatform;

namespace {

uint32_t CodeOf(FsStatus st) {
  return st == FsStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN;
}

uint32_t CodeOf(brelk::IoStatus st) {
  return st == brelk::IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN;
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

FsStatus CMultiCastClient::OpenTargetDirectory(std::unique_ptr<brelk::Directory> *out) {
  std::string target;
  brelk::RootKind kind;
  {
    std::lock_guard<std::mutex> l(m_TargetPathLock);
    target = m_TargetPath;
    kind = m_TargetRoot;
  }
  std::unique_ptr<brelk::Directory> root;
  FsStatus st = GetPlatform()->OpenRootDirectory(target, kind, &root);
  if (st != FsStatus::kOk || kind == brelk::RootKind::kFolder) {
    if (st == FsStatus::kOk) *out = std::move(root);
    return st;
  }
  // A literal target: its components below the drive, beneath the drive.
  return root->OpenDirectory(target.size() > 2 ? target.substr(2) : std::string(), true, out);
}

int CMultiCastClient::CreateDirectoryPath(std::string path) {
  std::string target = TargetPath();
  if (target.empty() || path.compare(0, target.size(), target) != 0) return 0;
  std::string rel = path.substr(target.size());
  // "Z:\\inx" is not below "Z:\\in".
  if (!rel.empty() && rel[0] != '\\' && target.back() != '\\') return 0;
  std::unique_ptr<brelk::Directory> top, made;
  if (OpenTargetDirectory(&top) != FsStatus::kOk) return 0;
  return top->OpenDirectory(rel, true, &made) == FsStatus::kOk ? 1 : 0;
}

void CMultiCastClient::EnterTask(uint32_t serial) {
  // A pending run belongs to the old task's file, which goes unwritten.
  m_BufferedBlocks = 0;
  m_BufferedBytes = 0;
  DiscardFiles();
  m_TargetDir.reset();
  m_CurrentFileIndex = 0;
  m_WriterTaskSerial = serial;
}

uint32_t CMultiCastClient::OpenTaskFile(uint32_t file, const std::string &name, uint64_t length) {
  auto refuse = [this](uint32_t code) {
    ReportWriteFailure(code);
    return code;
  };
  std::unique_ptr<brelk::File> f;
  auto known = m_TaskFiles.find(file);
  if (known != m_TaskFiles.end()) {
    // A resend: the file's temporary entry, where its blocks went before.
    std::unique_ptr<brelk::Directory> dir;
    FsStatus st = m_TargetDir ? m_TargetDir->OpenDirectory(known->second.dir, false, &dir)
                              : FsStatus::kMissing;
    if (st == FsStatus::kOk) st = dir->OpenFile(known->second.temp, &f);
    if (st != FsStatus::kOk) return refuse(CodeOf(st));
    m_File = std::move(f);
    m_FileOpen = true;
    return 0;
  }
  std::string target = TargetPath();
  std::string path = target + name;
  // A name the sender's file systems cannot hold is refused rather than
  // stored under another name that another file of the task may have.
  if (!brelk::IsSafeRelativeName(name) || brelk::HasStrippedChar(path))
    return refuse(ERR_TARGET_FILE_OPEN);
  if (path.size() > brelk::MAX_PATH) return refuse(ERR_PATH_TOO_LONG);
  std::vector<std::string> parts = brelk::NameComponents(name);
  if (parts.empty()) return refuse(ERR_TARGET_FILE_OPEN);
  TaskFile entry;
  entry.dir = JoinComponents(parts, parts.size() - 1);
  entry.name = parts.back();
  FsStatus st = FsStatus::kOk;
  if (!m_TargetDir) st = OpenTargetDirectory(&m_TargetDir);
  std::unique_ptr<brelk::Directory> dir;
  if (st == FsStatus::kOk) st = m_TargetDir->OpenDirectory(entry.dir, true, &dir);
  if (st == FsStatus::kOk) st = dir->CreateTempFile(entry.name, &entry.temp, &f);
  if (st != FsStatus::kOk) return refuse(CodeOf(st));
  m_TaskFiles.emplace(file, entry);
  m_File = std::move(f);
  m_FileOpen = true;
  m_OpenFileName = path;
  brelk::IoStatus ls = m_File->SetLength(length);
  if (ls != brelk::IoStatus::kOk) {
    m_WriteFailureReported = true;
    ReportWriteFailure(CodeOf(ls));
  }
  return 0;
}

void CMultiCastClient::DiscardFiles() {
  CloseOpenFile();
  if (m_TargetDir) {
    for (const auto &[index, entry] : m_TaskFiles) {
      std::unique_ptr<brelk::Directory> dir;
      if (m_TargetDir->OpenDirectory(entry.dir, false, &dir) == FsStatus::kOk)
        dir->Remove(entry.temp);
    }
  }
  m_TaskFiles.clear();
}

uint32_t CMultiCastClient::CommitFiles() {
  WriteRun();
  CloseOpenFile();
  uint32_t code = m_EndCode;
  // Every file of the task must have reached the writer.
  if (code == 0 && m_TaskFiles.size() < m_FileCount) code = ERR_TARGET_FILE_OPEN;
  if (code == 0 && !m_TaskFiles.empty() && !m_TargetDir) code = ERR_TARGET_FILE_OPEN;
  // Folder by folder, each opened once per pass.
  std::vector<const TaskFile *> files;
  for (const auto &[index, entry] : m_TaskFiles) files.push_back(&entry);
  auto by_place = [](const TaskFile *a, const TaskFile *b) {
    return a->dir != b->dir ? a->dir < b->dir : a->name < b->name;
  };
  std::sort(files.begin(), files.end(), by_place);
  // Two files of the task under one name: neither replaces the other. (A
  // file where a folder is fails its rename: the folders are all made by
  // now.)
  for (size_t i = 1; i < files.size() && code == 0; ++i) {
    if (!by_place(files[i - 1], files[i])) code = ERR_TARGET_FILE_OPEN;
  }
  auto each_folder = [&](auto &&body) {
    for (size_t i = 0; i < files.size() && code == 0;) {
      size_t j = i;
      while (j < files.size() && files[j]->dir == files[i]->dir) ++j;
      std::unique_ptr<brelk::Directory> dir;
      FsStatus st = m_TargetDir->OpenDirectory(files[i]->dir, false, &dir);
      if (st != FsStatus::kOk) {
        code = CodeOf(st);
        break;
      }
      for (size_t k = i; k < j && code == 0; ++k) code = body(dir.get(), *files[k]);
      i = j;
    }
  };
  // The data first: no name is replaced before every file is on disk. A
  // flush per file costs a disk round trip each (2,000 small files: 1.2 to
  // 2.9 s on ext4), one flush of the file system about 30 ms; a few files
  // are flushed one by one, sparing the rest of the file system.
  bool flushed = false;
  if (code == 0 && files.size() > kFlushEachFileUpTo) {
    FsStatus st = m_TargetDir->SyncFileSystem();
    flushed = st == FsStatus::kOk;
    if (st != FsStatus::kOk && st != FsStatus::kUnsupported) code = CodeOf(st);
  }
  if (!flushed) {
    each_folder([](brelk::Directory *dir, const TaskFile &entry) -> uint32_t {
      std::unique_ptr<brelk::File> f;
      FsStatus st = dir->OpenFile(entry.temp, &f);
      if (st != FsStatus::kOk) return CodeOf(st);
      brelk::IoStatus io = f->Sync();
      return io == brelk::IoStatus::kOk ? 0 : CodeOf(io);
    });
  }
  each_folder([](brelk::Directory *dir, const TaskFile &entry) -> uint32_t {
    FsStatus st = dir->Rename(entry.temp, entry.name);
    return st == FsStatus::kOk ? 0 : CodeOf(st);
  });
  // The renames, and the folders made for the task, last only once the
  // folders holding them are on disk too.
  if (code == 0 && !files.empty()) {
    std::set<std::string> folders = {std::string()};
    for (const TaskFile *entry : files) {
      std::vector<std::string> parts = brelk::NameComponents(entry->dir);
      for (size_t n = 1; n <= parts.size(); ++n) folders.insert(JoinComponents(parts, n));
    }
    for (const std::string &folder : folders) {
      std::unique_ptr<brelk::Directory> dir;
      FsStatus st = m_TargetDir->OpenDirectory(folder, false, &dir);
      if (st == FsStatus::kOk) st = dir->Sync();
      if (st != FsStatus::kOk) {
        code = CodeOf(st);
        break;
      }
    }
  }
  if (code != 0) {
    RecordFailure(code);
    code = m_EndCode;
    DiscardFiles();  // renamed entries are no longer there to remove
  }
  m_TaskFiles.clear();
  return code;
}

void CMultiCastClient::ServeCommit(uint32_t asked) {
  if (asked != m_WriterTaskSerial) EnterTask(asked);
  uint32_t result = CommitFiles();
  {
    std::lock_guard<std::mutex> l(m_CommitLock);
    m_CommitDone = asked;
    m_CommitResult = result;
  }
  m_CommitCv.notify_all();
}

uint32_t CMultiCastClient::CommitTask() {
  const uint32_t serial = m_TaskSerial;
  std::unique_lock<std::mutex> l(m_CommitLock);
  if (m_CommitDone == serial) return m_CommitResult;
  if (!m_WriterRunning) {
    // No write thread (a test or a fuzz target drives the writer): the
    // caller is the writer.
    l.unlock();
    ServeCommit(serial);
    l.lock();
    return m_CommitResult;
  }
  m_CommitAsked = serial;
  m_CommitCv.notify_all();
  m_CommitCv.wait_for(l, GetPlatform()->RealDuration(kCommitWaitMs),
                      [&] { return m_CommitDone == serial || !m_WriterRunning; });
  if (m_CommitDone == serial) return m_CommitResult;
  l.unlock();
  // Cut short by a teardown, or a disk that takes longer than the wait:
  // the files are not known to be there.
  RecordFailure(ERROR_TIMEOUT);
  return m_EndCode;
}
