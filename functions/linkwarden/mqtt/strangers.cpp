#include "functions/linkwarden/mqtt/strangers.h"

#include <sys/resource.h>

#include <algorithm>

namespace linkwarden::mqtt {

Strangers::Set::Set(size_t cap, Clock::duration deadline) : cap_(cap), deadline_(deadline) {}

void Strangers::Set::Enter(const std::shared_ptr<Member>& member, Clock::time_point accepted) {
  member->seq_ = nextSeq_++;
  member->progress_ = Progress::kSilent;
  of(Progress::kSilent).emplace(member->seq_, Entry{member, accepted + deadline_});
  ++count_;
  counted();
}

void Strangers::Set::Advance(Member& member, Progress to) {
  if (member.seq_ != 0 && to > member.progress_) move(member, to);
}

void Strangers::Set::move(Member& member, Progress to) {
  auto node = of(member.progress_).extract(member.seq_);
  member.progress_ = to;
  if (node.empty()) {
    member.seq_ = 0;
    return;
  }
  of(to).insert(std::move(node));
  counted();
}

void Strangers::Set::Leave(Member& member) {
  if (member.seq_ == 0) return;
  if (of(member.progress_).erase(member.seq_) > 0) {
    --count_;
    counted();
  }
  member.seq_ = 0;
}

void Strangers::Set::expel(Members& from, Members::iterator it, Why why) {
  std::shared_ptr<Member> member = it->second.member.lock();
  from.erase(it);
  --count_;
  counted();
  if (!member) return;
  member->seq_ = 0;
  member->Expel(why);
}

void Strangers::Set::MakeRoom(const Member& newcomer) {
  while (Evictable() > cap_ && ExpelOne(&newcomer)) {
  }
}

Strangers::Set::Members::iterator Strangers::Set::oldest(Members& members, const Member* spare) {
  auto it = members.begin();
  if (it != members.end() && spare && it->first == spare->seq_) ++it;
  return it;
}

bool Strangers::Set::ExpelOne(const Member* spare) {
  Members& silent = of(Progress::kSilent);
  for (auto it = oldest(silent, spare); it != silent.end(); it = oldest(silent, spare)) {
    // Bytes that have arrived since the loop last looked: a device that is
    // starting its handshake, not a silent peer.
    std::shared_ptr<Member> member = it->second.member.lock();
    if (member && member->Heard()) {
      move(*member, Progress::kHandshake);
      continue;
    }
    expel(silent, it, Why::kCrowded);
    return true;
  }
  for (auto p : {Progress::kHandshake, Progress::kHandshaken}) {
    Members& members = of(p);
    if (auto it = oldest(members, spare); it != members.end()) {
      expel(members, it, Why::kCrowded);
      return true;
    }
  }
  return false;
}

void Strangers::Set::ExpireDue(Clock::time_point now) {
  for (Members& members : byProgress_) {
    while (!members.empty() && members.begin()->second.deadline <= now)
      expel(members, members.begin(), Why::kTimedOut);
  }
}

std::optional<Strangers::Clock::time_point> Strangers::Set::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Members& members : byProgress_) {
    if (!members.empty() && (!next || members.begin()->second.deadline < *next))
      next = members.begin()->second.deadline;
  }
  return next;
}

size_t Strangers::Set::Count() const {
  return count_;
}

void Strangers::Set::counted() {
  evictable_.store(count_ - of(Progress::kListed).size(), std::memory_order_relaxed);
}

Strangers::Strangers(Limits limits) : limits_(limits) {}

size_t Strangers::CapFor(uint64_t openFileLimit) {
  return std::clamp<uint64_t>(openFileLimit / 4, 16, kMaxCount);
}

Strangers& Strangers::Get() {
  static Strangers* strangers = [] {
    rlimit rl{};
    const uint64_t files =
        getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1 << 20;
    return new Strangers(Limits{CapFor(files), kDeadline, kConnectBytes});
  }();
  return *strangers;
}

size_t Strangers::LoopShare(size_t loops) const {
  return std::max<size_t>(limits_.maxCount / std::max<size_t>(loops, 1), 1);
}

bool Strangers::Reserve(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  if (bytes > limits_.connectBytes - reserved_) return false;
  reserved_ += bytes;
  return true;
}

void Strangers::Release(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  reserved_ -= std::min(bytes, reserved_);
}

}  // namespace linkwarden::mqtt
