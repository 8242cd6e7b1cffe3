// The sender's selection: the names the host chose, checked one by one, and
// their expansion into the send list (the files in sending order; a file's
// position plus one is its number on the wire) and the list of directories
// the receivers must create even when no file lands in them.
//
// What travels: regular files and links to regular files (sent as the file
// they name, under the link's name); directories are descended, never
// through a link. A file whose relative name holds an illegal character, or
// that does not fit the wire (a name longer than its field, more blocks than
// 32 bits can number), is left out and the selection answers 7. Every file
// and folder left out (those too, links to folders, FIFOs and the like,
// missing names) is listed with its reason.
//
// Contract: the server owns one Selection and lists the disk through the
// Platform it is given, which outlives it. Only the host's thread changes it
// (Select, SetSubDirTrans, Clear, ResetInvalidChar); the send thread and the
// resend read the lists while a task runs, so the host must not select
// between StartSend and the end of the task. A record lives until the next
// Select or Clear; a PostedName lives as long as the Selection.
#ifndef BRELK_SERVER_SELECTION_H_
#define BRELK_SERVER_SELECTION_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "brelk.h"
#include "platform/platform.h"
#include "server/selection_records.h"

namespace brelk {

class Selection {
 public:
  static constexpr const char *ILLEGAL_NAME_CHARS = "/*?><\"|:";

  explicit Selection(Platform &platform) : platform_(platform) {}
  ~Selection();
  Selection(const Selection &) = delete;
  Selection &operator=(const Selection &) = delete;

  // Clears the lists, checks and keeps the names and expands them: 1, or
  // the code of the first failing name (2 to 6, the names before it kept,
  // no file listed), or 7 when the expansion left a file out.
  int32_t Select(const CStringArray *names);
  // Nonzero: descend into the subdirectories of selected directories. Read
  // by the next expansion.
  void SetSubDirTrans(int32_t on) { sub_dir_trans_ = on; }
  // 1 when the last expansion left a file out for an illegal character.
  int32_t HasInvalidChar() const { return has_invalid_char_; }
  void ResetInvalidChar() { has_invalid_char_ = 0; }
  // Frees every record and empties the three lists.
  void Clear();

  // The blocks of the versions selected, capped at UINT32_MAX.
  uint32_t CountTotalBlocks() const;
  uint32_t FileCount() const { return static_cast<uint32_t>(file_list_.size()); }
  // File number `number` (1-based); nullptr outside the list.
  const FileRecord *File(uint32_t number) const {
    return number >= 1 && number <= file_list_.size() ? file_list_[number - 1] : nullptr;
  }
  const std::vector<NameRecord *> &SelectList() const { return select_list_; }
  const std::vector<FileRecord *> &FileList() const { return file_list_; }
  const std::vector<NameRecord *> &EmptyDirList() const { return empty_dir_list_; }

  // What the last expansion left out, in the order met: the first
  // kMaxLeftOutListed with their DOS names and reasons (BRELK_LEFT_OUT_...),
  // and how many in all.
  struct LeftOut {
    std::string name;
    int32_t reason;
  };
  static constexpr size_t kMaxLeftOutListed = 1000;
  const std::vector<LeftOut> &LeftOutList() const { return left_out_; }
  uint32_t LeftOutCount() const { return left_out_count_; }

 private:
  // Builds the send list and the directory list from the kept names (the
  // lists are empty): -1 when a file was left out for an illegal character,
  // else the number of files.
  int Expand();
  void AddDirectoryTree(const std::string &path);
  void AddIfEmptyDirectory(const std::string &path);
  // One entry of the listed directory `dir`; descend: whether a
  // subdirectory is expanded.
  void AddListed(const std::string &dir, const DirEntry &entry, bool descend);
  // One name met in a listed directory, or a selected name that is no
  // directory; descend: whether a subdirectory is expanded.
  void AddEntry(const std::string &full, PathKind kind, bool descend);
  void LeaveOut(const std::string &full, int32_t reason);
  // Appends a record for a file; false when it was left out.
  bool AddFile(const std::string &full, const std::string &relative);
  std::string RelativeByPrefix(const std::string &full) const;

  Platform &platform_;
  std::vector<NameRecord *> select_list_;
  std::vector<FileRecord *> file_list_;
  std::vector<NameRecord *> empty_dir_list_;
  // Every relative name ever posted to the host; only grows, so that a
  // message handled late never points at a freed name.
  std::set<std::string> posted_names_;
  // Position of the last backslash in the last selected name; -1: none.
  int32_t prefix_length_ = 0;
  int32_t sub_dir_trans_ = 0;
  int32_t has_invalid_char_ = 0;
  // The last expansion left out a file that cannot travel.
  int32_t has_unsendable_ = 0;
  // The sum of the listed files' Blocks; the file list takes no file that
  // would carry it past UINT32_MAX.
  uint64_t total_blocks_ = 0;
  std::vector<LeftOut> left_out_;
  uint32_t left_out_count_ = 0;
};

}  // namespace brelk

#endif  // BRELK_SERVER_SELECTION_H_
