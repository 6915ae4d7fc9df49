#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "commons/sync/mutex.h"

namespace linkwarden::mqtt {

// How many places the gateway holds at once. A place is two descriptors: a
// connection's socket and the one of its forward to the IPC server, or,
// once a device has gone, the forward of what it sent before (lanes.h). So
// places take at most half of the open-file limit, less a reserve, and a
// table full of connections still leaves every forward and every log batch
// its descriptor. The accept task takes a place before it accepts (the
// kernel's backlog holds newcomers meanwhile); a place is given back when
// what held it is done.
class ConnectionBudget {
 public:
  // Descriptors kept for everything but places: standard streams, the
  // loops', the listener, the work loop's and the log output's
  // connections, files read at a reload. A quarter of a limit below 256.
  static constexpr uint64_t kReserved = 64;

  // (openFileLimit - reserve) / 2, at least 1.
  static size_t CapFor(uint64_t openFileLimit);

  explicit ConnectionBudget(uint64_t openFileLimit)
      : openFileLimit_(openFileLimit), cap_(CapFor(openFileLimit)) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A place, given back when it is released or destroyed. An empty one
  // holds nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    ~Place() { Release(); }
    void Release();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class ConnectionBudget;
    explicit Place(ConnectionBudget* budget) : budget_(budget) {}
    ConnectionBudget* budget_ = nullptr;
  };

  // One that waits for a place (the forward of a device that has gone).
  // Each place given back is offered to the waiters, oldest first, before
  // the accept task sees it.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Takes the place (moves it out) and returns true, or leaves it when
    // it no longer needs one. Runs on the thread that gave the place back,
    // holding none of the budget's locks; it must not wait.
    virtual bool Offer(Place& place) = 0;
  };

  // A place now, when one is free and nobody waits for one.
  std::optional<Place> TryTake() EXCLUDES(mu_);
  // The accept task: whether a place is free, waiting at most `wait` for
  // one to be given back.
  bool WaitForRoom(std::chrono::milliseconds wait) EXCLUDES(mu_);
  // The waiter is offered a place at once when one is free, otherwise the
  // next one given back that no earlier waiter takes.
  void Await(std::weak_ptr<Waiter> waiter) EXCLUDES(mu_);

  size_t Held() const EXCLUDES(mu_);
  // How many places there are.
  size_t Places() const { return cap_; }
  // For tests: accept tasks inside WaitForRoom.
  size_t Waiting() const EXCLUDES(mu_);
  uint64_t OpenFileLimit() const { return openFileLimit_; }

 private:
  void give() EXCLUDES(mu_);

  const uint64_t openFileLimit_;
  const size_t cap_;
  mutable commons::sync::Mutex mu_;
  std::condition_variable freed_;
  size_t held_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
  std::deque<std::weak_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

}  // namespace linkwarden::mqtt
