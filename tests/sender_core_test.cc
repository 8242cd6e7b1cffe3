// The sender's core for replies and timers on a logical clock: the client
// table and master choice, the end of the pass, the master watch and the one
// outcome of a task. Scripted receivers answer at the moment a datagram
// reaches them; no sockets, no sleeps.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "brelk.h"
#include "protocol/compact_packets.h"
#include "protocol/extension.h"
#include "protocol/packets.h"
#include "server/client_table.h"
#include "server/range_resends.h"
#include "server/sender_core.h"

namespace brelk {
namespace {

using Kind = SenderActions::Kind;

SockAddr Addr(uint32_t host_order_ip, uint16_t port = 27003) {
  return SockAddr{htonl(host_order_ip), port};
}

// ---------------------------------------------------------------------------
// The client table and the master choice.

TEST(ClientTable, SameAddressOnceAndNoMoreThanTwoHundred) {
  ClientTable t;
  EXPECT_TRUE(t.Add(Addr(0x7f000002, 27001)));
  EXPECT_TRUE(t.Add(Addr(0x7f000002, 5555)));
  EXPECT_EQ(t.count(), 1);
  int refused = 0;
  for (uint32_t i = 0; i < 250; ++i) refused += t.Add(Addr(0x0a000000 + i, 27001)) ? 0 : 1;
  EXPECT_EQ(t.count(), MAX_CLIENTS);
  EXPECT_EQ(refused, 250 - (MAX_CLIENTS - 1));
  EXPECT_EQ(t.Find(Addr(0x0a000000 + 199, 1)), MAX_CLIENTS);  // refused one
  EXPECT_EQ(t.Find(Addr(0x0a000000 + 198, 1)), MAX_CLIENTS - 1);
}

TEST(ClientTable, AFullTableSaysSoInTheDebugText) {
  SenderCore core;
  core.Reset();
  for (uint32_t i = 0; i < MAX_CLIENTS; ++i) core.AddClient(Addr(0x0a000000 + i));
  uint8_t client[CLIENT_SIZE];
  const size_t n = EncodeClient(client, 1);
  SenderActions a;
  core.OnDatagram(Bytes(client, n), Addr(0x0b000001), 0, &a);
  ASSERT_EQ(a.texts.size(), 2u);
  EXPECT_STREQ(a.texts[0], "\nOne Client!\n");
  EXPECT_NE(std::string(a.texts[1]).find("refused"), std::string::npos);
  EXPECT_EQ(core.table().count(), MAX_CLIENTS);
}

TEST(ClientTable, AFeatureIsCommonOnlyWhenEveryReceiverAdvertisedIt) {
  SenderCore core;
  core.Reset();
  EXPECT_EQ(core.table().CommonCapabilities(), 0u) << "no receiver, no feature";
  auto answer = [&](uint32_t ip, bool with_record, uint32_t flags) {
    uint8_t client[CLIENT_WITH_CAPABILITIES_SIZE];
    const size_t n = with_record ? EncodeClientCapabilities(client, 0, flags) : EncodeClient(client, 0);
    SenderActions a;
    core.OnDatagram(Bytes(client, n), Addr(ip), 0, &a);
  };
  answer(0x0a000001, true, CAP_COMPACT_DATA | CAP_RANGE_REPAIR);
  answer(0x0a000002, true, CAP_COMPACT_DATA);
  EXPECT_EQ(core.table().CommonCapabilities(), uint32_t{CAP_COMPACT_DATA});
  answer(0x0a000003, false, 0);  // a receiver that speaks only the classic wire
  EXPECT_EQ(core.table().count(), 3);
  EXPECT_EQ(core.table().CommonCapabilities(), 0u);
  // A later answer from the same address that says otherwise is somebody
  // else speaking for it: the conflict keeps the classic wire.
  answer(0x0a000003, true, CAP_COMPACT_DATA);
  EXPECT_EQ(core.table().CommonCapabilities(), 0u);
}

TEST(ClientTable, TheFirstAnswerFromAnAddressMakesItsRecordAndADifferentOneConflicts) {
  struct Case {
    const char *what;
    SockAddr second;
    uint32_t second_flags;
    bool conflict;
  };
  const uint32_t all = CAPABILITIES_KNOWN;
  const Case cases[] = {
      {"the same answer again (a copy)", Addr(0x0a000001, 27001), all, false},
      {"other flags", Addr(0x0a000001, 27001), CAP_COMPACT_DATA, true},
      {"no record at all", Addr(0x0a000001, 27001), 0, true},
      {"another port", Addr(0x0a000001, 40000), all, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ClientTable t;
    t.Add(Addr(0x0a000001, 27001), all);
    t.Add(Addr(0x0a000002, 27001), all);
    t.Add(c.second, c.second_flags);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.at(0).Address, Addr(0x0a000001, 27001)) << "the first answer's port stays";
    EXPECT_EQ(t.at(0).Capabilities, all);
    EXPECT_EQ(t.at(0).Conflict, c.conflict);
    EXPECT_EQ(t.CommonCapabilities(), c.conflict ? 0u : all);
    // Only the record's own address and port speak for it.
    EXPECT_EQ(t.FindMember(Addr(0x0a000001, 27001)), 0);
    EXPECT_EQ(t.FindMember(Addr(0x0a000001, 40000)), t.count());
  }
}

// A name request on the compact wire is answered (cut to the task's files)
// only for a receiver of the table, with the task's tag, and not more often
// than every NAME_ANSWER_GAP ms; on the classic wire it means nothing.
TEST(SenderCore, NameRequestsAreAnsweredForTheTasksReceiversAtABoundedRate) {
  const SockAddr member = Addr(0x0a000001, 27001), stranger = Addr(0x0a000009, 27001);
  struct Case {
    const char *what;
    bool compact;
    SockAddr from;
    uint32_t tag, first, last;
    uint64_t at;  // ms after an answered request at 0
    std::vector<std::pair<uint32_t, uint32_t>> answers;
  } cases[] = {
      {"from a receiver of the task", true, member, 77, 2, 3, 100, {{2, 3}}},
      {"cut to the task's files", true, member, 77, 4, 900, 100, {{4, 5}}},
      {"beyond the task's files", true, member, 77, 6, 9, 100, {}},
      {"from outside the table", true, stranger, 77, 2, 3, 100, {}},
      {"from a member's address, another port", true, Addr(0x0a000001, 5000), 77, 2, 3, 100, {}},
      {"of another task", true, member, 78, 2, 3, 100, {}},
      {"on the classic wire", false, member, 77, 2, 3, 100, {}},
      {"too soon after the last answer", true, member, 77, 2, 3, SenderCore::NAME_ANSWER_GAP - 1, {}},
      {"once the gap has passed", true, member, 77, 2, 3, SenderCore::NAME_ANSWER_GAP, {{2, 3}}},
  };
  for (const Case &c : cases) {
    SenderCore core;
    core.Reset();
    core.AddClient(member);
    core.StartTask();
    core.SetTaskCounts(5, 20);
    core.SetWire(c.compact, 77);
    uint8_t p[X_NAME_REQUEST_SIZE];
    SenderActions a;
    core.OnDatagram(Bytes(p, EncodeNameRequest(p, 77, 1, 1)), member, 1000, &a);
    ASSERT_EQ(a.names.size(), c.compact ? 1u : 0u) << c.what;
    a.Clear();
    core.OnDatagram(Bytes(p, EncodeNameRequest(p, c.tag, c.first, c.last)), c.from, 1000 + c.at, &a);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const SenderActions::NameAnswer &n : a.names) got.emplace_back(n.first, n.last);
    EXPECT_EQ(got, c.answers) << c.what;
    EXPECT_TRUE(a.sends.empty() && a.resends.empty()) << c.what;
  }
}

// A receiver of the table that lost every copy of a compact task's
// PKT_TASK gets the task's bytes again, sent to it alone, when it asks with
// the task's tag; not more often than every TASK_ANSWER_GAP ms for the same
// receiver. A stranger, another tag or a classic task gets nothing.
TEST(SenderCore, AMissedTaskIsSentAgainToTheReceiverThatAsksForIt) {
  const SockAddr member = Addr(0x0a000001, 27001), other = Addr(0x0a000002, 27001),
                 stranger = Addr(0x0a000009, 27001);
  uint8_t field[NAME_FIELD_SIZE];
  const uint32_t len = FillNameField(field, "in");
  std::vector<uint8_t> task(TASK_SIZE);
  EncodeTask(task.data(), 20, 5, -1, field, len);
  const uint32_t tag = TaskTag(Bytes(task));
  struct Case {
    const char *what;
    bool compact;
    SockAddr from;
    uint32_t tag;
    uint64_t at;  // ms after member's first request
    bool answered;
  } cases[] = {
      {"another receiver of the task at once", true, other, tag, 0, true},
      {"from outside the table", true, stranger, tag, 100, false},
      {"from a member's address, another port", true, Addr(0x0a000001, 5000), tag, 100, false},
      {"of another task", true, member, tag + 1, 100, false},
      {"on the classic wire", false, member, tag, 100, false},
      {"too soon after its last copy", true, member, tag, SenderCore::TASK_ANSWER_GAP - 1, false},
      {"once the gap has passed", true, member, tag, SenderCore::TASK_ANSWER_GAP, true},
  };
  for (const Case &c : cases) {
    SenderCore core;
    core.Reset();
    core.AddClient(member);
    core.AddClient(other);
    core.StartTask();
    core.SetTaskCounts(5, 20);
    core.SetWire(c.compact, tag);
    core.StartAnnounce(900, 1, task);
    uint8_t p[X_TASK_REQUEST_SIZE];
    SenderActions a;
    core.OnDatagram(Bytes(p, EncodeTaskRequest(p, tag)), member, 1000, &a);
    ASSERT_EQ(a.sends.size(), c.compact ? 1u : 0u) << c.what;
    a.Clear();
    core.OnDatagram(Bytes(p, EncodeTaskRequest(p, c.tag)), c.from, 1000 + c.at, &a);
    ASSERT_EQ(a.sends.size(), c.answered ? 1u : 0u) << c.what;
    if (!c.answered) continue;
    const SenderActions::Send &sent = a.sends[0];
    EXPECT_EQ(sent.kind, SenderActions::Kind::kTaskAgain) << c.what;
    EXPECT_FALSE(sent.to_group) << c.what;
    EXPECT_EQ(sent.to, c.from) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(sent.bytes.data(), sent.bytes.data() + sent.bytes.size()), task)
        << c.what;
  }
  // However long a receiver asks, it gets at most TASK_ANSWERS copies.
  SenderCore core;
  core.Reset();
  core.AddClient(member);
  core.StartTask();
  core.SetTaskCounts(5, 20);
  core.SetWire(true, tag);
  core.StartAnnounce(900, 1, task);
  int copies = 0;
  for (uint64_t at = 1000; at < 1000 + 1000 * SenderCore::TASK_ANSWER_GAP; at += SenderCore::TASK_ANSWER_GAP) {
    uint8_t p[X_TASK_REQUEST_SIZE];
    SenderActions a;
    core.OnDatagram(Bytes(p, EncodeTaskRequest(p, tag)), member, at, &a);
    copies += static_cast<int>(a.sends.size());
  }
  EXPECT_EQ(copies, SenderCore::TASK_ANSWERS);
}

