#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "commons/errors/errors.h"
#include "libs/record/record.h"

namespace kvo::protocol {

// Whether the body writers put a fresh token in place of this field's value:
// the field is marked `idempotencyToken` and is an absent optional text, or
// an empty plain text.
bool CanSetIdempotencyToken(const record::CRef& value, const record::Tags& tags);

// A fresh random token in the version-4 UUID text form. A short or failed
// read of the random source is retried; a source that keeps failing gives an
// error rather than a token with predictable bytes.
commons::errors::Result<std::string> GetIdempotencyToken();

// The UUID text of 16 bytes, upper-case hexadecimal; sets the version and
// variant bits in `b` itself.
std::string UUIDVersion4(std::array<uint8_t, 16>& b);

// The byte source of the tokens: fills as much of the buffer as it can and
// reports how much, or an error. The operating system's secure source unless
// replaced; the previous source is returned (tests replace it).
struct ReadResult {
  size_t n = 0;
  commons::errors::Error err;
};
using RandomSource = std::function<ReadResult(std::span<uint8_t>)>;
RandomSource SetTokenRandomSource(RandomSource source);

}  // namespace kvo::protocol
