#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "commons/sync/mutex.h"

namespace linkwarden::mqtt {

// The connections whose CONNECT has not been accepted yet: anyone who can
// reach the port, with any certificate or none. What they may take is
// bounded for all of them together, so that no number of them keeps a
// listed device out:
// - time: a connection that has no CONNECT accepted within the deadline of
//   its accept (TLS handshake included) is ended;
// - number: each I/O loop holds its share of the cap; when a new one passes
//   it, an older one is ended by what is known of it: first one whose
//   certificate is not listed (it can never have a CONNECT accepted), the
//   oldest first; then a silent one, the oldest first; then one in its
//   handshake (which may be a device's), the one heard from least recently
//   first, so that a peer that keeps up with its handshake outlasts one
//   that lags. A peer whose certificate is listed neither makes room for
//   newcomers nor counts toward the cap; instead each listed certificate
//   holds at most as many waiting connections as the cap, a newer one
//   ending its oldest, and a certificate's waiting connections beyond its
//   first give their descriptors up before anyone unknown;
// - memory: a CONNECT larger than a few KiB holds its bytes only when they
//   fit a budget shared by all; TLS state is bounded by the cap and by what
//   a handshake may bring in (tls.h).
class Strangers {
 public:
  using Clock = std::chrono::steady_clock;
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

  // How far a stranger has come.
  enum class Progress : uint8_t {
    kSilent,      // nothing received yet
    kHandshake,   // its TLS handshake is under way
    kHandshaken,  // handshake done, certificate not listed: makes room first
    kListed,      // its certificate is listed for a thing: makes room only for its own kind
  };

  enum class Why : uint8_t {
    kTimedOut,  // no CONNECT accepted within the deadline
    kCrowded,   // making room
  };

  class Set;
  // Its loop's thread calls these, holding none of the member's locks.
  class Member {
   public:
    virtual ~Member() = default;
    // The connection is to end, unless its CONNECT was accepted meanwhile.
    virtual void Expel(Why why) = 0;
    // Whether bytes wait unread: the loop owes the peer its next step.
    virtual bool Heard() = 0;

   private:
    friend class Set;
    // Its place in its loop's set, in the order of accept; 0 outside.
    uint64_t seq_ = 0;
  };

  // One I/O loop's strangers. Only that loop's thread uses it, so it has no
  // lock: members are expelled right away, on the thread that serves them.
  class Set {
   public:
    // cap: the unlisted members held, and the waiting members of one listed
    // certificate (at least one of those).
    Set(size_t cap, Clock::duration deadline);
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    // Enters a silent member whose deadline runs from its accept.
    void Enter(const std::shared_ptr<Member>& member, Clock::time_point accepted);
    // Bytes of its handshake have arrived: a silent member is in its
    // handshake from now on, and one in its handshake was heard from last.
    void HeardFrom(Member& member);
    // Its handshake is done with a certificate that is not listed.
    void Unlisted(Member& member);
    // Its handshake is done with a listed certificate. When that
    // certificate's members pass the cap, its oldest other one is expelled.
    void Listed(Member& member, const std::string& certificate);
    // Its CONNECT was accepted, or the connection ended. One that is out
    // already changes nothing, and so do the calls above.
    void Leave(Member& member);

    // Makes room for a newcomer: expels unlisted members beyond the cap in
    // the order above, not the newcomer itself (it has had no time to send
    // anything yet), unless the loop is behind: when every member in its
    // handshake that is looked at waits for the loop, none is expelled, up
    // to twice the cap, and past that the newcomer is.
    void MakeRoom(const Member& newcomer);
    // Expels one (not spare) in the order above, for a new connection that
    // finds no descriptor free; after the unlisted certificates' ones, a
    // listed certificate's that has more than one waiting goes, its oldest.
    // False when there is none.
    bool ExpelOne(const Member* spare = nullptr);
    // The loop starts a round: it looks at its sockets again. A member in
    // its handshake heard from in the current round cannot have answered
    // yet, and never makes room in it.
    void NewRound() { ++round_; }
    // Expels those whose deadline has passed.
    void ExpireDue(Clock::time_point now);
    // The earliest deadline of a member, if any.
    std::optional<Clock::time_point> NextDeadline() const;

