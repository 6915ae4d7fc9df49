/*
 * Checks the three classifiers against one table, each row naming an error and the three verdicts
 * expected for it. Rows cover an absent error, a plain error whose text is a retryable code, every
 * code of each set, a lower-case near miss, and serialization and read errors over kvoerr, network
 * and plain causes.
 */
#include "kvo/request/retry.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kvo/kvoerr/kvoerr.h"

namespace kvo::request {
namespace {

using commons::errors::Error;

// Builds a network error for a read with the given errno and temporary flag, the kind of cause the
// nested check inspects.
Error Net(int sysErrno, bool temporary) {
  return Error(
      std::make_shared<commons::http::NetError>("read", sysErrno, "read failed", temporary));
}

TEST(Classification, Table) {
  struct Case {
    std::string name;
    Error err;
    bool retryable, throttle, expired;
  };
  // A plain error is not retryable even when its text is a retryable code, since only kvoerr codes
  // are read; expired-credential codes are retryable too, throttle codes are not. Of the network
  // causes, a temporary timeout and a non-temporary reset are retryable and a non-temporary
  // refusal is not. A ReadError over a SerializationError over a timeout is not, since only one
  // level is looked through, while a request failure over Throttling is expected to classify as
  // throttle only.
  const Case cases[] = {
      {"absent", Error(), false, false, false},
      {"plain error", commons::errors::New("RequestError"), false, false, false},
      {"RequestError", kvoerr::New("RequestError", "send request failed"), true, false, false},
      {"RequestTimeout", kvoerr::New("RequestTimeout", "m"), true, false, false},
      {"ResponseTimeout", kvoerr::New("ResponseTimeout", "m"), true, false, false},
      {"RequestTimeoutException", kvoerr::New("RequestTimeoutException", "m"), true, false, false},
      {"RequestCanceled", kvoerr::New("RequestCanceled", "m"), false, false, false},
      {"UnknownError", kvoerr::New("UnknownError", "m"), false, false, false},
      {"InvalidParameter", kvoerr::New("InvalidParameter", "m"), false, false, false},
      {"ExpiredToken", kvoerr::New("ExpiredToken", "m"), true, false, true},
      {"ExpiredTokenException", kvoerr::New("ExpiredTokenException", "m"), true, false, true},
      {"RequestExpired", kvoerr::New("RequestExpired", "m"), true, false, true},
      {"Throttling", kvoerr::New("Throttling", "m"), false, true, false},
      {"throttling in lower case", kvoerr::New("throttling", "m"), false, false, false},
      {"ThrottlingException", kvoerr::New("ThrottlingException", "m"), false, true, false},
      {"ProvisionedThroughputExceededException",
       kvoerr::New("ProvisionedThroughputExceededException", "m"), false, true, false},
      {"RequestLimitExceeded", kvoerr::New("RequestLimitExceeded", "m"), false, true, false},
      {"RequestThrottled", kvoerr::New("RequestThrottled", "m"), false, true, false},
      {"TooManyRequestsException", kvoerr::New("TooManyRequestsException", "m"), false, true,
       false},
      {"PriorRequestNotComplete", kvoerr::New("PriorRequestNotComplete", "m"), false, true, false},
      {"serialization over a timeout",
       kvoerr::New("SerializationError", "m", kvoerr::New("RequestTimeout", "t")), true, false,
       false},
      {"serialization over an unknown error",
       kvoerr::New("SerializationError", "m", kvoerr::New("UnknownError", "u")), false, false,
       false},
      {"serialization over a temporary network error",
       kvoerr::New("SerializationError", "m", Net(ETIMEDOUT, true)), true, false, false},
      {"serialization over a lasting network error",
       kvoerr::New("SerializationError", "m", Net(ECONNREFUSED, false)), false, false, false},
      {"serialization over a connection reset",
       kvoerr::New("SerializationError", "m", Net(ECONNRESET, false)), true, false, false},
      {"serialization without cause", kvoerr::New("SerializationError", "m"), false, false, false},
      {"read error over a plain error", kvoerr::New("ReadError", "m", commons::errors::New("x")),
       false, false, false},
      {"read error looks one level only",
       kvoerr::New("ReadError", "m",
                   kvoerr::New("SerializationError", "s", kvoerr::New("RequestTimeout", "t"))),
       false, false, false},
      {"other parent code", kvoerr::New("OtherError", "m", kvoerr::New("RequestTimeout", "t")),
       false, false, false},
      {"request failure over a throttle code",
       kvoerr::NewRequestFailure(kvoerr::New("Throttling", "slow down"), 400, "id"), false, true,
       false},
  };
  // Every row is checked against all three classifiers, so a code must report false from each set
  // the row does not name.
  for (const auto& c : cases) {
    EXPECT_EQ(IsErrorRetryable(c.err), c.retryable) << c.name;
    EXPECT_EQ(IsErrorThrottle(c.err), c.throttle) << c.name;
    EXPECT_EQ(IsErrorExpiredCreds(c.err), c.expired) << c.name;
  }
}

}  // namespace
}  // namespace kvo::request
