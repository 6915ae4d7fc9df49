/*
 * Looks up a group name by id with getgrgid_r, starting from the buffer size sysconf suggests (or
 * 1024 bytes when it gives none) and doubling it on ERANGE until it reaches kMaxBuffer, after
 * which ERANGE is returned.
 */
#include "group/fileUtils/grouplookup.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Groups with very many members need a large buffer; past this something is wrong.
constexpr size_t kMaxBuffer = 1 << 24;

}  // namespace

int lw_lookup_group_name(gid_t gid, std::string* name, bool* found) {
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  while (true) {
    struct group entry {};
    struct group* result = nullptr;
    const int rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return rc;
    *found = result != nullptr;
    if (*found) *name = result->gr_name;
    return 0;
  }
}
