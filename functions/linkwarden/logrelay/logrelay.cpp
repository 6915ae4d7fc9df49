/*
 * Lets marked threads log without waiting on the output. RelayedLogger::Logf builds each record on
 * the calling thread and, for a thread marked by RelayThisThread, pushes it into Relay's bounded
 * queue instead of writing it. A detached thread takes the whole queue at once, writes each record
 * to its logger and counts what it wrote, so Drain can wait for everything pushed before it.
 * Records that do not fit are counted and reported on standard error.
 */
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
// Marks the relay's own thread, where Drain returns false at once instead of waiting on itself.
thread_local bool t_relayThread = false;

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
    std::thread([this] {
      t_relayThread = true;
      Run();
    }).detach();
    // Registered when the relay is first made, so every later exit first waits up to kExitWait for
    // the queued records.
    logging::SetBeforeExit([this] { (void)Drain(kExitWait); });
  }

  void Push(logging::Logger& to, logging::record::LogRecordT record) EXCLUDES(mu_) {
    const size_t size = Size(record);
    {
      commons::sync::MutexLock lock(mu_);
      // A single record larger than kMaxBytes never fits, even in an empty queue, and is dropped.
      if (queued_.size() < kMaxRecords && bytes_ + size <= kMaxBytes) {
        bytes_ += size;
        queued_.push_back(Queued{&to, std::move(record)});
        ++pushed_;
        // While it is writing, the thread checks the queue again before it sleeps, so a signal is
        // needed only when it is waiting.
        if (!writing_) cv_.notify_one();
        return;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  bool Drain(std::chrono::nanoseconds limit) EXCLUDES(mu_) {
    if (t_relayThread) return false;
    commons::sync::MutexLock lock(mu_);
    // Only records pushed before the call count: with pushed_ at 5 and written_ at 3, Drain
    // returns once two more are written, however many arrive meanwhile.
    const uint64_t target = pushed_;
    return lock.WaitFor(done_, limit, [&]() REQUIRES(mu_) { return written_ >= target; });
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Queued {
    logging::Logger* to;
    logging::record::LogRecordT record;
  };

  static size_t Size(const logging::record::LogRecordT& r) {
    return r.Message.size() + r.Source.size();
  }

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
        // All queued bytes left with the batch, so the byte limit counts only records still
        // waiting.
        bytes_ = 0;
        writing_ = true;
      }
      for (const Queued& q : batch) q.to->Write(q.record);
      const uint64_t n = batch.size();
      batch.clear();
      const uint64_t dropped = Dropped();
      // reported holds the count already printed, so only new drops appear: 30 dropped after 10
      // reported prints 20.
      if (dropped > reported) {
        const std::string line = commons::text::Format(
            "linkwarden: %d log records were dropped: the log output fell behind\n",
            dropped - reported);
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        reported = dropped;
      }
      commons::sync::MutexLock lock(mu_);
      // written_ grows only after the whole batch has been written, so a true Drain means its
      // records have passed Write.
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
  // Never deleted, so the pointer held by the detached thread stays valid until the process ends.
  static Relay* relay = new Relay;
  return *relay;
}

void Relay::Push(logging::Logger& to, logging::record::LogRecordT record) {
  impl_->Push(to, std::move(record));
}

bool Relay::Drain(std::chrono::nanoseconds limit) {
  return impl_->Drain(limit);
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
  // The arguments refer to the caller's values, and the record's time is
  // that of the call: the record is made here, the relay only writes it.
  Relay::Get().Push(to, logging::record::CreateLogRecord(format.caller, level, format.text, args));
}

}  // namespace linkwarden::logrelay