TEST(ClientTable, AnswerSettlesOrMarksTooManyLost) {
  ClientTable t;
  for (uint32_t i = 0; i < 3; ++i) t.Add(Addr(0x7f000002 + i, 27001));
  EXPECT_FALSE(t.OnAnswer(Addr(0x7f000002, 27001), 0, 1000));
  EXPECT_TRUE(t.OnAnswer(Addr(0x7f000003, 27001), 301, 1000));
  EXPECT_FALSE(t.OnAnswer(Addr(0x7f000004, 1), 0, 1000));  // a member's address, another port: nothing
  EXPECT_FALSE(t.OnAnswer(Addr(0x7f000004, 27001), 300, 1000));
  EXPECT_FALSE(t.OnAnswer(Addr(0x7f000009, 27001), 0, 1000));  // unknown: nothing
  EXPECT_EQ(t.at(0).Settled, 1);
  EXPECT_EQ(t.at(0).Code, 0);
  EXPECT_EQ(t.at(1).Settled, 1);
  EXPECT_EQ(t.at(1).Code, ERR_TOO_MANY_LOST);
  EXPECT_EQ(t.at(2).Settled, 0);
  EXPECT_EQ(t.at(2).Code, 0);
}

TEST(ClientTable, TooManyLostReplacesOnlyATimeout) {
  ClientTable t;
  const int32_t before[] = {0, ERROR_TIMEOUT, ERR_TOO_MANY_LOST, ERROR_DISK_FULL};
  const int32_t after[] = {ERR_TOO_MANY_LOST, ERR_TOO_MANY_LOST, ERR_TOO_MANY_LOST, ERROR_DISK_FULL};
  for (uint32_t i = 0; i < 4; ++i) {
    t.Add(Addr(0x7f000002 + i, 27001));
    t.at(static_cast<int>(i)).Code = before[i];
    t.OnAnswer(Addr(0x7f000002 + i, 27001), 301, 1000);
    EXPECT_EQ(t.at(static_cast<int>(i)).Code, after[i]) << before[i];
  }
}

TEST(ClientTable, SelectNextMasterWalksFirstThenRetryCycle) {
  ClientTable s;
  for (uint32_t i = 0; i < 3; ++i) s.Add(Addr(0x7f000002 + i, 27001));
  s.at(1).Settled = 1;
  EXPECT_EQ(s.SelectNextMaster(-1), 0);
  EXPECT_EQ(s.SelectNextMaster(0), 2);
  EXPECT_EQ(s.retry_cycle(), 0);
  // Past the last one with nobody incomplete: none, retry cycle begun.
  EXPECT_EQ(s.SelectNextMaster(2), 3);
  EXPECT_EQ(s.retry_cycle(), 1);

  ClientTable r;
  for (uint32_t i = 0; i < 3; ++i) r.Add(Addr(0x7f000002 + i, 27001));
  for (int i : {0, 2}) {
    r.at(i).Incomplete = 1;
    r.at(i).Code = ERROR_TIMEOUT;
  }
  r.at(1).Settled = 1;
  r.SetRetryState(0, 1);
  EXPECT_EQ(r.SelectNextMaster(-1), 0);  // first cycle finds nobody, retry from the top
  EXPECT_EQ(r.retry_cycle(), 1);
  EXPECT_EQ(r.SelectNextMaster(0), 0);
  r.at(0).Incomplete = 0;
  EXPECT_EQ(r.SelectNextMaster(0), 2);
  EXPECT_EQ(r.SelectNextMaster(2), 3);

  ClientTable none;
  EXPECT_EQ(none.SelectNextMaster(-1), 0);
}

TEST(ClientTable, ErrInfoListsFailedClientsInOrder) {
  ClientTable s;
  for (uint32_t i = 0; i < 5; ++i) s.Add(Addr(0x7f000002 + i, 27001));
  ERR_INFO info;
  info.nCount = 99;
  EXPECT_EQ(s.FillErrInfo(&info), 0);
  EXPECT_EQ(info.nCount, 0);
  s.at(3).Code = ERROR_DISK_FULL;
  s.at(1).Code = ERROR_TIMEOUT;
  EXPECT_EQ(s.FillErrInfo(&info), 2);
  EXPECT_EQ(info.nCount, 2);
  EXPECT_EQ(info.Entries[0].dwClientAddr, htonl(0x7f000003));
  EXPECT_EQ(info.Entries[0].nCode, ERROR_TIMEOUT);
  EXPECT_EQ(info.Entries[1].dwClientAddr, htonl(0x7f000005));
  EXPECT_EQ(info.Entries[1].nCode, ERROR_DISK_FULL);
}

// ---------------------------------------------------------------------------
// A task's repair phase on a logical clock.

// One thing the core asked for, with the logical time.
struct Step {
  uint64_t at = 0;
  enum What { kSend, kResend, kEnding } what = kSend;
  Kind kind = Kind::kFinish;
  std::vector<uint8_t> bytes;
  SockAddr to;
  bool to_group = false;
  uint32_t file = 0, block = 0;
  bool within_file = false;  // a resend asked for by range
  bool parity = false;       // to be answered with parity where it can
  TaskEnding ending;
  uint8_t type() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

class Sim;
// A datagram as a receiver sees it: a send or a resend of the core.
struct Seen {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;
  bool unicast = false;
  uint32_t master_value = 0;  // PKT_MASTER
  uint32_t file = 0, block = 0;  // PKT_RESEND
};
using Script = std::function<void(Sim &, const SockAddr &self, const Seen &)>;

class Sim {
 public:
  // n receivers 10.0.0.1 .. 10.0.0.n in table order, in a task of
  // file_count files and total_blocks blocks.
  // capabilities: what each receiver's PKT_CLIENT advertised.
  Sim(int n, uint32_t file_count, uint32_t total_blocks, uint32_t capabilities = 0) {
    core.Reset();
    for (int i = 0; i < n; ++i) core.table().Add(Receiver(i), capabilities);
    core.StartTask();
    core.SetTaskCounts(file_count, total_blocks);
  }
  static SockAddr Receiver(int i) { return Addr(0x0a000001 + static_cast<uint32_t>(i)); }
  void Play(int i, Script s) { scripts_[Receiver(i).addr] = std::move(s); }

  // Replies from a receiver (delivered after what is being handled).
  void Ack(const SockAddr &from, uint32_t file, uint32_t block) {
    uint8_t p[ACK_SIZE];
    Reply(from, p, EncodeAck(p, file, block));
  }
  void Finish(const SockAddr &from, uint8_t status) {
    uint8_t p[FINISH_SIZE];
    Reply(from, p, EncodeFinish(p, status));
  }
  void Answer(const SockAddr &from, uint32_t lost) {
    uint8_t p[ANSWER_SIZE];
    Reply(from, p, EncodeAnswer(p, lost));
  }
  void Reply(const SockAddr &from, const uint8_t *p, size_t n) {
    inbox_.push_back({std::vector<uint8_t>(p, p + n), from});
  }

  // The pass ends now; then runs the clock to `until` (or the end).
  void RunPassEnd(uint64_t until = 60000) {
    SenderActions a;
    core.PassEnded(now, &a);
    Take(a);
    RunUntil(until);
  }
  void RunUntil(uint64_t until) {
    Pump();
    while (core.next_deadline() <= until) {
      now = std::max(now, core.next_deadline());
      SenderActions a;
      core.OnTimer(now, &a);
      Take(a);
      Pump();
    }
    now = std::max(now, until);
  }
  void Take(const SenderActions &a) {
    for (const SenderActions::Send &s : a.sends) {
      Step st;
      st.at = now;
      st.what = Step::kSend;
      st.kind = s.kind;
      st.bytes = s.bytes.ToVector();
      st.to = s.to;
      st.to_group = s.to_group;
      log.push_back(st);
      Seen seen;
      seen.type = st.type();
      seen.bytes = s.bytes.ToVector();
      seen.unicast = !s.to_group;
      if (seen.type == PKT_MASTER) DecodeMaster(Bytes(s.bytes.data(), s.bytes.size()), &seen.master_value);
      Deliver(seen, s.to_group, s.to);
    }
    for (const SenderActions::Resend &r : a.resends) {
      Step st;
      st.at = now;
      st.what = Step::kResend;
      st.file = r.file;
      st.block = r.block;
      st.to = r.to;
      st.to_group = r.to_group;
      st.within_file = r.within_file;
      st.parity = r.parity;
      log.push_back(st);
      Seen seen;
      seen.type = PKT_RESEND;
      seen.unicast = !r.to_group;
      seen.file = r.file;
      seen.block = r.block;
      Deliver(seen, r.to_group, r.to);
    }
    if (!a.ending.empty()) {
      Step st;
      st.at = now;
      st.what = Step::kEnding;
      st.ending = a.ending;
      log.push_back(st);
    }
  }

  std::vector<Step> Sent(uint8_t type) const {
    std::vector<Step> out;
    for (const Step &s : log)
      if (s.what == Step::kSend && s.type() == type) out.push_back(s);
    return out;
  }
  std::vector<Step> Resends() const {
    std::vector<Step> out;
    for (const Step &s : log)
      if (s.what == Step::kResend) out.push_back(s);
    return out;
  }
  std::vector<Step> Endings() const {
    std::vector<Step> out;
    for (const Step &s : log)
      if (s.what == Step::kEnding) out.push_back(s);
    return out;
  }
  // The WM_TRANS_END codes the host sees, the stop's 0 included.
  std::vector<int32_t> EndCodes() const {
    std::vector<int32_t> out;
    for (const Step &s : Endings()) {
      if (s.ending.stop) out.push_back(0);
      out.insert(out.end(), s.ending.codes.begin(), s.ending.codes.end());
    }
    return out;
  }
  // Appointments (PKT_MASTER 1) in order, by receiver index.
  std::vector<int> Appointed() const {
    std::vector<int> out;
    for (const Step &s : Sent(PKT_MASTER)) {
      if (s.bytes[3] != 1) continue;
      out.push_back(core.table().Find(s.to));
    }
    return out;
  }
  // (address, code) of every listed receiver.
  std::vector<std::pair<uint32_t, int32_t>> Listed() const {
    ERR_INFO info;
    core.table().FillErrInfo(&info);
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (int i = 0; i < info.nCount; ++i) out.push_back({info.Entries[i].dwClientAddr, info.Entries[i].nCode});
    return out;
  }

