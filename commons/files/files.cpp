#include "commons/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <system_error>

#include "commons/files/fd.h"
#include "commons/text/format.h"

namespace commons::files {
namespace {

// Reads straight from the descriptor, which it owns.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_.get(), buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    // The stream turns this into its bad state and does not pass it on.
    if (n < 0) {
      error_ = errno;
      throw std::system_error(error_, std::generic_category(), "read");
    }
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Fd fd_;
  int error_ = 0;
  char buf_[16384];
};

class FdStream final : public std::istream {
 public:
  explicit FdStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }
  int error() const { return buf_.error(); }

 private:
  FdBuf buf_;
};

}  // namespace

std::string FileTooLargeError::Text() const {
  return text::Format("larger than %d bytes", limit_);
}

std::string SystemErrorText(int errnum) {
  const char* text = ::strerrordesc_np(errnum);
  std::string out = text != nullptr ? text : "errno " + std::to_string(errnum);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

errors::Result<std::shared_ptr<std::istream>> OpenRegularFile(const std::string& path,
                                                              size_t maxSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {nullptr, text::Errorf("open %s: %s", path, SystemErrorText(errno))};
  auto stream = std::make_shared<FdStream>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return {nullptr, text::Errorf("stat %s: %s", path, SystemErrorText(errno))};
  }
  if (S_ISDIR(st.st_mode)) {
    return {nullptr, text::Errorf("read %s: %s", path, SystemErrorText(EISDIR))};
  }
  if (!S_ISREG(st.st_mode)) return {nullptr, text::Errorf("open %s: not a regular file", path)};
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    return {nullptr, errors::Error(std::make_shared<FileTooLargeError>(maxSize))};
  }
  return {std::move(stream), {}};
}

errors::Result<std::string> ReadCapped(std::istream& in, size_t maxSize) {
  std::string out;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // A file may grow after it was opened, and a caller's stream has no size.
    if (out.size() > maxSize) {
      return {{}, errors::Error(std::make_shared<FileTooLargeError>(maxSize))};
    }
  }
  if (in.bad()) {
    const auto* file = dynamic_cast<const FdStream*>(&in);
    return {{}, errors::New(file && file->error() ? SystemErrorText(file->error()) : "read error")};
  }
  return {std::move(out), {}};
}

}  // namespace commons::files
