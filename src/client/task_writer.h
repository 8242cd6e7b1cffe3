// TaskWriter: the write side of a receiver. It takes the items of its write
// queue in order, writes each file of the task into a temporary entry beside
// its final name (consecutive blocks of one file in runs of up to
// MAX_RUN_BLOCKS), makes the task's directories, and at the commit flushes
// the files, renames them over their names and flushes their folders; a task
// that fails or is cut short removes its temporary entries.
//
// Contract:
// - One thread at a time uses it: the write thread (Serve), or, where none
//   runs, the thread that drives the receiver. The teardown may Close it
//   once that thread has ended.
// - Everything below the target is made and opened beneath the target's
//   confinement root (see Platform::OpenRootDirectory); nothing outside it
//   is touched.
// - An item of another task than the receiver's current one is never
//   written; the first item of a new task discards what is left of the old.
// - A file's name is its kept name (the item's), taken as it is: the
//   writer checks it (a relative name below the target, no character the
//   sender's file systems cannot hold, at most MAX_PATH with the target) and
//   splits it into components, but never converts it.
// - Failures are reported through the WriterContext: a file that cannot be
//   made or written is reported at once (a write failure once per file), a
//   directory that cannot be made once per task (unless a failure is already
//   recorded); the commit records its own failure and returns the task's
//   end code.
// - The writeback of what is written is started as the file grows and when
//   the writer leaves it, but only the commit's flush makes it durable.
// - A group's parity items are gathered; with the last of them the group's
//   blocks that are on disk are read back and the lost ones given back and
//   written as resent blocks are. A block that cannot be read back, or a
//   group that cannot be given back, is a failure of the task.
// - Memory: a run buffer of MAX_RUN_BLOCKS blocks, a parity group's blocks
//   twice, and 16 bytes per file of the task opened so far.
#ifndef BRELK_CLIENT_TASK_WRITER_H_
#define BRELK_CLIENT_TASK_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/commit_barrier.h"
#include "client/write_queue.h"
#include "platform/platform.h"
#include "protocol/packets.h"

namespace brelk {

// What the writer needs of the receiver it writes for. Called on the
// writer's thread.
class WriterContext {
 public:
  // The target folder in force (a DOS path) and its confinement root.
  virtual void Target(std::string *path, RootKind *kind) = 0;
  // The serial of the task in force.
  virtual uint32_t CurrentTask() = 0;
  // The number of files the task announced.
  virtual uint32_t FileCount() = 0;
  // The failure recorded for the task, 0 while none is.
  virtual uint32_t EndCode() = 0;
  // Records code as the task's failure unless one is recorded already.
  virtual void RecordFailure(uint32_t code) = 0;
  // Records the failure and reports it to the sender and the host.
  virtual void ReportFailure(uint32_t code) = 0;
  // The task was cut short: the writer stops and leaves nothing behind.
  virtual bool Aborted() = 0;
  // The task has ended: the writer commits it if nobody asked and stops.
  virtual bool Finished() = 0;
  // The writer's last word on a finished task: code 0 when every file is
  // on disk under its name, else the task's end code.
  virtual void TaskWritten(uint32_t code) = 0;

 protected:
  ~WriterContext() = default;
};

// A file of the task while it is written: its data goes to a temporary
// entry beside the final name (TempFileName of the name's last component
// and token), which replaces the name at the commit. 16 bytes, so the table
// of a task of the most files stays within 16 MiB.
struct TaskFile {
  const char *name = nullptr;  // its kept name; nullptr: not opened in this task
  uint64_t token = 0;
};

class TaskWriter {
 public:
  static constexpr uint32_t MAX_RUN_BLOCKS = 30;
  // Tasks of more files are flushed with one flush of the file system.
  static constexpr size_t kFlushEachFileUpTo = 16;
  // The disk is set writing a file's data each time this much more of it
  // has been written, and once more when the writer leaves the file: the
  // commit's flush then waits only for the tail instead of writing the
  // whole task at the end.
  static constexpr uint64_t kStartWritebackEvery = uint64_t{2} << 20;

  // Every reference outlives the writer.
  TaskWriter(Platform &platform, WriterContext &context, WriteQueue &queue,
             CommitBarrier &commit);
  TaskWriter(const TaskWriter &) = delete;
  TaskWriter &operator=(const TaskWriter &) = delete;

