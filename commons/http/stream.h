#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"

// Byte streams of request and response bodies. Each ability (read, seek,
// close, length) is its own interface, so a body offers what it can and a
// user asks for an ability with dynamic_cast, as the pipeline does for
// seeking and length.
namespace commons::http {

// The common root, so that a body of unknown abilities can be held and
// asked what it offers.
class Stream {
 public:
  virtual ~Stream() = default;
};

class Reader : public virtual Stream {
 public:
  // Fills at most buf.size() bytes. A count of 0 without an error, for a
  // non-empty buffer, is the end of the data.
  virtual errors::Result<size_t> Read(std::span<char> buf) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker : public virtual Stream {
 public:
  // The new position, counted from the start.
  virtual errors::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class Closer : public virtual Stream {
 public:
  virtual errors::Error Close() = 0;
};

// Bytes left to read.
class Lener : public virtual Stream {
 public:
  virtual int64_t Len() const = 0;
};

class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};

// An in-memory body that owns its bytes, or borrows them. Seeking past the
// end is allowed (reads there give end of data); before the start is an
// error.
class BytesReader final : public ReadSeekCloser, public Lener {
 public:
  explicit BytesReader(std::string data = {}) : data_(std::move(data)) {}
  // Bytes that outlive every read of the body: a caller's buffer sent by a
  // call that waits for its answer, which then needs no copy of it.
  static std::shared_ptr<BytesReader> Borrowing(std::string_view bytes);
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  errors::Error Close() override { return {}; }
  int64_t Len() const override;
  std::string_view Bytes() const { return borrowed_ ? *borrowed_ : std::string_view(data_); }
  // The bytes a read would give next, without reading them.
  std::string_view Unread() const;

 private:
  std::string data_;
  std::optional<std::string_view> borrowed_;
  int64_t pos_ = 0;
};

// A body that did not arrive whole: reads give the bytes that did, then the
// failure that cut it short.
class CutBody final : public ReadCloser {
 public:
  CutBody(std::string received, errors::Error failure)
      : received_(std::move(received)), failure_(std::move(failure)) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Error Close() override { return {}; }
  const errors::Error& Failure() const { return failure_; }

 private:
  BytesReader received_;
  errors::Error failure_;
};

// The one "no body" marker: reads give end of data, closing succeeds. Told
// apart by identity.
const std::shared_ptr<ReadCloser>& NoBody();

// Everything left in the stream.
errors::Result<std::string> ReadAll(Reader& r);

// Reads through to `source` and copies each piece into `sink` as it goes;
// closing closes the source. Lets a body be watched while others read it.
class TeeReadCloser final : public ReadCloser {
 public:
  TeeReadCloser(std::shared_ptr<ReadCloser> source, std::shared_ptr<std::string> sink)
      : source_(std::move(source)), sink_(std::move(sink)) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Error Close() override { return source_ ? source_->Close() : errors::Error(); }
  const std::shared_ptr<ReadCloser>& Source() const { return source_; }

 private:
  std::shared_ptr<ReadCloser> source_;
  std::shared_ptr<std::string> sink_;
};

}  // namespace commons::http
