#pragma once

#include <deque>
#include <memory>

namespace linkwarden::mqtt {

// A first-in first-out queue that holds no memory while empty, and only a
// pointer in its owner: most connections and client slots sit idle, and an
// empty std::deque still keeps a map and a block.
template <typename T>
class lazyQueue {
 public:
  bool empty() const { return !q_ || q_->empty(); }
  T& front() { return q_->front(); }
  void push_back(T v) {
    if (!q_) q_ = std::make_unique<std::deque<T>>();
    q_->push_back(std::move(v));
  }
  void pop_front() {
    q_->pop_front();
    if (q_->empty()) q_.reset();
  }
  void clear() { q_.reset(); }
  template <typename F>
  void forEach(F f) {
    if (q_)
      for (auto& v : *q_) f(v);
  }

 private:
  std::unique_ptr<std::deque<T>> q_;
};

}  // namespace linkwarden::mqtt
