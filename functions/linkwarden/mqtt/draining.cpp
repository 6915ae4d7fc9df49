/*
 * Tracks draining connections two ways. Deadlines is per loop and unlocked: byDeadline_ orders
 * members by (deadline, seq) so the earliest is first, and deadlineOf_ maps each seq back to its
 * deadline so Leave can rebuild that key. A member's seq_ is 0 while it is not entered, and seqs
 * start at 1. Identities is locked and shared: each client identifier and certificate keeps its
 * members oldest first and capped, and keys_ records both of a member's keys so it can be taken
 * out of both lists at once.
 */
#include "functions/linkwarden/mqtt/draining.h"

#include <algorithm>

namespace linkwarden::mqtt {

void Draining::Deadlines::Enter(const std::shared_ptr<Member>& member, Clock::time_point deadline) {
  // A member already entered keeps its first deadline, and a later Enter is ignored.
  if (member->seq_ != 0) return;
  member->seq_ = nextSeq_++;
  byDeadline_.emplace(std::pair{deadline, member->seq_}, member);
  deadlineOf_.emplace(member->seq_, deadline);
}

void Draining::Deadlines::Leave(Member& member) {
  auto it = deadlineOf_.find(member.seq_);
  // seq_ is cleared first, so the member can enter again even when ExpireDue has already removed
  // its entry.
  member.seq_ = 0;
  if (it == deadlineOf_.end()) return;
  byDeadline_.erase(std::pair{it->second, it->first});
  deadlineOf_.erase(it);
}

void Draining::Deadlines::ExpireDue(Clock::time_point now) {
  // Stops at the first deadline still in the future; a deadline equal to now counts as due.
  while (!byDeadline_.empty() && byDeadline_.begin()->first.first <= now) {
    auto it = byDeadline_.begin();
    std::shared_ptr<Member> member = it->second.lock();
    deadlineOf_.erase(it->first.second);
    byDeadline_.erase(it);
    // A member destroyed without leaving only has its entry dropped.
    if (!member) continue;
    // Cleared before StopDraining, so a Leave made from inside it finds nothing, because no seq is
    // 0.
    member->seq_ = 0;
    member->StopDraining(true);
  }
}

std::optional<Draining::Clock::time_point> Draining::Deadlines::NextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return byDeadline_.begin()->first.first;
}

std::vector<std::shared_ptr<Draining::Member>> Draining::Identities::Enter(
    const std::shared_ptr<Member>& member, const std::string& clientId,
    const std::string& certificate) {
  std::vector<std::shared_ptr<Member>> cut;
  commons::sync::MutexLock lock(mu_);
  // A member entered twice is ignored and cuts nothing.
  if (!keys_.emplace(member.get(), std::pair{clientId, certificate}).second) return cut;
  auto add = [&](std::map<std::string, Members>& by, const std::string& key, size_t cap) {
    Members& members = by[key];
    members.push_back(member);
    // Example: kPerClient is 1, so a second connection of dev1 pushes the first one out here.
    while (members.size() > cap) {
      std::weak_ptr<Member> oldest = members.front();
      members.erase(members.begin());
      if (auto m = oldest.lock()) cut.push_back(std::move(m));
    }
  };
  add(byClient_, clientId, kPerClient);
  add(byCertificate_, certificate, kPerCertificate);
  // One cut for its identifier is counted out under its certificate too,
  // and the other way round, as it leaves once stopped.
  for (const auto& m : cut) {
    auto it = keys_.find(m.get());
    if (it == keys_.end()) continue;
    drop(byClient_, it->second.first, m.get());
    drop(byCertificate_, it->second.second, m.get());
    keys_.erase(it);
  }
  // A member cut under both its identifier and its certificate appears twice in cut; it is
  // returned once.
  std::sort(cut.begin(), cut.end());
  cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
  return cut;
}

void Draining::Identities::Leave(const Member* member) {
  commons::sync::MutexLock lock(mu_);
  auto it = keys_.find(member);
  if (it == keys_.end()) return;
  drop(byClient_, it->second.first, member);
  drop(byCertificate_, it->second.second, member);
  keys_.erase(it);
}

size_t Draining::Identities::Count() const {
  commons::sync::MutexLock lock(mu_);
  return keys_.size();
}

void Draining::Identities::drop(std::map<std::string, Members>& by, const std::string& key,
                                const Member* member) {
  auto it = by.find(key);
  if (it == by.end()) return;
  std::erase_if(it->second, [&](const std::weak_ptr<Member>& m) {
    auto locked = m.lock();
    // Also prunes members that are gone, and a list left empty is erased so the maps do not keep
    // dead keys.
    return !locked || locked.get() == member;
  });
  if (it->second.empty()) by.erase(it);
}

}  // namespace linkwarden::mqtt
