#include "commons/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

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

namespace {

// The one read loop: pieces from `read` (a count of bytes put in the
// buffer, 0 at the end, or its failure) until the end, refusing more than
// maxSize bytes however much the source said it held.
template <class ReadPiece>
errors::Result<std::string> ReadUpTo(size_t maxSize, size_t expected, ReadPiece read) {
  std::string out;
  out.reserve(expected);
  char buf[16384];
  for (;;) {
    const errors::Result<size_t> n = read(std::span<char>(buf));
    if (n.err) return {{}, n.err};
    if (n.value == 0) return {std::move(out), {}};
    out.append(buf, n.value);
    if (out.size() > maxSize) {
      return {{}, errors::Error(std::make_shared<FileTooLargeError>(maxSize))};
    }
  }
}

}  // namespace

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
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    return {{}, errors::Error(std::make_shared<FileTooLargeError>(maxSize))};
  }
  // A file may grow after it was looked at: its size only reserves room.
  return ReadUpTo(maxSize, static_cast<size_t>(st.st_size),
                  [&](std::span<char> buf) -> errors::Result<size_t> {
                    for (;;) {
                      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
                      if (n >= 0) return {static_cast<size_t>(n), {}};
                      if (errno == EINTR) continue;
                      const std::string reason =
                          text::Format("read %s: %s", path, SystemErrorText(errno));
                      return {0, errors::Error(std::make_shared<ReadError>(reason))};
                    }
                  });
}

errors::Result<std::string> ReadCapped(std::istream& in, size_t maxSize) {
  return ReadUpTo(maxSize, 0, [&](std::span<char> buf) -> errors::Result<size_t> {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) return {static_cast<size_t>(in.gcount()), {}};
    if (in.bad()) return {0, errors::Error(std::make_shared<ReadError>("read error"))};
    return {0, {}};
  });
}

}  // namespace commons::files
