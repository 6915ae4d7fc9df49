/*
 * Checks that the process-wide settings read empty or zero until set and then return what was
 * written. Also checks that Init takes the logger name from MY_FUNCTION_KRN, falling back to
 * "link_warden" when it is unset.
 */
#include "functions/linkwarden/config/config.h"

#include <gtest/gtest.h>

#include "commons/testkit/scoped_env.h"

namespace linkwarden::config {
namespace {

TEST(SettingsTest, EmptyUntilWrittenThenAsWritten) {
  EXPECT_EQ(RouterFunctionKrn(), "");
  EXPECT_EQ(MqttPort(), 0);
  SetRouterFunctionKrn("krn:kvo:tessel:::function:DWRouter");
  SetServerSettings("/state/server/server.crt", "/state/server/server.key", "mqtt", 8883);
  EXPECT_EQ(RouterFunctionKrn(), "krn:kvo:tessel:::function:DWRouter");
  EXPECT_EQ(ServerCertPath(), "/state/server/server.crt");
  EXPECT_EQ(ServerKeyPath(), "/state/server/server.key");
  EXPECT_EQ(ProtocolName(), "mqtt");
  EXPECT_EQ(MqttPort(), 8883);
}

TEST(SettingsTest, LoggerNameFollowsTheFunctionResourceName) {
  commons::testkit::ScopedEnv env;
  env.Unset("MY_FUNCTION_KRN");
  // The name is read from the environment when Init runs, so Init is called again after each
  // change.
  Init();
  EXPECT_EQ(LoggerName(), "link_warden");
  env.Set("MY_FUNCTION_KRN", "krn:kvo:tessel:::function:DWLinkwarden");
  Init();
  EXPECT_EQ(LoggerName(), "krn:kvo:tessel:::function:DWLinkwarden");
}

}  // namespace
}  // namespace linkwarden::config
