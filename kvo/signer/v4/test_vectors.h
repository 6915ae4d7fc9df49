#pragma once

// The signing time and secret key of the published signing examples, which
// the signer's tests check against.

#include "kvo/signer/v4/signing_ctx.h"

namespace kvo::signer::v4::test_vectors {

inline const Clock::time_point kTime = Clock::from_time_t(1499159703);  // 2017-07-04T09:15:03Z
inline constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

}  // namespace kvo::signer::v4::test_vectors
