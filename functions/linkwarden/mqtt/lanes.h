#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/sync/mutex.h"
#include "functions/linkwarden/mqtt/connection_budget.h"

namespace linkwarden::mqtt {

class Lanes;

// What one device's connections share across their lives, while the IPC
// server takes its time:
// - its forwards run one at a time, those of its older connections first,
//   each connection's in the order it read them: a device that leaves and
//   comes back keeps at most one forward waiting on the IPC server, and its
//   messages stay in order;
// - a forward whose connection has closed its socket needs a descriptor
//   that no connection's place covers: while it has such a connection, the
//   lane holds one place for them, handed over by a connection that closed,
//   or taken from the budget (waiting for one, ahead of the accept task);
// - what gone connections hold until their forwards are done (the messages
//   they read) is bounded per device and in all; a device whose gone
//   connections hold their share, or one of which could not be read to its
//   end within it, has its next registration wait (Park) until that is
//   forwarded, so that no device grows what waits without end.
class Lane final : public ConnectionBudget::Waiter, public std::enable_shared_from_this<Lane> {
 public:
  using Task = std::function<void()>;
  // Runs a task on a forwarding worker.
  using Runner = std::function<void(Task)>;

  // owner: what keeps the lanes (and the budget) alive while the lane is.
  Lane(Lanes& lanes, std::string clientId, std::shared_ptr<const void> owner);
  ~Lane() override;

  // A connection of the device, once its CONNECT is accepted, until its
  // reader ends: its forwards run after those of the connections that
  // joined before it have left. owner names the connection.
  void Join(const void* owner) EXCLUDES(mu_);
  void Leave(const void* owner) EXCLUDES(mu_);
  // A connection's forwards: `forward` runs on a worker in its turn, then
  // `resume` (the connection reads on). A connection reads nothing while its
  // forwards wait, so it submits its next ones only after `resume`.
  void Submit(const void* owner, Task forward, Task resume) EXCLUDES(mu_);
  // The connection has closed its socket: its forwards need the lane's
  // place from now on. Its own place stays with the lane when the lane has
  // none; otherwise it is given back.
  void SocketClosed(const void* owner, ConnectionBudget::Place place) EXCLUDES(mu_);

  // Bytes that a gone connection holds until its forwards are done.
  // TryHold takes them only within the device's and the gateway's bounds;
  // Hold takes them whatever the bounds (what a connection the gateway
  // closed had read already). Let go once the connection's reader ends.
  bool TryHold(size_t bytes) EXCLUDES(mu_);
  void Hold(size_t bytes) EXCLUDES(mu_);
  void LetGo(size_t bytes) EXCLUDES(mu_);
  // A hang-up that could not be read to its end within the bounds: the
  // connection stays open until its reader gets there.
  void Deferred() EXCLUDES(mu_);
  void Undeferred() EXCLUDES(mu_);

  // A registration of this device: true when it must wait, and then
  // `retry` runs once it may go on. Only the newest waits: an older one
  // waiting is refused (`refuse` runs).
  bool Park(Task retry, Task refuse) EXCLUDES(mu_);

  bool Offer(ConnectionBudget::Place& place) override EXCLUDES(mu_);

  // For tests: the steps waiting or running, whether the lane holds a
  // place, whether a registration would wait, and whether one does.
  size_t Steps() const EXCLUDES(mu_);
  bool HoldsPlace() const EXCLUDES(mu_);
  bool Blocks() const EXCLUDES(mu_);
  bool HasParked() const EXCLUDES(mu_);

 private:
  friend class Lanes;
  struct Step {
    Task forward, resume;
  };
  // Every connected device has a lane: small, and nothing allocated that
  // it does not use.
  struct Owner {
    const void* id;
    bool gone = false;  // its socket is closed
    std::optional<Step> step{};  // it runs when this is the first owner and running_
  };
  struct Parked {
    Task retry, refuse;
  };

  Owner* find(const void* owner) REQUIRES(mu_);
  // Runs the first owner's next step when it may: not while one runs, and
  // a gone owner's only with a place.
  void next() EXCLUDES(mu_);
  void done() EXCLUDES(mu_);
  // The place is kept while a gone connection is in the lane; this one,
  // when none is, for the caller to give back outside the lock.
  ConnectionBudget::Place spare() REQUIRES(mu_);
  bool blocked() const REQUIRES(mu_);
  // The parked registration, when it may go on now.
  std::unique_ptr<Parked> unparked() REQUIRES(mu_);

  // First, so that it goes last: a lane may be the last to hold its
  // connections, and they their server, which holds the lanes and the budget.
  const std::shared_ptr<const void> owner_;
  Lanes& lanes_;
  // Its own: the lanes' entry may name a newer lane of the device by the
  // time this one goes, and then holds that one's name.
  const std::string clientId_;
  mutable commons::sync::Mutex mu_;
  std::vector<Owner> owners_ GUARDED_BY(mu_);  // in the order they joined
  bool running_ GUARDED_BY(mu_) = false;
  bool awaiting_ GUARDED_BY(mu_) = false;  // a place, from the budget
  ConnectionBudget::Place place_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;
  size_t deferred_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<Parked> parked_ GUARDED_BY(mu_);
};

// The lanes of one server's devices, by client identifier: a lane lives
// while a connection or a step of the device needs it.
class Lanes {
 public:
  // What gone connections may hold, per device and in all, before their
  // devices' registrations wait; and what one is counted for beside the
  // bytes of its messages.
  static constexpr size_t kDeviceBytes = 4 << 20;
  static constexpr size_t kAllBytes = 64 << 20;
  static constexpr size_t kGoneOverhead = 2048;

  Lanes(ConnectionBudget& budget, Lane::Runner runner, size_t deviceBytes = kDeviceBytes,
        size_t allBytes = kAllBytes);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // owner: what holds these lanes, kept alive by the lane.
  std::shared_ptr<Lane> For(const std::string& clientId, std::shared_ptr<const void> owner = {})
      EXCLUDES(mu_);
  // What gone connections hold in all.
  size_t Held() const EXCLUDES(mu_);

 private:
  friend class Lane;
  bool tryHold(size_t bytes) EXCLUDES(mu_);
  void hold(size_t bytes) EXCLUDES(mu_);
  void letGo(size_t bytes) EXCLUDES(mu_);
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
  size_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace linkwarden::mqtt
