#include "functions/linkwarden/mqtt/strangers.h"

#include <sys/resource.h>

#include <algorithm>

namespace linkwarden::mqtt {

Strangers::Set::Set(size_t cap, Clock::duration deadline)
    : cap_(cap), perCertificate_(std::max<size_t>(cap, 1)), deadline_(deadline) {}

void Strangers::Set::Enter(const std::shared_ptr<Member>& member, Clock::time_point accepted) {
  member->seq_ = nextSeq_++;
  member->progress_ = Progress::kSilent;
  of(Progress::kSilent).emplace(member->seq_, Entry{member, accepted + deadline_});
  ++count_;
  counted();
}

void Strangers::Set::Advance(Member& member, Progress to) {
  if (member.seq_ != 0 && to > member.progress_ && to != Progress::kListed) move(member, to);
}

void Strangers::Set::Listed(Member& member, const std::string& certificate) {
  if (member.seq_ == 0 || member.progress_ == Progress::kListed) return;
  if (!move(member, Progress::kListed)) return;
  Members& listed = of(Progress::kListed);
  auto& cert = *byCertificate_.try_emplace(certificate).first;
  listed.find(member.seq_)->second.certificate = &cert;
  std::set<uint64_t>& mine = cert.second;
  mine.insert(member.seq_);
  // A newer one of the same certificate makes room before anyone else's.
  while (mine.size() > perCertificate_) {
    const uint64_t oldest = *mine.begin() != member.seq_ ? *mine.begin() : *++mine.begin();
    expel(listed, listed.find(oldest), Why::kCrowded);
  }
}

bool Strangers::Set::move(Member& member, Progress to) {
  auto node = of(member.progress_).extract(member.seq_);
  member.progress_ = to;
  if (node.empty()) {
    member.seq_ = 0;
    return false;
  }
  of(to).insert(std::move(node));
  counted();
  return true;
}

void Strangers::Set::Leave(Member& member) {
  if (member.seq_ == 0) return;
  Members& members = of(member.progress_);
  if (auto it = members.find(member.seq_); it != members.end()) erase(members, it);
  member.seq_ = 0;
}

void Strangers::Set::erase(Members& from, Members::iterator it) {
  if (auto* cert = it->second.certificate) {
    cert->second.erase(it->first);
    if (cert->second.empty()) byCertificate_.erase(byCertificate_.find(cert->first));
  }
  from.erase(it);
  --count_;
  counted();
}

void Strangers::Set::expel(Members& from, Members::iterator it, Why why) {
  std::shared_ptr<Member> member = it->second.member.lock();
  erase(from, it);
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
  // Known never to become a device: its certificate is not listed.
  Members& unlisted = of(Progress::kHandshaken);
  if (auto it = oldest(unlisted, spare); it != unlisted.end()) {
    expel(unlisted, it, Why::kCrowded);
    return true;
  }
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
  Members& handshake = of(Progress::kHandshake);
  if (auto it = oldest(handshake, spare); it != handshake.end()) {
    expel(handshake, it, Why::kCrowded);
    return true;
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
