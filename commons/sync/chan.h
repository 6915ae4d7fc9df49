#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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

  size_t Capacity() const { return capacity_; }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Never waits. The value is moved from only when it was sent.
  SendResult TrySend(T&& v) {
    std::unique_lock lock(mu_);
    if (closed_) return SendResult::kClosed;
    if (items_.size() >= capacity_) return SendResult::kFull;
    Push(lock, std::move(v));
    return SendResult::kSent;
  }
  SendResult TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Waits for room as long as it takes.
  SendResult Send(T v) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return SendResult::kClosed;
    Push(lock, std::move(v));
    return SendResult::kSent;
  }

  template <class Rep, class Period>
  SendResult SendFor(T v, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; })) {
      return SendResult::kTimedOut;
    }
    if (closed_) return SendResult::kClosed;
    Push(lock, std::move(v));
    return SendResult::kSent;
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return Pop(lock);
  }

  // As Recv, but also nullopt when nothing came within the timeout.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return Pop(lock);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return Pop(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Push(std::unique_lock<std::mutex>& lock, T v) {
    items_.push_back(std::move(v));
    lock.unlock();
    notEmpty_.notify_one();
  }
  std::optional<T> Pop(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace commons::sync
