/*
 * Checks that the identity holds the Linux module and the user and group names it reports, and
 * that a second call returns the very same object.
 */
#include "group/model/identity.h"

#include <gtest/gtest.h>

namespace group::model {
namespace {

TEST(PlatformIdentityTest, MadeOnceFromTheLinuxModule) {
  const PlatformIdentity& identity = initPlatformIdentity();
  EXPECT_EQ(identity.TesselUserName, "dwc_user");
  EXPECT_EQ(identity.TesselGroupName, "dwc_group");
  ASSERT_NE(identity.Module, nullptr);
  EXPECT_NE(dynamic_cast<const platform::linuxOsTesselConfigurationModule*>(identity.Module.get()),
            nullptr);
  EXPECT_EQ(&initPlatformIdentity(), &identity);
}

}  // namespace
}  // namespace group::model
