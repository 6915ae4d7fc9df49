#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/sync/mutex.h"

// A connection whose reader has ended still writes what was queued for its
// peer, but only as long as the peer takes it: one that stops reading would
// otherwise keep its place, its socket and its queue for ever. It drains
// for a short time at most, and one device or certificate has few draining
// at once.
namespace linkwarden::mqtt {

class Draining {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDrainTime{5};
  // Draining connections one client identifier, and one certificate, may
  // have at once; a newer one ends the oldest.
  static constexpr size_t kPerClient = 1;
  static constexpr size_t kPerCertificate = 4;

  class Deadlines;
  // A draining connection.
  class Member {
   public:
    virtual ~Member() = default;
    // Its time is up, or a newer one of its device or certificate drains.
    // On its loop's thread for the first; from any thread for the second.
    virtual void StopDraining(bool timedOut) = 0;

   private:
    friend class Deadlines;
    uint64_t seq_ = 0;  // 0 while it is not draining
  };

  // One I/O loop's draining connections, by deadline. Loop thread only.
  class Deadlines {
   public:
    void Enter(const std::shared_ptr<Member>& member, Clock::time_point deadline);
    void Leave(Member& member);
    void ExpireDue(Clock::time_point now);
    std::optional<Clock::time_point> NextDeadline() const;
    size_t Count() const { return byDeadline_.size(); }

   private:
    // By (deadline, seq): seq keeps equal deadlines apart.
    std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Member>> byDeadline_;
    std::map<uint64_t, Clock::time_point> deadlineOf_;
    uint64_t nextSeq_ = 1;
  };

  // Which connections each device and certificate has draining. Any thread.
  class Identities {
   public:
    // Counts a draining connection of a device; returns those that go
    // for it, the oldest of its identifier or certificate past the caps.
    std::vector<std::shared_ptr<Member>> Enter(const std::shared_ptr<Member>& member,
                                               const std::string& clientId,
                                               const std::string& certificate) EXCLUDES(mu_);
    void Leave(const Member* member) EXCLUDES(mu_);
    size_t Count() const EXCLUDES(mu_);

   private:
    using Members = std::vector<std::weak_ptr<Member>>;  // oldest first
    void drop(std::map<std::string, Members>& by, const std::string& key, const Member* member)
        REQUIRES(mu_);

    mutable commons::sync::Mutex mu_;
    std::map<std::string, Members> byClient_ GUARDED_BY(mu_);
    std::map<std::string, Members> byCertificate_ GUARDED_BY(mu_);
    // Each member's keys, to leave both.
    std::map<const Member*, std::pair<std::string, std::string>> keys_ GUARDED_BY(mu_);
  };
};

}  // namespace linkwarden::mqtt
