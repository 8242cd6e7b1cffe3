/*
 * Prepares the library and the process before a command runs, reporting the first failure and
 * returning an exit status for it. PrepareHost maps the drives, chooses the debug sink, installs
 * the signal handlers and checks the window. PrepareReceiveFolder must come after it, because the
 * DOS name of the receive folder is worked out from the drives mapped by then.
 */
#include "library_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brelk.h"
#include "exit_status.h"
#include "library_cause.h"

namespace brelk_app {
namespace {

// Called on the library's threads; stdio locks the stream per call, so each
// text comes out whole. Causes are kept either way.
void DebugToStderr(const char *text, void *) {
  NoteLibraryCause(text);
  if (text != nullptr) std::fputs(text, stderr);
}

void KeepCausesOnly(const char *text, void *) { NoteLibraryCause(text); }

}  // namespace

int PrepareHost(const CommonOptions &options, const HostWindow &window, Reporter &rep) {
  for (const DriveMapping &d : options.drives) {
    // An empty directory is passed as null, the form that unmaps the letter, so that the library's
    // default Z: does not stay in force.
    const char *dir = d.directory.empty() ? nullptr : d.directory.c_str();
    if (BrelkMapDrive(d.letter, dir) != 1) {
      rep.Error(std::string("drive ") + d.letter + ": could not be mapped to " + d.directory);
      return kExitUsage;
    }
  }
  // A sink is set even without --verbose, otherwise no cause would be kept to explain a failed
  // task.
  BrelkSetDebugOutput(options.verbose ? DebugToStderr : KeepCausesOnly, nullptr);
  if (!InstallSignalHandlers()) {
    rep.Error("cannot catch signals");
    return kExitInternal;
  }
  if (!window.ok()) {
    char cause[512];
    rep.Error(std::string("cannot make a message queue") +
              (BrelkGetLastError(cause, sizeof cause) > 0 ? std::string(": ") + cause : ""));
    return kExitInternal;
  }
  return 0;
}

std::string NetworkSetupError(const CommonOptions &options) {
  std::string message = "the network could not be set up on " + ChannelText(options);
  char cause[512];
  if (BrelkGetLastError(cause, sizeof cause) > 0) {
    return message + ": " + cause + NetworkSetupHint(cause, options.iface != 0);
  }
  return message + (options.verbose ? "" : " (--verbose shows the library's reason)");
}

namespace {

// mkdir -p: each missing component with mode. False with errno set.
bool MakeDirectories(const std::string &path, mode_t mode) {
  // Cuts the path at each slash and at its end: "/srv/in" makes "/srv" at i = 4 and "/srv/in" at i
  // = 7. Starting at 1 avoids an empty first part.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // mkdir also gives EEXIST when a plain file has the name, so the final path is checked to be a
  // directory. errno is set by hand because stat succeeded and the caller prints it.
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace

int PrepareReceiveFolder(const ReceiveOptions &o, Reporter &rep) {
  const mode_t mode = geteuid() == 0 ? 0755 : 0700;
  if (!MakeDirectories(o.folder, mode)) {
    rep.Error("cannot make the receive folder " + o.folder + ": " + std::strerror(errno));
    return kExitUsage;
  }
  // Null is passed with --allow-desktop, so special folders are then not redirected into the
  // receive folder.
  if (BrelkSetSpecialFolderRoot(o.allow_desktop ? nullptr : o.folder.c_str()) != 1) {
    rep.Error("the library refused the receive folder " + o.folder);
    return kExitInternal;
  }
  for (const char letter : o.root_letters) {
    rep.Warning(std::string("drive ") + letter +
                ": is mapped to /: a sender may write anywhere this user may");
  }
  for (const DriveMapping &d : o.desktop_drives) {
    rep.Warning(std::string("--allow-desktop: drive ") + d.letter + ": is " + d.directory +
                " so that users' desktops are reachable; a sender may also name " + d.letter +
                ":\\ directly");
  }
  std::string dos, err;
  // A failure here is not fatal: it skips the clean-up of stale files and, unless --allow-desktop
  // is given, leads to the warning below.
  const bool named = LibraryDosName(o.folder, &dos, &err);
  // Temporary files of tasks that were cut short (a receiver killed or
  // powered off mid-task) can never be finished.
  if (named) {
    const int32_t removed = BrelkRemoveStaleFiles(dos.c_str());
    if (removed > 0) rep.StaleFilesRemoved(removed);
  }
  // With --allow-desktop the special folders do not depend on this folder, so the warning would
  // not apply.
  if (!o.allow_desktop && !named) {
    rep.Warning("no drive covers the receive folder " + o.folder +
                ", so tasks aimed at a special folder are refused");
  }
  return 0;
}

}  // namespace brelk_app
