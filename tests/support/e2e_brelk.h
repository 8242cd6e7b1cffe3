// A lab of hosts running the real `brelk` program, for end-to-end tests.
//
// Host 0 is the sender, hosts 1.. are receivers. Each receiver stores under
// its own directory (work()/recv<i>, mapped as drive Z:), and the sender
// sends source() with --target /in, so a complete copy lands in Received(i).
// The program is $BRELK_BUILD_DIR/apps/brelk. Every process runs with --json
// so tests assert on codes, never on screen text.
//
// Contract:
// - Needs root (see Lab); ok() is false and a gtest failure is recorded
//   otherwise. Everything (processes, namespaces, the work directory) is
//   removed when the object goes out of scope, also after a failed assertion.
// - ScaledMs stretches time-outs for sanitized builds (build directory name
//   containing "asan" or "tsan") or by $BRELK_E2E_TIME_SCALE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lab.h"

namespace brelk::test {

int ScaledMs(int ms);

// The JSON lines of output whose "event" is event, in order.
std::vector<std::string> JsonEvents(const std::string &output, const std::string &event);
// The integer value of key in one JSON line.
std::optional<int64_t> JsonInt(const std::string &line, const std::string &key);

class BrelkLab {
 public:
  // hosts: 1 sender + receivers. randomBytes: size of the tree's big file.
  BrelkLab(int hosts, uint64_t randomBytes);
  ~BrelkLab();
  BrelkLab(const BrelkLab &) = delete;
  BrelkLab &operator=(const BrelkLab &) = delete;

  bool ok() const { return ok_; }
  Lab &lab() { return *lab_; }
  const std::string &program() const { return program_; }
  const std::string &source() const { return source_; }
  std::string Received(int host) const;

  // brelk receive on host with extra options; waits until it listens.
  // nullptr (and a gtest failure) when it does not start.
  std::shared_ptr<LabProcess> StartReceiver(int host, const std::vector<std::string> &extra = {"--once"});
  // brelk send of source() from host, waiting up to 10 s for minReceivers.
  std::shared_ptr<LabProcess> StartSender(int host, int minReceivers,
                                          const std::vector<std::string> &extra = {});

  // A scratch directory of this lab, removed with it.
  const std::string &work() const { return work_; }
  // brelk receive --json with exactly these options (no drive mapped for
  // it); waits until it listens, as StartReceiver.
  std::shared_ptr<LabProcess> StartPlainReceiver(int host, const std::vector<std::string> &options);
  // brelk send of source() as StartSender, to the target options given
  // (e.g. {"--folder", "0"}) instead of --target /in.
  std::shared_ptr<LabProcess> StartSenderTo(int host, int minReceivers,
                                            const std::vector<std::string> &target);

 private:
  std::string work_;
  std::string source_;
  std::string program_;
  std::unique_ptr<Lab> lab_;
  bool ok_ = false;
};

}  // namespace brelk::test
