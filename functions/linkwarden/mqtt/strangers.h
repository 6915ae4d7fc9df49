#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "commons/sync/mutex.h"

namespace linkwarden::mqtt {

// The connections whose CONNECT has not been accepted yet: anyone who can
// reach the port, with any certificate or none. What they may take is
// bounded for all of them together, so that no number of them keeps a
// listed device out:
// - time: a connection that has no CONNECT accepted within the deadline of
//   its accept (TLS handshake included) is ended;
// - number: when a new one would pass the cap, the oldest one is ended: a
//   silent peer makes room, a device that goes about its handshake gets
//   through;
// - memory: a CONNECT larger than a few KiB holds its bytes only when they
//   fit a budget shared by all; TLS state is bounded by the cap.
class Strangers {
 public:
  struct Limits {
    size_t maxCount;
    std::chrono::milliseconds deadline;
    size_t connectBytes;  // the shared budget of large CONNECTs
  };
  static constexpr std::chrono::seconds kDeadline{10};
  static constexpr size_t kMaxCount = 512;
  static constexpr size_t kConnectBytes = 8 << 20;
  // A CONNECT up to this size needs no share of the budget: it is what a
  // device sends, it arrives in one TLS record, and the cap bounds their sum.
  static constexpr size_t kFreeConnectBytes = 8 * 1024;

  enum class Why : uint8_t {
    kTimedOut,  // no CONNECT accepted within the deadline
    kCrowded,   // the oldest, making room
  };

  class Member {
   public:
    virtual ~Member() = default;
    // Any thread; never waits. The connection is to end, unless its CONNECT
    // was accepted in the meantime.
    virtual void Expel(Why why) = 0;
  };

  explicit Strangers(Limits limits);
  ~Strangers();
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;

  // The process-wide set: the cap is kMaxCount, or a quarter of the
  // open-file limit when that is lower (at least 16), so that strangers
  // alone never use the descriptors up.
  static Strangers& Get();
  static size_t CapFor(uint64_t openFileLimit);

  // The accept task. Enters a new connection, its deadline running from
  // now, and expels the oldest ones beyond the cap. The ticket leaves.
  uint64_t Enter(std::weak_ptr<Member> member) EXCLUDES(mu_);
  // The CONNECT was accepted, or the connection ended: it is no stranger
  // any more. A ticket that has left already changes nothing.
  void Leave(uint64_t ticket) EXCLUDES(mu_);
  // Expels the oldest stranger, for a new connection that finds no
  // descriptor free; false when there is none.
  bool ExpelOldest() EXCLUDES(mu_);

  // A share of the CONNECT budget, or false when it does not fit.
  bool Reserve(size_t bytes) EXCLUDES(mu_);
  void Release(size_t bytes) EXCLUDES(mu_);

  size_t Count() const EXCLUDES(mu_);
  const Limits& limits() const { return limits_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<Member> member;
    Clock::time_point deadline;
  };
  // Ends the strangers whose deadline has passed, in the order of their
  // accepts (which is the order of their deadlines).
  void Watch() EXCLUDES(mu_);

  const Limits limits_;
  mutable commons::sync::Mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> members_ GUARDED_BY(mu_);  // by ticket: oldest first
  uint64_t nextTicket_ GUARDED_BY(mu_) = 1;
  size_t reserved_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

}  // namespace linkwarden::mqtt