  SenderCore core;
  uint64_t now = 0;
  std::vector<Step> log;

 private:
  void Deliver(const Seen &seen, bool to_group, const SockAddr &to) {
    for (auto &[addr, script] : scripts_) {
      if (!to_group && to.addr != addr) continue;
      script(*this, SockAddr{addr, 27003}, seen);
    }
  }
  void Pump() {
    while (!inbox_.empty()) {
      auto [bytes, from] = inbox_.front();
      inbox_.pop_front();
      SenderActions a;
      core.OnDatagram(Bytes(bytes.data(), bytes.size()), from, now, &a);
      Take(a);
    }
  }
  std::map<uint32_t, Script> scripts_;
  std::deque<std::pair<std::vector<uint8_t>, SockAddr>> inbox_;
};

// Plays the master game: answers `lost` on the first PKT_FINISH (or fails
// its disk then), acknowledges "nothing missing" when appointed, PKT_FINISH
// 0 when released.
Script PlayMaster(uint32_t lost, uint32_t file_count, bool fail_at_finish = false) {
  auto answered = std::make_shared<bool>(false);
  return [=](Sim &sim, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH && !*answered) {
      *answered = true;
      if (fail_at_finish) {
        sim.Finish(self, 1);
      } else {
        sim.Answer(self, lost);
      }
    }
    if (d.type == PKT_MASTER && d.master_value == 1) sim.Ack(self, file_count + 1, 0);
    if (d.type == PKT_MASTER && d.master_value == 0) sim.Finish(self, 0);
  };
}
// Answers only when appointed: lacks nothing.
Script TakeTurnLackingNothing(uint32_t file_count) {
  return [=](Sim &sim, const SockAddr &self, const Seen &d) {
    if (d.type != PKT_MASTER) return;
    if (d.master_value == 1) sim.Ack(self, file_count + 1, 0);
    if (d.master_value == 0) sim.Finish(self, 0);
  };
}
Script Silent() {
  return [](Sim &, const SockAddr &, const Seen &) {};
}

TEST(SenderCore, TheEndOfThePassPausesAroundThreeFinishesThenAppoints) {
  Sim sim(1, 1, 3);
  sim.RunPassEnd(1030);
  std::vector<Step> finishes = sim.Sent(PKT_FINISH);
  ASSERT_EQ(finishes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(finishes[i].at, 500 + 10 * i);
    EXPECT_TRUE(finishes[i].to_group);
    EXPECT_EQ(finishes[i].bytes, (std::vector<uint8_t>{0x91, 0x02, 8, 0}));
  }
  std::vector<Step> masters = sim.Sent(PKT_MASTER);
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_EQ(masters[0].at, 1030u);
  EXPECT_EQ(masters[0].to, Sim::Receiver(0));
  EXPECT_EQ(masters[0].bytes, (std::vector<uint8_t>{0x91, 0x02, 3, 1, 0, 0, 0}));
  // The watch looks first 1 s after the appointment.
  EXPECT_EQ(sim.core.next_deadline(), 2030u);
}

TEST(SenderCore, NoAcknowledgementEndsWithTimeoutAfterFourAppointments) {
  Sim sim(1, 1, 1);
  sim.Play(0, Silent());
  sim.RunPassEnd();
  // The appointment at the end of the pass and the watch's four, 1 s apart.
  std::vector<Step> masters = sim.Sent(PKT_MASTER);
  ASSERT_EQ(masters.size(), 5u);
  for (size_t i = 0; i < masters.size(); ++i) EXPECT_EQ(masters[i].at, 1030 + 1000 * i);
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0, ERROR_TIMEOUT}));
  ASSERT_EQ(sim.Endings().size(), 1u);
  EXPECT_EQ(sim.Endings()[0].at, masters[4].at + 1000);
  EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{{Sim::Receiver(0).addr, ERROR_TIMEOUT}}));
  EXPECT_EQ(sim.core.next_deadline(), UINT64_MAX);
}

TEST(SenderCore, StalledMasterGetsAResendThenIsGivenUp) {
  Sim sim(1, 1, 5);
  auto acked = std::make_shared<bool>(false);
  sim.Play(0, [acked](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH && !*acked) s.Answer(self, 1);
    if (d.type == PKT_MASTER && d.master_value == 1 && !*acked) {
      *acked = true;
      s.Ack(self, 1, 4);  // then never again
    }
  });
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0, ERROR_TIMEOUT}));
  // One resend when the acknowledgement arrives, then one at each check of
  // the watch from the second stalled one to the eighth.
  std::vector<Step> resends = sim.Resends();
  ASSERT_EQ(resends.size(), 8u);
  for (const Step &r : resends) {
    EXPECT_EQ(r.file, 1u);
    EXPECT_EQ(r.block, 4u);
    EXPECT_TRUE(r.to_group);
  }
  // Appointed once its answer is in (10 ms after the last PKT_FINISH), the
  // watch first sees the position 1 s after the appointment; it resends 1 s
  // after that and every 500 ms from then on, and gives up 4.5 s after the
  // first look.
  EXPECT_EQ(resends[0].at, 530u);
  EXPECT_EQ(resends[1].at, 2530u);
  for (size_t i = 2; i < resends.size(); ++i) EXPECT_EQ(resends[i].at - resends[i - 1].at, 500u);
  ASSERT_EQ(sim.Endings().size(), 1u);
  EXPECT_EQ(sim.Endings()[0].at, 1530u + 4500);
  EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{{Sim::Receiver(0).addr, ERROR_TIMEOUT}}));
}

TEST(SenderCore, MastersGoInTableOrderSkippingSettledAndFailedReceivers) {
  Sim sim(5, 1, 20);
  // 0 and 2 need a turn, 1 lacks nothing, 3 fails on its disk, 4 lost too
  // much (7 of 20 blocks; 6 is still below the limit).
  sim.Play(0, PlayMaster(6, 1));
  sim.Play(1, PlayMaster(0, 1));
  sim.Play(2, PlayMaster(1, 1));
  sim.Play(3, PlayMaster(0, 1, true));
  sim.Play(4, PlayMaster(7, 1));
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  EXPECT_EQ(sim.Appointed(), (std::vector<int>{0, 2}));
  EXPECT_EQ(sim.Sent(PKT_MASTER).size(), 4u);  // two appointments, two releases
  EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{
                              {Sim::Receiver(3).addr, ERROR_DISK_FULL},
                              {Sim::Receiver(4).addr, ERR_TOO_MANY_LOST}}));
}

// Masters that fail to answer in one way or another; each case says who is
// appointed, how the task ends and who is listed with which code.
TEST(SenderCore, MastersThatDoNotAnswerAreGivenUpAndListed) {
  struct Case {
    const char *what;
    int clients;
    std::function<void(Sim &)> play;
    std::vector<int> turns;  // who was appointed, repeats in a row folded
    size_t last_appointed;   // at least so many appointments of the last one
    std::vector<int32_t> ends;
    std::vector<std::pair<int, int32_t>> listed;  // (index, code)
  } cases[] = {
      {"a silent first master is listed and the next one repaired", 2,
       [](Sim &s) {
         s.Play(0, Silent());
         s.Play(1, TakeTurnLackingNothing(1));
       },
       {0, 1},
       1,
       {0},
       {{0, ERROR_TIMEOUT}}},
      // The position the first one left behind ("nothing missing") must not
      // pass for the silent one's answer.
      {"a master appointed after a finished one must answer itself", 2,
       [](Sim &s) {
         s.Play(0, TakeTurnLackingNothing(1));
         s.Play(1, Silent());
       },
       {0, 1},
       2,
       {0},
       {{1, ERROR_TIMEOUT}}},
      // It missed every PKT_FINISH, so it answers only when appointed.
      {"a master that answers too many lost is written off at once", 1,
       [](Sim &s) {
         s.Play(0, [](Sim &sim, const SockAddr &self, const Seen &d) {
           if (d.type == PKT_MASTER && d.master_value == 1) {
             sim.Answer(self, 8);  // 8 of 11 blocks
             sim.Ack(self, 1, 0);  // still asking, as a master does
           }
         });
       },
       {0},
       1,
       {0},
       {{0, ERR_TOO_MANY_LOST}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(c.clients, 1, 11);
    c.play(sim);
    sim.RunPassEnd();
    EXPECT_EQ(sim.EndCodes(), c.ends);
    std::vector<int> appointed = sim.Appointed();
    std::vector<int> turns;
    for (int i : appointed)
      if (turns.empty() || turns.back() != i) turns.push_back(i);
    EXPECT_EQ(turns, c.turns) << testing::PrintToString(appointed);
    EXPECT_GE(static_cast<size_t>(std::count(appointed.begin(), appointed.end(), c.turns.back())),
              c.last_appointed);
    std::vector<std::pair<uint32_t, int32_t>> listed;
    for (auto [i, code] : c.listed) listed.push_back({Sim::Receiver(i).addr, code});
    EXPECT_EQ(sim.Listed(), listed);
  }
}

TEST(SenderCore, AnAcknowledgementFromOutsideTheTableDoesNotStandInForTheMaster) {
  Sim sim(1, 1, 3);
  const SockAddr stranger = Addr(0x0a000063);
  int appointments = 0;
  // The first appointment is "lost", and a host outside the table asks for
  // a block just then: the appointed master must still be appointed again,
  // not taken for a master that answered and then stalled.
  sim.Play(0, [&](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type != PKT_MASTER) return;
    if (d.master_value == 1 && appointments++ == 0) {
      s.Ack(stranger, 1, 0);
      return;
    }
    if (d.master_value == 1) s.Ack(self, 2, 0);  // lacks nothing
    if (d.master_value == 0) s.Finish(self, 0);
  });
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  EXPECT_GE(appointments, 2);
  EXPECT_TRUE(sim.Resends().empty());
  EXPECT_TRUE(sim.Listed().empty());
  // Nothing is sent to a host outside the table.
  for (const Step &st : sim.log) EXPECT_FALSE(st.what == Step::kSend && st.to == stranger);
}

TEST(SenderCore, RetryCycleResendsByUnicastToTheMasterAlone) {
  Sim sim(2, 1, 20);
  // 0 completes its turn; 1 acknowledges out of turn during the pass, so it
  // is marked incomplete and gets its turn in the retry cycle.
  sim.Play(0, PlayMaster(1, 1));
  auto answered = std::make_shared<bool>(false);
  sim.Play(1, [answered](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH && !*answered) {
      *answered = true;
      s.Answer(self, 1);
      s.Ack(self, 1, 19);
    }
    if (d.type == PKT_MASTER && d.master_value == 1) s.Ack(self, 1, 19);
    if (d.type == PKT_MASTER && d.master_value == 0) s.Finish(self, 0);
    if (d.type == PKT_RESEND) s.Ack(self, 2, 0);
  });
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  EXPECT_EQ(sim.Appointed(), (std::vector<int>{0, 1}));
  std::vector<Step> resends = sim.Resends();
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_FALSE(resends[0].to_group);
  EXPECT_EQ(resends[0].to, Sim::Receiver(1));
  EXPECT_EQ(resends[0].file, 1u);
  EXPECT_EQ(resends[0].block, 19u);
  std::vector<Step> not_master = sim.Sent(PKT_NOT_MASTER);
  ASSERT_EQ(not_master.size(), 1u);
  EXPECT_EQ(not_master[0].to, Sim::Receiver(1));
  EXPECT_EQ(not_master[0].bytes, (std::vector<uint8_t>{0x91, 0x02, 4, 0, 0}));
  EXPECT_TRUE(sim.Listed().empty());  // 1 finished its turn
}