  // The write thread's body: takes items and serves commits until the task
  // is cut short (false) or has finished (true, after TaskWritten). Sleeps
  // in the queue's WaitForWork while there is nothing to do.
  bool Serve();
  // One item taken off the queue.
  void Write(const WriteItem &item);
  // Writes the items waiting in the queue and the pending run, on the
  // calling thread (a driver without a write thread).
  void WriteQueued();
  // Writes the pending run of blocks, if any.
  void WriteRun();
  // Commits task serial (Commit), records the result in the barrier.
  void ServeCommit(uint32_t serial);
  // The commit of the writer's task: flush (every file system it wrote
  // to), check that no final name is a folder, rename, flush the folders;
  // or, after a failure, Discard. 0, or the task's end code.
  uint32_t Commit();
  // Removes the temporary entries of the writer's task and forgets them.
  void Discard();
  // Begins task serial: what is left of the previous task is discarded.
  void EnterTask(uint32_t serial);
  // The teardown: names the file left open (debug text), discards the task.
  void Close();
  // Makes every directory along path (a DOS path at or below the target)
  // beneath the target; 1 when the directory is there afterwards, 0 when it
  // cannot be made there (a link out, a file in the way, a path outside).
  int CreateDirectoryPath(std::string path);

 private:
  void WriteBlock(const WriteItem &item);
  // A parity item: gathered until its group's last one, which recovers the
  // group.
  void TakeParity(const WriteItem &item);
  void RecoverGroup(const WriteItem &item);
  // Writes the pending run and makes item's file the one open (the last
  // one's writeback started); false when it cannot be opened.
  bool OpenForBlock(const WriteItem &item);
  void MakeQueuedDirectory(const WriteItem &item);
  void CloseOpenFile();
  // Starts the writeback of what was written into m_File since the last
  // start (a hint: nothing waits, nothing fails).
  void StartWriteback();
  // Opens file (name: its kept name) for writing: its temporary entry is
  // made at first sight (with the announced length), opened again later.
  // 0 or the code reported.
  uint32_t OpenTaskFile(uint32_t file, const char *name, uint64_t length);
  FsStatus OpenTargetDirectory(std::unique_ptr<Directory> *out);
  // Calls body for each opened file of the task, with its folder's handle
  // and its entry name, until body or a folder that cannot be opened sets
  // *code; REQUIRES: m_TargetDir.
  void ForEachTaskFile(
      const std::function<uint32_t(Directory *, const std::string &entry, const TaskFile &)> &body,
      uint32_t *code);

  Platform &m_Platform;
  WriterContext &m_Context;
  WriteQueue &m_Queue;
  CommitBarrier &m_Commit;
  WriteBatch m_Taken;  // the items taken together, written in order

  uint32_t m_WriterTaskSerial = 0;      // the task whose files are below
  std::unique_ptr<File> m_File;         // the file being written, if any
  std::string m_OpenFileName;           // its path, for the teardown's debug text
  uint32_t m_CurrentFileIndex = 0;      // 0: no file yet
  bool m_WriteFailureReported = false;  // a write into m_CurrentFileIndex failed
  // The run: m_BufferedBlocks blocks of m_CurrentFileIndex, the last of them
  // m_LastWrittenBlock, m_BufferedBytes bytes in m_WriteBuffer.
  uint32_t m_LastWrittenBlock = 0;
  uint32_t m_BufferedBlocks = 0;
  uint32_t m_BufferedBytes = 0;
  std::array<uint8_t, MAX_RUN_BLOCKS * BLOCK_SIZE> m_WriteBuffer{};
  // The bytes written into m_File whose writeback has not been started:
  // m_UnstartedBytes of them, all within [m_UnstartedFrom, m_UnstartedTo).
  uint64_t m_UnstartedFrom = 0;
  uint64_t m_UnstartedTo = 0;
  uint64_t m_UnstartedBytes = 0;
  // The parity items of one group gathered so far, and their group.
  uint32_t m_ParityTask = 0, m_ParityFile = 0, m_ParityFirst = 0;
  size_t m_ParityHeld = 0;
  std::array<uint8_t, WriteQueue::kMaxItemsPerPut> m_ParityNumbers{};
  std::array<uint8_t, WriteQueue::kMaxItemsPerPut * BLOCK_SIZE> m_ParityData{};
  // The group's blocks read back, then the ones given back.
  std::array<uint8_t, WriteQueue::kMaxItemsPerPut * BLOCK_SIZE> m_GroupData{};
  std::unique_ptr<Directory> m_TargetDir;
  // The folders the task has made files in lately (hashes of their names):
  // a folder is swept of stale temporary files (SweepFolder) when the task
  // first makes a file there, and files of one folder mostly follow each
  // other, so a few are enough.
  static constexpr size_t kSweptFolders = 64;
  std::array<uint64_t, kSweptFolders> m_SweptFolders{};
  size_t m_SweptNext = 0;
  // Sweeps dir (the folder named rel beneath the target) unless done lately.
  void SweepOnce(const std::string &rel, Directory &dir);
  // Indexed by file index - 1, grown as files are opened (at most the
  // task's file count); m_TaskFilesOpened of them are opened.
  std::vector<TaskFile> m_TaskFiles;
  uint32_t m_TaskFilesOpened = 0;
};

}  // namespace brelk

#endif  // BRELK_CLIENT_TASK_WRITER_H_
