/*
 * Reading and seeking over in-memory bytes share one position, pos_, which may lie past the end.
 * CutBody hands out the bytes it received and then the stored failure in place of end of data.
 * ReadAll drains any Reader, and reads straight into place when the reader reports its length.
 * TeeReadCloser copies each piece it passes on into a shared string.
 */
#include "commons/http/stream.h"

#include <algorithm>
#include <cstring>

namespace commons::http {

std::shared_ptr<BytesReader> BytesReader::Borrowing(std::string_view bytes) {
  auto reader = std::make_shared<BytesReader>();
  reader->borrowed_ = bytes;
  return reader;
}

// A position at or past the end, where a seek may have left it, gives 0 with no error, which is
// end of data.
errors::Result<size_t> BytesReader::Read(std::span<char> buf) {
  const std::string_view data = Bytes();
  if (pos_ >= static_cast<int64_t>(data.size())) return {0, {}};
  const size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(pos_));
  std::memcpy(buf.data(), data.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {n, {}};
}

// With 10 bytes, Seek(-3, kEnd) gives 7 and Seek(5, kEnd) gives 15, where reads give end of data;
// a negative target leaves pos_ unchanged and returns it with the error.
errors::Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = 0;
  switch (whence) {
    case Whence::kStart:
      break;
    case Whence::kCurrent:
      base = pos_;
      break;
    case Whence::kEnd:
      base = static_cast<int64_t>(Bytes().size());
      break;
  }
  const int64_t next = base + offset;
  if (next < 0) return {pos_, errors::New("seek: negative position")};
  pos_ = next;
  return {pos_, {}};
}

// Never negative: a position past the end counts as nothing left.
int64_t BytesReader::Len() const {
  const auto size = static_cast<int64_t>(Bytes().size());
  return pos_ >= size ? 0 : size - pos_;
}

std::string_view BytesReader::Unread() const {
  const std::string_view data = Bytes();
  return data.substr(static_cast<size_t>(std::min<int64_t>(pos_, static_cast<int64_t>(data.size()))));
}

// Once the received bytes run out, a non-empty read returns the stored failure instead of end of
// data; an empty buffer still gives 0 with no error.
errors::Result<size_t> CutBody::Read(std::span<char> buf) {
  auto got = received_.Read(buf);
  if (got.value == 0 && !buf.empty()) return {0, failure_};
  return got;
}

namespace {

class NoBodyReader final : public ReadCloser {
 public:
  errors::Result<size_t> Read(std::span<char>) override { return {0, {}}; }
  errors::Error Close() override { return {}; }
};

}  // namespace

// Made once and never freed, so the reference stays valid until exit, and every caller compares
// against the same pointer.
const std::shared_ptr<ReadCloser>& NoBody() {
  static const auto* body = new std::shared_ptr<ReadCloser>(std::make_shared<NoBodyReader>());
  return *body;
}

errors::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  // A body that knows its length is read into place without regrowing:
  // request bodies of a megabyte are common (log batches).
  if (const auto* l = dynamic_cast<const Lener*>(&r); l && l->Len() > 0) {
    out.resize(static_cast<size_t>(l->Len()));
    size_t filled = 0;
    // A reader that gives fewer bytes than Len promised stops here with what it got; one that has
    // more falls through to the loop below, which appends the rest.
    while (filled < out.size()) {
      auto got = r.Read(std::span<char>(out.data() + filled, out.size() - filled));
      filled += got.value;
      if (got.err || got.value == 0) {
        out.resize(filled);
        return {std::move(out), got.err};
      }
    }
  }
  char buf[16384];
  for (;;) {
    auto got = r.Read(buf);
    // Bytes that come with an error are kept before that error is returned.
    if (got.value > 0) out.append(buf, got.value);
    if (got.err) return {std::move(out), got.err};
    if (got.value == 0) return {std::move(out), {}};
  }
}

errors::Result<size_t> TeeReadCloser::Read(std::span<char> buf) {
  if (!source_) return {0, {}};
  auto got = source_->Read(buf);
  if (got.value > 0 && sink_) sink_->append(buf.data(), got.value);
  return got;
}

}  // namespace commons::http
