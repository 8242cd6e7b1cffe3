// Pieces of the POSIX platform's account rules that tests reach directly.
#ifndef BRELK_PLATFORM_POSIX_ACCOUNTS_H_
#define BRELK_PLATFORM_POSIX_ACCOUNTS_H_

#include <string>

namespace brelk {

// The XDG user folder "XDG_<which>_DIR" from <home>/.config/user-dirs.dirs
// ($HOME expanded), else <home>/<fallback>.
std::string XdgUserDir(const std::string &home, const std::string &which,
                       const std::string &fallback);

}  // namespace brelk

#endif  // BRELK_PLATFORM_POSIX_ACCOUNTS_H_
