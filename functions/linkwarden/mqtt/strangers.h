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
//   it, an older one is ended by how far it has come (Progress, and the
//   order of MakeRoom below). Members whose certificate is listed neither
//   count nor make room for newcomers (many devices may share one
//   certificate, and connect at once); instead one certificate holds at
//   most the cap of waiting connections, a newer one ending its oldest, and
//   when a descriptor is wanted, a certificate's waiting connections but
//   its newest give theirs up before anyone unknown;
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

  // How far a stranger has come. Only steps of the TLS handshake count, not
  // bytes: a peer can trickle bytes at no cost, a step takes a whole message.
  enum class Progress : uint8_t {
    kSilent,       // nothing received yet
    kFirstFlight,  // its ClientHello has begun to arrive, not whole yet
    kAnswered,     // its ClientHello was answered: the gateway waits for, or reads, its next flight
    kUnlisted,     // its certificate was read and is not listed: makes room first
    kListed,       // its certificate is listed for a thing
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
    // cap: the members that count (those whose certificate is not listed),
    // and the waiting members of one listed certificate. A source address
    // whose members in their handshake pass a quarter of it makes room
    // before anyone else in a handshake.
    Set(size_t cap, Clock::duration deadline);
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    // Enters a silent member whose deadline runs from its accept. source:
    // the peer's address (a prefix of it for IPv6).
    void Enter(const std::shared_ptr<Member>& member, Clock::time_point accepted,
               const std::string& source = {});
    // Its handshake has taken a step: the first bytes of its ClientHello
    // (kFirstFlight), or a whole message (kAnswered, again for each
    // further one). Bytes that complete no message are no step.
    void Progressed(Member& member, Progress to);
    // Its certificate is not listed: read in its handshake, or at its end.
    // It takes no further step.
    void Unlisted(Member& member);
    // Its handshake is done with a listed certificate. When that
    // certificate's members pass the cap, its oldest other one is expelled.
    void Listed(Member& member, const std::string& certificate);
    // Its CONNECT was accepted, or the connection ended. One that is out
    // already changes nothing, and so do the calls above.
    void Leave(Member& member);

    // Makes room for a newcomer, which is spared: it has had no time to
    // send anything. While more members count than the cap, one goes, the
    // first of:
    //  1. one whose certificate was read and is not listed (it can never
    //     have a CONNECT accepted, however far its handshake goes on), the
    //     oldest;
    //  2. for a descriptor only (ExpelOne), a listed certificate's waiting
    //     connection other than its newest, the oldest (a device waits on
    //     one at a time);
    //  3. a silent one, the oldest;
    //  4. one in its handshake from a source that holds more than its share
    //     of those, the one of that source that has come least far (spared
    //     only for a step in this round: a source past its share is owed
    //     nothing);
    //  5. one still in its first flight, the oldest: a device sends its
    //     ClientHello at once, a peer that trickles it only looks busy;
    //  6. one answered, the one whose last step is the oldest.
    // A member that took a step in the loop's current round cannot have
    // taken the next yet, and one whose bytes wait unread is owed the
    // loop's next look: neither goes in this round. When every one in
    // steps 4 to 6 that is looked at is spared so, the loop is behind and
    // none goes; it holds up to twice its cap, then the newcomer goes.
    void MakeRoom(const Member& newcomer);
    // Expels one in that order, for a new connection that finds no
    // descriptor free. False when none may go.
    bool ExpelOne();
    // The loop starts a round: it looks at its sockets again.
    void NewRound() { ++round_; }
    // Expels those whose deadline has passed.
    void ExpireDue(Clock::time_point now);
    // The earliest deadline of a member, if any.
    std::optional<Clock::time_point> NextDeadline() const;

    size_t Count() const { return all_.size(); }
    // The members that count toward the cap: those not listed.
    size_t Counted() const;
    // Any thread: how many members ExpelOne may take: those that count,
    // and the listed ones but each certificate's newest.
    size_t Evictable() const { return evictable_.load(std::memory_order_relaxed); }

   private:
    // The waiting members of each listed certificate, and the members in
    // their handshake from each source, oldest first.
    using Group = std::unordered_map<std::string, std::set<uint64_t>>;
    struct Entry {
      std::weak_ptr<Member> member;
      Clock::time_point deadline;
      Progress progress;
      uint64_t rank;             // its place in its class: the time of its last step
      uint64_t stepRound = 0;    // the loop's round of its last step
      Group::value_type* certificate = nullptr;  // a listed member's
      Group::value_type* source = nullptr;       // while in its handshake
      std::string sourceKey;
    };
    static constexpr size_t kClasses = 5;
    // Members asked whether they were sent bytes, per class and expulsion.
    static constexpr size_t kLooks = 64;
    // Each class's members by rank, the first to make room first; a rank
    // names the member's seq.
    using Ranks = std::map<uint64_t, uint64_t>;
    using Entries = std::map<uint64_t, Entry>;

    Ranks& of(Progress p) { return ranks_[static_cast<size_t>(p)]; }
    static bool inHandshake(Progress p) {
      return p == Progress::kFirstFlight || p == Progress::kAnswered;
    }
    Entry* find(const Member& member);
    // Moves an entry to the end of a class: its step now.
    void place(uint64_t seq, Entry& entry, Progress to);
    // Counts an entry in its source's handshakes, or takes it out.
    void joinSource(uint64_t seq, Entry& entry);
    void leaveSource(uint64_t seq, Entry& entry);
    // The member to go, in the order of MakeRoom, never `spare`; 0 when
    // none may. behind: some were spared for the loop's delay.
    uint64_t pick(const Member* spare, bool forDescriptor, bool& behind);
    uint64_t firstOf(Progress p, const Member* spare);
    uint64_t firstSurplus(const Member* spare) const;
    uint64_t firstSilent(const Member* spare, bool& behind);
    uint64_t firstOverShare(const Member* spare, bool& behind);
    uint64_t firstInHandshake(Progress p, const Member* spare, bool& behind);
    // Whether a member in its handshake is spared in this round: one that
    // took a step in it, and unless strict, one whose bytes wait unread.
    bool spared(const Entry& entry, bool strict);
    void erase(Entries::iterator it);
    void expel(uint64_t seq, Why why);
    void counted();

    const size_t cap_;
    const size_t sourceShare_;
    const Clock::duration deadline_;
    // Every member by seq: as deadlines run from the accept, in their order.
    Entries all_;
    Ranks ranks_[kClasses];
    Group byCertificate_;
    Group bySource_;
    // Sources holding more than their share of members in a handshake.
    std::set<std::string> overShare_;
    uint64_t nextSeq_ = 1;
    uint64_t nextRank_ = 1;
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
