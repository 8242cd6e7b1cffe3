// Pieces of the POSIX platform's account rules that tests reach directly.
#ifndef BRELK_PLATFORM_POSIX_ACCOUNTS_H_
#define BRELK_PLATFORM_POSIX_ACCOUNTS_H_

#include <string>
#include <utility>
#include <vector>

namespace brelk {

// The XDG user folder "XDG_<which>_DIR" from <home>/.config/user-dirs.dirs
// ($HOME expanded), else <home>/<fallback>.
std::string XdgUserDir(const std::string &home, const std::string &which,
                       const std::string &fallback);

// A login session: user name and terminal line as utmp records them.
struct Session {
  std::string user;
  std::string line;
};

// The user of the active local session among sessions in utmp order: the
// first on a console, tty, seat or X display (":0"); a remote login (pts/*
// and the like) only when there is no local one. Empty when none.
std::string PickSessionUser(const std::vector<Session> &sessions);

}  // namespace brelk

#endif  // BRELK_PLATFORM_POSIX_ACCOUNTS_H_
