/*
 * Produces random version-4 UUID tokens for marked request fields and decides which fields get
 * one. Bytes come from a replaceable source kept behind a mutex in one process-wide holder.
 * GetIdempotencyToken copies that source out under the lock and fills 16 bytes through repeated
 * reads. It then hands the bytes to UUIDVersion4, which stamps the version and variant bits and
 * formats the text.
 */
#include "private/protocol/idempotency.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "commons/sync/mutex.h"
#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace kvo::protocol {
namespace {

ReadResult SystemRandom(std::span<uint8_t> buf) {
  // getrandom may return fewer bytes than asked, or fail with errno set; the caller keeps reading
  // until the buffer is full.
  ssize_t n = getrandom(buf.data(), buf.size(), 0);
  if (n < 0) return {0, commons::text::Errorf("getrandom: %s", std::strerror(errno))};
  return {static_cast<size_t>(n), {}};
}

// Replaced only by tests, before requests are built; the lock keeps a
// replacement from tearing a concurrent read of the function object.
struct TokenSource {
  commons::sync::Mutex mu;
  RandomSource read GUARDED_BY(mu) = SystemRandom;
};
TokenSource& Source() {
  // The holder is never deleted, so it outlives static destruction.
  static auto* source = new TokenSource;
  return *source;
}

// A read that makes no progress this many times in a row means the source is
// broken, not busy.
constexpr int kMaxFruitlessReads = 8;

}  // namespace

bool CanSetIdempotencyToken(const record::CRef& value, const record::Tags& tags) {
  // Any non-empty tag value marks the field.
  if (tags.get("idempotencyToken").empty()) return false;
  switch (value.kind()) {
    case record::Kind::String:
      return !value.present();
    case record::Kind::PlainText:
      return value.as<std::string>().empty();
    default:
      return false;
  }
}

commons::errors::Result<std::string> GetIdempotencyToken() {
  RandomSource source;
  {
    TokenSource& s = Source();
    commons::sync::MutexLock lock(s.mu);
    // Only the copy is made under the lock; the reads themselves run without holding it.
    source = s.read;
  }
  std::array<uint8_t, 16> b{};
  size_t filled = 0;
  int fruitless = 0;
  commons::errors::Error last;
  while (filled < b.size()) {
    ReadResult r = source(std::span(b).subspan(filled));
    // A failed or empty read counts toward the limit, and any read that gives bytes resets the
    // count.
    if (r.err || r.n == 0) {
      if (r.err) last = r.err;
      if (++fruitless >= kMaxFruitlessReads) {
        return {{},
                commons::text::Errorf("idempotency token: random source gave %d of 16 bytes: %v",
                                      static_cast<int64_t>(filled), last)};
      }
      continue;
    }
    fruitless = 0;
    // Clamped, so a source that reports more than it was given cannot push filled past 16.
    filled += std::min(r.n, b.size() - filled);
  }
  return {UUIDVersion4(b), {}};
}

std::string UUIDVersion4(std::array<uint8_t, 16>& b) {
  // Forces the high nibble to 4: 0x00 becomes 0x40, and 0xFF becomes 0x4F.
  b[6] = (b[6] | 0x40) & 0x4F;
  // Forces the top two bits to 10: 0x00 becomes 0x80, and 0xFF becomes 0xBF.
  b[8] = (b[8] | 0x80) & 0xBF;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    commons::text::AppendHex(out, b[i], 2, commons::text::HexCase::kUpper);
  }
  return out;
}

RandomSource SetTokenRandomSource(RandomSource source) {
  TokenSource& s = Source();
  commons::sync::MutexLock lock(s.mu);
  std::swap(s.read, source);
  return source;
}

}  // namespace kvo::protocol
