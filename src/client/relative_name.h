// Guards the target folder: a relative name from the wire is accepted only
// when appending it to the target cannot reach anything outside the target.
#ifndef BRELK_CLIENT_RELATIVE_NAME_H_
#define BRELK_CLIENT_RELATIVE_NAME_H_

#include <string>

namespace brelk {

// True when name starts with a backslash (the names senders produce) and no
// component, split at backslashes and slashes, is "..", and the name holds
// no drive colon.
bool IsSafeRelativeName(const std::string &name);

}  // namespace brelk

#endif  // BRELK_CLIENT_RELATIVE_NAME_H_
