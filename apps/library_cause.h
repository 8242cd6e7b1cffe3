// The library's last word on why something failed on one of its threads: the
// debug output carries, after a failure's own line, a line
// "\nBrelk-----Cause: WHAT: REASON (errno N)\n". The program keeps the latest
// such cause even without --verbose, so that a task that ends with a code
// can be explained to the user. Thread-safe: the debug sink runs on the
// library's threads.
#ifndef BRELK_APPS_LIBRARY_CAUSE_H_
#define BRELK_APPS_LIBRARY_CAUSE_H_

#include <string>

namespace brelk_app {

// Keeps the cause text when text is a cause line; false for any other text.
bool NoteLibraryCause(const char *text);
// The cause kept since the last call ("" when none), and forgets it.
std::string TakeLibraryCause();

// What to do about a failed network set-up whose cause is `cause`: a hint
// for the errors that mean no interface leads to the group (ENODEV,
// ENETUNREACH), "" for any other.
std::string NetworkSetupHint(const std::string &cause, bool iface_given);

}  // namespace brelk_app

#endif  // BRELK_APPS_LIBRARY_CAUSE_H_
