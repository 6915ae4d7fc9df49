#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "commons/sync/mutex.h"

namespace commons::sync {

enum class SendResult { kSent, kFull, kClosed, kTimedOut };

// A bounded first-in first-out queue between tasks, with close. Storage grows
// with what is queued, never up front to the capacity.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  // Never waits. The value is moved from only when it was sent.
  SendResult TrySend(T&& v) {
    MutexLock lock(mu_);
    if (closed_) return SendResult::kClosed;
    if (items_.size() >= capacity_) return SendResult::kFull;
    return Push(lock, std::move(v));
  }
  SendResult TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Waits for room as long as it takes.
  SendResult Send(T v) {
    MutexLock lock(mu_);
    lock.Wait(notFull_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return SendResult::kClosed;
    return Push(lock, std::move(v));
  }

  template <class Rep, class Period>
  SendResult SendFor(T v, std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    if (!lock.WaitFor(notFull_, timeout,
                      [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; })) {
      return SendResult::kTimedOut;
    }
    if (closed_) return SendResult::kClosed;
    return Push(lock, std::move(v));
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    MutexLock lock(mu_);
    lock.Wait(notEmpty_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return Pop(lock);
  }

  // As Recv, but also nullopt when nothing came within the timeout.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    lock.WaitFor(notEmpty_, timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return Pop(lock);
  }

  std::optional<T> TryRecv() {
    MutexLock lock(mu_);
    return Pop(lock);
  }

  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  // Both wake the other side after letting go of the lock, which they take
  // held and leave released.
  SendResult Push(MutexLock& lock, T v) REQUIRES(mu_) {
    items_.push_back(std::move(v));
    Unlock(lock);
    notEmpty_.notify_one();
    return SendResult::kSent;
  }
  std::optional<T> Pop(MutexLock& lock) REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    Unlock(lock);
    notFull_.notify_one();
    return v;
  }
  // The analysis cannot tie a lock passed in to mu_.
  static void Unlock(MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS { lock.unlock(); }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace commons::sync
