// The host's selection: name checks, expansion into the send list and the
// list of directories to create, block totals and the target path.
#include <cstring>
#include <new>

#include "platform/debug_output.h"
#include "server/multicast_server.h"

using brelk::GetPlatform;

namespace {

constexpr size_t kMaxFieldText = brelk::NAME_FIELD_SIZE - 1;

bool HasIllegalChar(const std::string &text) {
  return text.find_first_of(CMultiCastServer::ILLEGAL_NAME_CHARS) != std::string::npos;
}

// Blocks a file of size bytes takes on the wire.
uint64_t BlocksOf(uint64_t size) { return size / brelk::BLOCK_SIZE + 1; }

void StoreName(uint8_t *field, int32_t *length, const std::string &text) {
  *length = static_cast<int32_t>(brelk::FillNameField(field, text));
}

}  // namespace

int32_t CMultiCastServer::SetTargetPath(int32_t nFolder, const char *pszPath) {
  std::string path = pszPath != nullptr ? pszPath : "";
  if (path.size() > kMaxFieldText) {
    // Cutting it would send the files somewhere the host never named.
    brelk::DebugText("\nBrelk-----Target path longer than 519 characters, refused!\n");
    return 0;
  }
  m_TargetFolder = nFolder;
  m_TargetPath = path;
  return 1;
}

int32_t CMultiCastServer::SetSubDirTrans(int32_t bSubDir) {
  m_SubDirTrans = bSubDir;
  return 1;
}

int32_t CMultiCastServer::GetIsHasInvalidChar() { return m_HasInvalidChar; }

void CMultiCastServer::ClearLists() {
  for (NameRecord *r : m_SelectList) delete r;
  m_SelectList.clear();
  for (FileRecord *r : m_FileList) delete r;
  m_FileList.clear();
  for (NameRecord *r : m_EmptyDirList) delete r;
  m_EmptyDirList.clear();
}

int32_t CMultiCastServer::SetSelectFiles(CStringArray *pFiles) {
  ClearLists();
  if (pFiles == nullptr || pFiles->GetSize() == 0) {
    brelk::DebugText("\nBrelk-----No files in CSringArray!\n");
    return 1;
  }
  for (int32_t i = 0; i < pFiles->GetSize(); ++i) {
    const std::string name = pFiles->GetAt(i);
    const size_t len = name.size();
    if (len > brelk::MAX_PATH) {
      brelk::DebugText("\nBrelk-----File Name Lenght > Max_path in CStringArray!\n");
      return 2;
    }
    if (len < 3) {
      brelk::DebugText("\nBrelk-----File Name Lenght < 3 in CStringArray!\n");
      return 3;
    }
    if (name[1] != ':') {
      brelk::DebugText("\nBrelk-----driver error\n");
      return 4;
    }
    if (HasIllegalChar(name.substr(3))) {
      brelk::DebugText("\nBrelk-----File Name has illegal char!\n");
      return 5;
    }
    NameRecord *r = new (std::nothrow) NameRecord{};
    if (r == nullptr) {
      brelk::DebugText("\nBrelk-----Can not add file name to Array, because new memory failed!\n");
      return 6;
    }
    StoreName(r->Name, &r->Length, name);
    m_SelectList.push_back(r);
  }
  const std::string &last = pFiles->GetAt(pFiles->GetSize() - 1);
  size_t slash = last.rfind('\\');
  m_PrefixLength = slash == std::string::npos ? -1 : static_cast<int32_t>(slash);
  int expanded = ExpandSelection();
  if (expanded == -1 || m_HasUnsendable == 1) return 7;
  return 1;
}

std::string CMultiCastServer::RelativeByPrefix(const std::string &full) const {
  if (m_PrefixLength < 0) return full;
  size_t cut = static_cast<size_t>(m_PrefixLength);
  return cut >= full.size() ? std::string() : full.substr(cut);
}

bool CMultiCastServer::AddFile(const std::string &full, const std::string &relative) {
  if (HasIllegalChar(relative)) {
    m_HasInvalidChar = 1;
    return false;
  }
  if (full.size() > kMaxFieldText || relative.size() > kMaxFieldText) {
    // Deep trees can outgrow the 520-byte field; a cut name would be another
    // file.
    brelk::DebugText("\nBrelk-----File name longer than 519 characters, file left out!\n");
    m_HasUnsendable = 1;
    return false;
  }
  // The size announced is the size of the version stamped here; a file that
  // cannot be opened counts as empty.
  brelk::FileStamp stamp;
  bool stamped = false;
  if (std::unique_ptr<brelk::File> f = m_Platform.OpenFile(full, brelk::FileMode::kRead)) {
    stamped = f->Stamp(&stamp);
  }
  if (!stamped) stamp = brelk::FileStamp{};
  // The wire numbers blocks and the task total in 32 bits.
  uint64_t blocks = BlocksOf(stamp.size);
  uint64_t total = 0;
  for (const FileRecord *f : m_FileList) total += f->Blocks;
  if (blocks > UINT32_MAX || total + blocks > UINT32_MAX) {
    brelk::DebugText("\nBrelk-----File too large for the block numbering, file left out!\n");
    m_HasUnsendable = 1;
    return false;
  }
  FileRecord *r = new (std::nothrow) FileRecord{};
  if (r == nullptr) {
    brelk::DebugText("\nBrelk-----When add file, Allocate memory Failed!\n");
    return false;
  }
  StoreName(r->FullPath, &r->FullPathLength, full);
  StoreName(r->RelativeName, &r->RelativeNameLength, relative);
  r->Blocks = blocks;
  r->Stamp = stamp;
  r->Stamped = stamped ? 1 : 0;
  r->PostedName = m_PostedNames.insert(relative).first->c_str();
  m_FileList.push_back(r);
  return true;
}