// A failure a receiver reported about itself stays its code, whatever it
// says later: a finish as master, an acknowledgement out of turn.
TEST(SenderCore, AFailureAReceiverReportedOutlivesItsLaterReplies) {
  for (bool as_master : {true, false}) {
    SCOPED_TRACE(as_master ? "failure, then finish 0 as master" : "failure, then an ack out of turn");
    Sim sim(2, 1, 20);
    auto answered = std::make_shared<bool>(false);
    sim.Play(0, [answered, as_master](Sim &s, const SockAddr &self, const Seen &d) {
      if (d.type == PKT_FINISH && !*answered) {
        *answered = true;
        if (as_master) {
          s.Answer(self, 1);
        } else {
          s.Finish(self, 1);
          s.Ack(self, 1, 0);
        }
      }
      if (d.type == PKT_MASTER) {
        if (d.master_value == 1 && as_master) s.Finish(self, 1);
        if (d.master_value == 1) s.Ack(self, 2, 0);  // lacks nothing
        if (d.master_value == 0) s.Finish(self, 0);
      }
    });
    sim.Play(1, PlayMaster(1, 1));
    sim.RunPassEnd();
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
    int appointments_of_0 = 0;
    for (const Step &m : sim.Sent(PKT_MASTER)) appointments_of_0 += m.to == Sim::Receiver(0) ? 1 : 0;
    EXPECT_EQ(appointments_of_0, as_master ? 2 : 0);
    EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{{Sim::Receiver(0).addr, ERROR_DISK_FULL}}));
  }
}

TEST(SenderCore, AReleaseWithoutAnswerIsSentAgainTwiceThenTheNextMasterIsAppointed) {
  Sim sim(2, 1, 20);
  // 0 lacks nothing when appointed but never finishes its turn.
  sim.Play(0, [](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH) s.Answer(self, 1);
    if (d.type == PKT_MASTER && d.master_value == 1) s.Ack(self, 2, 0);
  });
  sim.Play(1, PlayMaster(1, 1));
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  std::vector<uint64_t> releases_of_0;
  uint64_t appointment_of_1 = 0;
  for (const Step &m : sim.Sent(PKT_MASTER)) {
    if (m.to == Sim::Receiver(0) && m.bytes[3] == 0) releases_of_0.push_back(m.at);
    if (m.to == Sim::Receiver(1) && m.bytes[3] == 1 && appointment_of_1 == 0) appointment_of_1 = m.at;
  }
  // Appointed at 530 (both answered) and released on its acknowledgement;
  // the watch sees the position at 1530, then again at the second and third
  // check, and moves on at the fourth.
  EXPECT_EQ(releases_of_0, (std::vector<uint64_t>{530, 2530, 3030}));
  EXPECT_EQ(appointment_of_1, 3530u);
  EXPECT_TRUE(sim.Listed().empty());
}

// However many paths reach the end of a task, the host hears of it once;
// only the host's own stop stops again.
TEST(SenderCore, TheEndOfATaskIsPostedOnce) {
  struct Case {
    const char *what;
    std::function<void(SenderCore &, SenderActions *)> first, second;
    std::vector<int32_t> first_codes;
    bool first_stop;
    TaskEnding second_ending;
  } cases[] = {
      {"a failure, then no master left",
       [](SenderCore &c, SenderActions *a) { c.EndTask(ERROR_TIMEOUT, a); },
       [](SenderCore &c, SenderActions *a) { c.EndTask(0, a); }, {ERROR_TIMEOUT}, true, {}},
      {"no master left, then a failed resend",
       [](SenderCore &c, SenderActions *a) { c.EndTask(0, a); },
       [](SenderCore &c, SenderActions *a) { c.EndTask(ERROR_SHARING_VIOLATION, a); }, {0}, false, {}},
      {"a failed heartbeat, then a watch that gives up",
       [](SenderCore &c, SenderActions *a) { c.FailTask(ERR_SEND_FAILED, a); },
       [](SenderCore &c, SenderActions *a) { c.EndTask(ERROR_TIMEOUT, a); }, {ERR_SEND_FAILED}, false, {}},
      {"the host's stop, then a failure",
       [](SenderCore &c, SenderActions *a) { c.StopTask(a); },
       [](SenderCore &c, SenderActions *a) { c.EndTask(ERR_SEND_FAILED, a); }, {}, true, {}},
      {"an end, then the host's stop, which stops again",
       [](SenderCore &c, SenderActions *a) { c.EndTask(0, a); },
       [](SenderCore &c, SenderActions *a) { c.StopTask(a); }, {0}, false, TaskEnding{true, {}}},
      {"no master left after a socket failed",
       [](SenderCore &c, SenderActions *a) {
         c.SocketFailed();
         c.EndTask(0, a);
       },
       [](SenderCore &c, SenderActions *a) { c.FailTask(ERR_SEND_FAILED, a); }, {0, ERR_SEND_FAILED}, false,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SenderCore core;
    core.Reset();
    core.AddClient(Addr(0x0a000001));
    core.StartTask();
    SenderActions a, b;
    c.first(core, &a);
    EXPECT_EQ(a.ending.codes, c.first_codes);
    EXPECT_EQ(a.ending.stop, c.first_stop);
    EXPECT_TRUE(core.ended());
    c.second(core, &b);
    EXPECT_EQ(b.ending.stop, c.second_ending.stop);
    EXPECT_EQ(b.ending.codes, c.second_ending.codes);
    // An ended task has nothing left to do and ignores replies.
    EXPECT_EQ(core.next_deadline(), UINT64_MAX);
    uint8_t ack[ACK_SIZE];
    SenderActions r;
    core.OnDatagram(Bytes(ack, EncodeAck(ack, 1, 0)), Addr(0x0a000001), 0, &r);
    EXPECT_TRUE(r.empty());
  }
}

TEST(SenderCore, AStopInThePausesAfterThePassEndsTheRepairBeforeItBegins) {
  // (stop time, PKT_FINISH sent by then)
  // (The receiver answers, so the appointment is due 10 ms after the last
  // PKT_FINISH, at 530.)
  for (auto [stop_at, finishes] : {std::pair<uint64_t, size_t>{100, 0}, {505, 1}, {525, 3}}) {
    SCOPED_TRACE(stop_at);
    Sim sim(1, 1, 1);
    sim.Play(0, PlayMaster(1, 1));
    SenderActions a;
    sim.core.PassEnded(0, &a);
    sim.RunUntil(stop_at);
    SenderActions stop;
    sim.core.StopTask(&stop);
    EXPECT_TRUE(stop.ending.stop);
    sim.RunUntil(60000);
    EXPECT_EQ(sim.Sent(PKT_FINISH).size(), finishes);
    EXPECT_TRUE(sim.Sent(PKT_MASTER).empty());
    EXPECT_TRUE(sim.Endings().empty());  // the stop itself posted the one end
  }
}

TEST(SenderCore, TheOnlyReceiverFailingEndsTheTaskOnceWithZero) {
  Sim sim(1, 1, 20);
  sim.Play(0, PlayMaster(0, 1, true));
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  EXPECT_TRUE(sim.Sent(PKT_MASTER).empty());
  EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{{Sim::Receiver(0).addr, ERROR_DISK_FULL}}));
}

// A task that every receiver refused or failed ends at the last failure,
// during the pass; one receiver left keeps it going.
TEST(SenderCore, TheTaskEndsWhenNoReceiverIsLeftInIt) {
  for (const int failing : {2, 3}) {
    SCOPED_TRACE(failing);
    Sim sim(3, 1, 20);
    for (int i = 0; i < failing; ++i) sim.Finish(Sim::Receiver(i), 1);
    sim.RunUntil(10);
    EXPECT_EQ(sim.EndCodes(), failing == 3 ? std::vector<int32_t>{0} : std::vector<int32_t>{});
    EXPECT_EQ(sim.Listed().size(), static_cast<size_t>(failing));
  }
}

TEST(SenderCore, NoReceiversEndsTheTaskWhenTheFirstMasterIsChosen) {
  Sim sim(0, 1, 1);
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  ASSERT_EQ(sim.Endings().size(), 1u);
  EXPECT_EQ(sim.Endings()[0].at, 1030u);
}

TEST(SenderCore, FailedSendsOfTheEndOfThePass) {
  {
    SCOPED_TRACE("a PKT_FINISH that cannot be sent is not repeated; the appointment follows");
    Sim sim(1, 1, 1);
    sim.RunPassEnd(500);
    ASSERT_EQ(sim.Sent(PKT_FINISH).size(), 1u);
    SenderActions a;
    sim.core.SendFailed(Kind::kFinish, sim.now, &a);
    EXPECT_TRUE(a.empty());
    sim.RunUntil(1000);
    EXPECT_EQ(sim.Sent(PKT_FINISH).size(), 1u);
    ASSERT_EQ(sim.Sent(PKT_MASTER).size(), 1u);
    EXPECT_EQ(sim.Sent(PKT_MASTER)[0].at, 1000u);
    // The end that follows reports the failed socket as well.
    SenderActions e;
    sim.core.EndTask(0, &e);
    EXPECT_EQ(e.ending.codes, (std::vector<int32_t>{0, ERR_SEND_FAILED}));
  }
}

