#include "functions/linkwarden/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "commons/testkit/temp_dir.h"
#include "kvo/qovmetadata/standin.h"
#include "kvo/session/session.h"

namespace linkwarden {
namespace {

// The session sits below the token-service client, so a role is assumed only
// through the client the start-up hands it: after the gateway's package
// set-up, a shared configuration that names a role gets its credentials from
// the token service.
TEST(InitPackages, RoleCredentialsComeFromTheTokenService) {
  InitPackages();
  kvo::qovmetadata::testing::StandIn svc;
  svc.On("/", {200, kvo::qovmetadata::testing::AssumeRoleReply(
                        "ROLE_ID", "ROLE_SECRET", "ROLE_TOKEN", "2099-01-01T00:00:00Z")});
  const commons::testkit::TempDir tmp("linkwarden-startup");
  const std::filesystem::path& dir = tmp.path();
  const std::string config = (dir / "config").string();
  std::ofstream(config) << "[default]\nrole_krn = krn:kvo:iam::123456789012:role/ops\n"
                           "source_profile = base\n"
                           "[base]\nkvo_access_key_id = BASE_ID\nkvo_secret_access_key = BASE\n";

  kvo::session::Options opts;
  opts.Config.Endpoint = svc.URL();
  opts.Config.Region = "na-east-1";
  opts.Config.SleepDelay = [](std::chrono::nanoseconds) {};
  opts.SharedConfigState = kvo::session::SharedConfigOn;
  opts.SharedConfigFiles = std::vector<std::string>{config};
  opts.Env = [&](std::string_view name) { return name == "HOME" ? dir.string() : std::string(); };
  auto [s, err] = kvo::session::NewSessionWithOptions(std::move(opts));
  ASSERT_FALSE(err) << err.Text();
  auto [v, getErr] = s->Config->Credentials->Get();
  EXPECT_FALSE(getErr) << getErr.Text();
  EXPECT_EQ(v.AccessKeyID, "ROLE_ID");
  EXPECT_EQ(v.SessionToken, "ROLE_TOKEN");
  const auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find("Action=AssumeRole"), std::string::npos) << seen[0].body;
}

}  // namespace
}  // namespace linkwarden
