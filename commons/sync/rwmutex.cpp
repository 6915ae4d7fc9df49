/*
 * Builds a pthread read-write lock set to let waiting writers in first. A failure to initialise it
 * or to take it blocking aborts the process; the try variants just report false.
 */
#include "commons/sync/rwmutex.h"

#include <cerrno>
#include <cstdlib>

namespace commons::sync {

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&lock_); }

void RWMutex::lock() {
  if (pthread_rwlock_wrlock(&lock_) != 0) std::abort();
}
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
void RWMutex::unlock() { pthread_rwlock_unlock(&lock_); }
void RWMutex::lock_shared() {
  int rc;
  // EAGAIN means the read-lock count is at its limit; retry until a reader lets go.
  while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  if (rc != 0) std::abort();
}
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace commons::sync
