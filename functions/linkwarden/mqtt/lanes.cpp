#include "functions/linkwarden/mqtt/lanes.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace linkwarden::mqtt {

Lane::Lane(Lanes& lanes, std::string clientId, std::shared_ptr<const void> owner)
    : owner_(std::move(owner)), lanes_(lanes), clientId_(std::move(clientId)) {}

Lane::~Lane() {
  lanes_.forget(*this);
}

Lane::Owner* Lane::find(const void* owner) {
  for (Owner& o : owners_) {
    if (o.id == owner) return &o;
  }
  return nullptr;
}

void Lane::Join(const void* owner) {
  commons::sync::MutexLock lock(mu_);
  if (!find(owner)) owners_.push_back(Owner{owner});
}

void Lane::Leave(const void* owner) {
  ConnectionBudget::Place unused;
  {
    commons::sync::MutexLock lock(mu_);
    std::erase_if(owners_, [&](const Owner& o) { return o.id == owner; });
    unused = spare();
  }
  unused.Release();
  next();
}

void Lane::Submit(const void* owner, Task forward, Task resume) {
  {
    commons::sync::MutexLock lock(mu_);
    Owner* o = find(owner);
    if (!o) o = &owners_.emplace_back(Owner{owner});
    assert(!o->step && "a connection's next forwards wait for its last");
    o->step = Step{std::move(forward), std::move(resume)};
  }
  next();
}

void Lane::SocketClosed(const void* owner, ConnectionBudget::Place place) {
  bool start = false;
  {
    commons::sync::MutexLock lock(mu_);
    if (Owner* o = find(owner)) {
      o->gone = true;
      if (!place_) {
        place_ = std::move(place);
        start = std::exchange(awaiting_, false);
      }
    }
  }
  // Given back outside the lock: the budget may offer it to another lane.
  place.Release();
  if (start) next();
}

ConnectionBudget::Place Lane::spare() {
  const bool needed = std::any_of(owners_.begin(), owners_.end(), [](const Owner& o) { return o.gone; });
  return needed ? ConnectionBudget::Place() : std::move(place_);
}

void Lane::next() {
  Task run;
  bool await = false;
  ConnectionBudget::Place unused;
  {
    commons::sync::MutexLock lock(mu_);
    if (running_ || awaiting_) return;
    if (owners_.empty() || !owners_.front().step) unused = spare();
  }
  unused.Release();
  {
    commons::sync::MutexLock lock(mu_);
    if (running_ || awaiting_ || owners_.empty() || !owners_.front().step) return;
    Owner& first = owners_.front();
    if (first.gone && !place_) {
      awaiting_ = true;
      await = true;
    } else {
      // The step stays, a marker, while its tasks run.
      Step& step = *first.step;
      running_ = true;
      run = [self = shared_from_this(), forward = std::move(step.forward),
             resume = std::move(step.resume)] {
        forward();
        // The lane moves on before the connection reads on: its next step
        // then queues behind whatever waits already.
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
    owners_.front().step.reset();
    running_ = false;
  }
  next();
}

bool Lane::Offer(ConnectionBudget::Place& place) {
  {
    commons::sync::MutexLock lock(mu_);
    if (!awaiting_ || place_) return false;
    awaiting_ = false;
    place_ = std::move(place);
  }
  next();
  return true;
}

bool Lane::TryHold(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  if (bytes > lanes_.deviceBytes_ - std::min(held_, lanes_.deviceBytes_)) return false;
  if (!lanes_.tryHold(bytes)) return false;
  held_ += bytes;
  return true;
}

void Lane::Hold(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  lanes_.hold(bytes);
  held_ += bytes;
}

void Lane::LetGo(size_t bytes) {
  std::unique_ptr<Parked> go;
  {
    commons::sync::MutexLock lock(mu_);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    lanes_.letGo(bytes);
    go = unparked();
  }
  if (go) go->retry();
}

void Lane::Deferred() {
  commons::sync::MutexLock lock(mu_);
  ++deferred_;
}

void Lane::Undeferred() {
  std::unique_ptr<Parked> go;
  {
    commons::sync::MutexLock lock(mu_);
    if (deferred_ > 0) --deferred_;
    go = unparked();
  }
  if (go) go->retry();
}

bool Lane::blocked() const {
  if (deferred_ > 0 || held_ >= lanes_.deviceBytes_) return true;
  return held_ > 0 && lanes_.Held() >= lanes_.allBytes_;
}

std::unique_ptr<Lane::Parked> Lane::unparked() {
  if (!parked_ || blocked()) return nullptr;
  return std::move(parked_);
}

bool Lane::Park(Task retry, Task refuse) {
  std::unique_ptr<Parked> older;
  {
    commons::sync::MutexLock lock(mu_);
    if (!blocked()) return false;
    older = std::exchange(parked_, std::make_unique<Parked>(Parked{std::move(retry), std::move(refuse)}));
  }
  if (older) older->refuse();
  return true;
}

size_t Lane::Steps() const {
  commons::sync::MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(owners_.begin(), owners_.end(), [](const Owner& o) { return o.step.has_value(); }));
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

Lanes::Lanes(ConnectionBudget& budget, Lane::Runner runner, size_t deviceBytes, size_t allBytes)
    : budget_(budget), runner_(std::move(runner)), deviceBytes_(deviceBytes), allBytes_(allBytes) {}

std::shared_ptr<Lane> Lanes::For(const std::string& clientId, std::shared_ptr<const void> owner) {
  commons::sync::MutexLock lock(mu_);
  if (auto it = lanes_.find(clientId); it != lanes_.end()) {
    if (auto lane = it->second.lock()) return lane;
    // Its lane is on its way out: the key is that lane's name.
    lanes_.erase(it);
  }
  auto lane = std::make_shared<Lane>(*this, clientId, std::move(owner));
  lanes_.emplace(lane->clientId_, lane);
  return lane;
}

size_t Lanes::Held() const {
  commons::sync::MutexLock lock(mu_);
  return held_;
}

bool Lanes::tryHold(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  if (bytes > allBytes_ - std::min(held_, allBytes_)) return false;
  held_ += bytes;
  return true;
}

void Lanes::hold(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  held_ += bytes;
}

void Lanes::letGo(size_t bytes) {
  commons::sync::MutexLock lock(mu_);
  held_ -= std::min(bytes, held_);
}

// A lane made for the identifier since this one expired stays. An expired
// entry goes, whichever lane it was: its own destructor then finds none.
void Lanes::forget(const Lane& lane) {
  commons::sync::MutexLock lock(mu_);
  auto it = lanes_.find(lane.clientId_);
  if (it != lanes_.end() && it->second.expired()) lanes_.erase(it);
}

}  // namespace linkwarden::mqtt
