/*
 * Tests loadSharedConfig and loadSharedConfigIniFiles on files written to a fresh temporary
 * directory. The cases cover which section name serves a profile, how later files overwrite
 * earlier values field by field, when half-set keys are ignored, and how a role's source profile
 * is resolved. Unreadable, refused and oversized files are also checked. Each test writes its
 * files with tmp_.Write and passes the returned paths in the order they should apply.
 */
#include "kvo/session/shared_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commons/testkit/temp_dir.h"

namespace kvo::session {
namespace {

namespace fs = std::filesystem;

class SharedConfigTest : public ::testing::Test {
 protected:
  commons::testkit::TempDir tmp_{"kvo-shared"};
  // A reference into tmp_, so tmp_ must stay declared first.
  const fs::path& dir_ = tmp_.path();
};

// [default] beats [profile default] even though the prefixed section comes first in the file. The
// prefixed name is used when it stands alone, and a profile found in no file gives empty settings
// with no error.
TEST_F(SharedConfigTest, PlainSectionBeforeProfilePrefix) {
  const std::string both = tmp_.Write("both",
                                      "[profile default]\nregion = from-prefixed\n"
                                      "[default]\nregion = from-plain\n");
  const std::string prefixedOnly = tmp_.Write("prefixed", "[profile default]\nregion = prefixed\n");
  const std::string named = tmp_.Write("named", "[profile dev]\nregion = dev-region\n");
  struct Case {
    std::string profile;
    std::vector<std::string> files;
    std::string region;
  };
  const Case cases[] = {
      {"", {both}, "from-plain"},
      {"default", {prefixedOnly}, "prefixed"},
      {"dev", {named}, "dev-region"},
      {"missing", {both, named}, ""},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = loadSharedConfig(c.profile, c.files);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.Region, c.region) << c.profile;
  }
}

// The credentials file, given last, replaces the config file's credentials but keeps its region,
// since it sets none.
TEST_F(SharedConfigTest, LaterFilesWinFieldByField) {
  const std::string token(1000, 'Z');
  const std::string config = tmp_.Write("config",
                                        "[default]\n"
                                        "region = na-east-1\n"
                                        "kvo_access_key_id = CONFIG_ID\n"
                                        "kvo_secret_access_key = CONFIG_SECRET\n"
                                        "kvo_session_token = " +
                                            token + "\n");
  const std::string creds = tmp_.Write("credentials",
                                       "[default]\n"
                                       "kvo_access_key_id = CRED_ID\n"
                                       "kvo_secret_access_key = CRED_SECRET\n");
  auto [cfg, err] = loadSharedConfig("", {config, creds});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.Region, "na-east-1");
  EXPECT_EQ(cfg.Creds.AccessKeyID, "CRED_ID");
  EXPECT_EQ(cfg.Creds.SecretAccessKey, "CRED_SECRET");
  EXPECT_EQ(cfg.Creds.SessionToken, "") << "the whole value is replaced, token included";
  EXPECT_EQ(cfg.Creds.ProviderName, "SharedConfigCredentials: " + creds);

  auto [only, err2] = loadSharedConfig("", {config});
  ASSERT_FALSE(err2);
  EXPECT_EQ(only.Creds.SessionToken, token) << "a 1,000-character token is read whole";
}

// In the second file the ID has no secret and the role has no source, so neither replaces the
// values from the first file.
TEST_F(SharedConfigTest, HalfSetKeysArePassedOver) {
  const std::string first = tmp_.Write("first",
                                       "[p]\nkvo_access_key_id = ID1\nkvo_secret_access_key = S1\n"
                                       "role_krn = krn:role/one\nsource_profile = p\n");
  const std::string second = tmp_.Write("second",
                                        "[p]\nkvo_access_key_id = ID2\nkvo_session_token = T2\n"
                                        "role_krn = krn:role/two\n");
  auto [cfg, err] = loadSharedConfig("p", {first, second});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.Creds.AccessKeyID, "ID1");
  EXPECT_EQ(cfg.Creds.SessionToken, "") << "a token alone is never taken";
  EXPECT_EQ(cfg.AssumeRole.RoleKRN, "krn:role/one");
}

