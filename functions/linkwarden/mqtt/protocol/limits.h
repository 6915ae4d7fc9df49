#pragma once

#include <cstddef>

#include "commons/errors/errors.h"

// What a device message may carry. The session reads past a PUBLISH too long
// to carry a usable payload, and the message translator refuses one over the
// limit: both say so with the same words.
namespace linkwarden::mqtt::protocol {

inline constexpr size_t kMaxPayloadBytes = 131072;

// The refusal of a payload over kMaxPayloadBytes, also for one that is read
// past rather than held.
commons::errors::Error PayloadTooLarge();

}  // namespace linkwarden::mqtt::protocol
