// The host's selection exports and the target path. The selection itself
// lives in the server's Selection (selection.h).
#include "platform/debug_output.h"
#include "server/multicast_server.h"

int32_t CMultiCastServer::SetTargetPath(int32_t nFolder, const char *pszPath) {
  std::string path = pszPath != nullptr ? pszPath : "";
  if (path.size() > brelk::NAME_FIELD_SIZE - 1) {
    // Cutting it would send the files somewhere the host never named.
    brelk::DebugText(m_Platform, "\nBrelk-----Target path longer than 519 characters, refused!\n");
    return 0;
  }
  m_TargetFolder = nFolder;
  m_TargetPath = path;
  return 1;
}

int32_t CMultiCastServer::SetSubDirTrans(int32_t bSubDir) {
  m_Selection.SetSubDirTrans(bSubDir);
  return 1;
}

int32_t CMultiCastServer::SetSelectFiles(CStringArray *pFiles) { return m_Selection.Select(pFiles); }

int32_t CMultiCastServer::GetIsHasInvalidChar() { return m_Selection.HasInvalidChar(); }