// Covers a profile that is its own source, one whose source is a prefixed section with role keys
// of its own, and one whose source section does not exist.
TEST_F(SharedConfigTest, AssumeRoleSource) {
  const std::string file = tmp_.Write("config",
                                      "[self]\n"
                                      "role_krn = krn:role/self\n"
                                      "source_profile = self\n"
                                      "kvo_access_key_id = SELF_ID\n"
                                      "kvo_secret_access_key = SELF_SECRET\n"
                                      "[other]\n"
                                      "role_krn = krn:role/other\n"
                                      "source_profile = base\n"
                                      "external_id = ext\n"
                                      "mfa_serial = mfa\n"
                                      "role_session_name = sess\n"
                                      "[profile base]\n"
                                      "kvo_access_key_id = BASE_ID\n"
                                      "kvo_secret_access_key = BASE_SECRET\n"
                                      "role_krn = krn:role/never-followed\n"
                                      "source_profile = nowhere\n"
                                      "[orphan]\n"
                                      "role_krn = krn:role/orphan\n"
                                      "source_profile = nowhere\n");
  {
    auto [cfg, err] = loadSharedConfig("self", {file});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(cfg.AssumeRoleSource, nullptr);
    EXPECT_EQ(cfg.AssumeRoleSource->Creds.AccessKeyID, "SELF_ID");
    EXPECT_EQ(cfg.AssumeRoleSource->AssumeRole.RoleKRN, "") << "the copy's role is cleared";
  }
  {
    auto [cfg, err] = loadSharedConfig("other", {file});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.AssumeRole.ExternalID, "ext");
    EXPECT_EQ(cfg.AssumeRole.MFASerial, "mfa");
    EXPECT_EQ(cfg.AssumeRole.RoleSessionName, "sess");
    ASSERT_NE(cfg.AssumeRoleSource, nullptr);
    EXPECT_EQ(cfg.AssumeRoleSource->Creds.AccessKeyID, "BASE_ID");
    // base sets role_krn and source_profile too; they are read but not resolved.
    EXPECT_EQ(cfg.AssumeRoleSource->AssumeRoleSource, nullptr) << "not followed further";
  }
  {
    // The section that orphan's source names does not exist, so the source has no access key and
    // the whole load fails.
    auto [cfg, err] = loadSharedConfig("orphan", {file});
    ASSERT_TRUE(err);
    const auto* e = err.As<SharedConfigAssumeRoleError>();
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code(), "SharedConfigAssumeRoleError");
    EXPECT_EQ(err.Text(),
              "SharedConfigAssumeRoleError: failed to load assume role for krn:role/orphan, "
              "source profile has no shared credentials");
    EXPECT_EQ(cfg.Region, "") << "no settings on error";
  }
}

TEST_F(SharedConfigTest, UnreadablePathsAreSkipped) {
  const std::string good = tmp_.Write("good", "[default]\nregion = good\n");
  // A directory, a missing path and a character device come before the good file. Each is skipped,
  // and the good file still supplies the region.
  fs::create_directory(dir_ / "adir");
  // A device would be read for ever; it is passed over like a directory.
  auto [cfg, err] = loadSharedConfig(
      "", {(dir_ / "adir").string(), (dir_ / "absent").string(), "/dev/zero", good});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.Region, "good");
}

TEST_F(SharedConfigTest, RefusedFileFailsTheLoadWithoutShowingItsContent) {
  const std::string good = tmp_.Write("good", "[default]\nregion = good\n");
  // The second line lacks "=", so parsing fails. The error must name the line without echoing the
  // secret value.
  const std::string bad = tmp_.Write("bad", "[default]\nkvo_secret_access_key TOPSECRET\n");
  auto [files, err] = loadSharedConfigIniFiles({good, bad});
  ASSERT_TRUE(err);
  EXPECT_TRUE(files.empty()) << "no file counts as loaded";
  const auto* e = err.As<SharedConfigLoadError>();
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Filename, bad);
  const auto* cause = e->OrigErr().As<ini::ParseError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->line(), 2u);
  EXPECT_EQ(err.Text(), "SharedConfigLoadError: failed to load config file, " + bad +
                            "\ncaused by: ini: line 2: no \"=\" after the key name");
  EXPECT_EQ(err.Text().find("TOPSECRET"), std::string::npos);

  auto [cfg, err2] = loadSharedConfig("", {good, bad});
  EXPECT_NE(err2.As<SharedConfigLoadError>(), nullptr);
}

TEST_F(SharedConfigTest, OversizedFileIsRefusedNotRead) {
  const std::string big = (dir_ / "big").string();
  std::ofstream(big) << "[default]\n";
  // 64 << 20 is 67108864, so one byte more is just over kMaxFileSize and is refused without being
  // read.
  fs::resize_file(big, (64u << 20) + 1);  // sparse: costs no disk
  auto [files, err] = loadSharedConfigIniFiles({big});
  const auto* e = err.As<SharedConfigLoadError>();
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Filename, big);
  EXPECT_EQ(e->OrigErr().Text(), "larger than 67108864 bytes");
}

// setFromIniFile reports the missing profile that setFromIniFiles ignores. The cause comes from
// the "profile b" lookup, made after the plain "b" lookup failed.
TEST_F(SharedConfigTest, MissingProfileInOneFile) {
  const std::string file = tmp_.Write("f", "[a]\nregion = r\n");
  auto [files, err] = loadSharedConfigIniFiles({file});
  ASSERT_FALSE(err);
  sharedConfig cfg;
  const auto e = cfg.setFromIniFile("b", files[0]);
  const auto* missing = e.As<SharedConfigProfileNotExistsError>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Profile, "b");
  const auto* cause = missing->OrigErr().As<ini::SectionNotFound>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->name(), "profile b") << "the error of the second lookup";
  // rfind at position 0 checks that the text begins with the code and message; the cause follows
  // after the newline.
  EXPECT_EQ(e.Text().rfind("SharedConfigProfileNotExistsError: failed to get profile, b\n", 0), 0u);
}

}  // namespace
}  // namespace kvo::session
