/*
 * Tests QOVRoleProvider against a local StandIn metadata server with a fake wall clock. It covers
 * the first-role path and its expiry, the error code and message of each failure, the line length
 * limit of the role list, and a document without an expiry.
 */
#include "kvo/credentials/qovrolecreds/qovrolecreds.h"

#include <gtest/gtest.h>

#include "commons/testkit/fake_clock.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/qovmetadata/standin.h"

namespace kvo::credentials::qovrolecreds {
namespace {

using namespace std::chrono_literals;
using kvo::qovmetadata::testing::StandIn;

const Clock::time_point kNow = Clock::from_time_t(1797037323);  // 2026-12-12T01:02:03Z
// The client is based at /latest and requests arrive under /latest/meta-data, so this is the list
// path the server sees.
const std::string kList = "/latest/meta-data/qel/security-credentials";

// Same setup as the endpoint tests: no retry sleep, a five-minute expiry window, and the fake wall
// clock as current time.
std::shared_ptr<QOVRoleProvider> NewProvider(const StandIn& svc, commons::testkit::FakeClock* now) {
  kvo::Config cfg;
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};
  auto p = std::make_shared<QOVRoleProvider>();
  p->Client = kvo::qovmetadata::NewClient(cfg, kvo::qovmetadata::testing::CoreHandlers(),
                                          svc.URL() + "/latest");
  p->ExpiryWindow = 5min;
  p->CurrentTime = now->WallReader();
  return p;
}

TEST(QOVRoleProvider, FirstRoleOnly) {
  StandIn svc;
  // The list holds two names; the first ends in a carriage return that SplitLines removes.
  svc.On(kList, {200, "first-role\r\nsecond-role\n"});
  // Unknown members are ignored, and AccessKeyId matches AccessKeyID despite the case difference.
  svc.On(kList + "/first-role", {200, R"({"Code":"Success","LastUpdated":"x","Type":"KVO-HMAC",)"
                                      R"("AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T",)"
                                      R"("Expiration":"2026-12-12T02:02:03Z"})"});
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(svc, &now);
  EXPECT_TRUE(p->IsExpired());
  auto got = p->Retrieve();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.AccessKeyID, "AK");
  EXPECT_EQ(got.value.SecretAccessKey, "SK");
  EXPECT_EQ(got.value.SessionToken, "T");
  EXPECT_EQ(got.value.ProviderName, "QOVRoleProvider");
  // The 02:02:03 expiry less five minutes: the value holds at 01:56:03 and has expired at
  // 01:57:04.
  now.SetWall(kNow + 54min);
  EXPECT_FALSE(p->IsExpired());
  now.SetWall(kNow + 55min + 1s);
  EXPECT_TRUE(p->IsExpired());

  // Only the list and the first role were requested.
  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, kList + "/first-role");
}

TEST(QOVRoleProvider, Failures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, StandIn::Reply>> replies;
    const char* code;
    const char* message;
  };
  // 65536 bytes is one more than a line with its feed may take, so it fails with or without a
  // trailing feed.
  std::string longLine(64 * 1024, 'r');
  // The first five cases fail while reading the list and the rest while fetching one role; a reply
  // past the metadata cap fails in the fetch itself, not in line splitting.
  const std::vector<Case> cases = {
      {"empty role list", {{kList, {200, ""}}}, "EmptyQOVRoleList", "empty QOV Role list"},
      {"no role list",
       {{kList, {404, "not found"}}},
       "QOVRoleRequestError",
       "no QOV instance role found"},
      {"line too long",
       {{kList, {200, longLine + "\n"}}},
       "SerializationError",
       "failed to read QOV instance role from metadata service"},
      {"last line too long",
       {{kList, {200, longLine}}},
       "SerializationError",
       "failed to read QOV instance role from metadata service"},
      {"role list past the metadata cap",
       {{kList, {200, std::string(kvo::qovmetadata::kMaxReplyBytes + 1, 'r')}}},
       "QOVRoleRequestError",
       "no QOV instance role found"},
      {"credentials past the metadata cap",
       {{kList, {200, "r"}},
        {kList + "/r",
         {200, R"({"Code":"Success","AccessKeyId":"AK"})" +
                   std::string(kvo::qovmetadata::kMaxReplyBytes, ' ')}}},
       "QOVRoleRequestError",
       "failed to get r QOV instance role credentials"},
      {"credentials missing",
       {{kList, {200, "r\n"}}, {kList + "/r", {404, "gone"}}},
       "QOVRoleRequestError",
       "failed to get r QOV instance role credentials"},
      {"credentials not json",
       {{kList, {200, "r"}}, {kList + "/r", {200, "<xml/>"}}},
       "SerializationError",
       "failed to decode r QOV instance role credentials"},
      {"service error",
       {{kList, {200, "r"}}, {kList + "/r", {200, R"({"Code":"Throttled","Message":"later"})"}}},
       "Throttled",
       "later"},
      {"no code at all",
       {{kList, {200, "r"}}, {kList + "/r", {200, R"({"AccessKeyId":"AK"})"}}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    StandIn svc;
    for (const auto& [path, reply] : c.replies) svc.On(path, reply);
    commons::testkit::FakeClock now(kNow);
    auto p = NewProvider(svc, &now);
    auto got = p->Retrieve();
    ASSERT_TRUE(got.err) << c.name;
    const auto* e = got.err.As<kvo::kvoerr::Error>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code(), c.code) << c.name;
    EXPECT_EQ(e->Message(), c.message) << c.name;
    EXPECT_EQ(got.value.ProviderName, "QOVRoleProvider") << c.name;
    EXPECT_EQ(got.value.AccessKeyID, "") << c.name;
    // A failed retrieval sets no expiry, so the provider stays expired.
    EXPECT_TRUE(p->IsExpired()) << c.name;
  }
}

TEST(QOVRoleProvider, LineLimitBoundary) {
  StandIn svc;
  // 65535 bytes plus the feed fill the 64 KiB buffer exactly and are accepted.
  std::string name(64 * 1024 - 1, 'r');
  svc.On(kList, {200, name + "\n"});
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(svc, &now);
  auto list = requestCredList(*p->Client);
  ASSERT_FALSE(list.err) << list.err.Text();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].size(), name.size());
}

TEST(QOVRoleProvider, DocumentWithoutExpiryIsExpiredAtOnce) {
  StandIn svc;
  svc.On(kList, {200, "r\n"});
  svc.On(kList + "/r", {200, R"({"Code":"Success","AccessKeyId":"AK"})"});
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(svc, &now);
  ASSERT_FALSE(p->Retrieve().err);
  // The retrieval succeeds, yet IsExpired is already true right after it.
  EXPECT_TRUE(p->IsExpired());
}

}  // namespace
}  // namespace kvo::credentials::qovrolecreds
