#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

#include "commons/errors/errors.h"

namespace group::fileutils {

// The status of a file, following symbolic links. A missing file gives "file Path %v doesn't
// exist"; any other failure (no permission, a file used as a directory) gives "fail to call
// os.Stat() on the file %v" without the cause.
commons::errors::Result<struct stat> getFileInfo(const std::string& path);

// The id of the group that owns the file, in decimal.
commons::errors::Result<std::string> GetFileGroupOwnerId(const std::string& path);

// The name of the group that owns the file; when the group database has none the error is
// "cannot find the group for Gid: <id>, group: unknown groupid <id>".
commons::errors::Result<std::string> GetFileGroupOwner(const std::string& path);

// Permission texts of resource access policies and their file modes: "ro", "rw", "wo".
const std::map<std::string, mode_t>& PermissionModes();

}  // namespace group::fileutils
