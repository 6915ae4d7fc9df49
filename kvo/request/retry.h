#pragma once

#include "commons/errors/errors.h"
#include "commons/http/transport.h"

// Which failures are tried again, which were throttled and which mean the
// credentials expired: decided by the kvoerr code alone.
namespace kvo::request {

// A cause that can tell whether it is temporary.
using TemporaryError = commons::http::Temporary;

bool IsErrorRetryable(const commons::errors::Error& err);
bool IsErrorThrottle(const commons::errors::Error& err);
bool IsErrorExpiredCreds(const commons::errors::Error& err);

// The code sets.
bool IsCodeRetryable(std::string_view code);
bool IsCodeThrottle(std::string_view code);
bool IsCodeExpiredCreds(std::string_view code);

}  // namespace kvo::request
