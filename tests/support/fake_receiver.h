// A scripted stand-in for a receiver, for tests of the sending side inside a
// private network namespace (netns_run).
//
// It has two sockets on the data port P: one bound to 0.0.0.0:P (address
// reuse, joined to the group) for group traffic, and one bound to its own
// loopback address (127.0.0.k:P) for unicast, from which it also answers, so
// that several fake receivers in one namespace are told apart by address.
// Every datagram is recorded with its arrival time (steady clock, ms) and
// whether it came by unicast. PKT_COLLECT is answered with PKT_CLIENT unless
// turned off; everything else is up to the test's handler, which runs on the
// receiver's own thread after the datagram has been recorded.
#ifndef BRELK_TESTS_SUPPORT_FAKE_RECEIVER_H_
#define BRELK_TESTS_SUPPORT_FAKE_RECEIVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelk::test {

struct ReceivedDatagram {
  std::vector<uint8_t> bytes;
  uint64_t at_ms = 0;
  bool unicast = false;
  uint8_t type() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

class FakeReceiver {
 public:
  using Handler = std::function<void(FakeReceiver &, const ReceivedDatagram &)>;

  // local_ip: "127.0.0.k"; group in dotted form; port P.
  FakeReceiver(const std::string &local_ip, const std::string &group, uint16_t port);
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver &) = delete;
  FakeReceiver &operator=(const FakeReceiver &) = delete;

  bool ok() const { return ok_; }
  // Network byte order, as the sender records it.
  uint32_t address() const { return address_; }

  void SetAnswerCollect(bool on) { answer_collect_ = on; }
  // Set before the sender starts talking; runs on the receiver's thread.
  void SetHandler(Handler handler);

  // Sends bytes from 127.0.0.k:P to the sender's reply port (the source
  // address of the last group datagram, port P + 2).
  void Reply(const std::vector<uint8_t> &bytes);
  void SendClient();
  void SendAck(uint32_t file, uint32_t block);
  void SendAnswer(uint32_t lost);
  void SendFinish(uint8_t status);

  std::vector<ReceivedDatagram> Received() const;
  std::vector<ReceivedDatagram> ReceivedOfType(uint8_t type) const;
  // Waits until pred(Received()) holds; false after timeout_ms.
  bool WaitUntil(const std::function<bool(const std::vector<ReceivedDatagram> &)> &pred,
                 int timeout_ms) const;

 private:
  void Loop();

  bool ok_ = false;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  int group_fd_ = -1;
  int unicast_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> answer_collect_{true};
  std::atomic<uint32_t> sender_addr_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedDatagram> received_;
  Handler handler_;
  std::thread thread_;
};

// Milliseconds on the steady clock, as the receiver stamps arrivals.
uint64_t SteadyMs();

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_FAKE_RECEIVER_H_
