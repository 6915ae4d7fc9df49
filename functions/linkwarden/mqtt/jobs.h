#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "commons/sync/mutex.h"
#include "functions/linkwarden/mqtt/lazy_queue.h"
#include "functions/linkwarden/mqtt/sparse_line.h"

namespace linkwarden::mqtt {

// Runs once the writer has tried to write its job's packet, or once it is
// certain that nobody ever will.
using receipt = std::function<void()>;

// One packet for the writer, encoded before it is queued.
struct job {
  std::string m;
  receipt r;
  bool disconnect = false;
};

// "{IncomingConn: <client identifier>}": how log lines name a connection.
std::string connText(const std::string& clientId);

// A connection's outgoing jobs. Producers on any thread: the reader's
// answers, the delivery task's PUBLISH packets (neither ever waits), the
// DISCONNECT of a take-over or of the device table's termination request
// (whose requester waits for its receipt). One consumer, the writer.
class jobQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Room for ordinary jobs: so many packets, and so many bytes of them.
  static constexpr size_t kCapacity = 10000;
  static constexpr size_t kMaxBytes = 8 << 20;
  // A connection that stays full writes its ERROR line for the first packet
  // it drops and then at most once in this time, however many it drops.
  static constexpr Clock::duration kFullLineInterval = SparseLine::kInterval;

  enum class put : uint8_t {
    kQueued,
    kFull,     // no room: dropped, with the ERROR line (see kFullLineInterval)
    kRefused,  // closed, or the writer has gone: dropped silently
  };

  // An ordinary packet, queued when there is room; never waits. clientId
  // names the connection in the ERROR line of a packet that does not fit.
  put submit(std::string bytes, const std::string& clientId, Clock::time_point now = Clock::now())
      EXCLUDES(mu_);

  // A DISCONNECT. It is never turned away for want of room: it takes its
  // place behind everything queued, past kCapacity if it must (a connection
  // is asked to leave at most twice, by a take-over and by the device table),
  // so its requester's wait is only the wait for the receipt. False when
  // nobody will write it any more: the receipt has then run already.
  bool putDisconnect(std::string bytes, receipt r) EXCLUDES(mu_);

  // The writer. What a take found.
  enum class took : uint8_t {
    kSome,
    kNothing,  // empty; more may come
    kDrained,  // closed and empty: the writer's work is done
  };
  // Hands queued jobs to each(job&&), in order, until each returns false or
  // a DISCONNECT has been handed over (nothing after it is written). each
  // runs under the queue's lock and must not wait.
  template <class Each>
  took take(Each&& each) EXCLUDES(mu_);

  // Open and empty: a packet may go straight to the socket without passing
  // anything queued before it.
  bool idle() const EXCLUDES(mu_);
  // Closed by the reader's exit (or the writer has gone).
  bool closed() const EXCLUDES(mu_);

  // The reader has ended: nothing more is taken in; the writer still writes
  // what is queued.
  void close() EXCLUDES(mu_);

  // The writer has ended and the connection is closed: what is queued is
  // never written, and its receipts run now, so that nobody waits for a
  // writer that is gone; a later DISCONNECT's receipt runs at once.
  void writerEnded() EXCLUDES(mu_);

 private:
  // The queue's life. Moves: open -> closed -> writerGone, open -> writerGone.
  enum class state : uint8_t { kOpen, kClosed, kWriterGone };

  mutable commons::sync::Mutex mu_;
  lazyQueue<job> jobs_ GUARDED_BY(mu_);
  size_t ordinary_ GUARDED_BY(mu_) = 0;  // queued jobs that count against kCapacity
  size_t bytes_ GUARDED_BY(mu_) = 0;     // and their bytes, against kMaxBytes
  SparseLine fullLine_ GUARDED_BY(mu_);
  state state_ GUARDED_BY(mu_) = state::kOpen;
};

template <class Each>
jobQueue::took jobQueue::take(Each&& each) {
  commons::sync::MutexLock lock(mu_);
  if (jobs_.empty()) return state_ == state::kOpen ? took::kNothing : took::kDrained;
  for (bool more = true; more && !jobs_.empty();) {
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    if (j.disconnect) {
      each(std::move(j));
      break;
    }
    --ordinary_;
    bytes_ -= j.m.size();
    more = each(std::move(j));
  }
  return took::kSome;
}

}  // namespace linkwarden::mqtt