TEST(SenderCore, HeartbeatsGoOutEveryFiveSecondsUntilTheEnd) {
  Sim sim(1, 1, 1);
  sim.Play(0, Silent());
  sim.core.StartHeartbeat(0);
  sim.RunUntil(100);
  sim.RunPassEnd();  // at 100: the task ends with 1460 at 6130
  std::vector<Step> beats = sim.Sent(PKT_REPORT);
  ASSERT_EQ(sim.Endings().size(), 1u);
  const uint64_t end = sim.Endings()[0].at;
  EXPECT_EQ(end, 6130u);
  ASSERT_EQ(beats.size(), end / REPORT_INTERVAL + 1);
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].at, REPORT_INTERVAL * i);
    EXPECT_EQ(beats[i].kind, Kind::kHeartbeat);
    EXPECT_EQ(beats[i].bytes, (std::vector<uint8_t>{0x91, 0x02, 14, 0, 0, 0, 0}));
  }
  EXPECT_EQ(sim.core.next_deadline(), UINT64_MAX);
}

TEST(SenderCore, ATeardownSendsTheHeartbeatAtOnceAndItsFailureEndsTheTask) {
  SenderCore core;
  core.Reset();
  core.StartTask();
  SenderActions a;
  core.StartHeartbeat(0);
  core.OnTimer(0, &a);
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(core.next_deadline(), REPORT_INTERVAL);
  core.Teardown(1200);
  EXPECT_EQ(core.next_deadline(), 1200u);
  a.Clear();
  core.OnTimer(1200, &a);
  ASSERT_EQ(a.sends.size(), 1u);
  EXPECT_EQ(a.sends[0].kind, Kind::kHeartbeat);
  SenderActions f;
  core.SendFailed(Kind::kHeartbeat, 1200, &f);
  EXPECT_FALSE(f.ending.stop);
  EXPECT_EQ(f.ending.codes, (std::vector<int32_t>{ERR_SEND_FAILED}));
  EXPECT_EQ(core.next_deadline(), UINT64_MAX);
  // Without a task there is no heartbeat to tell the host anything.
  SenderCore idle;
  idle.Reset();
  idle.Teardown(50);
  EXPECT_EQ(idle.next_deadline(), UINT64_MAX);
}

// Runs an announcement to its end; copies whose index is in `lost` fail.
struct AnnounceRun {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
  uint64_t done_at = 0;
  Announcements::Result result = Announcements::Result::kIdle;
};
AnnounceRun RunAnnouncement(SenderCore &core, const std::vector<int> &lost,
                            SenderCore::Sequence which = SenderCore::Sequence::kAnnounce) {
  AnnounceRun run;
  int copy = 0;
  while (core.sequence(which).result() == Announcements::Result::kBusy) {
    const uint64_t now = core.sequence(which).deadline();
    SenderActions a;
    core.OnSequenceTimer(which, now, &a);
    for (const SenderActions::Send &s : a.sends) {
      EXPECT_TRUE(s.to_group);
      run.sent.push_back({now, s.bytes.ToVector()});
      if (std::find(lost.begin(), lost.end(), copy++) != lost.end()) {
        SenderActions f;
        core.SendFailed(s.kind, now, &f);
        EXPECT_TRUE(f.empty());
      }
    }
    run.done_at = now;
  }
  run.result = core.sequence(which).result();
  return run;
}

TEST(SenderCore, CollectionSendsThreeCopiesThenWaitsForTheAnswers) {
  const std::vector<uint8_t> collect = {0x91, 0x02, 1};
  struct Case {
    std::vector<int> lost;
    Announcements::Result result;
    uint64_t done_at;
  } cases[] = {
      {{}, Announcements::Result::kDone, 800},
      {{0, 1}, Announcements::Result::kDone, 800},  // one copy out is enough
      {{0, 1, 2}, Announcements::Result::kFailed, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lost));
    SenderCore core;
    core.Reset();
    core.StartCollect(0);
    AnnounceRun run = RunAnnouncement(core, c.lost);
    ASSERT_EQ(run.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(run.sent[i].first, 100 * i);
      EXPECT_EQ(run.sent[i].second, collect);
    }
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.done_at, c.done_at);
    // Failed copies of an announcement close nothing and end nothing.
    EXPECT_FALSE(core.outcome().socket_failed());
  }
}

TEST(SenderCore, TaskStartSendsServerOsThenTaskThreeTimesTenMillisecondsApart) {
  const std::vector<uint8_t> os = {0x91, 0x02, 13, 1};
  const std::vector<uint8_t> task(TASK_SIZE, 0x5a);
  struct Case {
    std::vector<int> lost;
    Announcements::Result result;
    size_t sent;
    SenderActions::Kind failed;
  } cases[] = {
      {{}, Announcements::Result::kDone, 6, Kind::kCollect},
      {{0, 2, 3, 4}, Announcements::Result::kDone, 6, Kind::kCollect},
      {{0, 1, 2}, Announcements::Result::kFailed, 3, Kind::kServerOs},
      {{3, 4, 5}, Announcements::Result::kFailed, 6, Kind::kTask},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lost));
    SenderCore core;
    core.Reset();
    core.StartAnnounce(1000, 1, task);
    AnnounceRun run = RunAnnouncement(core, c.lost);
    ASSERT_EQ(run.sent.size(), c.sent);
    for (size_t i = 0; i < run.sent.size(); ++i) {
      EXPECT_EQ(run.sent[i].first, 1000 + 10 * i);
      EXPECT_EQ(run.sent[i].second, i < 3 ? os : task);
    }
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.done_at, 1000 + 10 * c.sent);
    if (c.result == Announcements::Result::kFailed) {
      EXPECT_EQ(core.announcements().failed_kind(), c.failed);
    }
  }
}

TEST(SenderCore, AStopSendsThreeCopiesTenMillisecondsApart) {
  const std::vector<uint8_t> stop = {0x91, 0x02, 9};
  struct Case {
    std::vector<int> lost;
    Announcements::Result result;
  } cases[] = {
      {{}, Announcements::Result::kDone},
      {{0, 1}, Announcements::Result::kDone},
      {{0, 1, 2}, Announcements::Result::kFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lost));
    SenderCore core;
    core.Reset();
    core.StartStopCopies(500);
    AnnounceRun run = RunAnnouncement(core, c.lost, SenderCore::Sequence::kStop);
    ASSERT_EQ(run.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(run.sent[i].first, 500 + 10 * i);
      EXPECT_EQ(run.sent[i].second, stop);
    }
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.done_at, 530u);
    // The stop's copies and the task's announcements are apart.
    EXPECT_EQ(core.announcements().result(), Announcements::Result::kIdle);
  }
}

// ---------------------------------------------------------------------------
// Waits that end once what they wait for has come, and the shorter pauses of
// a group of Brelk receivers.

// A receiver's PKT_CLIENT, with the capability record when caps is not 0.
void Join(SenderCore &core, const SockAddr &from, uint32_t caps, uint64_t now = 0) {
  uint8_t client[CLIENT_WITH_CAPABILITIES_SIZE];
  const size_t n = caps != 0 ? EncodeClientCapabilities(client, 0, caps) : EncodeClient(client, 0);
  SenderActions a;
  core.OnDatagram(Bytes(client, n), from, now, &a);
}

TEST(SenderCore, TheFirstMasterComesOnceEveryReceiverAnsweredAndBrelkGroupsPauseLess) {
  enum Plays { kAnswers, kOnlyWhenAppointed, kDiskFull };
  struct Case {
    const char *what;
    std::vector<uint32_t> caps;  // per receiver
    std::vector<Plays> plays;
    bool classic_only;
    uint64_t late_answer_at;  // receivers that answer only when appointed answer then (0: never)
    uint64_t first_finish;
    size_t finish_copies;
    uint64_t appointed;
  } cases[] = {
      {"classic, all answer", {0, 0}, {kAnswers, kAnswers}, false, 0, 500, 3, 530},
      {"classic, one silent", {0, 0}, {kAnswers, kOnlyWhenAppointed}, false, 0, 500, 3, 1030},
      {"classic, one answers late", {0, 0}, {kAnswers, kOnlyWhenAppointed}, false, 700, 500, 3, 700},
      {"classic, one failed its disk", {0, 0}, {kAnswers, kDiskFull}, false, 0, 500, 3, 530},
      {"mixed, all answer", {CAP_COMPACT_DATA, 0}, {kAnswers, kAnswers}, false, 0, 500, 3, 530},
      {"mixed, one silent", {CAP_COMPACT_DATA, 0}, {kAnswers, kOnlyWhenAppointed}, false, 0, 500, 3, 1030},
      // Every answer came after the first copy: no further copy, no pause.
      {"brelk, all answer", {CAP_COMPACT_DATA, CAP_COMPACT_DATA | CAP_RANGE_REPAIR}, {kAnswers, kAnswers},
       false, 0, 5, 1, 5},
      {"brelk, one silent", {CAP_COMPACT_DATA, CAP_COMPACT_DATA}, {kAnswers, kOnlyWhenAppointed}, false, 0,
       5, 3, 235},
      {"brelk, classic forced", {CAP_COMPACT_DATA, CAP_COMPACT_DATA}, {kAnswers, kOnlyWhenAppointed}, true,
       0, 500, 3, 1030},
      {"range repair alone is no Brelk group", {CAP_RANGE_REPAIR, CAP_RANGE_REPAIR},
       {kAnswers, kOnlyWhenAppointed}, false, 0, 500, 3, 1030},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(0, 1, 20);
    sim.core.SetClassicOnly(c.classic_only);
    for (size_t i = 0; i < c.caps.size(); ++i) {
      const int r = static_cast<int>(i);
      Join(sim.core, Sim::Receiver(r), c.caps[i]);
      switch (c.plays[i]) {
        case kAnswers: sim.Play(r, PlayMaster(1, 1)); break;
        case kOnlyWhenAppointed: sim.Play(r, TakeTurnLackingNothing(1)); break;
        case kDiskFull: sim.Play(r, PlayMaster(0, 1, true)); break;
      }
    }
    ASSERT_EQ(sim.core.table().count(), static_cast<int>(c.caps.size()));
    SenderActions a;
    sim.core.PassEnded(0, &a);
    if (c.late_answer_at != 0) {
      sim.RunUntil(c.late_answer_at);
      for (size_t i = 0; i < c.plays.size(); ++i) {
        if (c.plays[i] == kOnlyWhenAppointed) sim.Answer(Sim::Receiver(static_cast<int>(i)), 0);
      }
    }
    sim.RunUntil(60000);
    std::vector<Step> finishes = sim.Sent(PKT_FINISH);
    ASSERT_EQ(finishes.size(), c.finish_copies);
    for (size_t i = 0; i < c.finish_copies; ++i) EXPECT_EQ(finishes[i].at, c.first_finish + 10 * i);
    std::vector<Step> masters = sim.Sent(PKT_MASTER);
    ASSERT_FALSE(masters.empty());
    EXPECT_EQ(masters[0].at, c.appointed);
    EXPECT_EQ(masters[0].to, Sim::Receiver(0));
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  }
}

