#include "kvo/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "commons/sync/mutex.h"

namespace kvo {
namespace {

using SteadyClock = std::chrono::steady_clock;

class ContextError final : public commons::errors::Message {
 public:
  using Message::Message;
};

class Background final : public Context {
 public:
  std::optional<std::chrono::system_clock::time_point> Deadline() const override { return {}; }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return nullptr; }
  commons::errors::Error Err() const override { return {}; }
  std::any Value(const std::string&) const override { return {}; }
};

// Ends contexts at their deadlines, all of them on one thread: a context
// with a deadline costs an entry here, not a thread of its own (one log
// batch sent is one such context). The thread is started by the first
// deadline and lives as long as the process.
class DeadlineTimer {
 public:
  // Ordered by time; the number tells apart entries of the same time.
  using Entry = std::pair<SteadyClock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  // fire runs on the timer's thread once `when` has passed, unless Cancel
  // came first. It must not block: every deadline of the process waits
  // behind it.
  Entry Schedule(SteadyClock::time_point when, std::function<void()> fire) EXCLUDES(mu_) {
    commons::sync::MutexLock lock(mu_);
    const Entry entry{when, ++lastId_};
    const bool earliest = queue_.empty() || entry < queue_.begin()->first;
    queue_.emplace(entry, std::move(fire));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    } else if (earliest) {
      cv_.notify_one();
    }
    return entry;
  }

  // An entry that already fired, or is firing now, is left alone.
  void Cancel(const Entry& entry) EXCLUDES(mu_) {
    commons::sync::MutexLock lock(mu_);
    queue_.erase(entry);
  }

 private:
  void Run() EXCLUDES(mu_) {
    commons::sync::MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        lock.Wait(cv_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        continue;
      }
      const SteadyClock::time_point next = queue_.begin()->first.first;
      if (SteadyClock::now() < next) {
        // Wakes early for an entry that comes sooner, or one taken back.
        lock.WaitUntil(cv_, next, [&]() REQUIRES(mu_) {
          return queue_.empty() || queue_.begin()->first.first < next;
        });
        continue;
      }
      std::function<void()> fire = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  commons::sync::Mutex mu_;
  std::condition_variable cv_;
  std::map<Entry, std::function<void()>> queue_ GUARDED_BY(mu_);
  uint64_t lastId_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
};

// Ends once, with the first reason given: when cancelled, at its deadline
// (by the timer's thread) or when its parent ends (on the thread that ended
// the parent, through the parent's done signal).
class CancelCtx final : public Context, public std::enable_shared_from_this<CancelCtx> {
 public:
  CancelCtx(std::shared_ptr<Context> parent,
            std::optional<std::chrono::system_clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~CancelCtx() override { Detach(); }

  std::optional<std::chrono::system_clock::time_point> Deadline() const override {
    if (deadline_) return deadline_;
    return parent_->Deadline();
  }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return done_; }
  commons::errors::Error Err() const override {
    commons::sync::MutexLock lock(mu_);
    return err_;
  }
  std::any Value(const std::string& key) const override { return parent_->Value(key); }

  // Follows the parent, which may have ended already, and arms the timer.
  void Start(std::optional<SteadyClock::time_point> endAt) {
    std::weak_ptr<CancelCtx> weak = weak_from_this();
    if (auto parentDone = parent_->Done()) {
      const uint64_t ticket = parentDone->Watch([weak] {
        if (auto c = weak.lock()) c->End(c->parent_->Err());
      });
      commons::sync::MutexLock lock(mu_);
      if (!err_) {
        parentDone_ = std::move(parentDone);
        parentTicket_ = ticket;
      }
    }
    if (!endAt || Err()) return;
    if (*endAt <= SteadyClock::now()) {
      End(ErrContextDeadlineExceeded());
      return;
    }
    const auto entry = DeadlineTimer::Get().Schedule(*endAt, [weak] {
      if (auto c = weak.lock()) c->End(ErrContextDeadlineExceeded());
    });
    commons::sync::MutexLock lock(mu_);
    if (err_) {
      lock.unlock();
      DeadlineTimer::Get().Cancel(entry);
      return;
    }
    timerEntry_ = entry;
  }

  void End(const commons::errors::Error& why) {
    {
      commons::sync::MutexLock lock(mu_);
      if (err_) return;
      err_ = why;
    }
    done_->Raise();
    Detach();
  }