    size_t Count() const { return all_.size(); }  // listed members included
    // The members that count toward the cap: those not listed.
    size_t Unlisted() const { return all_.size() - ranks_[kListedClass].size(); }
    // Any thread: the members ExpelOne may expel: the unlisted ones, and the
    // listed ones of a certificate that has more than one waiting, but the
    // first.
    size_t Evictable() const { return evictable_.load(std::memory_order_relaxed); }

   private:
    // The waiting members of each listed certificate, oldest first.
    using ByCertificate = std::unordered_map<std::string, std::set<uint64_t>>;
    struct Entry {
      std::weak_ptr<Member> member;
      Clock::time_point deadline;
      Progress progress;
      uint64_t rank;                                     // its place in its class
      uint64_t heardRound = 0;                           // when it was last heard
      ByCertificate::value_type* certificate = nullptr;  // a listed member's
    };
    static constexpr size_t kClasses = 4;
    static constexpr size_t kListedClass = static_cast<size_t>(Progress::kListed);
    // Members of a class asked whether they were heard, per expulsion.
    static constexpr size_t kLooks = 64;
    // Each class's members by rank, the first to make room first; a rank
    // names the member's seq.
    using Ranks = std::map<uint64_t, uint64_t>;

    Ranks& of(Progress p) { return ranks_[static_cast<size_t>(p)]; }
    // The entry of a member that is in the set.
    Entry* find(const Member& member);
    // Moves an entry to the end of a class.
    void place(uint64_t seq, Entry& entry, Progress to);
    // The first of a class to make room, but the spare one; 0 for none.
    uint64_t first(Progress p, const Member* spare);
    // The oldest listed member of a certificate that has more than one
    // waiting, but the spare one; 0 for none.
    uint64_t firstSurplus(const Member* spare);
    // Takes a member out of the set, and out of its certificate's members.
    void erase(std::map<uint64_t, Entry>::iterator it);
    // Takes a member out of the set and expels it.
    void expel(uint64_t seq, Why why);
    // ExpelOne, for a newcomer (spare) when newcomer is set.
    bool expelOne(const Member* spare, bool newcomer);
    void counted();

    const size_t cap_;
    const size_t perCertificate_;
    const Clock::duration deadline_;
    // Every member by seq: as deadlines run from the accept, in their order.
    std::map<uint64_t, Entry> all_;
    Ranks ranks_[kClasses];
    ByCertificate byCertificate_;
    uint64_t nextSeq_ = 1;
    uint64_t nextRank_ = 1;
    size_t surplus_ = 0;  // listed members past the first of their certificate
    uint64_t round_ = 0;
    std::atomic<size_t> evictable_{0};
  };

  explicit Strangers(Limits limits);
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;

  // The process-wide limits and budget: the cap is kMaxCount, or a quarter
  // of the open-file limit when that is lower (at least 16), so that
  // strangers alone never use the descriptors up.
  static Strangers& Get();
  static size_t CapFor(uint64_t openFileLimit);
  // One of `loops` loops' share of the cap (at least 1).
  size_t LoopShare(size_t loops) const;

  // A share of the CONNECT budget, or false when it does not fit.
  bool Reserve(size_t bytes) EXCLUDES(mu_);
  void Release(size_t bytes) EXCLUDES(mu_);

  const Limits& limits() const { return limits_; }

 private:
  const Limits limits_;
  mutable commons::sync::Mutex mu_;
  size_t reserved_ GUARDED_BY(mu_) = 0;
};

}  // namespace linkwarden::mqtt
