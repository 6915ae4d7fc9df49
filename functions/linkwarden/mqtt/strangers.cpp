#include "functions/linkwarden/mqtt/strangers.h"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace linkwarden::mqtt {

Strangers::Strangers(Limits limits) : limits_(limits) {
  watcher_ = std::thread([this] { Watch(); });
}

Strangers::~Strangers() {
  {
    commons::sync::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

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

uint64_t Strangers::Enter(std::weak_ptr<Member> member) {
  std::vector<std::weak_ptr<Member>> expelled;
  uint64_t ticket;
  bool first;
  {
    commons::sync::MutexLock lock(mu_);
    while (members_.size() >= limits_.maxCount && !members_.empty()) {
      expelled.push_back(std::move(members_.begin()->second.member));
      members_.erase(members_.begin());
    }
    ticket = nextTicket_++;
    first = members_.empty();
    members_.emplace(ticket, Entry{std::move(member), Clock::now() + limits_.deadline});
  }
  if (first) cv_.notify_all();
  for (auto& m : expelled)
    if (auto alive = m.lock()) alive->Expel(Why::kCrowded);
  return ticket;
}

void Strangers::Leave(uint64_t ticket) {
  commons::sync::MutexLock lock(mu_);
  members_.erase(ticket);
}

bool Strangers::ExpelOldest() {
  std::weak_ptr<Member> oldest;
  {
    commons::sync::MutexLock lock(mu_);
    if (members_.empty()) return false;
    oldest = std::move(members_.begin()->second.member);
    members_.erase(members_.begin());
  }
  if (auto alive = oldest.lock()) alive->Expel(Why::kCrowded);
  return true;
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

size_t Strangers::Count() const {
  commons::sync::MutexLock lock(mu_);
  return members_.size();
}

void Strangers::Watch() {
  std::vector<std::weak_ptr<Member>> expired;
  commons::sync::MutexLock lock(mu_);
  while (!stop_) {
    if (members_.empty()) {
      lock.Wait(cv_, [&]() REQUIRES(mu_) { return stop_ || !members_.empty(); });
      continue;
    }
    const auto now = Clock::now();
    while (!members_.empty() && members_.begin()->second.deadline <= now) {
      expired.push_back(std::move(members_.begin()->second.member));
      members_.erase(members_.begin());
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& m : expired)
        if (auto alive = m.lock()) alive->Expel(Why::kTimedOut);
      expired.clear();
      lock.lock();
      continue;
    }
    const auto next = members_.begin()->second.deadline;
    (void)lock.WaitUntil(cv_, next, [&]() REQUIRES(mu_) { return stop_; });
  }
}

}  // namespace linkwarden::mqtt
