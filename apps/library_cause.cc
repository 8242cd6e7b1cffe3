/*
 * Keeps the latest failure cause seen in the library's debug output until someone takes it, and
 * turns routing errors into advice. One mutex guards the kept text, as writer and reader may be on
 * different threads; a newer cause replaces an untaken one.
 */
#include "library_cause.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace brelk_app {
namespace {

constexpr char kCausePrefix[] = "\nBrelk-----Cause: ";

std::mutex g_mu;
std::string g_cause;

}  // namespace

bool NoteLibraryCause(const char *text) {
  if (text == nullptr || std::strncmp(text, kCausePrefix, sizeof kCausePrefix - 1) != 0) {
    return false;
  }
  std::string cause = text + sizeof kCausePrefix - 1;
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  std::lock_guard<std::mutex> lock(g_mu);
  g_cause = std::move(cause);
  return true;
}

std::string TakeLibraryCause() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string cause = std::move(g_cause);
  // A moved-from string has unspecified contents, so it is cleared to make the next call return
  // "".
  g_cause.clear();
  return cause;
}

std::string NetworkSetupHint(const std::string &cause, bool iface_given) {
  // The closing parenthesis is part of the match, so a longer number that starts with the same
  // digits does not count.
  if (cause.find("(errno " + std::to_string(ENODEV) + ")") == std::string::npos &&
      cause.find("(errno " + std::to_string(ENETUNREACH) + ")") == std::string::npos) {
    return "";
  }
  if (iface_given) return "; the interface given with --iface does not reach the group: is it up?";
  return "; no route leads to the group (is there a default route?): name the interface with --iface "
         "NAME or --iface ADDR";
}

}  // namespace brelk_app
