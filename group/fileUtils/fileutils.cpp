#include "group/fileUtils/fileutils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "commons/text/format.h"
#include "group/fileUtils/grouplookup.h"

namespace group::fileutils {
namespace {

using commons::text::Errorf;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

commons::errors::Result<std::string> LookupGroupName(const std::string& id) {
  gid_t gid = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), gid);
  if (ec != std::errc() || end != id.data() + id.size()) {
    return {{}, Errorf("group: invalid groupid %s", id)};
  }
  std::string name;
  bool found = false;
  if (const int rc = lw_lookup_group_name(gid, &name, &found); rc != 0) {
    return {{}, Errorf("group: lookup groupid %s: %s", id, SystemErrorText(rc))};
  }
  if (!found) return {{}, Errorf("group: unknown groupid %s", id)};
  return {std::move(name), {}};
}

}  // namespace

std::string SystemErrorText(int errnum) {
  const char* text = ::strerrordesc_np(errnum);
  std::string out = text != nullptr ? text : "errno " + std::to_string(errnum);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

commons::errors::Result<struct stat> getFileInfo(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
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

commons::errors::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {{}, Errorf("open %s: %s", path, SystemErrorText(errno))};
  std::string content;
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return {std::move(content), {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, Errorf("read %s: %s", path, SystemErrorText(errno))};
    }
    content.append(chunk, static_cast<size_t>(n));
  }
}

const std::map<std::string, mode_t>& PermissionModes() {
  static const std::map<std::string, mode_t> modes = {{"ro", 0444}, {"rw", 0666}, {"wo", 0222}};
  return modes;
}

}  // namespace group::fileutils
