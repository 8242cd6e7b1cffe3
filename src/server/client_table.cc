// The client table and the master choice.
#include "server/client_table.h"

#include <algorithm>

namespace brelk {

namespace {

// What a code says about a receiver, for the rule that a code is only ever
// replaced by one that says more. 1460 is the sender's own mark that the
// receiver was slow or silent and is owed another turn: its completion
// clears it. 1 (too much lost) is the sender's verdict, and a failure the
// receiver reported about itself (112) is its own last word; no later
// reply, from it or about it, takes either back.
int Weight(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case ERROR_TIMEOUT:
      return 1;
    case ERR_TOO_MANY_LOST:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

void ClientTable::Clear() {
  for (ClientRecord &c : records_) c = ClientRecord{};
  count_ = 0;
  master_ = 0;
  retry_cycle_ = 0;
  some_incomplete_ = 0;
}

int ClientTable::Find(const SockAddr &address) const {
  for (int i = 0; i < count_; ++i) {
    if (records_[i].Address.addr == address.addr) return i;
  }
  return count_;
}

int ClientTable::FindMember(const SockAddr &address) const {
  const int i = Find(address);
  return i < count_ && records_[i].Address.port == address.port ? i : count_;
}

bool ClientTable::Add(const SockAddr &address, uint32_t capabilities) {
  const int known = Find(address);
  if (known < count_) {
    ClientRecord &c = records_[known];
    if (c.Address.port != address.port || c.Capabilities != capabilities) c.Conflict = true;
    return true;
  }
  if (count_ >= MAX_CLIENTS) return false;
  records_[count_] = ClientRecord{};
  records_[count_].Address = address;
  records_[count_].Capabilities = capabilities;
  ++count_;
  return true;
}

uint32_t ClientTable::CommonCapabilities() const {
  if (count_ == 0) return 0;
  uint32_t common = ~0u;
  for (int i = 0; i < count_; ++i) common &= records_[i].Conflict ? 0 : records_[i].Capabilities;
  return common;
}

bool ClientTable::AnyLeftInTask() const {
  for (int i = 0; i < count_; ++i) {
    if (records_[i].Code == 0 || records_[i].Code == ERROR_TIMEOUT) return true;
  }
  return false;
}

void ClientTable::StartTask() {
  for (int i = 0; i < count_; ++i) {
    records_[i].ReportedLost = ClientRecord::kNotReported;
    records_[i].Resent = 0;
  }
}

void ClientTable::RaiseCode(int i, int32_t code) {
  if (Weight(code) > Weight(records_[i].Code)) records_[i].Code = code;
}

bool ClientTable::OnAnswer(const SockAddr &address, uint32_t lost, uint32_t total_blocks) {
  const int i = FindMember(address);
  if (i >= count_) return false;
  // The first answer of the task is the one that counts: the need only
  // shrinks after the pass.
  if (records_[i].ReportedLost == ClientRecord::kNotReported) records_[i].ReportedLost = lost;
  if (lost == 0) {
    records_[i].Settled = 1;
    return false;
  }
  if (total_blocks != 0 &&
      static_cast<double>(lost) / static_cast<double>(total_blocks) > LOSS_RATIO_LIMIT) {
    records_[i].Settled = 1;
    RaiseCode(i, ERR_TOO_MANY_LOST);
    return true;
  }
  return false;
}

int ClientTable::SelectNextMaster(int after) {
  const int n = count_;
  if (retry_cycle_ == 0) {
    if (after == n - 1) {
      retry_cycle_ = 1;
      after = 0;
    } else {
      for (int i = std::max(after + 1, 0); i < n; ++i) {
        if (records_[i].Code == 0 && records_[i].Settled == 0) return i;
      }
      retry_cycle_ = 1;
      if (some_incomplete_ == 0) return n;
      after = 0;
    }
  }
  const int s = after;
  if (s == n - 1) return n;
  bool any = false;
  for (int i = std::max(s + 1, 0); i < n && !any; ++i) any = records_[i].Incomplete == 1;
  if (!any) return n;
  for (int i = s == 0 ? 0 : std::max(s + 1, 0); i < n; ++i) {
    if (records_[i].Incomplete == 1) return i;
  }
  return n;
}

void ClientTable::GiveUpOnMaster() {
  if (!HasMaster()) return;
  records_[master_].Incomplete = 1;
  RaiseCode(master_, ERROR_TIMEOUT);
  some_incomplete_ = 1;
}

bool ClientTable::HasFirstTurnCandidate() const {
  for (int i = 0; i < count_; ++i)
    if (records_[i].Code == 0 && records_[i].Settled == 0) return true;
  return false;
}

int32_t ClientTable::FillErrInfo(ERR_INFO *info) const {
  int32_t n = 0;
  for (int i = 0; i < count_; ++i) {
    if (records_[i].Code == 0) continue;
    info->Entries[n].dwClientAddr = records_[i].Address.addr;
    info->Entries[n].nCode = records_[i].Code;
    ++n;
  }
  info->nCount = n;
  return n;
}

}  // namespace brelk
