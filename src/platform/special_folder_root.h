// The host's choice of where special-folder targets resolve
// (BrelkSetSpecialFolderRoot): unset, they are the logged-on user's real
// folders; set, they are named folders below one directory the host chose.
// Thread-safe; read by the platform each time a target is resolved.
#ifndef BRELK_PLATFORM_SPECIAL_FOLDER_ROOT_H_
#define BRELK_PLATFORM_SPECIAL_FOLDER_ROOT_H_

#include <optional>
#include <string>

namespace brelk {

// An absolute native directory (trailing slashes dropped), or none for the
// default. False, changing nothing, for a relative or empty path.
bool SetSpecialFolderRoot(const std::optional<std::string> &directory);
std::optional<std::string> SpecialFolderRoot();

// The folder of csidl below root ("Desktop", "Documents", "All Users/Desktop",
// "All Users/Documents"); empty for an id with no folder.
std::string SpecialFolderBelowRoot(const std::string &root, int csidl);

}  // namespace brelk

#endif  // BRELK_PLATFORM_SPECIAL_FOLDER_ROOT_H_