// A receiver that lacks nothing answers once its files are flushed; a flush
// that outlasts the wait for the answers finds it appointed, and its answer
// hands the turn on rather than leaving it to the master watch.
TEST(SenderCore, AMasterThatAnswersNothingMissingAfterItsAppointmentHandsTheTurnOn) {
  for (const uint32_t caps : {0u, CAP_COMPACT_DATA | CAP_RANGE_REPAIR}) {
    SCOPED_TRACE(caps);
    Sim sim(0, 1, 20);
    Join(sim.core, Sim::Receiver(0), caps);
    Join(sim.core, Sim::Receiver(1), caps);
    sim.Play(0, Silent());  // busy flushing: answers at 1200
    sim.Play(1, PlayMaster(1, 1));
    SenderActions a;
    sim.core.PassEnded(0, &a);
    sim.RunUntil(1200);
    ASSERT_FALSE(sim.Appointed().empty());
    EXPECT_EQ(sim.Appointed().front(), 0);
    sim.Answer(Sim::Receiver(0), 0);
    sim.RunUntil(60000);
    std::vector<Step> masters = sim.Sent(PKT_MASTER);
    std::vector<uint64_t> to_second;
    for (const Step &m : masters)
      if (m.to == Sim::Receiver(1) && m.bytes[3] == 1) to_second.push_back(m.at);
    ASSERT_FALSE(to_second.empty());
    EXPECT_EQ(to_second.front(), 1200u);
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
    EXPECT_TRUE(sim.Listed().empty());
  }
}

TEST(SenderCore, CollectionEndsOnceTheExpectedReceiversAnswered) {
  struct Answer {
    uint64_t at;
    SockAddr from;
    uint32_t caps = 0;
  };
  struct Case {
    const char *what;
    int expected;
    std::vector<Answer> answers;
    size_t copies;
    uint64_t done_at;
    int receivers;  // distinct addresses that answered
  } cases[] = {
      {"no count expected: by time", 0, {{5, Addr(0x0a000001)}, {6, Addr(0x0a000002)}}, 3, 800, 2},
      {"both after the first copy", 2, {{5, Addr(0x0a000001)}, {6, Addr(0x0a000002)}}, 1, 6, 2},
      // Copies go at 0, 20, 50, 100 and 200 ms while some are missing.
      {"the second after the copy at 20 ms", 2, {{5, Addr(0x0a000001)}, {21, Addr(0x0a000002)}}, 2, 21, 2},
      {"the second after the copy at 100 ms", 2, {{5, Addr(0x0a000001)}, {150, Addr(0x0a000002)}}, 4, 150, 2},
      {"the last in the pause", 2, {{5, Addr(0x0a000001)}, {650, Addr(0x0a000002)}}, 5, 650, 2},
      {"one short", 3, {{5, Addr(0x0a000001)}, {6, Addr(0x0a000002)}}, 5, 800, 2},
      {"one address answering twice counts once", 2,
       {{5, Addr(0x0a000001, 27003)}, {6, Addr(0x0a000001, 40000)}}, 5, 800, 1},
      // A group that would take the extended wire waits a little longer, so
      // that an answer beaten by a forged one can still keep it classic.
      {"an extended group waits 100 ms for a contradiction", 2,
       {{5, Addr(0x0a000001), CAP_COMPACT_DATA}, {6, Addr(0x0a000002), CAP_COMPACT_DATA}}, 4, 106, 2},
      {"a contradicting answer ends the wait", 2,
       {{5, Addr(0x0a000001), CAP_COMPACT_DATA}, {6, Addr(0x0a000002), CAP_COMPACT_DATA},
        {21, Addr(0x0a000001), 0}},
       2, 21, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SenderCore core;
    core.Reset();
    core.StartCollect(0, c.expected);
    size_t copies = 0;
    size_t next = 0;
    uint64_t now = 0;
    while (core.announcements().result() == Announcements::Result::kBusy) {
      const uint64_t due = core.announcements().deadline();
      if (next < c.answers.size() && c.answers[next].at < due) {
        now = c.answers[next].at;
        Join(core, c.answers[next].from, c.answers[next].caps, now);
        ++next;
        continue;
      }
      now = due;
      SenderActions a;
      core.OnSequenceTimer(SenderCore::Sequence::kAnnounce, now, &a);
      copies += a.sends.size();
    }
    EXPECT_EQ(core.announcements().result(), Announcements::Result::kDone);
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(now, c.done_at);
    // Answers after the collection still join the table.
    for (; next < c.answers.size(); ++next) Join(core, c.answers[next].from, c.answers[next].caps, 1000);
    Join(core, Addr(0x0a000009), 0, 1000);
    EXPECT_EQ(core.table().count(), c.receivers + 1);
  }
}

TEST(SenderCore, TaskStartAndStopCopiesAreCloserAndTheTaskCopiesMoreOnlyForABrelkGroup) {
  const std::vector<uint8_t> task(TASK_SIZE, 0x5a);
  struct Case {
    const char *what;
    std::vector<uint32_t> caps;
    bool classic_only;
    uint64_t spacing;
    size_t task_copies;
  } cases[] = {
      {"no receiver", {}, false, 10, 3},
      {"classic", {0, 0}, false, 10, 3},
      {"mixed", {CAP_COMPACT_DATA, 0}, false, 10, 3},
      {"brelk", {CAP_COMPACT_DATA, CAP_COMPACT_DATA}, false, 2, 6},
      {"brelk, classic forced", {CAP_COMPACT_DATA, CAP_COMPACT_DATA}, true, 10, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SenderCore core;
    core.Reset();
    core.SetClassicOnly(c.classic_only);
    core.StartCollect(0, static_cast<int>(c.caps.size()));
    for (size_t i = 0; i < c.caps.size(); ++i) Join(core, Addr(0x0a000001 + static_cast<uint32_t>(i)), c.caps[i]);
    core.StartAnnounce(1000, 1, task);
    // A receiver that answers the collection late joins the table without
    // cutting the task's announcement short.
    SenderActions a;
    core.OnSequenceTimer(SenderCore::Sequence::kAnnounce, 1000, &a);
    Join(core, Addr(0x0a000020), c.caps.empty() ? 0 : c.caps.back(), 1000);
    AnnounceRun run = RunAnnouncement(core, {});
    const size_t copies = 3 + c.task_copies;
    ASSERT_EQ(run.sent.size() + a.sends.size(), copies);
    for (size_t i = 0; i < run.sent.size(); ++i) EXPECT_EQ(run.sent[i].first, 1000 + c.spacing * (i + 1));
    size_t tasks = 0;
    for (const auto &[at, bytes] : run.sent) tasks += bytes == task ? 1 : 0;
    EXPECT_EQ(tasks, c.task_copies);
    EXPECT_EQ(run.done_at, 1000 + copies * c.spacing);
    EXPECT_EQ(run.result, Announcements::Result::kDone);

    core.StartStopCopies(5000);
    AnnounceRun stop = RunAnnouncement(core, {}, SenderCore::Sequence::kStop);
    ASSERT_EQ(stop.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(stop.sent[i].first, 5000 + c.spacing * i);
    EXPECT_EQ(stop.done_at, 5000 + 3 * c.spacing);
  }
}

// Range requests: offered only to a group that can all take them, served in
// order at the repair's pace, checked against the task.

// A master's range request; where the turn token is offered it carries the
// token of its appointment, as a receiver that got the appointment would.
void SendRanges(Sim &sim, const SockAddr &from, uint8_t flags, std::vector<BlockSpan> spans) {
  uint8_t p[RANGES_MAX_SIZE];
  const uint32_t token = sim.core.turn_token();
  const bool with_token = (sim.core.RepairOffer() & CAP_TURN_TOKEN) != 0;
  sim.Reply(from, p, EncodeRanges(p, flags, 1, spans.data(), spans.size(), with_token ? &token : nullptr));
}

// The first request when appointed; "nothing missing" once `blocks`
// resends have come.
Script AskRangesOnce(std::vector<BlockSpan> spans, uint32_t blocks, uint32_t file_count) {
  auto got = std::make_shared<uint32_t>(0);
  return [=](Sim &sim, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH && *got == 0) sim.Answer(self, blocks);
    if (d.type == PKT_MASTER && d.master_value == 1) SendRanges(sim, self, RANGES_RESTART, spans);
    if (d.type == PKT_MASTER && d.master_value == 0) sim.Finish(self, 0);
    if (d.type == PKT_RESEND && ++*got == blocks) sim.Ack(self, file_count + 1, 0);
  };
}

TEST(SenderRanges, OfferedOnlyWhenEveryReceiverTakesThemAndTheHostAllowsIt) {
  constexpr uint32_t kRangesAndParity = CAP_RANGE_REPAIR | CAP_PARITY_REPAIR | CAP_COMPACT_DATA;
  struct Case {
    const char *what;
    std::vector<uint32_t> capabilities;
    uint32_t allowed;
    bool compact;  // the task's wire
    uint8_t offer;  // 0: none
  } cases[] = {
      {"all advertise", {CAP_RANGE_REPAIR, CAP_RANGE_REPAIR | CAP_COMPACT_DATA}, CAPABILITIES_KNOWN, false, 2},
      {"one classic receiver", {CAP_RANGE_REPAIR, 0}, CAPABILITIES_KNOWN, false, 0},
      {"one without the feature", {CAP_RANGE_REPAIR, CAP_COMPACT_DATA}, CAPABILITIES_KNOWN, false, 0},
      {"host keeps the classic wire", {CAP_RANGE_REPAIR, CAP_RANGE_REPAIR}, 0, false, 0},
      // Parity answers only on the compact wire, and with ranges.
      {"parity on the compact wire", {kRangesAndParity, kRangesAndParity}, CAPABILITIES_KNOWN, true, 6},
      {"parity, one without it", {kRangesAndParity, CAP_RANGE_REPAIR | CAP_COMPACT_DATA}, CAPABILITIES_KNOWN, true, 2},
      {"parity, classic wire", {kRangesAndParity, kRangesAndParity}, CAPABILITIES_KNOWN, false, 2},
      {"parity without ranges", {CAP_PARITY_REPAIR | CAP_COMPACT_DATA, kRangesAndParity}, CAPABILITIES_KNOWN, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(0, 1, 400);
    for (size_t i = 0; i < c.capabilities.size(); ++i)
      sim.core.table().Add(Sim::Receiver(static_cast<int>(i)), c.capabilities[i]);
    sim.core.SetFeaturesAllowed(c.allowed);
    sim.core.SetWire(c.compact, 7);
    sim.Play(0, AskRangesOnce({{1, 10, 5}}, 5, 1));
    sim.Play(1, PlayMaster(0, 1));
    sim.RunPassEnd(1040);
    std::vector<Step> masters = sim.Sent(PKT_MASTER);
    ASSERT_FALSE(masters.empty());
    if (c.offer != 0) {
      EXPECT_EQ(masters[0].bytes, (std::vector<uint8_t>{0x91, 0x02, 3, 1, 0, 0, 0, c.offer, 0, 0, 0}));
      ASSERT_EQ(sim.Resends().size(), 5u);
      for (const Step &r : sim.Resends()) EXPECT_EQ(r.parity, (c.offer & CAP_PARITY_REPAIR) != 0);
    } else {
      // Today's PKT_MASTER, and a range request is not served.
      EXPECT_EQ(masters[0].bytes, (std::vector<uint8_t>{0x91, 0x02, 3, 1, 0, 0, 0}));
      EXPECT_TRUE(sim.Resends().empty());
    }
  }
}

TEST(SenderRanges, BlocksGoInTheOrderAskedAtTheRepairPace) {
  struct Case {
    uint64_t rate;
    bool compact;  // the pace counts the task's own datagrams
    uint32_t per_ms;
  } cases[] = {{10 * 1000 * RangeResends::kBlockBytes, false, 10},
               {10 * 1000 * X_DATA_PACKET_SIZE, true, 10},
               {0, false, 4},  // 0: the pass's own pace
               {0, true, 4}};
  // After a pause the queue may catch up by a burst's worth at once.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << (c.compact ? " compact" : " classic"));
    Sim sim(1, 2, 4000, CAP_RANGE_REPAIR);
    sim.core.SetWire(c.compact, 7);
    sim.core.SetRepairRate(c.rate);
    sim.Play(0, AskRangesOnce({{1, 10, 100}, {2, 0, 1}, {2, 500, 49}}, 150, 2));
    sim.RunPassEnd();
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
    std::vector<Step> resends = sim.Resends();
    ASSERT_EQ(resends.size(), 150u);
    const uint64_t t0 = resends[0].at;
    EXPECT_EQ(t0, 530u) << "the first blocks go when the request arrives";
    const uint64_t burst = RangeResends::kBurstMs * c.per_ms;
    for (size_t i = 0; i < resends.size(); ++i) {
      const Step &r = resends[i];
      const std::pair<uint32_t, uint32_t> want =
          i < 100 ? std::make_pair(1u, static_cast<uint32_t>(10 + i))
                  : i == 100 ? std::make_pair(2u, 0u) : std::make_pair(2u, static_cast<uint32_t>(399 + i));
      EXPECT_EQ(std::make_pair(r.file, r.block), want) << i;
      EXPECT_TRUE(r.to_group);
      EXPECT_TRUE(r.within_file);
      // A burst at once, then per_ms in every millisecond.
      EXPECT_EQ(r.at, i < burst ? t0 : t0 + (i - burst + c.per_ms) / c.per_ms) << i;
    }
  }
}

TEST(SenderRanges, AFollowingRequestQueuesBehindAndARestartReplacesTheQueue) {
  Sim sim(1, 1, 1000, CAP_RANGE_REPAIR);
  sim.core.SetRepairRate(1000 * RangeResends::kBlockBytes);  // one block per millisecond
  auto got = std::make_shared<int>(0);
  sim.Play(0, [got](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH && *got == 0) s.Answer(self, 50);
    if (d.type == PKT_MASTER && d.master_value == 1) {
      SendRanges(s, self, RANGES_RESTART, {{1, 0, 30}});
      SendRanges(s, self, 0, {{1, 100, 10}});  // pipelined behind the first
    }
    if (d.type == PKT_MASTER && d.master_value == 0) s.Finish(self, 0);
    if (d.type != PKT_RESEND) return;
    ++*got;
    if (d.block == 19) SendRanges(s, self, RANGES_RESTART, {{1, 5, 1}, {1, 105, 2}});
    if (d.block == 106) s.Ack(self, 2, 0);
  });
  sim.RunPassEnd();
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  std::vector<uint32_t> blocks;
  for (const Step &r : sim.Resends()) blocks.push_back(r.block);
  std::vector<uint32_t> want;
  for (uint32_t b = 0; b < 20; ++b) want.push_back(b);
  want.insert(want.end(), {5, 105, 106});
  EXPECT_EQ(blocks, want);
}

TEST(SenderRanges, HostileRangesAreRefusedOrCutAndTheWorkIsBounded) {
  Sim sim(2, 2, 100000, CAP_RANGE_REPAIR);
  sim.Play(0, [](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH) s.Answer(self, 5000);
    if (d.type != PKT_MASTER || d.master_value != 1) return;
    SendRanges(s, self, RANGES_RESTART,
               {{0, 1, 5},               // no file 0
                {3, 0, 1},               // past the task's files
                {1, 5, 0},               // no blocks
                {1, 100000, 1},          // past the task's blocks
                {2, 99990, UINT32_MAX},  // cut to the task's blocks: 10
                {1, 0, UINT32_MAX}});    // cut to what the queue holds
    // Cut short: its count claims more entries than it holds.
    uint8_t p[RANGES_MAX_SIZE];
    const BlockSpan one{1, 7, 1};
    const size_t n = EncodeRanges(p, 0, 2, &one, 1);
    WriteU16(p + 8, 2);
    s.Reply(self, p, n);
  });
  // Not the master: not served, and no acknowledgement stands in for it.
  sim.Play(1, [](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH) s.Answer(self, 1);
    if (d.type == PKT_MASTER) SendRanges(s, self, RANGES_RESTART, {{1, 3, 1}});
  });
  sim.RunPassEnd(1030 + 700);
  std::vector<Step> resends = sim.Resends();
  ASSERT_EQ(resends.size(), RangeResends::kMaxQueuedBlocks);
  for (size_t i = 0; i < resends.size(); ++i) {
    EXPECT_TRUE(resends[i].within_file);
    EXPECT_EQ(resends[i].file, i < 10 ? 2u : 1u);
    EXPECT_EQ(resends[i].block, i < 10 ? 99990 + i : i - 10) << i;
  }
  EXPECT_EQ(sim.core.ack_file(), 2u);
  EXPECT_EQ(sim.core.ack_block(), 99990u);
  // Nothing more is due once the queue ran dry.
  EXPECT_EQ(sim.core.next_deadline(), 2030u) << "only the watch's first look";
}

