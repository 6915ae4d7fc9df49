#include "functions/linkwarden/mqtt/strangers.h"

#include <sys/resource.h>

#include <algorithm>

namespace linkwarden::mqtt {

Strangers::Set::Set(size_t cap, Clock::duration deadline)
    : cap_(cap), perCertificate_(std::max<size_t>(cap, 1)), deadline_(deadline) {}

Strangers::Set::Entry* Strangers::Set::find(const Member& member) {
  if (member.seq_ == 0) return nullptr;
  auto it = all_.find(member.seq_);
  return it == all_.end() ? nullptr : &it->second;
}

void Strangers::Set::place(uint64_t seq, Entry& entry, Progress to) {
  of(entry.progress).erase(entry.rank);
  entry.progress = to;
  entry.rank = nextRank_++;
  entry.heardRound = round_;
  of(to).emplace(entry.rank, seq);
}

void Strangers::Set::Enter(const std::shared_ptr<Member>& member, Clock::time_point accepted) {
  member->seq_ = nextSeq_++;
  Entry& entry = all_.emplace(member->seq_, Entry{member, accepted + deadline_, Progress::kSilent,
                                                   nextRank_++})
                     .first->second;
  of(Progress::kSilent).emplace(entry.rank, member->seq_);
  counted();
}

void Strangers::Set::HeardFrom(Member& member) {
  Entry* entry = find(member);
  if (entry && entry->progress <= Progress::kHandshake)
    place(member.seq_, *entry, Progress::kHandshake);
}

void Strangers::Set::Unlisted(Member& member) {
  Entry* entry = find(member);
  if (entry && entry->progress < Progress::kHandshaken)
    place(member.seq_, *entry, Progress::kHandshaken);
}

void Strangers::Set::Listed(Member& member, const std::string& certificate) {
  Entry* entry = find(member);
  if (!entry || entry->progress == Progress::kListed) return;
  place(member.seq_, *entry, Progress::kListed);
  auto& cert = *byCertificate_.try_emplace(certificate).first;
  entry->certificate = &cert;
  std::set<uint64_t>& mine = cert.second;
  mine.insert(member.seq_);
  if (mine.size() > 1) ++surplus_;
  counted();
  // A newer one of the same certificate makes room before anyone else's.
  while (mine.size() > perCertificate_) {
    const uint64_t oldest = *mine.begin() != member.seq_ ? *mine.begin() : *++mine.begin();
    expel(oldest, Why::kCrowded);
  }
}

void Strangers::Set::Leave(Member& member) {
  if (member.seq_ == 0) return;
  if (auto it = all_.find(member.seq_); it != all_.end()) erase(it);
  member.seq_ = 0;
}

void Strangers::Set::erase(std::map<uint64_t, Entry>::iterator it) {
  Entry& entry = it->second;
  if (auto* cert = entry.certificate) {
    if (cert->second.size() > 1) --surplus_;
    cert->second.erase(it->first);
    if (cert->second.empty()) byCertificate_.erase(byCertificate_.find(cert->first));
  }
  of(entry.progress).erase(entry.rank);
  all_.erase(it);
  counted();
}

void Strangers::Set::expel(uint64_t seq, Why why) {
  auto it = all_.find(seq);
  std::shared_ptr<Member> member = it->second.member.lock();
  erase(it);
  if (!member) return;
  member->seq_ = 0;
  member->Expel(why);
}

void Strangers::Set::MakeRoom(const Member& newcomer) {
  while (Unlisted() > cap_ && expelOne(&newcomer, true)) {
  }
}

bool Strangers::Set::ExpelOne(const Member* spare) {
  return expelOne(spare, false);
}

uint64_t Strangers::Set::first(Progress p, const Member* spare) {
  const Ranks& ranks = of(p);
  auto it = ranks.begin();
  if (it != ranks.end() && spare && it->second == spare->seq_) ++it;
  return it == ranks.end() ? 0 : it->second;
}

bool Strangers::Set::expelOne(const Member* spare, bool newcomer) {
  // Known never to become a device: its certificate is not listed.
  if (const uint64_t seq = first(Progress::kHandshaken, spare)) {
    expel(seq, Why::kCrowded);
    return true;
  }
  // For a descriptor: a device waits on one connection at a time, so a
  // certificate's further ones give theirs up before anyone unknown. They
  // do not count toward the cap.
  if (!newcomer) {
    if (const uint64_t seq = firstSurplus(spare)) {
      expel(seq, Why::kCrowded);
      return true;
    }
  }
  // Bytes that have arrived since the loop last looked make a silent
  // member one in its handshake, and one in its handshake the last heard:
  // the delay is the loop's, not the peer's. A few are looked at, each once.
  bool behind = false;
  for (auto p : {Progress::kSilent, Progress::kHandshake}) {
    for (size_t looked = std::min(of(p).size(), kLooks); looked > 0; --looked) {
      const uint64_t seq = first(p, spare);
      if (seq == 0) break;
      Entry& entry = all_.find(seq)->second;
      // Heard from in this round of the loop: its answer cannot have come
      // yet, nor that of any after it.
      if (p == Progress::kHandshake && entry.heardRound == round_) {
        behind = true;
        break;
      }
      std::shared_ptr<Member> member = entry.member.lock();
      if (member && member->Heard()) {
        place(seq, entry, Progress::kHandshake);
        behind = true;
        continue;
      }
      expel(seq, Why::kCrowded);
      return true;
    }
  }
  // Every one in its handshake that was looked at waits for the loop, which
  // is behind: they are further on than a newcomer, which goes instead once
  // the loop holds twice its share. A connection that wants a descriptor
  // waits in the backlog meanwhile.
  if (newcomer && behind) {
    if (Unlisted() <= 2 * cap_ || spare->seq_ == 0) return false;
    expel(spare->seq_, Why::kCrowded);
    return true;
  }
  if (!behind) {
    if (const uint64_t seq = first(Progress::kHandshake, spare)) {
      expel(seq, Why::kCrowded);
      return true;
    }
  }
  return false;
}

void Strangers::Set::ExpireDue(Clock::time_point now) {
  while (!all_.empty() && all_.begin()->second.deadline <= now)
    expel(all_.begin()->first, Why::kTimedOut);
}

std::optional<Strangers::Clock::time_point> Strangers::Set::NextDeadline() const {
  if (all_.empty()) return std::nullopt;
  return all_.begin()->second.deadline;
}

uint64_t Strangers::Set::firstSurplus(const Member* spare) {
  if (surplus_ == 0) return 0;
  for (const auto& [rank, seq] : of(Progress::kListed)) {
    if (spare && seq == spare->seq_) continue;
    if (all_.find(seq)->second.certificate->second.size() > 1) return seq;
  }
  return 0;
}

void Strangers::Set::counted() {
  evictable_.store(Unlisted() + surplus_, std::memory_order_relaxed);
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
