#include "functions/linkwarden/mqtt/loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>
#include <utility>

#include "commons/files/limits.h"
#include "functions/linkwarden/logrelay/logrelay.h"
#include "functions/linkwarden/mqtt/connection_budget.h"

namespace linkwarden::mqtt {
namespace {

constexpr size_t kLoopStack = 512 * 1024;  // TLS handshakes run here
constexpr auto kIdleWorkerLife = std::chrono::seconds(30);

thread_local bool t_onLoopThread = false;

struct ThreadStart {
  std::function<void()> body;
};

void* RunThread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->body();
  return nullptr;
}

}  // namespace

bool StartThread(std::function<void()> body, size_t stackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{std::move(body)};
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, RunThread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

namespace {

// A few loops, as many as there are CPUs up to four: made at first use and
// never destroyed.
std::span<IoLoop* const> Loops() {
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  static IoLoop** loops = [] {
    auto** l = new IoLoop*[count];
    for (size_t i = 0; i < count; ++i) l[i] = new IoLoop(Strangers::Get().LoopShare(count));
    return l;
  }();
  return {loops, count};
}

}  // namespace

IoLoop::IoLoop(size_t strangersCap) : strangers_(strangersCap, Strangers::Get().limits().deadline) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakeFd_ < 0) std::abort();
  // Edge-triggered: every write to the eventfd is an edge, so the loop never
  // reads it back, one system call less per wake-up.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  // Without its loops the gateway cannot serve anything.
  if (!StartThread([this] { Run(); }, kLoopStack)) std::abort();
}

IoLoop& IoLoop::Next() {
  static std::atomic<size_t> next{0};
  const auto loops = Loops();
  return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

namespace {
// A connection waits for one descriptor: while a request for it is out, the
// accept thread's retries add none. Requests that piled up while a loop was
// busy would be served in one go, its strangers all leaving, a device in
// its handshake among them, for a descriptor or two.
std::atomic<bool> expelAsked{false};
}  // namespace

bool IoLoop::ExpelAStranger() {
  if (expelAsked.exchange(true, std::memory_order_acq_rel)) return true;
  IoLoop* most = nullptr;
  size_t mostCount = 0;
  for (IoLoop* loop : Loops()) {
    const size_t count = loop->strangers_.Evictable();
    if (count > mostCount) {
      most = loop;
      mostCount = count;
    }
  }
  if (!most) {
    expelAsked.store(false, std::memory_order_release);
    return false;
  }
  bool poke;
  {
    commons::sync::MutexLock lock(most->mu_);
    most->expelAsked_ = true;
    poke = most->sleeping_;
    most->sleeping_ = false;
  }
  if (poke) most->poke();
  return true;
}

void IoLoop::Wake(std::shared_ptr<Pollable> p) {
  bool poke;
  {
    commons::sync::MutexLock lock(mu_);
    woken_.push_back(std::move(p));
    poke = sleeping_;
    sleeping_ = false;
  }
  if (poke) this->poke();
}

void IoLoop::poke() {
  const uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;
}

void IoLoop::Register(int fd, uint32_t events, std::shared_ptr<Pollable> p) {
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.ptr = p.get();
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) registered_[fd] = std::move(p);
}

void IoLoop::Unregister(int fd) {
  auto it = registered_.find(fd);
  if (it == registered_.end()) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  // Events of this round may still name it: free it after the round.
  retired_.push_back(std::move(it->second));
  registered_.erase(it);
}

size_t IoLoop::Woken() const {
  commons::sync::MutexLock lock(mu_);
  return woken_.size();
}

bool IoLoop::OnLoopThread() {
  return t_onLoopThread;
}

void IoLoop::Run() {
  t_onLoopThread = true;
  logrelay::RelayThisThread();
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  std::vector<std::shared_ptr<Pollable>> woken;
  for (;;) {
    // Only a loop about to sleep needs the eventfd: a wake-up that comes
    // while it is busy is seen at the end of its round.
    bool idle;
    {
      commons::sync::MutexLock lock(mu_);
      idle = woken_.empty() && !expelAsked_;
      sleeping_ = idle;
    }
    const int n = epoll_wait(epfd_, events, kMaxEvents, idle ? idleTimeout() : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    strangers_.NewRound();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) continue;
      static_cast<Pollable*>(events[i].data.ptr)->OnEvents(events[i].events);
    }
    bool expel;
    {
      commons::sync::MutexLock lock(mu_);
      sleeping_ = false;
      woken.swap(woken_);
      expel = std::exchange(expelAsked_, false);
    }
    for (auto& p : woken) p->OnWake();
    woken.clear();
    if (expel) {
      // Taken: whether one goes or none can, the caller may ask again.
      expelAsked.store(false, std::memory_order_release);
      (void)strangers_.ExpelOne();
    }
    expireDue();
    retired_.clear();
  }
}

void IoLoop::expireDue() {
  if (strangers_.Count() == 0 && drains_.Count() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  strangers_.ExpireDue(now);
  drains_.ExpireDue(now);
}

int IoLoop::idleTimeout() const {
  auto next = strangers_.NextDeadline();
  if (const auto drain = drains_.NextDeadline(); drain && (!next || *drain < *next)) next = drain;
  if (!next) return -1;
  // Rounded up: a loop that wakes before the deadline would only sleep again.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

WorkerPool::WorkerPool(size_t maxThreads, size_t stackBytes)
    : maxThreads_(maxThreads), stackBytes_(stackBytes) {}

WorkerPool& WorkerPool::Connections() {
  static WorkerPool* pool = new WorkerPool(1024, 256 * 1024);
  return *pool;
}

WorkerPool& WorkerPool::Forwards() {
  static WorkerPool* pool =
      new WorkerPool(ConnectionBudget::CapFor(commons::files::OpenFileLimit()), 256 * 1024);
  return *pool;
}

size_t WorkerPool::Threads() const {
  commons::sync::MutexLock lock(mu_);
  return threads_;
}

void WorkerPool::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    commons::sync::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && threads_ < maxThreads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn && StartThread([this] { Work(); }, stackBytes_)) return;
  if (spawn) {
    // The task stays queued for a thread that is running or a later Submit.
    commons::sync::MutexLock lock(mu_);
    --threads_;
  }
  cv_.notify_one();
}

void WorkerPool::Work() {
  commons::sync::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = lock.WaitFor(cv_, kIdleWorkerLife, [&] {
      mu_.AssertHeld();
      return !tasks_.empty();
    });
    --idle_;
    if (!got) {
      --threads_;
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace linkwarden::mqtt