// A master that lacks nothing still flushes its files before its
// PKT_FINISH; in a group that takes ranges the next master need not wait
// for it. The last one is released as always, and the task ends on its word.
TEST(SenderRanges, AMasterLackingNothingIsToldSoAndTheNextAppointedAtOnce) {
  Sim sim(3, 1, 400, CAP_RANGE_REPAIR);
  // Each flushes for 300 ms before it says PKT_FINISH 0.
  auto finish_later = std::make_shared<std::vector<std::pair<uint64_t, SockAddr>>>();
  for (int i = 0; i < 3; ++i) {
    sim.Play(i, [i, finish_later](Sim &s, const SockAddr &self, const Seen &d) {
      if (d.type == PKT_FINISH) s.Answer(self, 1);
      if (d.type == PKT_MASTER && d.master_value == 1) SendRanges(s, self, RANGES_RESTART, {{1, 10u + i, 1}});
      if (d.type == PKT_RESEND && d.block == 10u + i) s.Ack(self, 2, 0);
      if ((d.type == PKT_MASTER && d.master_value == 0) || (d.type == PKT_NOT_MASTER && d.bytes[3] == 1))
        finish_later->push_back({s.now + 300, self});
    });
  }
  sim.RunPassEnd(1100);
  EXPECT_EQ(sim.Appointed(), (std::vector<int>{0, 1, 2}));
  const std::vector<Step> masters = sim.Sent(PKT_MASTER);
  ASSERT_EQ(masters.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(masters[i].at, 530u) << "no turn waits for a flush";
  EXPECT_EQ(masters[3].bytes[3], 0) << "the last master is released";
  EXPECT_EQ(masters[3].to, Sim::Receiver(2));
  const std::vector<Step> told = sim.Sent(PKT_NOT_MASTER);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].to, Sim::Receiver(0));
  EXPECT_EQ(told[1].to, Sim::Receiver(1));
  EXPECT_EQ(told[0].bytes, (std::vector<uint8_t>{0x91, 0x02, 4, 1, 0}));
  EXPECT_TRUE(sim.EndCodes().empty()) << "the task waits for the last master's word";
  // The flushes end; the first one failed on its disk.
  ASSERT_EQ(finish_later->size(), 3u);
  sim.Finish((*finish_later)[0].second, 1);
  sim.Finish((*finish_later)[1].second, 0);
  sim.RunUntil(1330);
  EXPECT_TRUE(sim.EndCodes().empty());
  sim.Finish((*finish_later)[2].second, 0);
  sim.RunUntil(1340);
  EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
  EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{{Sim::Receiver(0).addr, ERROR_DISK_FULL}}));
}

