#include "kvo/qovmetadata/qovmetadata.h"

#include <gtest/gtest.h>

#include "commons/http/transport.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/qovmetadata/standin.h"

namespace kvo::qovmetadata {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;

kvo::Config TestConfig() {
  kvo::Config cfg;
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};  // retries without waiting
  return cfg;
}

TEST(QOVMetadata, PathsBelowMetaData) {
  StandIn svc;
  svc.On("/latest/meta-data/qel/security-credentials", {200, "role\n"});
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), svc.URL() + "/latest");
  for (const char* path : {"qel/security-credentials/", "/qel/security-credentials",
                           "qel//x/../security-credentials"}) {
    auto got = m->GetMetadata(path);
    EXPECT_FALSE(got.err) << path << ": " << got.err.Text();
    EXPECT_EQ(got.value, "role\n") << path;
  }
  for (const auto& seen : svc.Requests()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/latest/meta-data/qel/security-credentials");
  }
}

TEST(QOVMetadata, AnswersAndErrors) {
  StandIn svc;
  svc.On("/latest/meta-data/empty", {200, ""});
  svc.On("/latest/meta-data/missing", {404, "not found"});
  svc.On("/latest/meta-data/flaky", {500, "busy"});
  svc.On("/latest/meta-data/flaky", {200, "ok"});
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), svc.URL() + "/latest");

  auto empty = m->GetMetadata("empty");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.value, "");

  auto missing = m->GetMetadata("missing");
  ASSERT_TRUE(missing.err);
  const auto* e = missing.err.As<kvo::kvoerr::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "QOVMetadataError");
  EXPECT_EQ(e->Message(), "failed to make QOVMetadata request");
  EXPECT_EQ(e->OrigErr().Text(), "not found");
  EXPECT_EQ(missing.value, "");

  auto flaky = m->GetMetadata("flaky");
  EXPECT_FALSE(flaky.err) << flaky.err.Text();
  EXPECT_EQ(flaky.value, "ok");

  size_t missingTries = 0;
  for (const auto& seen : svc.Requests()) missingTries += seen.target.ends_with("/missing");
  EXPECT_EQ(missingTries, 1u);  // a 404 is not retried
  EXPECT_EQ(svc.Requests().size(), 4u);
}

TEST(QOVMetadata, MissingEndpointSendsNothing) {
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), "");
  auto got = m->GetMetadata("qel/security-credentials");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "MissingEndpoint");
}

TEST(QOVMetadata, TimeLimitUnlessTheConfigurationBringsAClient) {
  auto defaults = NewClient(TestConfig(), {}, "http://127.0.0.1:1/latest");
  EXPECT_EQ(defaults->Timeout, DefaultTimeout);
  auto cfg = TestConfig();
  cfg.HTTPClient = commons::http::DefaultHTTPClient();
  EXPECT_EQ(NewClient(cfg, {}, "http://127.0.0.1:1/latest")->Timeout, DefaultTimeout);
  cfg.QOVMetadataDisableTimeoutOverride = true;
  EXPECT_EQ(NewClient(cfg, {}, "http://127.0.0.1:1/latest")->Timeout, 0ns);
  auto own = TestConfig();
  own.HTTPClient = std::make_shared<commons::http::HTTPClient>();
  EXPECT_EQ(NewClient(own, {}, "http://127.0.0.1:1/latest")->Timeout, 0ns);
}

TEST(QOVMetadata, SilentServiceIsGivenUp) {
  StandIn svc;
  svc.On("/latest/meta-data/slow", StandIn::Reply::Hang());
  auto cfg = TestConfig();
  cfg.MaxRetries = 0;
  auto m = NewClient(cfg, testing::CoreHandlers(), svc.URL() + "/latest");
  m->Timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto got = m->GetMetadata("slow");
  EXPECT_TRUE(got.err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace kvo::qovmetadata
