// The three time-limited providers read an expiry the same way: whatever
// four-digit year a document or reply names, each holds the same instant,
// less the same window, and expires by it.

#include <gtest/gtest.h>

#include "kvo/credentials/endpointcreds/endpointcreds.h"
#include "kvo/credentials/qovrolecreds/qovrolecreds.h"
#include "kvo/credentials/tkrcreds/tkrcreds.h"
#include "kvo/qovmetadata/standin.h"
#include "service/tkr/tkr.h"

namespace kvo::credentials {
namespace {

using namespace std::chrono_literals;
using kvo::qovmetadata::testing::StandIn;

const Clock::time_point kNow = Clock::from_time_t(1797037323);  // 2026-12-12T01:02:03Z
constexpr auto kWindow = 5min;

struct Read {
  const char* provider;
  commons::errors::Error err;
  Time expiration;
  bool expired = false;
};

template <typename P>
Read Retrieve(const char* name, P& p, Clock::time_point now) {
  p.ExpiryWindow = kWindow;
  p.CurrentTime = [now] { return now; };
  auto got = p.Retrieve();
  return {name, got.err, p.Expiration(), p.IsExpired()};
}

std::vector<Read> ReadInEveryProvider(const std::string& expiration, Clock::time_point now) {
  std::vector<Read> out;
  kvo::Config cfg;
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};
  {
    StandIn svc;
    svc.On("/creds", {200, R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T",)"
                           R"("Expiration":")" +
                               expiration + R"("})"});
    auto p = endpointcreds::NewProviderClient(cfg, kvo::qovmetadata::testing::CoreHandlers(),
                                              svc.URL() + "/creds");
    out.push_back(Retrieve("endpoint", *p, now));
  }
  {
    StandIn svc;
    const std::string list = "/latest/meta-data/qel/security-credentials";
    svc.On(list, {200, "role\n"});
    svc.On(list + "/role", {200, R"({"Code":"Success","AccessKeyId":"AK","SecretAccessKey":"SK",)"
                                 R"("Token":"T","Expiration":")" +
                                     expiration + R"("})"});
    qovrolecreds::QOVRoleProvider p;
    p.Client = kvo::qovmetadata::NewClient(cfg, kvo::qovmetadata::testing::CoreHandlers(),
                                           svc.URL() + "/latest");
    out.push_back(Retrieve("instance role", p, now));
  }
  {
    StandIn svc;
    svc.On("/", {200, kvo::qovmetadata::testing::AssumeRoleReply("AK", "SK", "ST", expiration)});
    kvo::qovmetadata::testing::SessionAt session(svc.URL());
    tkrcreds::AssumeRoleProvider p;
    p.Client = kvo::service::tkr::New(session);
    p.RoleKRN = "krn:kvo:iam::123456789012:role/ops";
    out.push_back(Retrieve("assume role", p, now));
  }
  return out;
}

TEST(Providers, EveryFourDigitYearReadsTheSameAndExpiresByIt) {
  struct Case {
    const char* text;
    std::chrono::seconds sinceEpoch;
  };
  const Case cases[] = {
      {"2026-12-12T02:02:03Z", 1797040923s},
      // Seconds after the clock's own earliest instant: taking the window
      // from it must not wrap into the far future.
      {"1677-09-21T00:12:45Z", -9223372035s},
      // Beyond the clock's latest instant.
      {"2262-04-12T00:00:00Z", 9223372800s},
      {"9999-12-31T23:59:59Z", 253402300799s},
      {"0000-01-01T00:00:00Z", -62167219200s},
  };
  const auto now = std::chrono::floor<std::chrono::seconds>(kNow).time_since_epoch();
  for (const Case& c : cases) {
    const Time want = Time(c.sinceEpoch) - kWindow;
    const bool wantExpired = c.sinceEpoch - kWindow < now;
    for (const Read& r : ReadInEveryProvider(c.text, kNow)) {
      ASSERT_FALSE(r.err) << r.provider << " " << c.text << ": " << r.err.Text();
      EXPECT_EQ(r.expiration.time_since_epoch().count(), want.time_since_epoch().count())
          << r.provider << " " << c.text;
      EXPECT_EQ(r.expired, wantExpired) << r.provider << " " << c.text;
    }
  }
}

}  // namespace
}  // namespace kvo::credentials
