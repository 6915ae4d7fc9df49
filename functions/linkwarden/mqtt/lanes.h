#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/sync/mutex.h"
#include "functions/linkwarden/mqtt/connection_budget.h"

namespace linkwarden::mqtt {

class Lanes;

// What one device's connections share across their lives, while the IPC
// server takes its time. Its members are the device's connections, in the
// order their CONNECTs were accepted (joined):
// - its forwards run one at a time, those of its older members first, each
//   member's in the order it read them: a device that leaves and comes back
//   keeps at most one forward waiting on the IPC server, and its messages
//   stay in order;
// - a registration of a member older than one that went into the tables
//   before it never enters them (the client table keeps the newest by the
//   same order), so the lane and the table agree on which is the device's;
// - a forward whose member has closed its socket needs a descriptor that no
//   connection's place covers: while it has such a member, the lane holds
//   one place for them, handed over by a member that closed, or taken from
//   the budget (waiting for one, ahead of the accept task);
// - what gone members hold until their forwards are done is bounded per
//   device and in all (Held); a device whose gone members hold their share,
//   or one of whose members keeps its socket open for what it has not read
//   yet (Deferred), has its next registration wait until that is forwarded,
//   so that no device grows what waits without end.
class Lane final : public ConnectionBudget::Waiter, public std::enable_shared_from_this<Lane> {
 public:
  using Task = std::function<void()>;
  // Runs a task on a forwarding worker.
  using Runner = std::function<void(Task)>;

  // host: what keeps the lanes (and the budget) alive while the lane is.
  Lane(Lanes& lanes, std::string clientId, std::shared_ptr<const void> host);
  ~Lane() override;

  // A connection of the device (a member, named by its address), once its
  // CONNECT is accepted, until its reader ends. Returns its place in the
  // order of joining, which grows across all lanes.
  uint64_t Join(const void* member) EXCLUDES(mu_);
  void Leave(const void* member) EXCLUDES(mu_);
  // A member's forwards: `forward` runs on a worker in its turn, then
  // `resume` (the member reads on). A member reads nothing while its
  // forwards wait, so it submits its next ones only after `resume`. The
  // forward is destroyed before `resume` runs.
  void Submit(const void* member, Task forward, Task resume) EXCLUDES(mu_);
  // The member has closed its socket: its forwards need the lane's place
  // from now on. Its own place stays with the lane when the lane has none;
  // otherwise it is given back.
  void SocketClosed(const void* member, ConnectionBudget::Place place) EXCLUDES(mu_);

  // A member keeps its socket open for what it has not read yet, after its
  // device left or its session ended: the device's registrations wait.
  void Deferred() EXCLUDES(mu_);
  void Undeferred() EXCLUDES(mu_);

  // A member's registration (it has joined). kGo: it enters the tables now.
  // kWaits: `retry` runs once it may try again. kSuperseded: a newer
  // member's registration went first (or waits), so this one never enters.
  // Only the newest waits: a newer one that comes to wait supersedes the
  // one waiting (its `superseded` runs).
  enum class Registration : uint8_t { kGo, kWaits, kSuperseded };
  Registration Register(const void* member, Task retry, Task superseded) EXCLUDES(mu_);

  bool Offer(ConnectionBudget::Place& place) override EXCLUDES(mu_);

  // For tests: the steps waiting or running, whether the lane holds a
  // place, whether a registration would wait, whether one does, and what
  // its gone members hold.
  size_t Steps() const EXCLUDES(mu_);
  bool HoldsPlace() const EXCLUDES(mu_);
  bool Blocks() const EXCLUDES(mu_);
  bool HasParked() const EXCLUDES(mu_);
  size_t HeldBytes() const EXCLUDES(mu_);

 private:
  friend class Lanes;
  friend class Held;
  struct Step {
    Task forward, resume;
  };
  // Every connected device has a lane: small, and nothing allocated that
  // it does not use (a member's step only while it has one).
  struct Member {
    const void* id;
    uint64_t joined;  // its place in the order of joining
    bool gone = false;  // its socket is closed
    std::unique_ptr<Step> step{};  // it runs when this is the first member and running_
  };
  struct Parked {
    const void* id;
    uint64_t joined;
    Task retry, superseded;
  };

