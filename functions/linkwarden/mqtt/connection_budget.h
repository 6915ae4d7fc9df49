#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "commons/sync/mutex.h"

namespace linkwarden::mqtt {

// How many device connections the gateway holds at once. Every connection
// may have a forward to the IPC server in flight, on a descriptor of its
// own, and the log output needs its own besides: so connections take at
// most half of the open-file limit, less a reserve, and a table full of
// them still leaves every forward and every log batch its descriptor.
// The accept task waits for room before it accepts (the kernel's backlog
// holds newcomers meanwhile); a connection gives its place back when its
// socket is closed.
class ConnectionBudget {
 public:
  // Descriptors kept for everything but connections and their forwards:
  // standard streams, the loops', the listener, the work loop's and the
  // log output's connections, files read at a reload. A quarter of a limit
  // below 256.
  static constexpr uint64_t kReserved = 64;

  // (openFileLimit - reserve) / 2, at least 1.
  static size_t CapFor(uint64_t openFileLimit);
  // From the process's open-file limit now.
  static size_t CapForThisProcess();

  explicit ConnectionBudget(size_t cap) : cap_(cap) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A place held by one connection, given back when it is released or
  // destroyed. An empty one holds nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    ~Place() { Release(); }
    void Release();

   private:
    friend class ConnectionBudget;
    explicit Place(ConnectionBudget* budget) : budget_(budget) {}
    ConnectionBudget* budget_ = nullptr;
  };

  // True when a connection may be taken now; otherwise waits at most `wait`
  // for one to end, and tells whether there is room then.
  bool WaitForRoom(std::chrono::milliseconds wait) EXCLUDES(mu_);
  // Takes a place, over the cap too: the accept task asked for room first.
  Place Take() EXCLUDES(mu_);

  size_t Held() const EXCLUDES(mu_);
  size_t cap() const { return cap_; }

 private:
  void give() EXCLUDES(mu_);

  const size_t cap_;
  mutable commons::sync::Mutex mu_;
  std::condition_variable freed_;
  size_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace linkwarden::mqtt
