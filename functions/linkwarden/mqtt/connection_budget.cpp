#include "functions/linkwarden/mqtt/connection_budget.h"

#include <algorithm>
#include <utility>

namespace linkwarden::mqtt {

size_t ConnectionBudget::CapFor(uint64_t openFileLimit) {
  const uint64_t reserve = std::min(openFileLimit / 4, kReserved);
  return std::max<uint64_t>((openFileLimit - reserve) / 2, 1);
}

ConnectionBudget::Place& ConnectionBudget::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    other.budget_ = nullptr;
  }
  return *this;
}

void ConnectionBudget::Place::Release() {
  if (budget_) std::exchange(budget_, nullptr)->give();
}

std::optional<ConnectionBudget::Place> ConnectionBudget::TryTake() {
  commons::sync::MutexLock lock(mu_);
  if (held_ >= cap_ || !waiters_.empty()) return std::nullopt;
  ++held_;
  return Place(this);
}

bool ConnectionBudget::WaitForRoom(std::chrono::milliseconds wait) {
  commons::sync::MutexLock lock(mu_);
  ++waiting_;
  const bool room = lock.WaitFor(
      freed_, wait, [&]() REQUIRES(mu_) { return held_ < cap_ && waiters_.empty(); });
  --waiting_;
  return room;
}

void ConnectionBudget::Await(std::weak_ptr<Waiter> waiter) {
  {
    commons::sync::MutexLock lock(mu_);
    if (held_ >= cap_ || !waiters_.empty()) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    ++held_;
  }
  Place place(this);
  if (auto w = waiter.lock(); w && w->Offer(place)) return;
}

size_t ConnectionBudget::Held() const {
  commons::sync::MutexLock lock(mu_);
  return held_;
}

size_t ConnectionBudget::Waiting() const {
  commons::sync::MutexLock lock(mu_);
  return waiting_;
}

// A place given back goes to the oldest waiter that takes it; with none,
// it is free, for the accept task. Deciding that under one lock hold keeps
// a waiter that comes meanwhile from missing it.
void ConnectionBudget::give() {
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      commons::sync::MutexLock lock(mu_);
      if (waiters_.empty()) {
        --held_;
        break;
      }
      waiter = waiters_.front().lock();
      waiters_.pop_front();
    }
    if (!waiter) continue;
    Place place(this);
    if (waiter->Offer(place)) return;
    place.budget_ = nullptr;  // still held: offered to the next
  }
  freed_.notify_all();
}

}  // namespace linkwarden::mqtt
