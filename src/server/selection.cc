#include "server/selection.h"

#include <memory>
#include <new>

#include "platform/debug_output.h"

namespace brelk {

namespace {

constexpr size_t kMaxFieldText = NAME_FIELD_SIZE - 1;

bool HasIllegalChar(const std::string &text) {
  return text.find_first_of(Selection::ILLEGAL_NAME_CHARS) != std::string::npos;
}

// Blocks a file of size bytes takes on the wire.
uint64_t BlocksOf(uint64_t size) { return size / BLOCK_SIZE + 1; }

void StoreName(uint8_t *field, int32_t *length, const std::string &text) {
  *length = static_cast<int32_t>(FillNameField(field, text));
}

}  // namespace

Selection::~Selection() { Clear(); }

void Selection::Clear() {
  for (NameRecord *r : select_list_) delete r;
  select_list_.clear();
  for (FileRecord *r : file_list_) delete r;
  file_list_.clear();
  for (NameRecord *r : empty_dir_list_) delete r;
  empty_dir_list_.clear();
  total_blocks_ = 0;
  left_out_.clear();
  left_out_count_ = 0;
}

void Selection::LeaveOut(const std::string &full, int32_t reason) {
  if (left_out_count_ < UINT32_MAX) ++left_out_count_;
  if (left_out_.size() < kMaxLeftOutListed) left_out_.push_back(LeftOut{full, reason});
}

int32_t Selection::Select(const CStringArray *pFiles) {
  Clear();
  if (pFiles == nullptr || pFiles->GetSize() == 0) {
    DebugText(platform_, "\nBrelk-----No files in CSringArray!\n");
    return 1;
  }
  for (int32_t i = 0; i < pFiles->GetSize(); ++i) {
    const std::string name = pFiles->GetAt(i);
    const size_t len = name.size();
    if (len > MAX_PATH) {
      DebugText(platform_, "\nBrelk-----File Name Lenght > Max_path in CStringArray!\n");
      return 2;
    }
    if (len < 3) {
      DebugText(platform_, "\nBrelk-----File Name Lenght < 3 in CStringArray!\n");
      return 3;
    }
    if (name[1] != ':') {
      DebugText(platform_, "\nBrelk-----driver error\n");
      return 4;
    }
    if (HasIllegalChar(name.substr(3))) {
      DebugText(platform_, "\nBrelk-----File Name has illegal char!\n");
      return 5;
    }
    NameRecord *r = new (std::nothrow) NameRecord{};
    if (r == nullptr) {
      DebugText(platform_, "\nBrelk-----Can not add file name to Array, because new memory failed!\n");
      return 6;
    }
    StoreName(r->Name, &r->Length, name);
    select_list_.push_back(r);
  }
  const std::string &last = pFiles->GetAt(pFiles->GetSize() - 1);
  size_t slash = last.rfind('\\');
  prefix_length_ = slash == std::string::npos ? -1 : static_cast<int32_t>(slash);
  int expanded = Expand();
  if (expanded == -1 || has_unsendable_ == 1) return 7;
  return 1;
}

std::string Selection::RelativeByPrefix(const std::string &full) const {
  if (prefix_length_ < 0) return full;
  size_t cut = static_cast<size_t>(prefix_length_);
  return cut >= full.size() ? std::string() : full.substr(cut);
}

bool Selection::AddFile(const std::string &full, const std::string &relative) {
  if (HasIllegalChar(relative)) {
    has_invalid_char_ = 1;
    LeaveOut(full, BRELK_LEFT_OUT_NAME);
    return false;
  }
  if (full.size() > kMaxFieldText || relative.size() > kMaxFieldText) {
    // Deep trees can outgrow the 520-byte field; a cut name would be another
    // file.
    DebugText(platform_, "\nBrelk-----File name longer than 519 characters, file left out!\n");
    has_unsendable_ = 1;
    LeaveOut(full, BRELK_LEFT_OUT_NAME_TOO_LONG);
    return false;
  }
  // The size announced is the size of the version stamped here; a file that
  // cannot be opened counts as empty.
  FileStamp stamp;
  bool stamped = false;
  if (std::unique_ptr<brelk::File> f = platform_.OpenFile(full, FileMode::kRead)) {
    stamped = f->Stamp(&stamp);
  }
  if (!stamped) stamp = FileStamp{};
  // The wire numbers blocks and the task total in 32 bits.
  uint64_t blocks = BlocksOf(stamp.size);
  if (blocks > UINT32_MAX || total_blocks_ + blocks > UINT32_MAX) {
    DebugText(platform_, "\nBrelk-----File too large for the block numbering, file left out!\n");
    has_unsendable_ = 1;
    LeaveOut(full, BRELK_LEFT_OUT_TOO_LARGE);
    return false;
  }
  FileRecord *r = new (std::nothrow) FileRecord{};
  if (r == nullptr) {
    DebugText(platform_, "\nBrelk-----When add file, Allocate memory Failed!\n");
    return false;
  }
  StoreName(r->FullPath, &r->FullPathLength, full);
  StoreName(r->RelativeName, &r->RelativeNameLength, relative);
  r->Blocks = blocks;
  r->Stamp = stamp;
  r->Stamped = stamped ? 1 : 0;
  r->PostedName = posted_names_.insert(relative).first->c_str();
  file_list_.push_back(r);
  total_blocks_ += blocks;
  return true;
}

// What travels: regular files, and symbolic links to regular files, sent as
// the file they name (under the link's name), wherever that file lies.
// Directories are descended, but never through a link: a link to a directory
// could lead back to an ancestor (a loop without end) or out of the selected
// tree, so it is left out. FIFOs, sockets, devices, links to them and links
// to nothing are left out too: there is nothing in them to number in blocks.
// All of this is decided here, at selection, never in the middle of a task.
void Selection::AddListed(const std::string &dir, const DirEntry &entry, bool descend) {
  const std::string full = dir + "\\" + entry.name;
  // A backslash is a separator in the DOS name: a file whose own name holds
  // one could be neither read back nor stored under its name.
  if (entry.name.find('\\') != std::string::npos &&
      (entry.kind != PathKind::kDirectory || descend)) {
    DebugText(platform_, "\nBrelk-----File name has illegal char, left out!\n");
    has_invalid_char_ = 1;
    LeaveOut(full, BRELK_LEFT_OUT_NAME);
    return;
  }
  AddEntry(full, entry.kind, descend);
}

void Selection::AddEntry(const std::string &full, PathKind kind, bool descend) {
  switch (kind) {
    case PathKind::kFile:
    case PathKind::kLinkToFile:
      AddFile(full, RelativeByPrefix(full));
      break;
    case PathKind::kDirectory:
      if (!descend) break;
      if (HasIllegalChar(RelativeByPrefix(full))) {
        // The receivers cannot store the directory under its name, nor
        // anything in it.
        has_invalid_char_ = 1;
        LeaveOut(full, BRELK_LEFT_OUT_NAME);
        break;
      }
      AddDirectoryTree(full);
      break;
    case PathKind::kLinkToDirectory:
      DebugText(platform_, "\nBrelk-----Link to a directory not followed, left out!\n");
      if (descend) LeaveOut(full, BRELK_LEFT_OUT_LINK_TO_FOLDER);
      break;
    case PathKind::kOther:
      DebugText(platform_, "\nBrelk-----Not a regular file or directory, left out!\n");
      LeaveOut(full, BRELK_LEFT_OUT_NOT_A_FILE);
      break;
    case PathKind::kMissing:
      break;  // gone since its directory was listed
  }
}

int Selection::Expand() {
  if (select_list_.empty()) return 0;
  has_invalid_char_ = 0;
  has_unsendable_ = 0;
  Platform *p = &platform_;
  for (const NameRecord *sel : select_list_) {
    const std::string name(reinterpret_cast<const char *>(sel->Name));
    const PathKind kind = p->QueryPath(name);
    if (kind == PathKind::kMissing) {
      // Nothing to send and nothing the receivers should create.
      DebugText(platform_, "\nBrelk-----Selected name not found, left out!\n");
      LeaveOut(name, BRELK_LEFT_OUT_MISSING);
      continue;
    }
    if (kind == PathKind::kDirectory) {
      AddIfEmptyDirectory(name);
      std::vector<DirEntry> entries;
      if (!p->ListDirectory(name, &entries)) continue;
      for (const DirEntry &e : entries) AddListed(name, e, sub_dir_trans_ != 0);
    } else if (kind == PathKind::kFile || kind == PathKind::kLinkToFile) {
      size_t slash = name.rfind('\\');
      AddFile(name, slash == std::string::npos ? name : name.substr(slash));
    } else {
      AddEntry(name, kind, true);  // left out, and listed
    }
  }
  return has_invalid_char_ == 1 ? -1 : static_cast<int>(file_list_.size());
}

void Selection::AddDirectoryTree(const std::string &path) {
  AddIfEmptyDirectory(path);
  std::vector<DirEntry> entries;
  if (!platform_.ListDirectory(path, &entries)) return;
  for (const DirEntry &e : entries) AddListed(path, e, true);
}

void Selection::AddIfEmptyDirectory(const std::string &path) {
  std::vector<DirEntry> entries;
  if (platform_.ListDirectory(path, &entries)) {
    // Only a subdirectory that can be recorded itself makes this one
    // implied: one that is left out (a link, a name with an illegal
    // character) does not.
    for (const DirEntry &e : entries) {
      if (e.kind == PathKind::kDirectory && !HasIllegalChar(e.name)) return;
    }
  }
  const std::string relative = RelativeByPrefix(path);
  if (relative.size() > kMaxFieldText) {
    DebugText(platform_, "\nBrelk-----Directory name longer than 519 characters, left out!\n");
    has_unsendable_ = 1;
    return;
  }
  NameRecord *r = new (std::nothrow) NameRecord{};
  if (r == nullptr) {
    DebugText(platform_, "\nBrelk-----When add Empty Directory, Allocate memory Failed!\n");
    return;
  }
  StoreName(r->Name, &r->Length, relative);
  empty_dir_list_.push_back(r);
}

uint32_t Selection::CountTotalBlocks() const {
  // The blocks of the versions selected: the pass sends exactly those, or
  // ends the task when a file has changed since.
  return total_blocks_ > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total_blocks_);
}

}  // namespace brelk
