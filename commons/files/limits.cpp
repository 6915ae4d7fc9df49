#include "commons/files/limits.h"

#include <sys/resource.h>

namespace commons::files {
namespace {

constexpr uint64_t kUnstated = uint64_t{1} << 20;

uint64_t Soft(const rlimit& rl) {
  return rl.rlim_cur == RLIM_INFINITY ? kUnstated : rl.rlim_cur;
}

}  // namespace

uint64_t OpenFileLimit() {
  rlimit rl{};
  return getrlimit(RLIMIT_NOFILE, &rl) == 0 ? Soft(rl) : kUnstated;
}

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return kUnstated;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // A hard limit the kernel will not grant as a soft one (above its
    // nr_open) leaves the soft limit as it was.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return Soft(rl);
}

}  // namespace commons::files