// What travels: regular files, and symbolic links to regular files, sent as
// the file they name (under the link's name), wherever that file lies.
// Directories are descended, but never through a link: a link to a directory
// could lead back to an ancestor (a loop without end) or out of the selected
// tree, so it is left out. FIFOs, sockets, devices, links to them and links
// to nothing are left out too: there is nothing in them to number in blocks.
// All of this is decided here, at selection, never in the middle of a task.
void CMultiCastServer::AddEntry(const std::string &full, brelk::PathKind kind, bool descend) {
  switch (kind) {
    case brelk::PathKind::kFile:
    case brelk::PathKind::kLinkToFile:
      AddFile(full, RelativeByPrefix(full));
      break;
    case brelk::PathKind::kDirectory:
      if (!descend) break;
      if (HasIllegalChar(RelativeByPrefix(full))) {
        // The receivers cannot store the directory under its name, nor
        // anything in it.
        m_HasInvalidChar = 1;
        break;
      }
      AddDirectoryTree(full);
      break;
    case brelk::PathKind::kLinkToDirectory:
      brelk::DebugText("\nBrelk-----Link to a directory not followed, left out!\n");
      break;
    case brelk::PathKind::kOther:
      brelk::DebugText("\nBrelk-----Not a regular file or directory, left out!\n");
      break;
    case brelk::PathKind::kMissing:
      break;  // gone since its directory was listed
  }
}

int CMultiCastServer::ExpandSelection() {
  if (m_SelectList.empty()) return 0;
  m_HasInvalidChar = 0;
  m_HasUnsendable = 0;
  brelk::Platform *p = &m_Platform;
  for (const NameRecord *sel : m_SelectList) {
    const std::string name(reinterpret_cast<const char *>(sel->Name));
    const brelk::PathKind kind = p->QueryPath(name);
    if (kind == brelk::PathKind::kMissing) {
      // Nothing to send and nothing the receivers should create.
      brelk::DebugText("\nBrelk-----Selected name not found, left out!\n");
      continue;
    }
    if (kind == brelk::PathKind::kDirectory) {
      AddIfEmptyDirectory(name);
      std::vector<brelk::DirEntry> entries;
      if (!p->ListDirectory(name, &entries)) continue;
      for (const brelk::DirEntry &e : entries) AddEntry(name + "\\" + e.name, e.kind, m_SubDirTrans != 0);
    } else if (kind == brelk::PathKind::kFile || kind == brelk::PathKind::kLinkToFile) {
      size_t slash = name.rfind('\\');
      AddFile(name, slash == std::string::npos ? name : name.substr(slash));
    } else {
      AddEntry(name, kind, false);  // left out with its text
    }
  }
  return m_HasInvalidChar == 1 ? -1 : static_cast<int>(m_FileList.size());
}

void CMultiCastServer::AddDirectoryTree(const std::string &path) {
  AddIfEmptyDirectory(path);
  std::vector<brelk::DirEntry> entries;
  if (!m_Platform.ListDirectory(path, &entries)) return;
  for (const brelk::DirEntry &e : entries) AddEntry(path + "\\" + e.name, e.kind, true);
}

void CMultiCastServer::AddIfEmptyDirectory(const std::string &path) {
  std::vector<brelk::DirEntry> entries;
  if (m_Platform.ListDirectory(path, &entries)) {
    // Only a subdirectory that can be recorded itself makes this one
    // implied: one that is left out (a link, a name with an illegal
    // character) does not.
    for (const brelk::DirEntry &e : entries) {
      if (e.kind == brelk::PathKind::kDirectory && !HasIllegalChar(e.name)) return;
    }
  }
  const std::string relative = RelativeByPrefix(path);
  if (relative.size() > kMaxFieldText) {
    brelk::DebugText("\nBrelk-----Directory name longer than 519 characters, left out!\n");
    m_HasUnsendable = 1;
    return;
  }
  NameRecord *r = new (std::nothrow) NameRecord{};
  if (r == nullptr) {
    brelk::DebugText("\nBrelk-----When add Empty Directory, Allocate memory Failed!\n");
    return;
  }
  StoreName(r->Name, &r->Length, relative);
  m_EmptyDirList.push_back(r);
}

uint64_t CMultiCastServer::QueryFileSize(const std::string &path) {
  std::unique_ptr<brelk::File> f = m_Platform.OpenFile(path, brelk::FileMode::kRead);
  uint64_t size = 0;
  if (!f || !f->Size(&size)) return 0;
  return size;
}

uint32_t CMultiCastServer::CountTotalBlocks() {
  // The blocks of the versions selected: the pass sends exactly those, or
  // ends the task when a file has changed since.
  uint64_t total = 0;
  for (const FileRecord *f : m_FileList) total += f->Blocks;
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}
