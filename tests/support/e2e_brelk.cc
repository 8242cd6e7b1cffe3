/*
 * Runs the real command-line program in a multi-host lab for end-to-end tests. The constructor
 * makes a temporary work directory holding a sample source tree, then builds the lab; the start
 * methods spawn receivers and senders on its hosts against those paths. Tests read results from
 * the processes' JSON output lines and compare received trees with the source. Failures are
 * recorded as non-fatal gtest failures and show up as a null process or a false ok(), so callers
 * must check these before going on.
 */
#include "support/e2e_brelk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/e2e_tree.h"

namespace brelk::test {
namespace fs = std::filesystem;

// BRELK_E2E_TIME_SCALE replaces the sanitizer factor rather than multiplying it: 5000 becomes
// 15000 in an asan build, but 10000 there with the variable at 2. Values outside 1 to 20, or text
// that atoi reads as 0, change nothing.
int ScaledMs(int ms) {
  int scale = 1;
  const char *build = std::getenv("BRELK_BUILD_DIR");
  const std::string dir = build ? fs::path(build).filename().string() : "";
  if (dir.find("asan") != std::string::npos || dir.find("tsan") != std::string::npos) scale = 3;
  if (const char *s = std::getenv("BRELK_E2E_TIME_SCALE")) {
    const int v = std::atoi(s);
    if (v >= 1 && v <= 20) scale = v;
  }
  return ms * scale;
}

std::vector<std::string> JsonEvents(const std::string &output, const std::string &event) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  const std::string tag = "{\"event\":\"" + event + "\"";
  for (std::string line; std::getline(in, line);) {
    // A match only at position 0 means the event must be the line's first key; other output is
    // skipped.
    if (line.rfind(tag, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Takes the first occurrence of the key, so a caller after a later one passes a substring. A
// quoted value yields nullopt, not 0.
std::optional<int64_t> JsonInt(const std::string &line, const std::string &key) {
  const std::string tag = "\"" + key + "\":";
  const size_t at = line.find(tag);
  if (at == std::string::npos) return std::nullopt;
  const char *start = line.c_str() + at + tag.size();
  char *end = nullptr;
  const long long v = std::strtoll(start, &end, 10);
  if (end == start) return std::nullopt;
  return v;
}

BrelkLab::BrelkLab(int hosts, uint64_t randomBytes) {
  const char *build = std::getenv("BRELK_BUILD_DIR");
  if (!build) {
    ADD_FAILURE() << "BRELK_BUILD_DIR is not set (ctest sets it)";
    return;
  }
  program_ = std::string(build) + "/apps/brelk";
  if (!fs::exists(program_)) {
    ADD_FAILURE() << program_ << " is missing; build the brelk_cli target";
    return;
  }
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/brelk-e2e.XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "cannot make a work directory";
    return;
  }
  work_ = tmpl;
  source_ = work_ + "/src/sample";
  fs::create_directories(source_);
  MakeSampleTree(source_, randomBytes, 20261215);
  lab_ = std::make_unique<Lab>(hosts);
  ok_ = lab_->ok();
}

BrelkLab::~BrelkLab() {
  lab_.reset();  // kills and reaps every process before their files go
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!work_.empty()) fs::remove_all(work_, ec);
}

// Joins the receiver's root, the sender's default target /in and the source directory's name: host
// 2 gives recv2/in/sample under the work directory.
std::string BrelkLab::Received(int host) const {
  return work_ + "/recv" + std::to_string(host) + "/in/sample";
}

namespace {

std::shared_ptr<LabProcess> SpawnListening(Lab &lab, int host,
                                           const std::vector<std::string> &argv) {
  auto p = lab.Spawn(host, argv);
  if (!p) {
    ADD_FAILURE() << "cannot start a receiver on host " << host;
    return nullptr;
  }
  if (!p->WaitForOutput("{\"event\":\"listening\"", ScaledMs(10000))) {
    ADD_FAILURE() << "receiver on host " << host << " did not listen:\n" << p->Output();
    return nullptr;
  }
  return p;
}

}  // namespace

std::shared_ptr<LabProcess> BrelkLab::StartReceiver(int host, const std::vector<std::string> &extra) {
  const std::string root = work_ + "/recv" + std::to_string(host);
  fs::create_directories(root);
  std::vector<std::string> argv = {program_, "receive", "--json", "--drive", "Z=" + root};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return SpawnListening(*lab_, host, argv);
}

// Maps no drive and creates no directory, so Received() need not point at what this receiver
// writes.
std::shared_ptr<LabProcess> BrelkLab::StartPlainReceiver(int host,
                                                         const std::vector<std::string> &options) {
  std::vector<std::string> argv = {program_, "receive", "--json"};
  argv.insert(argv.end(), options.begin(), options.end());
  return SpawnListening(*lab_, host, argv);
}

std::shared_ptr<LabProcess> BrelkLab::StartSender(int host, int minReceivers,
                                                  const std::vector<std::string> &extra) {
  std::vector<std::string> target = {"--target", "/in"};
  target.insert(target.end(), extra.begin(), extra.end());
  return StartSenderTo(host, minReceivers, target);
}

std::shared_ptr<LabProcess> BrelkLab::StartSenderTo(int host, int minReceivers,
                                                    const std::vector<std::string> &target) {
  std::vector<std::string> argv = {program_, "send", "--json", "--min-receivers", std::to_string(minReceivers), "--wait", "10"};
  argv.insert(argv.end(), target.begin(), target.end());
  argv.push_back(source_);
  auto p = lab_->Spawn(host, argv);
  if (!p) ADD_FAILURE() << "cannot start the sender on host " << host;
  return p;
}

}  // namespace brelk::test
