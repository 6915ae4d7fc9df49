/*
 * Runs each device's forwards one at a time across its connections, and bounds what its closed
 * connections keep. A Lane keeps its members in join order: Submit stores a step on a member,
 * next() hands the front member's step to the runner, and the wrapped task calls done(), which
 * clears the step and calls next() again. A closed member's step runs only while the lane holds a
 * place, kept from SocketClosed or offered by the budget after Await. Held counts its bytes
 * through Lane::resize, which also grows the Lanes total, and shrinking can release a parked
 * registration. Lanes maps identifiers to weak lanes, and each lane's destructor calls forget.
 */
#include "functions/linkwarden/mqtt/lanes.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>

namespace linkwarden::mqtt {
namespace {

// One order of joining for every lane: a device's lane may go and come
// back while its connections are still in the tables.
uint64_t NextJoin() {
  // Starts at 0, so the first join gets 1 and is never below a lane's initial admitted_ of 0;
  // relaxed order suffices because only the distinct, increasing values matter.
  static std::atomic<uint64_t> joins{0};
  return joins.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Lane::Lane(Lanes& lanes, std::string clientId, std::shared_ptr<const void> host)
    : host_(std::move(host)), lanes_(lanes), clientId_(std::move(clientId)) {}

Lane::~Lane() {
  assert(held_ == 0 && "a lane goes only once its members' Held have");
  lanes_.forget(*this);
}

Lane::Member* Lane::find(const void* member) {
  for (Member& m : members_) {
    if (m.id == member) return &m;
  }
  return nullptr;
}

uint64_t Lane::Join(const void* member) {
  commons::sync::MutexLock lock(mu_);
  // A second Join of the same member returns its first number, so its place in the order never
  // changes.
  if (const Member* m = find(member)) return m->joined;
  return members_.emplace_back(Member{member, NextJoin()}).joined;
}

void Lane::Leave(const void* member) {
  ConnectionBudget::Place unused;
  {
    commons::sync::MutexLock lock(mu_);
    // Removing the front member lets the next member's step become first; next() below starts it.
    std::erase_if(members_, [&](const Member& m) { return m.id == member; });
    // With no gone member left, the place comes out here and is given back after the lock is
    // dropped.
    unused = spare();
  }
  unused.Release();
  next();
}

void Lane::Submit(const void* member, Task forward, Task resume) {
  {
    commons::sync::MutexLock lock(mu_);
    Member* m = find(member);
    // A member that never joined is added now with a fresh number, so its step queues behind every
    // member already in the lane.
    if (!m) m = &members_.emplace_back(Member{member, NextJoin()});
    assert(!m->step && "a member's next forwards wait for its last");
    m->step = std::make_unique<Step>(Step{std::move(forward), std::move(resume)});
  }
  next();
}

void Lane::SocketClosed(const void* member, ConnectionBudget::Place place) {
  bool start = false;
  {
    commons::sync::MutexLock lock(mu_);
    if (Member* m = find(member)) {
      m->gone = true;
      // Only the first place is kept; if the lane was awaiting one from the budget, this place
      // ends the wait and starts the step.
      if (!place_) {
        place_ = std::move(place);
        start = std::exchange(awaiting_, false);
      }
    }
  }
  // Given back outside the lock: the budget may offer it to another lane.
  place.Release();
  // A member not in the lane changes nothing: its place is given back and no step starts.
  if (start) next();
}

ConnectionBudget::Place Lane::spare() {
  const bool needed =
      std::any_of(members_.begin(), members_.end(), [](const Member& m) { return m.gone; });
  return needed ? ConnectionBudget::Place() : std::move(place_);
}

void Lane::next() {
  Task run;
  bool await = false;
  ConnectionBudget::Place unused;
  {
    commons::sync::MutexLock lock(mu_);
    // The lock is taken twice: a place no longer needed is released outside it, and the state is
    // checked again because another thread may have changed it meanwhile.
    if (running_ || awaiting_) return;
    if (members_.empty() || !members_.front().step) unused = spare();
  }
  unused.Release();
  {
    commons::sync::MutexLock lock(mu_);
    if (running_ || awaiting_ || members_.empty() || !members_.front().step) return;
    Member& first = members_.front();
    // A front member whose socket is closed may not run without a place: the lane waits on the
    // budget, which later calls Offer.
    if (first.gone && !place_) {
      awaiting_ = true;
      await = true;
    } else {
      // The step stays, a marker, while its tasks run.
      Step& step = *first.step;
      running_ = true;
      // The shared pointer keeps the lane alive while its task waits on a worker, even after every
      // other owner has dropped it.
      run = [self = shared_from_this(), forward = std::move(step.forward),
             resume = std::move(step.resume)]() mutable {
        forward();
        // What the forward holds (its messages) goes before the member
        // reads on, and so does the lane's turn: its next step then queues
        // behind whatever waits already.
        forward = nullptr;
        self->done();
        resume();
      };
    }
  }
  if (await) {
    lanes_.budget_.Await(weak_from_this());
    return;
  }
  lanes_.runner_(std::move(run));
}

void Lane::done() {
  {
    commons::sync::MutexLock lock(mu_);
    members_.front().step.reset();
    running_ = false;
  }
  next();
}

bool Lane::Offer(ConnectionBudget::Place& place) {
  {
    commons::sync::MutexLock lock(mu_);
    // False leaves the place with the caller when the lane is not waiting or already holds one.
    if (!awaiting_ || place_) return false;
    awaiting_ = false;
    place_ = std::move(place);
  }
  next();
  return true;
}

bool Lane::resize(size_t from, size_t to) {
  std::unique_ptr<Parked> go;
  {
    commons::sync::MutexLock lock(mu_);
    assert(held_ >= from && "a member lets go of more than it holds");
    if (to > from) {
      const size_t more = to - from;
      // Checked against the device bound first, then the total. For example, with deviceBytes 100
      // and held_ 60, growing by 41 gives 101 and is refused without touching the total.
      if (held_ + more > lanes_.deviceBytes_ || !lanes_.tryGrow(more)) return false;
      held_ += more;
      return true;
    }
    held_ -= from - to;
    // Shrinking may unblock the parked registration, whose retry runs after the lock is dropped.
    lanes_.shrink(from - to);
    go = unparked();
  }
  if (go) go->retry();
  return true;
}

void Lane::Deferred() {
  commons::sync::MutexLock lock(mu_);
  ++deferred_;
}

void Lane::Undeferred() {
  std::unique_ptr<Parked> go;
  {
    commons::sync::MutexLock lock(mu_);
    assert(deferred_ > 0 && "undeferred more often than deferred");
    --deferred_;
    go = unparked();
  }
  if (go) go->retry();
}

bool Lane::blocked() const {
  // A lane that holds nothing is not blocked by the total bound, so a device without gone bytes
  // still registers when others fill it.
  if (deferred_ > 0 || held_ >= lanes_.deviceBytes_) return true;
  return held_ > 0 && lanes_.Held() >= lanes_.allBytes_;
}

std::unique_ptr<Lane::Parked> Lane::unparked() {
  if (!parked_ || blocked()) return nullptr;
  return std::move(parked_);
}

Lane::Registration Lane::Register(const void* member, Task retry, Task superseded) {
  std::unique_ptr<Parked> older;
  {
    commons::sync::MutexLock lock(mu_);
    const Member* m = find(member);
    assert(m && "a registration's connection has joined its lane");
    const uint64_t joined = m ? m->joined : NextJoin();
    // If member b (joined 2) was admitted, a (joined 1) is superseded. It is also superseded when
    // it joined before the parked registration.
    if (joined < admitted_ || (parked_ && parked_->joined > joined)) return Registration::kSuperseded;
    if (!blocked()) {
      admitted_ = joined;
      return Registration::kGo;
    }
    // Only one registration is parked; the one it replaces has its superseded task run outside the
    // lock.
    older = std::exchange(parked_, std::make_unique<Parked>(
                                       Parked{member, joined, std::move(retry), std::move(superseded)}));
  }
  if (older) older->superseded();
  return Registration::kWaits;
}

size_t Lane::Steps() const {
  commons::sync::MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(members_.begin(), members_.end(),
                                           [](const Member& m) { return m.step != nullptr; }));
}

bool Lane::HoldsPlace() const {
  commons::sync::MutexLock lock(mu_);
  return static_cast<bool>(place_);
}

bool Lane::Blocks() const {
  commons::sync::MutexLock lock(mu_);
  return blocked();
}

bool Lane::HasParked() const {
  commons::sync::MutexLock lock(mu_);
  return parked_ != nullptr;
}

size_t Lane::HeldBytes() const {
  commons::sync::MutexLock lock(mu_);
  return held_;
}

// A Held moved from stays its lane's, holding nothing.
Held::Held(Held&& other) noexcept : lane_(other.lane_), bytes_(std::exchange(other.bytes_, 0)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    (void)Resize(0);
    lane_ = other.lane_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool Held::Resize(size_t bytes) {
  // An equal size returns at once, so a Held with no lane resizes to 0 and is destroyed without
  // error.
  if (bytes == bytes_) return true;
  assert(lane_ && "only a Held made by its lane holds bytes");
  if (!lane_ || !lane_->resize(bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

Lanes::Lanes(ConnectionBudget& budget, Lane::Runner runner, size_t deviceBytes, size_t allBytes)
    : budget_(budget), runner_(std::move(runner)), deviceBytes_(deviceBytes), allBytes_(allBytes) {}

std::shared_ptr<Lane> Lanes::For(const std::string& clientId, std::shared_ptr<const void> host) {
  commons::sync::MutexLock lock(mu_);
  if (auto it = lanes_.find(clientId); it != lanes_.end()) {
    if (auto lane = it->second.lock()) return lane;
    // Its lane is on its way out: the key is that lane's name.
    lanes_.erase(it);
  }
  auto lane = std::make_shared<Lane>(*this, clientId, std::move(host));
  // The key views the new lane's own clientId_, which lives as long as that lane.
  lanes_.emplace(lane->clientId_, lane);
  return lane;
}

size_t Lanes::Held() const {
  commons::sync::MutexLock lock(mu_);
  return held_;
}

bool Lanes::tryGrow(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  // A refused grow changes nothing, so resize can return false with both counts intact.
  if (held_ + bytes > allBytes_) return false;
  held_ += bytes;
  return true;
}

void Lanes::shrink(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  assert(held_ >= bytes && "the lanes let go of more than they hold");
  held_ -= bytes;
}

// A lane made for the identifier since this one expired stays. An expired
// entry goes, whichever lane it was: its own destructor then finds none.
void Lanes::forget(const Lane& lane) {
  commons::sync::MutexLock lock(mu_);
  auto it = lanes_.find(lane.clientId_);
  // A live entry belongs to a newer lane made under the same identifier and stays.
  if (it != lanes_.end() && it->second.expired()) lanes_.erase(it);
}

}  // namespace linkwarden::mqtt
