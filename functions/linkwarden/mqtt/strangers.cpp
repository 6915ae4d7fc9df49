/*
 * Keeps, for one I/O loop, the connections whose CONNECT is not yet accepted, and picks which of
 * them ends first when there are too many or their time is up. Each entry lives in all_ under its
 * seq and in one rank map per Progress. While it is in a handshake it is also grouped by source,
 * and once listed, by certificate. place keeps those indexes in step as an entry moves, and pick
 * walks the MakeRoom order to choose who goes. expel drops the entry before calling the member,
 * and Strangers adds the process-wide limits and a mutex-guarded byte budget.
 */
#include "functions/linkwarden/mqtt/strangers.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "commons/files/limits.h"

namespace linkwarden::mqtt {

// The share is a quarter of the cap, never below 1: cap 8 gives 2, cap 3 gives 3/4 = 0, raised to
// 1.
Strangers::Set::Set(size_t cap, Clock::duration deadline)
    : cap_(cap),
      sourceShare_(std::max<size_t>(cap / 4, 1)),
      deadline_(deadline) {}

Strangers::Set::Entry* Strangers::Set::find(const Member& member) {
  // seq 0 marks a member that is out, so every call made after Leave or expel finds nothing and
  // does nothing.
  if (member.seq_ == 0) return nullptr;
  auto it = all_.find(member.seq_);
  return it == all_.end() ? nullptr : &it->second;
}

// The entry gets a fresh rank, so it goes last in its new class. It joins or leaves its source
// group only when it crosses into or out of kFirstFlight/kAnswered: Silent to FirstFlight joins,
// Answered to Unlisted leaves.
void Strangers::Set::place(uint64_t seq, Entry& entry, Progress to) {
  of(entry.progress).erase(entry.rank);
  const bool was = inHandshake(entry.progress);
  entry.progress = to;
  entry.rank = nextRank_++;
  entry.stepRound = round_;
  of(to).emplace(entry.rank, seq);
  if (was && !inHandshake(to)) leaveSource(seq, entry);
  if (!was && inHandshake(to)) joinSource(seq, entry);
}

void Strangers::Set::joinSource(uint64_t seq, Entry& entry) {
  // The group pointer stays valid while other sources are added, because unordered_map keeps
  // references to its elements across rehash.
  auto& source = *bySource_.try_emplace(entry.sourceKey).first;
  entry.source = &source;
  source.second.insert(seq);
  // With a share of 2, the third member of one source puts that source in overShare_.
  if (source.second.size() > sourceShare_) overShare_.insert(source.first);
}

void Strangers::Set::leaveSource(uint64_t seq, Entry& entry) {
  // The pointer is cleared first, so a second call for the same entry returns at once.
  auto* source = std::exchange(entry.source, nullptr);
  if (!source) return;
  source->second.erase(seq);
  if (source->second.size() <= sourceShare_) overShare_.erase(source->first);
  // The group is erased last, because source points into it.
  if (source->second.empty()) bySource_.erase(bySource_.find(source->first));
}

void Strangers::Set::Enter(const std::shared_ptr<Member>& member, Clock::time_point accepted,
                           const std::string& source) {
  // Seqs start at 1 and only grow, so 0 is never handed out. When accept times arrive in order,
  // all_ also holds the members in deadline order.
  member->seq_ = nextSeq_++;
  Entry entry{.member = member,
              .deadline = accepted + deadline_,
              .progress = Progress::kSilent,
              .rank = nextRank_++,
              .stepRound = round_,
              .sourceKey = source};
  // The rank is copied before the entry is moved into all_.
  const uint64_t rank = entry.rank;
  all_.emplace(member->seq_, std::move(entry));
  of(Progress::kSilent).emplace(rank, member->seq_);
  counted();
}

void Strangers::Set::Progressed(Member& member, Progress to) {
  Entry* entry = find(member);
  // The enum order is Silent, FirstFlight, Answered, Unlisted, Listed. Unknown members, targets
  // outside the handshake and backward moves are ignored, while Answered to Answered re-ranks the
  // entry as a new step.
  if (!entry || !inHandshake(to) || entry->progress > to) return;
  // More bytes of a first flight are no step.
  if (entry->progress == Progress::kFirstFlight && to == Progress::kFirstFlight) return;
  place(member.seq_, *entry, to);
}

void Strangers::Set::Unlisted(Member& member) {
  Entry* entry = find(member);
  // This moves forward only, so a listed member is never demoted.
  if (entry && entry->progress < Progress::kUnlisted)
    place(member.seq_, *entry, Progress::kUnlisted);
}

void Strangers::Set::Listed(Member& member, const std::string& certificate) {
  Entry* entry = find(member);
  // A second Listed call is ignored, whatever its certificate.
  if (!entry || entry->progress == Progress::kListed) return;
  place(member.seq_, *entry, Progress::kListed);
  auto& cert = *byCertificate_.try_emplace(certificate).first;
  entry->certificate = &cert;
  std::set<uint64_t>& mine = cert.second;
  mine.insert(member.seq_);
  counted();
  // A newer one of the same certificate makes room before anyone else's.
  while (mine.size() > std::max<size_t>(cap_, 1)) {
    const uint64_t oldest = *mine.begin() != member.seq_ ? *mine.begin() : *++mine.begin();
    expel(oldest, Why::kCrowded);
  }
}

void Strangers::Set::Leave(Member& member) {
  if (member.seq_ == 0) return;
  // The entry is erased before seq is zeroed, because find needs the seq.
  if (auto it = all_.find(member.seq_); it != all_.end()) erase(it);
  member.seq_ = 0;
}

void Strangers::Set::erase(Entries::iterator it) {
  Entry& entry = it->second;
  // The certificate and source groups are left before all_.erase, because entry is a reference
  // into all_.
  if (auto* cert = entry.certificate) {
    cert->second.erase(it->first);
    if (cert->second.empty()) byCertificate_.erase(byCertificate_.find(cert->first));
  }
  leaveSource(it->first, entry);
  of(entry.progress).erase(entry.rank);
  all_.erase(it);
  counted();
}

void Strangers::Set::expel(uint64_t seq, Why why) {
  auto it = all_.find(seq);
  // The member is locked before erase destroys its weak_ptr. Its Expel then runs with seq 0, so
  // any Leave it calls does nothing.
  std::shared_ptr<Member> member = it->second.member.lock();
  erase(it);
  if (!member) return;
  member->seq_ = 0;
  member->Expel(why);
}

size_t Strangers::Set::Counted() const {
  // Listed members are the only ones that do not count.
  return all_.size() - ranks_[static_cast<size_t>(Progress::kListed)].size();
}

void Strangers::Set::MakeRoom(const Member& newcomer) {
  while (Counted() > cap_) {
    bool behind = false;
    if (const uint64_t seq = pick(&newcomer, false, behind)) {
      expel(seq, Why::kCrowded);
      continue;
    }
    // Those further on wait for the loop: the newcomer goes instead, once
    // the loop holds twice its share.
    if (behind && Counted() > 2 * cap_ && newcomer.seq_ != 0) expel(newcomer.seq_, Why::kCrowded);
    return;
  }
}

bool Strangers::Set::ExpelOne() {
  bool behind = false;
  // There is no newcomer to spare here, and forDescriptor enables the surplus step.
  const uint64_t seq = pick(nullptr, true, behind);
  if (seq == 0) return false;
  expel(seq, Why::kCrowded);
  return true;
}

uint64_t Strangers::Set::pick(const Member* spare, bool forDescriptor, bool& behind) {
  if (const uint64_t seq = firstOf(Progress::kUnlisted, spare)) return seq;
  if (forDescriptor) {
    if (const uint64_t seq = firstSurplus(spare)) return seq;
  }
  if (const uint64_t seq = firstSilent(spare, behind)) return seq;
  if (const uint64_t seq = firstOverShare(spare, behind)) return seq;
  if (const uint64_t seq = firstInHandshake(Progress::kFirstFlight, spare, behind)) return seq;
  return firstInHandshake(Progress::kAnswered, spare, behind);
}

uint64_t Strangers::Set::firstOf(Progress p, const Member* spare) {
  // Ranks ascend, so the first entry has the oldest last step.
  for (const auto& [rank, seq] : of(p)) {
    if (!spare || seq != spare->seq_) return seq;
  }
  return 0;
}

uint64_t Strangers::Set::firstSurplus(const Member* spare) const {
  const Ranks& listed = ranks_[static_cast<size_t>(Progress::kListed)];
  // When every listed certificate has exactly one member, there is no surplus.
  if (listed.size() == byCertificate_.size()) return 0;
  for (const auto& [rank, seq] : listed) {
    if (spare && seq == spare->seq_) continue;
    // The first member in rank order whose group still holds another member is taken, so the
    // member listed last in a group is never chosen.
    if (all_.find(seq)->second.certificate->second.size() > 1) return seq;
  }
  return 0;
}

// Bytes that arrived since the loop last looked make a silent member one in
// its first flight: the delay is the loop's, not the peer's.
uint64_t Strangers::Set::firstSilent(const Member* spare, bool& behind) {
  // Each heard member is moved out of kSilent, so the next firstOf finds another. After kLooks
  // moves the search stops and the later steps decide.
  for (size_t looked = 0; looked < kLooks;) {
    const uint64_t seq = firstOf(Progress::kSilent, spare);
    if (seq == 0) return 0;
    Entry& entry = all_.find(seq)->second;
    std::shared_ptr<Member> member = entry.member.lock();
    if (!member || !member->Heard()) return seq;
    place(seq, entry, Progress::kFirstFlight);
    behind = true;
    ++looked;
  }
  return 0;
}

bool Strangers::Set::spared(const Entry& entry, bool strict) {
  // A step taken in this round spares the member even when strict is set.
  if (entry.stepRound == round_) return true;
  if (strict) return false;
  std::shared_ptr<Member> member = entry.member.lock();
  return member && member->Heard();
}

uint64_t Strangers::Set::firstOverShare(const Member* spare, bool& behind) {
  for (const std::string& key : overShare_) {
    // The one of that source that has come least far: the first flight
    // before the answered, each by its last step.
    uint64_t best = 0;
    // Progress is compared first and rank second, so a first flight beats an answered one and,
    // between equals, the older step wins.
    std::tuple<Progress, uint64_t> bestAt{};
    for (const uint64_t seq : bySource_.find(key)->second) {
      if (spare && seq == spare->seq_) continue;
      const Entry& entry = all_.find(seq)->second;
      if (spared(entry, true)) {
        behind = true;
        continue;
      }
      const std::tuple<Progress, uint64_t> at{entry.progress, entry.rank};
      if (best == 0 || at < bestAt) {
        best = seq;
        bestAt = at;
      }
    }
    // Over-share sources are tried in key order, and a source whose members are all spared yields
    // to the next.
    if (best != 0) return best;
  }
  return 0;
}

// Ranks follow the time of each member's last step: once one was spared
// for having stepped in this round, every one after it has too. Those
// whose bytes wait for the loop are passed over, a few at most.
uint64_t Strangers::Set::firstInHandshake(Progress p, const Member* spare, bool& behind) {
  size_t looked = 0;
  for (const auto& [rank, seq] : of(p)) {
    if (spare && seq == spare->seq_) continue;
    const Entry& entry = all_.find(seq)->second;
    if (!spared(entry, false)) return seq;
    behind = true;
    // Ranks ascend with time, so once a member stepped this round, all later ones did too. Heard
    // members are skipped only up to kLooks.
    if (entry.stepRound == round_ || ++looked == kLooks) return 0;
  }
  return 0;
}

void Strangers::Set::ExpireDue(Clock::time_point now) {
  // all_ is in deadline order, so the loop stops at the first member that is not due.
  while (!all_.empty() && all_.begin()->second.deadline <= now)
    expel(all_.begin()->first, Why::kTimedOut);
}

std::optional<Strangers::Clock::time_point> Strangers::Set::NextDeadline() const {
  if (all_.empty()) return std::nullopt;
  return all_.begin()->second.deadline;
}

void Strangers::Set::counted() {
  // This is every member minus one per listed certificate: six members with two certificates give
  // 4.
  evictable_.store(all_.size() - byCertificate_.size(), std::memory_order_relaxed);
}

Strangers::Strangers(Limits limits) : limits_(limits) {}

size_t Strangers::CapFor(uint64_t openFileLimit) {
  // 1024 files give 256, 10 give 2 raised to 16, and 1<<20 is capped at kMaxCount.
  return std::clamp<uint64_t>(openFileLimit / 4, 16, kMaxCount);
}

Strangers& Strangers::Get() {
  // The object is built once on first use and never destroyed.
  static Strangers* strangers =
      new Strangers(Limits{CapFor(commons::files::OpenFileLimit()), kDeadline, kConnectBytes});
  return *strangers;
}

size_t Strangers::LoopShare(size_t loops) const {
  // 64 shared by 3 loops gives 21, 0 loops count as 1, and 64 shared by 100 loops gives 0, raised
  // to 1.
  return std::max<size_t>(limits_.maxCount / std::max<size_t>(loops, 1), 1);
}

bool Strangers::Reserve(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  // The request is compared with what remains, so the sum cannot overflow. With a budget of 1000
  // and 600 reserved, 401 fails.
  if (bytes > limits_.connectBytes - reserved_) return false;
  reserved_ += bytes;
  return true;
}

void Strangers::Release(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  // Releasing more than is reserved leaves 0 instead of wrapping.
  reserved_ -= std::min(bytes, reserved_);
}

}  // namespace linkwarden::mqtt
