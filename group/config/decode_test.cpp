/*
 * Tests for DecodeGroupConfig that pin down how JSON keys map onto the group config. Member names
 * match whatever their case, and a repeated key decodes over the earlier one. A malformed document
 * fails with its syntax error before any kind check runs.
 */
#include <gtest/gtest.h>

#include "group/config/groupconfig.h"

namespace group::config {
namespace {

TEST(DecodeGroupConfigTest, MembersFoldToTheirKeysAndTheLastOneWins) {
  auto [config, err] = DecodeGroupConfig(R"({
      "krn": "first", "Krn": "second", "KRN": "third",
      "GROUPDEFINITIONS": {"clientcertfingerprints": {"content": [
          {"fingerprint": "aa", "THINGKRN": "krn:x:thing/a"}]}},
      "groupDefinitions": {"Logging": {"Content": [{"type": "FileSystem"}]}},
      "Devices": [{"ThingKrn": "one"}, {"ThingKrn": "two"}],
      "devices": [{"CertKrn": "three"}],
      "version": "v1", "Version": null, "Region": "r", "region": "s"})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config.Krn, "third");
  // The null given for "Version" after "v1" leaves the earlier string in place instead of clearing
  // it.
  EXPECT_EQ(config.Version, "v1");
  EXPECT_EQ(config.Region, "s");
  // The second GroupDefinitions decodes over the first and keeps what it does not name.
  ASSERT_EQ(config.GroupDefinitions.ClientCertFingerprints.Content.size(), 1u);
  // Fingerprint and thing key both come from upper-case spellings in the first GroupDefinitions,
  // which the second one never mentions.
  EXPECT_EQ(config.GroupDefinitions.ClientCertFingerprints.Content[0],
            (model::CertFingerprintDefinition{"aa", "krn:x:thing/a"}));
  ASSERT_EQ(config.GroupDefinitions.LoggingConfig.Content.size(), 1u);
  EXPECT_EQ(config.GroupDefinitions.LoggingConfig.Content[0].Type, "FileSystem");
  // A list given again is replaced as a whole.
  EXPECT_EQ(config.Devices, (std::vector<model::Device>{{"", "three"}}));
}

TEST(DecodeGroupConfigTest, DecodingAloneAddsNothing) {
  auto [config, err] = DecodeGroupConfig(
      R"({"GroupDefinitions":{"Logging":{"Content":[{"Type":"FileSystem"}]},
                              "Tessels":{"Content":[{"FunctionKrn":"f"}]}}})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(config.GroupDefinitions.Tessels.Content.size(), 1u);
  // The function named in the JSON gets no environment variables, since decoding only fills in
  // what the text names.
  EXPECT_TRUE(config.GroupDefinitions.Tessels.Content[0]
                  .FunctionDeploymentConfiguration.Environment.Variables.empty());
  EXPECT_EQ(config.GroupDefinitions.LoggingConfig.Content[0].Space.value(), 0);
}

TEST(DecodeGroupConfigTest, SyntaxErrorsComeBeforeKindErrors) {
  // "Krn": 5 is a kind mismatch that appears first in the text, yet the missing value before '}'
  // is the error reported.
  auto [config, err] = DecodeGroupConfig(R"({"Krn": 5, "Version": })");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character '}' looking for beginning of value");
}

}  // namespace
}  // namespace group::config
