// The write thread: takes the queued items in arrival order, writes
// consecutive blocks of one file in runs of up to kMaxRunBlocks into the
// temporary files of the task (task_commit.cc), makes the task's
// directories, and serves the commit at the task's end.
#include <cstring>

#include "client/task_writer.h"
#include "platform/debug_output.h"

namespace brelk {

TaskWriter::TaskWriter(Platform &platform, WriterContext &context, WriteQueue &queue,
                       CommitBarrier &commit)
    : platform_(platform), context_(context), queue_(queue), commit_(commit) {}

bool TaskWriter::Serve() {
  run_blocks_ = 0;
  run_bytes_ = 0;
  for (;;) {
    // Read before anything it might be woken for: a change after this
    // point moves the generation on, and the wait below returns at once.
    const uint64_t seen = queue_.Generation();
    if (context_.Aborted()) {
      // A task cut short leaves nothing behind but what was there before.
      WriteRun();
      CloseOpenFile();
      Discard();
      return false;
    }
    // The request is read before the queue: every item queued before it
    // is then taken below, so a commit never overtakes its task's blocks
    // or directories.
    const uint32_t asked = commit_.Pending();
    if (std::unique_ptr<WriteItem> item = queue_.Take()) {
      Write(*item);
      queue_.Recycle(std::move(item));
      continue;
    }
    if (asked != 0) {
      ServeCommit(asked);
      continue;
    }
    if (context_.Finished()) {
      // A task that ended without asking for its commit (the sender gave up
      // on this receiver, say) is committed or discarded here, so its end
      // is told as it is.
      const uint32_t serial = context_.CurrentTask();
      uint32_t result;
      if (!commit_.Result(serial, &result)) ServeCommit(serial);
      // 0 tells the host that every file is on disk under its name;
      // anything less ends with the code of what went wrong.
      context_.TaskWritten(context_.EndCode());
      return true;
    }
    // A new task that brought no item yet: the old one's files go now.
    const uint32_t current = context_.CurrentTask();
    if (current != task_) EnterTask(current);
    queue_.WaitForWork(seen);
  }
}

void TaskWriter::WriteQueued() {
  while (std::unique_ptr<WriteItem> item = queue_.Take()) {
    Write(*item);
    queue_.Recycle(std::move(item));
  }
  WriteRun();
}

void TaskWriter::Write(const WriteItem &item) {
  // An item queued for an earlier task is never written into this one.
  if (item.task != context_.CurrentTask()) return;
  if (item.task != task_) EnterTask(item.task);
  if (item.kind == WriteItem::Kind::kDirectory)
    MakeDirectoryOf(item);
  else
    WriteBlock(item);
}

void TaskWriter::MakeDirectoryOf(const WriteItem &item) {
  if (MakeDirectory(std::string(item.Path()))) return;
  // A directory of the tree that cannot be made means the tree is not what
  // was sent; its announcement comes several times, so the failure is
  // reported to the sender and the host once.
  if (context_.EndCode() == 0) context_.ReportFailure(ERR_TARGET_FILE_OPEN);
}

void TaskWriter::CloseOpenFile() { file_.reset(); }

void TaskWriter::WriteBlock(const WriteItem &item) {
  const uint32_t block = item.block, last = item.last_block;
  const uint32_t length = item.length;
  const uint8_t *data = item.data.data();

  auto start_run = [&] {
    std::memcpy(run_.data(), data, length);
    run_blocks_ = 1;
    run_bytes_ = length;
    last_block_ = block;
  };

  if (item.file != current_file_) {
    WriteRun();
    CloseOpenFile();
    failure_reported_ = false;
    // The announced size, so that the file holds no more than was sent.
    if (OpenTaskFile(item.file, item.name, uint64_t{last} * BLOCK_SIZE + item.last_length) != 0)
      return;
    current_file_ = item.file;
    start_run();
    if (item.first_pass && block < last) return;
    WriteRun();
    return;
  }
  if (!item.first_pass) {
    WriteRun();
    start_run();
    WriteRun();
    return;
  }
  if (block == last_block_ + 1 && run_blocks_ < kMaxRunBlocks) {
    std::memcpy(run_.data() + size_t{run_blocks_} * BLOCK_SIZE, data, length);
    ++run_blocks_;
    run_bytes_ += length;
    last_block_ = block;
    if (run_blocks_ == kMaxRunBlocks || block >= last) WriteRun();
    return;
  }
  WriteRun();
  start_run();
  if (block >= last) WriteRun();
}

void TaskWriter::WriteRun() {
  if (run_blocks_ == 0) return;
  if (file_) {
    uint64_t offset = (uint64_t{last_block_} - run_blocks_ + 1) * BLOCK_SIZE;
    IoStatus st = file_->WriteAt(offset, run_.data(), run_bytes_);
    // A failed write is reported once per file; the thread goes on.
    if (st != IoStatus::kOk && !failure_reported_) {
      failure_reported_ = true;
      context_.ReportFailure(st == IoStatus::kDiskFull ? ERROR_DISK_FULL : ERR_TARGET_FILE_OPEN);
    }
  }
  run_blocks_ = 0;
  run_bytes_ = 0;
}

}  // namespace brelk
