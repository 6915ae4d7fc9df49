#include "commons/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "commons/files/fd.h"
#include "commons/text/format.h"

namespace commons::files {

FileTooLargeError::FileTooLargeError(size_t limit)
    : ReadError(text::Format("larger than %d bytes", limit)), limit_(limit) {}

std::string SystemErrorText(int errnum) {
  const char* text = ::strerrordesc_np(errnum);
  std::string out = text != nullptr ? text : "errno " + std::to_string(errnum);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

errors::Result<std::string> ReadRegularFile(const std::string& path, size_t maxSize) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {{}, text::Errorf("open %s: %s", path, SystemErrorText(errno))};
  // Checked on the descriptor, so that what is read is what was checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return {{}, text::Errorf("stat %s: %s", path, SystemErrorText(errno))};
  }
  if (S_ISDIR(st.st_mode)) return {{}, text::Errorf("read %s: %s", path, SystemErrorText(EISDIR))};
  if (!S_ISREG(st.st_mode)) return {{}, text::Errorf("open %s: not a regular file", path)};
  auto tooLarge = [&] { return errors::Error(std::make_shared<FileTooLargeError>(maxSize)); };
  if (static_cast<uint64_t>(st.st_size) > maxSize) return {{}, tooLarge()};
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = text::Format("read %s: %s", path, SystemErrorText(errno));
      return {{}, errors::Error(std::make_shared<ReadError>(reason))};
    }
    if (n == 0) return {std::move(out), {}};
    out.append(buf, static_cast<size_t>(n));
    // A file may grow after it was looked at.
    if (out.size() > maxSize) return {{}, tooLarge()};
  }
}

errors::Result<std::string> ReadCapped(std::istream& in, size_t maxSize) {
  std::string out;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > maxSize) {
      return {{}, errors::Error(std::make_shared<FileTooLargeError>(maxSize))};
    }
  }
  if (in.bad()) return {{}, errors::Error(std::make_shared<ReadError>("read error"))};
  return {std::move(out), {}};
}

}  // namespace commons::files
