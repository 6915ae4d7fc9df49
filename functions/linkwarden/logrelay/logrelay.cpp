#include "functions/linkwarden/logrelay/logrelay.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "commons/sync/mutex.h"

namespace linkwarden::logrelay {
namespace {

thread_local bool t_relayed = false;

struct Queued {
  logging::Logger* to;
  logging::record::LogLevel level;
  logging::record::Caller caller;
  std::string text;
};

}  // namespace

void RelayThisThread() {
  t_relayed = true;
}

bool Relayed() {
  return t_relayed;
}

class Relay::Impl {
 public:
  Impl() {
    std::thread([this] { Run(); }).detach();
  }

  void Push(Queued q) EXCLUDES(mu_) {
    {
      commons::sync::MutexLock lock(mu_);
      if (queued_.size() < kMaxRecords && bytes_ + q.text.size() <= kMaxBytes) {
        bytes_ += q.text.size();
        queued_.push_back(std::move(q));
        ++pushed_;
        if (!writing_) cv_.notify_one();
        return;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  void Drain() EXCLUDES(mu_) {
    commons::sync::MutexLock lock(mu_);
    const uint64_t target = pushed_;
    lock.Wait(done_, [&]() REQUIRES(mu_) { return written_ >= target; });
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Takes everything queued at once, so that the queue's lock is never held
  // while a record is written; the records dropped meanwhile are reported on
  // standard error once the relay has caught up.
  void Run() EXCLUDES(mu_) {
    std::deque<Queued> batch;
    uint64_t reported = 0;
    for (;;) {
      {
        commons::sync::MutexLock lock(mu_);
        writing_ = false;
        lock.Wait(cv_, [&]() REQUIRES(mu_) { return !queued_.empty(); });
        batch.swap(queued_);
        bytes_ = 0;
        writing_ = true;
      }
      for (Queued& q : batch) {
        const commons::text::Arg text(q.text);
        const char* file = q.caller.file.empty() ? "" : q.caller.file.data();
        q.to->Logf(q.level, logging::record::Format("%s", file, q.caller.line),
                   std::span(&text, 1));
      }
      const uint64_t n = batch.size();
      batch.clear();
      const uint64_t dropped = Dropped();
      if (dropped > reported) {
        const std::string line = commons::text::Format(
            "linkwarden: %d log records were dropped: the log output fell behind\n",
            dropped - reported);
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        reported = dropped;
      }
      commons::sync::MutexLock lock(mu_);
      written_ += n;
      done_.notify_all();
    }
  }

  commons::sync::Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<Queued> queued_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  uint64_t pushed_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> dropped_{0};
};

Relay::Relay() : impl_(new Impl) {}

Relay& Relay::Get() {
  static Relay* relay = new Relay;
  return *relay;
}

void Relay::Push(logging::Logger& to, logging::record::LogLevel level,
                 const logging::record::Caller& caller, std::string text) {
  impl_->Push(Queued{&to, level, caller, std::move(text)});
}

void Relay::Drain() {
  impl_->Drain();
}

uint64_t Relay::Dropped() const {
  return impl_->Dropped();
}

void RelayedLogger::Logf(logging::record::LogLevel level, const logging::record::Format& format,
                         std::span<const commons::text::Arg> args) {
  logging::Logger& to = inner_();
  if (!Relayed()) {
    to.Logf(level, format, args);
    return;
  }
  // The arguments refer to the caller's values: the text is made here.
  Relay::Get().Push(to, level, format.caller, commons::text::FormatArgs(format.text, args));
}

}  // namespace linkwarden::logrelay
