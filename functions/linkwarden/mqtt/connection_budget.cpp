#include "functions/linkwarden/mqtt/connection_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace linkwarden::mqtt {

size_t ConnectionBudget::CapFor(uint64_t openFileLimit) {
  const uint64_t reserve = std::min(openFileLimit / 4, kReserved);
  return std::max<uint64_t>((openFileLimit - reserve) / 2, 1);
}

size_t ConnectionBudget::CapForThisProcess() {
  rlimit rl{};
  const uint64_t files =
      getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1 << 20;
  return CapFor(files);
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
  if (budget_) budget_->give();
  budget_ = nullptr;
}

bool ConnectionBudget::WaitForRoom(std::chrono::milliseconds wait) {
  commons::sync::MutexLock lock(mu_);
  return lock.WaitFor(freed_, wait, [&]() REQUIRES(mu_) { return held_ < cap_; });
}

ConnectionBudget::Place ConnectionBudget::Take() {
  commons::sync::MutexLock lock(mu_);
  ++held_;
  return Place(this);
}

size_t ConnectionBudget::Held() const {
  commons::sync::MutexLock lock(mu_);
  return held_;
}

void ConnectionBudget::give() {
  {
    commons::sync::MutexLock lock(mu_);
    --held_;
  }
  freed_.notify_all();
}

}  // namespace linkwarden::mqtt
