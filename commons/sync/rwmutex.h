#pragma once

#include <pthread.h>

namespace commons::sync {

// A read-write lock that lets a waiting writer in before new readers, so a
// steady stream of readers never starves it (glibc's default prefers
// readers). Meets the standard SharedMutex requirements.
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace commons::sync
