/*
 * Opens and reads files named by the environment without hanging on a FIFO and without reading
 * past kMaxFileSize bytes. OpenRegularFile hands the descriptor to an FdStream straight away, so
 * each early return closes it through FdBuf's destructor. FdBuf refills a 16 KiB buffer with raw
 * read calls. ReadCapped drains any istream in 16 KiB blocks and enforces the same cap.
 */
#include "kvo/session/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <system_error>

#include "commons/text/format.h"

namespace kvo::session {
namespace {

// Reads straight from the descriptor, which it owns.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  ~FdBuf() override { ::close(fd_); }
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;

 protected:
  // Reads only once the get area is used up. A read interrupted by a signal is retried, and a read
  // of zero bytes is reported as end of file.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    // The stream turns this into its bad state and does not pass it on.
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buf_[16384];
};

class FdStream final : public std::istream {
 public:
  // The base is built with no buffer because buf_ is constructed only after the base; rdbuf
  // attaches buf_ once it exists.
  explicit FdStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  FdBuf buf_;
};

}  // namespace

std::string FileTooLargeError::Text() const {
  // kMaxFileSize is 64 << 20, so the text reads "larger than 67108864 bytes".
  return commons::text::Format("larger than %d bytes", kMaxFileSize);
}

commons::errors::Result<std::shared_ptr<std::istream>> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK lets a FIFO without a writer open at once instead of waiting; its type is then
  // rejected by the fstat checks below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    return {nullptr, commons::text::Errorf("open %s: %s", path, std::strerror(e))};
  }
  auto stream = std::make_shared<FdStream>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return {nullptr, commons::text::Errorf("stat %s: %s", path, std::strerror(e))};
  }
  if (S_ISDIR(st.st_mode)) return {nullptr, commons::text::Errorf("open %s: is a directory", path)};
  if (!S_ISREG(st.st_mode)) {
    return {nullptr, commons::text::Errorf("open %s: not a regular file", path)};
  }
  // The size is checked only at open; later growth is caught by ReadCapped.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return {nullptr, commons::errors::Error(std::make_shared<FileTooLargeError>())};
  }
  return {std::move(stream), {}};
}

commons::errors::Result<std::string> ReadCapped(std::istream& in) {
  std::string out;
  char buf[16384];
  // A short last block sets failbit but leaves gcount above zero, so it is still appended. For
  // example, 20000 bytes are read as 16384 then 3616, and the third read, with gcount 0, ends the
  // loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // A file may grow after it was opened, and a caller's stream has no size.
    if (out.size() > kMaxFileSize) {
      return {{}, commons::errors::Error(std::make_shared<FileTooLargeError>())};
    }
  }
  if (in.bad()) return {{}, commons::errors::New("read error")};
  return {std::move(out), {}};
}

}  // namespace kvo::session
