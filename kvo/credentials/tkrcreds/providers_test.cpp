// The remote credential sources side by side: the three time-limited
// providers read an expiry the same way, and the three services' error
// replies mean the same whatever the size of their bodies.

#include <gtest/gtest.h>

#include "kvo/credentials/endpointcreds/endpointcreds.h"
#include "kvo/credentials/qovrolecreds/qovrolecreds.h"
#include "kvo/credentials/tkrcreds/tkrcreds.h"
#include "kvo/kvoerr/kvoerr.h"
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

enum class Service { kMetadata, kEndpoint, kToken };

struct Answered {
  std::string code;
  std::string message;
  std::string cause;  // the text of the error's cause; empty without one
  size_t requests = 0;
};

// One call to the service, which answers every request with the reply: the
// service's own error (the endpoint provider's is the cause of its
// "failed to load credentials") and the requests it took.
Answered Call(Service service, const StandIn::Reply& reply) {
  kvo::Config cfg;
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};
  StandIn svc;
  commons::errors::Error err;
  switch (service) {
    case Service::kMetadata: {
      svc.On("/latest/meta-data/qel/security-credentials", reply);
      auto m = kvo::qovmetadata::NewClient(cfg, kvo::qovmetadata::testing::CoreHandlers(),
                                           svc.URL() + "/latest");
      err = m->GetMetadata("qel/security-credentials").err;
      break;
    }
    case Service::kEndpoint: {
      svc.On("/creds", reply);
      auto p = endpointcreds::NewProviderClient(cfg, kvo::qovmetadata::testing::CoreHandlers(),
                                                svc.URL() + "/creds");
      err = p->Retrieve().err;
      if (const auto* e = err.As<kvo::kvoerr::Error>()) err = e->OrigErr();
      break;
    }
    case Service::kToken: {
      svc.On("/", reply);
      kvo::qovmetadata::testing::SessionAt session(svc.URL());
      auto in = std::make_shared<kvo::service::tkr::AssumeRoleInput>();
      in->RoleKrn = "krn:kvo:iam::123456789012:role/ops";
      in->RoleSessionName = "ops";
      err = kvo::service::tkr::New(session)->AssumeRole(in).err;
      break;
    }
  }
  const auto* e = err.As<kvo::kvoerr::Error>();
  const commons::errors::Error cause = e ? e->OrigErr() : commons::errors::Error();
  return {e ? e->Code() : "", e ? e->Message() : err.Text(), cause ? cause.Text() : "",
          svc.Requests().size()};
}

// A service's reply cap bounds what is read of an error reply, not what its
// status means: past the cap the body is cut there, and what fits is
// decoded, so the error and the retries are those of the short reply; a
// document cut by the cap gives the service's decoding failure.
TEST(Providers, ErrorRepliesPastTheCapKeepTheirCodeAndRetries) {
  const size_t metadataCap = kvo::qovmetadata::kMaxReplyBytes;
  const size_t endpointCap = endpointcreds::kMaxReplyBytes;
  const size_t tokenCap = kvo::service::tkr::kMaxReplyBytes;
  using kvo::qovmetadata::testing::Padded;
  const std::string denied = R"({"code":"Forbidden","message":"go away"})";
  const std::string broken = R"({"code":"Broken","message":"later"})";
  const std::string refused =
      "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
      "<RequestId>r-1</RequestId></ErrorResponse>";
  const std::string unavailable = "<ServiceUnavailableException/>";
  struct Case {
    const char* name;
    Service service;
    int status;
    std::string reply;    // a short body
    std::string pastCap;  // a body one byte past the service's cap
    const char* code;
    size_t requests;
    const char* pastCapCode = nullptr;  // when the cap cuts the document
    // Where the reply's text is the error's cause: the short body's text,
    // and the long body's as far as the cap.
    const char* cause = nullptr;
    std::string pastCapCause{};
  };
  const Case cases[] = {
      {"metadata, not found", Service::kMetadata, 404, "not found",
       Padded("not found", metadataCap + 1), "QOVMetadataError", 1, nullptr, "not found",
       Padded("not found", metadataCap)},
      {"metadata, unavailable", Service::kMetadata, 503, "busy", Padded("busy", metadataCap + 1),
       "QOVMetadataError", 4, nullptr, "busy", Padded("busy", metadataCap)},
      {"endpoint, refused", Service::kEndpoint, 400, denied, Padded(denied, endpointCap + 1),
       "Forbidden", 1},
      {"endpoint, failing", Service::kEndpoint, 500, broken, Padded(broken, endpointCap + 1),
       "Broken", 4},
      {"endpoint, message cut by the cap", Service::kEndpoint, 400, denied,
       R"({"code":"Forbidden","message":")" + std::string(endpointCap, 'm') + R"("})",
       "Forbidden", 1, "SerializationError"},
      {"token service, refused", Service::kToken, 403, refused, Padded(refused, tokenCap + 1),
       "AccessDenied", 1},
      {"token service, unavailable", Service::kToken, 503, unavailable,
       Padded(unavailable, tokenCap + 1), "ServiceUnavailableException", 4},
      {"token service, message cut by the cap", Service::kToken, 403, refused,
       "<ErrorResponse><Error><Code>AccessDenied</Code><Message>" + std::string(tokenCap, 'm') +
           "</Message></Error></ErrorResponse>",
       "AccessDenied", 1, "SerializationError"},
  };
  for (const Case& c : cases) {
    const Answered shortReply = Call(c.service, {c.status, c.reply});
    EXPECT_EQ(shortReply.code, c.code) << c.name << ": " << shortReply.message;
    EXPECT_EQ(shortReply.requests, c.requests) << c.name;

    const Answered longReply = Call(c.service, {c.status, c.pastCap});
    EXPECT_EQ(longReply.code, c.pastCapCode ? c.pastCapCode : c.code)
        << c.name << ": " << longReply.message;
    EXPECT_EQ(longReply.requests, c.requests) << c.name;
    if (!c.pastCapCode) {
      EXPECT_EQ(longReply.message, shortReply.message) << c.name;
    }
    if (c.cause) {
      EXPECT_EQ(shortReply.cause, c.cause) << c.name;
      // Compared whole, told apart briefly: the texts are as long as the cap.
      EXPECT_TRUE(longReply.cause == c.pastCapCause)
          << c.name << ": a cause of " << longReply.cause.size() << " bytes beginning \""
          << longReply.cause.substr(0, 40) << "\"";
    }
  }
}

}  // namespace
}  // namespace kvo::credentials
