/*
 * Reports a file's status and its owning group, as a decimal id or as a name. GetFileGroupOwner
 * calls GetFileGroupOwnerId, which calls getFileInfo. The id text that comes back is parsed again
 * by LookupGroupName and looked up in the system group database through lw_lookup_group_name. Each
 * step passes on the first error along with an empty value.
 */
#include "group/fileUtils/fileutils.h"

#include <cerrno>
#include <charconv>

#include "commons/files/files.h"
#include "commons/text/format.h"
#include "group/fileUtils/grouplookup.h"

namespace group::fileutils {
namespace {

using commons::text::Errorf;

commons::errors::Result<std::string> LookupGroupName(const std::string& id) {
  gid_t gid = 0;
  // The whole text must parse as a gid_t, so a trailing character or a value out of range refuses
  // it, e.g. "12a".
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), gid);
  if (ec != std::errc() || end != id.data() + id.size()) {
    return {{}, Errorf("group: invalid groupid %s", id)};
  }
  std::string name;
  bool found = false;
  if (const int rc = lw_lookup_group_name(gid, &name, &found); rc != 0) {
    return {{}, Errorf("group: lookup groupid %s: %s", id, commons::files::SystemErrorText(rc))};
  }
  if (!found) return {{}, Errorf("group: unknown groupid %s", id)};
  return {std::move(name), {}};
}

}  // namespace

commons::errors::Result<struct stat> getFileInfo(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // stat follows symbolic links, so a dangling link also gets ENOENT and the missing-path text.
    if (errno == ENOENT) return {{}, Errorf("file Path %v doesn't exist", path)};
    return {{}, Errorf("fail to call os.Stat() on the file %v", path)};
  }
  return {info, {}};
}

commons::errors::Result<std::string> GetFileGroupOwnerId(const std::string& path) {
  auto [info, err] = getFileInfo(path);
  if (err) return {{}, err};
  return {std::to_string(static_cast<uint32_t>(info.st_gid)), {}};
}

commons::errors::Result<std::string> GetFileGroupOwner(const std::string& path) {
  auto [id, err] = GetFileGroupOwnerId(path);
  if (err) return {{}, err};
  auto [name, lookupErr] = LookupGroupName(id);
  if (lookupErr) return {{}, Errorf("cannot find the group for Gid: %v, %v", id, lookupErr)};
  return {std::move(name), {}};
}

const std::map<std::string, mode_t>& PermissionModes() {
  static const std::map<std::string, mode_t> modes = {{"ro", 0444}, {"rw", 0666}, {"wo", 0222}};
  return modes;
}

}  // namespace group::fileutils
