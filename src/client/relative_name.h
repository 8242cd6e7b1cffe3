// Guards the target folder: a relative name from the wire is accepted only
// when appending it to the target cannot reach anything outside the target.
#ifndef BRELK_CLIENT_RELATIVE_NAME_H_
#define BRELK_CLIENT_RELATIVE_NAME_H_

#include <string>
#include <vector>

namespace brelk {

// True when name starts with a backslash (the names senders produce) and no
// component, split at backslashes and slashes, is "..", and the name holds
// no drive colon.
bool IsSafeRelativeName(const std::string &name);

// The characters a name may not hold on the sender's file systems
// ("/*?><"). A name holding one is refused, never stored with the character
// taken out: two names that differ only there would land on one file.
bool HasStrippedChar(const std::string &name);

// The components of a relative name, split at backslashes and slashes;
// empty and "." components are left out.
std::vector<std::string> NameComponents(const std::string &name);

}  // namespace brelk

#endif  // BRELK_CLIENT_RELATIVE_NAME_H_