 private:
  // Nothing needs to end this context any more: let go of the parent's
  // signal and the timer, so that a long-lived parent does not gather
  // watchers of children long gone.
  void Detach() {
    std::shared_ptr<const commons::sync::Signal> parentDone;
    uint64_t ticket = 0;
    std::optional<DeadlineTimer::Entry> entry;
    {
      commons::sync::MutexLock lock(mu_);
      parentDone = std::move(parentDone_);
      ticket = parentTicket_;
      entry = timerEntry_;
      timerEntry_.reset();
    }
    if (parentDone) parentDone->Unwatch(ticket);
    if (entry) DeadlineTimer::Get().Cancel(*entry);
  }

  const std::shared_ptr<Context> parent_;
  const std::optional<std::chrono::system_clock::time_point> deadline_;
  const std::shared_ptr<commons::sync::Signal> done_ = std::make_shared<commons::sync::Signal>();
  mutable commons::sync::Mutex mu_;
  commons::errors::Error err_ GUARDED_BY(mu_);
  std::shared_ptr<const commons::sync::Signal> parentDone_ GUARDED_BY(mu_);
  uint64_t parentTicket_ GUARDED_BY(mu_) = 0;
  std::optional<DeadlineTimer::Entry> timerEntry_ GUARDED_BY(mu_);
};

class ValueCtx final : public Context {
 public:
  ValueCtx(std::shared_ptr<Context> parent, std::string key, std::any value)
      : parent_(std::move(parent)), key_(std::move(key)), value_(std::move(value)) {}
  std::optional<std::chrono::system_clock::time_point> Deadline() const override {
    return parent_->Deadline();
  }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return parent_->Done(); }
  commons::errors::Error Err() const override { return parent_->Err(); }
  std::any Value(const std::string& key) const override {
    return key == key_ ? value_ : parent_->Value(key);
  }

 private:
  std::shared_ptr<Context> parent_;
  std::string key_;
  std::any value_;
};

std::shared_ptr<CancelCtx> NewChild(const std::shared_ptr<Context>& parent,
                                    std::optional<std::chrono::system_clock::time_point> deadline,
                                    std::optional<SteadyClock::time_point> endAt) {
  auto child = std::make_shared<CancelCtx>(parent ? parent : DefaultContext(), deadline);
  child->Start(endAt);
  return child;
}

std::function<void()> Canceler(const std::shared_ptr<CancelCtx>& child) {
  return [weak = std::weak_ptr<CancelCtx>(child)] {
    if (auto c = weak.lock()) c->End(ErrContextCanceled());
  };
}

}  // namespace

const std::shared_ptr<Context>& DefaultContext() {
  static const auto* ctx = new std::shared_ptr<Context>(std::make_shared<Background>());
  return *ctx;
}

const commons::errors::Error& ErrContextCanceled() {
  static const auto* err =
      new commons::errors::Error(std::make_shared<ContextError>("context canceled"));
  return *err;
}

const commons::errors::Error& ErrContextDeadlineExceeded() {
  static const auto* err =
      new commons::errors::Error(std::make_shared<ContextError>("context deadline exceeded"));
  return *err;
}

CancelableContext WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = NewChild(parent, std::nullopt, std::nullopt);
  return {child, Canceler(child)};
}

CancelableContext WithTimeout(const std::shared_ptr<Context>& parent,
                              std::chrono::nanoseconds timeout) {
  // A century is never: the clocks' arithmetic must not overflow.
  timeout = std::min(timeout, std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100)));
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  // Measured on the steady clock, as every wait is: a change of the wall
  // clock neither shortens nor stretches it.
  const auto endAt = SteadyClock::now() + std::chrono::ceil<SteadyClock::duration>(timeout);
  auto child = NewChild(parent, deadline, endAt);
  return {child, Canceler(child)};
}

std::shared_ptr<Context> WithValue(std::shared_ptr<Context> parent, std::string key,
                                   std::any value) {
  if (!parent) parent = DefaultContext();
  return std::make_shared<ValueCtx>(std::move(parent), std::move(key), std::move(value));
}

commons::errors::Error SleepWithContext(const Context& ctx, std::chrono::nanoseconds d) {
  auto done = ctx.Done();
  if (!done) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return {};
  }
  if (d <= std::chrono::nanoseconds::zero()) return {};
  if (done->WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace kvo
