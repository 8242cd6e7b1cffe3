// This process as the owner of temporary files, and whether the owner of
// another one still runs (Linux: /proc).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/process_tag.h"

namespace brelk {

namespace {

// The start of process pid in clock ticks since boot (field 22 of its
// stat), or false when there is no such process or it has ended (a zombie
// that its parent has not reaped yet runs no more).
bool StartTicks(unsigned long pid, unsigned long long *ticks) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  // The command name is in parentheses and may hold anything: fields are
  // counted after its closing one (field 3, the state, on).
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  if (!(fields >> field) || field == "Z" || field == "X") return false;
  for (int i = 4; i < 22; ++i)
    if (!(fields >> field)) return false;
  return static_cast<bool>(fields >> *ticks);
}

// The boot this is, so that a process started at the same tick with the
// same id after a reboot is not taken for the one before.
unsigned long long BootHash() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  unsigned long long h = 14695981039346656037ull;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::string ThisProcessTag() {
  // Computed once per process: a child made by fork is another owner.
  static std::mutex mu;
  static unsigned long cached_pid = 0;
  static std::string cached;
  const unsigned long pid = static_cast<unsigned long>(getpid());
  std::lock_guard<std::mutex> lock(mu);
  if (pid != cached_pid) {
    unsigned long long ticks = 0;
    StartTicks(pid, &ticks);
    cached = FormatProcessTag(pid, ticks ^ BootHash());
    cached_pid = pid;
  }
  return cached;
}

OwnerState ProcessTagState(const std::string &tag) {
  unsigned long pid = 0;
  unsigned long long stamp = 0;
  if (!ParseProcessTag(tag, &pid, &stamp)) return OwnerState::kUnknown;
  unsigned long long ticks = 0;
  if (!StartTicks(pid, &ticks)) {
    // No such process, unless /proc is not there to say so.
    std::ifstream self("/proc/self/stat");
    return self ? OwnerState::kGone : OwnerState::kUnknown;
  }
  return FormatProcessTag(pid, ticks ^ BootHash()) == tag ? OwnerState::kAlive : OwnerState::kGone;
}

}  // namespace brelk
