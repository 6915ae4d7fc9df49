/*
 * Classifies failures by their kvoerr code through exact, case-sensitive matches against fixed
 * sets: retryable codes, which take in the expired-credential codes, throttle codes and
 * expired-credential codes. An error that is not a kvoerr error is never retryable, throttled or
 * expired. A SerializationError or ReadError is also retryable when its direct cause is.
 */
#include "kvo/request/retry.h"

#include <cerrno>
#include <string_view>

#include "kvo/kvoerr/kvoerr.h"

namespace kvo::request {
namespace {

bool In(std::string_view code, std::initializer_list<std::string_view> set) {
  for (std::string_view c : set) {
    if (c == code) return true;
  }
  return false;
}

// Looks one level through a serialization or read error to its cause.
bool IsNestedErrorRetryable(const kvoerr::Error& parent) {
  // Only these two parent codes are looked through, and only to their direct cause; a kvoerr cause
  // is judged by its own code without looking further down.
  if (!In(parent.Code(), {"SerializationError", "ReadError"})) return false;
  const commons::errors::Error cause = parent.OrigErr();
  if (!cause) return false;
  if (const auto* k = cause.As<kvoerr::Error>()) return IsCodeRetryable(k->Code());
  const auto* net = cause.As<commons::http::NetError>();
  // A connection reset is retryable even when the network error calls itself not temporary.
  const bool reset = net && net->SysErrno() == ECONNRESET;
  if (const auto* t = cause.As<TemporaryError>()) return t->IsTemporary() || reset;
  return reset;
}

}  // namespace

bool IsCodeRetryable(std::string_view code) {
  return In(code,
            {"RequestError", "RequestTimeout", "ResponseTimeout", "RequestTimeoutException"}) ||
         IsCodeExpiredCreds(code);
}

bool IsCodeThrottle(std::string_view code) {
  return In(code, {"ProvisionedThroughputExceededException", "Throttling", "ThrottlingException",
                   "RequestLimitExceeded", "RequestThrottled", "TooManyRequestsException",
                   "PriorRequestNotComplete"});
}

bool IsCodeExpiredCreds(std::string_view code) {
  return In(code, {"ExpiredToken", "ExpiredTokenException", "RequestExpired"});
}

bool IsErrorRetryable(const commons::errors::Error& err) {
  const auto* k = err.As<kvoerr::Error>();
  if (!k) return false;
  return IsCodeRetryable(k->Code()) || IsNestedErrorRetryable(*k);
}

bool IsErrorThrottle(const commons::errors::Error& err) {
  const auto* k = err.As<kvoerr::Error>();
  return k && IsCodeThrottle(k->Code());
}

bool IsErrorExpiredCreds(const commons::errors::Error& err) {
  const auto* k = err.As<kvoerr::Error>();
  return k && IsCodeExpiredCreds(k->Code());
}

}  // namespace kvo::request