  Member* find(const void* member) REQUIRES(mu_);
  // Runs the first member's next step when it may: not while one runs, and
  // a gone member's only with a place.
  void next() EXCLUDES(mu_);
  void done() EXCLUDES(mu_);
  // The place is kept while a gone member is in the lane; this one, when
  // none is, for the caller to give back outside the lock.
  ConnectionBudget::Place spare() REQUIRES(mu_);
  bool blocked() const REQUIRES(mu_);
  // The parked registration, when it may try again now.
  std::unique_ptr<Parked> unparked() REQUIRES(mu_);
  // Held's: from `from` to `to` bytes; growing only within both bounds.
  bool resize(size_t from, size_t to) EXCLUDES(mu_);

  // First, so that it goes last: a lane may be the last to hold its
  // connections, and they their server, which holds the lanes and the budget.
  const std::shared_ptr<const void> host_;
  Lanes& lanes_;
  // Its own: the lanes' entry may name a newer lane of the device by the
  // time this one goes, and then holds that one's name.
  const std::string clientId_;
  mutable commons::sync::Mutex mu_;
  std::vector<Member> members_ GUARDED_BY(mu_);  // in the order they joined
  bool running_ GUARDED_BY(mu_) = false;
  bool awaiting_ GUARDED_BY(mu_) = false;  // a place, from the budget
  ConnectionBudget::Place place_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;  // the sum of its members' Held
  size_t deferred_ GUARDED_BY(mu_) = 0;
  // When the newest registration let through joined.
  uint64_t admitted_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<Parked> parked_ GUARDED_BY(mu_);
};

// What one gone connection holds until its forwards are done, in bytes of
// memory really allocated: its count is the only one, its lane and the
// lanes keep the sums. It grows only within its device's and the gateway's
// bounds, and gives back all it holds when it goes.
class Held {
 public:
  Held() = default;
  explicit Held(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { (void)Resize(0); }

  // To `bytes` in all. False, and nothing changed, when growing would take
  // the device or the gateway past its bound.
  bool Resize(size_t bytes);
  size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<Lane> lane_;
  size_t bytes_ = 0;
};

// The lanes of one server's devices, by client identifier: a lane lives
// while a member or a step of the device needs it.
class Lanes {
 public:
  // What gone connections may hold, per device and in all, before their
  // devices' registrations wait; and what one is counted for beside the
  // buffers it keeps.
  static constexpr size_t kDeviceBytes = 4 << 20;
  static constexpr size_t kAllBytes = 64 << 20;
  static constexpr size_t kGoneOverhead = 2048;

  Lanes(ConnectionBudget& budget, Lane::Runner runner, size_t deviceBytes = kDeviceBytes,
        size_t allBytes = kAllBytes);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // host: what holds these lanes, kept alive by the lane.
  std::shared_ptr<Lane> For(const std::string& clientId, std::shared_ptr<const void> host = {})
      EXCLUDES(mu_);
  // What gone connections hold in all.
  size_t Held() const EXCLUDES(mu_);

 private:
  friend class Lane;
  bool tryGrow(size_t bytes) EXCLUDES(mu_);
  void shrink(size_t bytes) EXCLUDES(mu_);
  void forget(const Lane& lane) EXCLUDES(mu_);

  ConnectionBudget& budget_;
  const Lane::Runner runner_;
  const size_t deviceBytes_;
  const size_t allBytes_;
  mutable commons::sync::Mutex mu_;
  // Keyed by the name that the entry's lane holds: an entry never outlives
  // its lane's destructor (forget), and a lane made in an expired one's
  // entry takes the key over.
  std::unordered_map<std::string_view, std::weak_ptr<Lane>> lanes_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;  // the sum of the lanes'
};

}  // namespace linkwarden::mqtt