TEST(SenderRanges, ALostAppointmentIsSentAgainUntilTheMasterAnswers) {
  struct Case {
    const char *what;
    uint32_t caps;
    int lost;  // appointments of receiver 0 that never arrive
    std::vector<uint64_t> to_first;  // PKT_MASTER 1 to receiver 0 before the watch's first check
  } cases[] = {
      {"ranges, two lost", CAP_RANGE_REPAIR, 2, {530, 550, 590}},
      {"ranges, none lost", CAP_RANGE_REPAIR, 0, {530}},
      {"ranges, every copy lost", CAP_RANGE_REPAIR, 99, {530, 550, 590, 670, 830, 1150}},
      {"classic: left to the watch", 0, 99, {530}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(2, 1, 400, c.caps);
    auto seen = std::make_shared<int>(0);
    for (int i = 0; i < 2; ++i) {
      sim.Play(i, [i, seen, lost = c.lost](Sim &s, const SockAddr &self, const Seen &d) {
        if (d.type == PKT_FINISH) s.Answer(self, 1);
        if (d.type != PKT_MASTER || d.master_value != 1) return;
        if (i == 0 && (*seen)++ < lost) return;
        s.Ack(self, 2, 0);
      });
    }
    sim.RunPassEnd(1500);
    std::vector<uint64_t> to_first;
    for (const Step &m : sim.Sent(PKT_MASTER))
      if (m.to == Sim::Receiver(0) && m.bytes[3] == 1 && m.at < 1530) to_first.push_back(m.at);
    EXPECT_EQ(to_first, c.to_first);
  }
}

// ---------------------------------------------------------------------------
// What another host can and cannot do to a running task.

// A PKT_CLIENT after the task started changes nothing for it: not the
// table, not the wire, not the repair offer.
TEST(SenderCore, TheGroupAndItsFeaturesAreFixedWhileATaskRuns) {
  const uint32_t all = CAPABILITIES_KNOWN;
  struct Case {
    const char *what;
    SockAddr from;
    bool with_record;
  } cases[] = {
      {"a stranger advertising everything", Addr(0x0a000063), true},
      {"a member's plain PKT_CLIENT", Sim::Receiver(0), false},
      {"a member's address from another port", Addr(0x0a000001, 40000), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(2, 1, 400, all);
    sim.core.SetWire(true, 7);
    const uint32_t offer = sim.core.RepairOffer();
    ASSERT_EQ(offer, uint32_t{CAP_RANGE_REPAIR | CAP_PARITY_REPAIR | CAP_TURN_TOKEN});
    uint8_t p[CLIENT_WITH_CAPABILITIES_SIZE];
    const size_t n = c.with_record ? EncodeClientCapabilities(p, 1, all) : EncodeClient(p, 1);
    SenderActions a;
    sim.core.OnDatagram(Bytes(p, n), c.from, 100, &a);
    EXPECT_EQ(sim.core.table().count(), 2);
    EXPECT_EQ(sim.core.RepairOffer(), offer);
    EXPECT_TRUE(sim.core.BrelkOnly());
    EXPECT_TRUE(a.empty());
    // The parity-answered repair still runs for the member.
    sim.Play(0, AskRangesOnce({{1, 10, 5}}, 5, 1));
    sim.Play(1, PlayMaster(0, 1));
    sim.RunPassEnd();
    ASSERT_EQ(sim.Resends().size(), 5u);
    EXPECT_TRUE(sim.Resends()[0].parity);
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
    EXPECT_TRUE(sim.Listed().empty());
  }
}

// A datagram that cannot go to one receiver's address fails that receiver
// alone: it is listed with ERR_SEND_FAILED and left out of the repair, the
// turn moves on, the task goes on and no socket is asked to close.
TEST(SenderCore, ADatagramThatCannotGoToOneAddressFailsThatReceiverAlone) {
  struct Case {
    const char *what;
    Kind kind;
    int failing;  // receiver whose datagram failed
    std::vector<int> appointed;
    std::vector<std::pair<uint32_t, int32_t>> listed;
  } cases[] = {
      {"the first master's appointment", Kind::kAppoint, 0, {0, 1},
       {{Sim::Receiver(0).addr, ERR_SEND_FAILED}}},
      {"a resend to the master alone", Kind::kResend, 0, {0, 1}, {{Sim::Receiver(0).addr, ERR_SEND_FAILED}}},
      {"a PKT_NOT_MASTER to another receiver", Kind::kNotMaster, 1, {0},
       {{Sim::Receiver(1).addr, ERR_SEND_FAILED}}},
      {"a copy of the task it asked for", Kind::kTaskAgain, 1, {0, 1}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(2, 1, 10);
    auto failed = std::make_shared<bool>(false);
    // Receiver 0 lacks a block, receiver 1 too; the failure is reported
    // when the first appointment goes out.
    for (int i = 0; i < 2; ++i) {
      sim.Play(i, [&, i, failed](Sim &s, const SockAddr &self, const Seen &d) {
        if (d.type == PKT_FINISH) s.Answer(self, 1);
        if (d.type != PKT_MASTER) return;
        if (d.master_value == 1 && !*failed) {
          *failed = true;
          SenderActions more;
          s.core.UnicastFailed(c.kind, Sim::Receiver(c.failing), s.now, &more);
          s.Take(more);
          if (c.failing != i || c.kind == Kind::kTaskAgain) s.Ack(self, 2, 0);
          return;
        }
        if (d.master_value == 1) s.Ack(self, 2, 0);
        if (d.master_value == 0) s.Finish(self, 0);
      });
    }
    sim.RunPassEnd();
    EXPECT_EQ(sim.Appointed(), c.appointed);
    EXPECT_EQ(sim.Listed(), c.listed);
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
    EXPECT_FALSE(sim.core.outcome().socket_failed());
  }
}

// A master may draw resends only within a bound of what it reported
// lacking: past it, its turn ends, it is listed with ERR_REPAIR_BEYOND_LOSS
// and the next receiver is appointed.
TEST(SenderRanges, AMasterThatAsksBeyondWhatItLackedIsListedAndItsTurnEnds) {
  constexpr uint32_t kLost = 10;
  const uint64_t budget = SenderCore::RESEND_FACTOR * kLost + SenderCore::RESEND_SLACK;
  struct Case {
    const char *what;
    bool ranges;    // asks by range (else block by block)
    uint32_t span;  // blocks per request
    bool varying;   // each request from another first block
    int requests;   // at most this many
    bool beyond;
    uint64_t resent_at_most;
  } cases[] = {
      {"one request for far more than it lacked", true, 500, false, 1, true, 0},
      {"requests that never end, each from another block", true, kLost, true, 1000, true, budget},
      {"the same block asked for again and again", false, 1, false, 1000, true, budget},
      {"an honest master asking again a few times", true, kLost, false, 4, false, 4 * kLost},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim(2, 1, 4000, CAP_RANGE_REPAIR);
    sim.core.SetWire(false, 7);
    auto asked = std::make_shared<int>(0);
    auto serve = [c, asked](Sim &s, const SockAddr &self) {
      if (*asked >= c.requests) {
        s.Ack(self, 2, 0);  // done
        return;
      }
      const uint32_t first = c.varying ? 100 + 7 * static_cast<uint32_t>(*asked) : 100;
      ++*asked;
      if (c.ranges)
        SendRanges(s, self, RANGES_RESTART, {{1, first, c.span}});
      else
        s.Ack(self, 1, first);
    };
    sim.Play(0, [&, serve](Sim &s, const SockAddr &self, const Seen &d) {
      if (d.type == PKT_FINISH) s.Answer(self, kLost);
      if (d.type == PKT_MASTER && d.master_value == 1) serve(s, self);
      if (d.type == PKT_MASTER && d.master_value == 0) s.Finish(self, 0);
      // Asks again once the last of its request has come.
      if (d.type == PKT_RESEND && (!c.ranges || d.block + 1 == (c.varying ? 100 + 7 * static_cast<uint32_t>(*asked - 1) : 100) + c.span))
        serve(s, self);
    });
    sim.Play(1, PlayMaster(1, 1));
    sim.RunPassEnd(120000);
    EXPECT_EQ(sim.Appointed(), (std::vector<int>{0, 1}));
    EXPECT_LE(sim.Resends().size(), c.resent_at_most);
    EXPECT_EQ(sim.EndCodes(), (std::vector<int32_t>{0}));
    if (c.beyond) {
      EXPECT_EQ(sim.Listed(), (std::vector<std::pair<uint32_t, int32_t>>{{Sim::Receiver(0).addr, ERR_REPAIR_BEYOND_LOSS}}));
    } else {
      EXPECT_TRUE(sim.Listed().empty());
    }
  }
}

// With the turn token offered, only range requests that carry the token of
// the current appointment are served: not one without it, not one with a
// guessed or an earlier turn's token. A repeated appointment carries the
// same token, the next turn another; a block asked for without a token in
// the retry cycle goes to the group, never to the master's address alone.
TEST(SenderRanges, WithTheTurnTokenOnlyTheAppointedHostCanAskInTheMastersName) {
  constexpr uint32_t kToken = CAP_RANGE_REPAIR | CAP_TURN_TOKEN;
  Sim sim(2, 1, 400, kToken);
  sim.core.SetWire(false, 7);
  sim.core.SetTurnSeed(42);
  std::vector<uint32_t> appointed_tokens;
  auto forge = [](Sim &s, const SockAddr &from, uint8_t flags, const uint32_t *token) {
    const BlockSpan span{1, 10, 5};
    uint8_t p[RANGES_MAX_SIZE];
    s.Reply(from, p, EncodeRanges(p, flags, 1, &span, 1, token));
  };
  sim.Play(0, [&](Sim &s, const SockAddr &self, const Seen &d) {
    if (d.type == PKT_FINISH) s.Answer(self, 5);
    if (d.type != PKT_MASTER || d.master_value != 1) return;
    uint32_t token = 0;
    ASSERT_TRUE(DecodeMasterToken(Bytes(d.bytes.data(), d.bytes.size()), &token));
    appointed_tokens.push_back(token);
    if (appointed_tokens.size() == 1) return;  // the first copy "lost": sent again
    const uint32_t wrong = token + 1;
    forge(s, self, RANGES_RESTART, nullptr);
    forge(s, self, RANGES_RESTART, &wrong);
  });
  sim.Play(1, PlayMaster(0, 1));
  sim.RunPassEnd(1500);
  ASSERT_GE(appointed_tokens.size(), 2u);
  EXPECT_EQ(appointed_tokens[0], appointed_tokens[1]) << "a repeated appointment keeps its token";
  EXPECT_TRUE(sim.Resends().empty()) << "served without the turn's token";
  // The right token is served.
  const uint32_t token = appointed_tokens.back();
  forge(sim, Sim::Receiver(0), RANGES_RESTART, &token);
  sim.RunUntil(1600);
  EXPECT_EQ(sim.Resends().size(), 5u);

  // The next turn has another token; the earlier one no longer serves.
  Sim next(2, 1, 400, kToken);
  next.core.SetWire(false, 7);
  next.core.SetTurnSeed(42);
  std::vector<uint32_t> tokens;
  for (int i = 0; i < 2; ++i) {
    next.Play(i, [&tokens](Sim &s, const SockAddr &self, const Seen &d) {
      if (d.type == PKT_FINISH) s.Answer(self, 5);
      uint32_t t = 0;
      if (d.type == PKT_MASTER && d.master_value == 1 && DecodeMasterToken(Bytes(d.bytes.data(), d.bytes.size()), &t)) {
        tokens.push_back(t);
        s.Ack(self, 2, 0);  // lacks nothing
      }
      if (d.type == PKT_MASTER && d.master_value == 0) s.Finish(self, 0);
    });
  }
  next.RunPassEnd();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
}

}  // namespace
}  // namespace brelk
