// The tests' own view of the group database, apart from namespace group (see grouplookup.h).
#include <grp.h>

#include <optional>
#include <string>

std::optional<std::string> TestGroupName(gid_t gid) {
  const struct group* entry = ::getgrgid(gid);
  if (entry == nullptr) return std::nullopt;
  return std::string(entry->gr_name);
}
