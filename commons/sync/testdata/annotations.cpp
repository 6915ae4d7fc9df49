// Compiled by annotations_check.cmake: with CASE unset everything here must
// pass -Wthread-safety; each CASE=n is a misuse the analysis must reject.
#include <condition_variable>

#include "commons/sync/mutex.h"
#include "commons/sync/rwmutex.h"

using commons::sync::Mutex;
using commons::sync::MutexLock;
using commons::sync::ReaderLock;
using commons::sync::RWMutex;
using commons::sync::WriterLock;

class Table {
 public:
  void Put(int v) {
    MutexLock lock(mu_);
    value_ = v;
    lock.unlock();
    cv_.notify_all();
#if CASE == 1  // written after the scoped lock was released
    value_ = 0;
#endif
  }
  int Await() {
    MutexLock lock(mu_);
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return value_ != 0; });
    return value_;
  }
  int Unlocked() {
#if CASE == 2  // read with no lock at all
    return value_;
#else
    MutexLock lock(mu_);
    return Locked();
#endif
  }
  int Locked() REQUIRES(mu_) {
    return value_;
  }
  int CallsLocked() {
#if CASE == 3  // a REQUIRES function called without the lock
    return Locked();
#else
    return 0;
#endif
  }

  int Read() {
    ReaderLock lock(rw_);
#if CASE == 4  // written under a shared lock
    count_++;
#endif
    return count_;
  }
  void Write() {
    WriterLock lock(rw_);
    count_++;
  }
  int ReadShared() REQUIRES_SHARED(rw_) {
    return count_;
  }
  int CallsReadShared() {
#if CASE == 5  // a shared requirement unmet
    return ReadShared();
#else
    ReaderLock lock(rw_);
    return ReadShared();
#endif
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int value_ GUARDED_BY(mu_) = 0;
  RWMutex rw_;
  int count_ GUARDED_BY(rw_) = 0;
};

int main() {
  Table t;
  t.Put(1);
  t.Write();
  return t.Await() + t.Unlocked() + t.CallsLocked() + t.Read() + t.CallsReadShared();
}
