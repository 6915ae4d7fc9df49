/*
 * Tests how a session is built from options, an injected environment and the shared files. It
 * covers which source wins for region and credentials, when each shared file is read, the
 * three-provider fallback chain, per-client configuration, the validation handlers, Must, and
 * assuming a role through a token service. Every test passes NewSessionWithOptions a Getenv
 * closure over an explicit map instead of the process environment, so results do not depend on the
 * machine. SessionTest supplies a temporary HOME, and profile files are written into it with
 * tmp_.Write. The returned path is then set as KVO_CONFIG_FILE or KVO_SHARED_CREDENTIALS_FILE.
 */
#include "kvo/session/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "commons/http/transport.h"
#include "commons/testkit/temp_dir.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/credentials/tkrcreds/tkrcreds.h"
#include "kvo/endpoints/endpoints.h"
#include "kvo/qovmetadata/standin.h"
#include "kvo/session/shared_config.h"
#include "service/tkr/tkr.h"

namespace kvo::session {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// Builds the variable lookup the session reads through. A name absent from the map yields an empty
// string, so to the code under test an unset variable and one set to empty look the same.
shareddefaults::Getenv Getenv(Env env) {
  return [env = std::move(env)](std::string_view name) {
    // The map's transparent comparator lets find take the string_view directly, without building a
    // temporary string.
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Keeps every test away from the user's own files and from the network: the
// home directory is a fresh temporary one, and the remote provider of a
// fallback chain is refused before it could ask anything.
class SessionTest : public ::testing::Test {
 protected:
  // Every environment starts with HOME and the container-credentials URI. Entries in extra are
  // copied over them, so a test can replace either one or add its own.
  Env Base(Env extra = {}) {
    Env env{{"HOME", dir_.string()},
            {"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Creation failure is recorded as a non-fatal test failure carrying the error text, and the
  // result is still returned. Callers therefore assert the session is non-null before using it.
  std::shared_ptr<Session> Make(Options opts) {
    auto [s, err] = NewSessionWithOptions(std::move(opts));
    EXPECT_FALSE(err) << err.Text();
    return s;
  }

  // dir_ is a reference into tmp_, so tmp_ must stay declared first: members are initialised in
  // declaration order.
  commons::testkit::TempDir tmp_{"kvo-session"};
  const fs::path& dir_ = tmp_.path();
};

// Calls loadEnvConfig directly. Credentials need both an ID and a secret, and each value has a
// preferred name plus a second name that is read when the first is empty. The KVO_DEFAULT_ names
// count only while KVO_SDK_LOAD_CONFIG holds a true spelling.
TEST(EnvConfigTest, VariablesAndTheirPrecedence) {
  struct Case {
    std::string name;
    Env env;
    bool enabled;
    std::string id, secret, token, provider, region, profile;
  };
  // In the first case an ID and token without a secret give no credentials, not even the token,
  // and no provider name. In the second, KVO_ACCESS_KEY_ID is present but empty, so KVO_ACCESS_KEY
  // supplies ID2 and KVO_SECRET_KEY supplies S2.
  const Case cases[] = {
      {"id without secret gives no credentials at all",
       {{"KVO_ACCESS_KEY_ID", "ID"}, {"KVO_SESSION_TOKEN", "TOK"}},
       false,
       "",
       "",
       "",
       "",
       "",
       ""},
      {"second names when the first are empty",
       {{"KVO_ACCESS_KEY_ID", ""}, {"KVO_ACCESS_KEY", "ID2"}, {"KVO_SECRET_KEY", "S2"}},
       false,
       "ID2",
       "S2",
       "",
       "EnvConfigCredentials",
       "",
       ""},
      {"first names win",
       {{"KVO_ACCESS_KEY_ID", "ID1"},
        {"KVO_ACCESS_KEY", "ID2"},
        {"KVO_SECRET_ACCESS_KEY", "S1"},
        {"KVO_SECRET_KEY", "S2"},
        {"KVO_SESSION_TOKEN", "T"}},
       false,
       "ID1",
       "S1",
       "T",
       "EnvConfigCredentials",
       "",
       ""},
      {"default region and profile ignored while the shared config is off",
       {{"KVO_DEFAULT_REGION", "dr"}, {"KVO_DEFAULT_PROFILE", "dp"}},
       false,
       "",
       "",
       "",
       "",
       "",
       ""},
      {"default region and profile with the shared config on",
       {{"KVO_DEFAULT_REGION", "dr"},
        {"KVO_DEFAULT_PROFILE", "dp"},
        {"KVO_SDK_LOAD_CONFIG", "true"}},
       true,
       "",
       "",
       "",
       "",
       "dr",
       "dp"},
      {"first region and profile names win",
       {{"KVO_REGION", "r"},
        {"KVO_DEFAULT_REGION", "dr"},
        {"KVO_PROFILE", "p"},
        {"KVO_DEFAULT_PROFILE", "dp"},
        {"KVO_SDK_LOAD_CONFIG", "1"}},
       true,
       "",
       "",
       "",
       "",
       "r",
       "p"},
  };
  for (const auto& c : cases) {
    const envConfig e = loadEnvConfig(Getenv(c.env));
    EXPECT_EQ(e.EnableSharedConfig, c.enabled) << c.name;
    EXPECT_EQ(e.Creds.AccessKeyID, c.id) << c.name;
    EXPECT_EQ(e.Creds.SecretAccessKey, c.secret) << c.name;
    EXPECT_EQ(e.Creds.SessionToken, c.token) << c.name;
    EXPECT_EQ(e.Creds.ProviderName, c.provider) << c.name;
    EXPECT_EQ(e.Region, c.region) << c.name;
    EXPECT_EQ(e.Profile, c.profile) << c.name;
  }
  // The file and CA bundle paths are returned as given; none of these paths exists, and loading
  // still succeeds.
  const envConfig files = loadEnvConfig(Getenv(
      {{"KVO_SHARED_CREDENTIALS_FILE", "/c"}, {"KVO_CONFIG_FILE", "/f"}, {"KVO_CA_BUNDLE", "/b"}}));
  EXPECT_EQ(files.SharedCredentialsFile, "/c");
  EXPECT_EQ(files.SharedConfigFile, "/f");
  EXPECT_EQ(files.CustomCABundle, "/b");
  // Unlike loadEnvConfig in the fourth case above, loadSharedEnvConfig takes KVO_DEFAULT_REGION
  // without KVO_SDK_LOAD_CONFIG being set.
  EXPECT_EQ(loadSharedEnvConfig(Getenv({{"KVO_DEFAULT_REGION", "dr"}})).Region, "dr");
}

// Only the exact spellings listed first turn the shared config on. Mixed case such as tRUE, a
// leading space, or words like yes and on leave it off.
TEST(EnvConfigTest, OnlyTheTrueSpellingsEnableTheSharedConfig) {
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(loadEnvConfig(Getenv({{"KVO_SDK_LOAD_CONFIG", v}})).EnableSharedConfig) << v;
  }
  for (std::string v : {"", "0", "f", "false", "False", "yes", "on", "tRUE", " true"}) {
    EXPECT_FALSE(loadEnvConfig(Getenv({{"KVO_SDK_LOAD_CONFIG", v}})).EnableSharedConfig) << v;
  }
}

// The order checked is the caller's non-empty region, then KVO_REGION, then KVO_DEFAULT_REGION and
// the config file's region. The last two are used only when the shared config is on.
TEST_F(SessionTest, RegionPrecedence) {
  const std::string config = tmp_.Write("config", "[default]\nregion = file-region\n");
  struct Case {
    std::string name;
    std::optional<std::string> caller;
    Env env;
    std::string want;
    // Follows KVO_SDK_LOAD_CONFIG by default; SharedConfigOn and SharedConfigOff override the
    // environment's switch.
    SharedConfigState state = SharedConfigByEnvironment;
  };
  // In the next-to-last case, SharedConfigOff stops the file from being read. The region d still
  // wins, because the environment's own switch already let it read KVO_DEFAULT_REGION.
  const Case cases[] = {
      {"caller wins", "caller", {{"KVO_REGION", "env"}}, "caller"},
      {"caller's empty text counts as none", "", {{"KVO_REGION", "env"}}, "env"},
      {"KVO_REGION", std::nullopt, {{"KVO_REGION", "env"}, {"KVO_DEFAULT_REGION", "d"}}, "env"},
      {"default region only with the shared config",
       std::nullopt,
       {{"KVO_DEFAULT_REGION", "d"}},
       ""},
      {"default region with the shared config",
       std::nullopt,
       {{"KVO_DEFAULT_REGION", "d"}, {"KVO_SDK_LOAD_CONFIG", "true"}},
       "d"},
      {"the file's region with the shared config",
       std::nullopt,
       {{"KVO_SDK_LOAD_CONFIG", "true"}},
       "file-region"},
      {"the file's region is not used without it", std::nullopt, {}, ""},
      {"turned off by the options: the file is not used",
       std::nullopt,
       {{"KVO_SDK_LOAD_CONFIG", "true"}},
       "",
       SharedConfigOff},
      {"turned off by the options after the environment read the default region",
       std::nullopt,
       {{"KVO_SDK_LOAD_CONFIG", "true"}, {"KVO_DEFAULT_REGION", "d"}},
       "d",
       SharedConfigOff},
      {"turned on by the options", std::nullopt, {}, "file-region", SharedConfigOn},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.Config.Region = c.caller;
    opts.SharedConfigState = c.state;
    Env env = Base(c.env);
    // The same config file is set for every case, so whether its region appears depends only on
    // the shared-config state.
    env["KVO_CONFIG_FILE"] = config;
    opts.Env = Getenv(env);
    auto s = Make(std::move(opts));
    ASSERT_NE(s, nullptr) << c.name;
    // value_or maps an unset region to a marker text. A wanted value of "" therefore shows the
    // region was set to empty, not left unset.
    EXPECT_EQ(s->Config->Region.value_or("<unset>"), c.want) << c.name;
  }
}

// Environment keys come before the shared credentials file. The profile is taken from
// Options::Profile when it is non-empty, otherwise from KVO_PROFILE, otherwise the default
// section.
TEST_F(SessionTest, CredentialPrecedence) {
  const std::string creds = tmp_.Write("credentials",
                                       "[default]\nkvo_access_key_id = FILE_ID\n"
                                       "kvo_secret_access_key = FILE_SECRET\n"
                                       "[other]\nkvo_access_key_id = OTHER_ID\n"
                                       "kvo_secret_access_key = OTHER_SECRET\n");
  const Env envCreds{{"KVO_ACCESS_KEY_ID", "ENV_ID"}, {"KVO_SECRET_ACCESS_KEY", "ENV_SECRET"}};
  struct Case {
    std::string name;
    Env env;
    std::string profileOption;
    std::string wantID, wantProvider;
  };
  const Case cases[] = {
      {"environment first", envCreds, "", "ENV_ID", "EnvConfigCredentials"},
      {"then the shared file", {}, "", "FILE_ID", "SharedConfigCredentials: " + creds},
      {"profile from the environment",
       {{"KVO_PROFILE", "other"}},
       "",
       "OTHER_ID",
       "SharedConfigCredentials: " + creds},
      {"the option's profile beats the environment's",
       {{"KVO_PROFILE", "default"}},
       "other",
       "OTHER_ID",
       "SharedConfigCredentials: " + creds},
  };
  for (const auto& c : cases) {
    Options opts;
    Env env = Base(c.env);
    env["KVO_SHARED_CREDENTIALS_FILE"] = creds;
    opts.Env = Getenv(env);
    opts.Profile = c.profileOption;
    auto s = Make(std::move(opts));
    ASSERT_NE(s, nullptr) << c.name;
    // ProviderName shows which source answered Get; for the shared file it ends with that file's
    // path.
    auto [v, err] = s->Config->Credentials->Get();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(v.AccessKeyID, c.wantID) << c.name;
    EXPECT_EQ(v.ProviderName, c.wantProvider) << c.name;
  }
}

// The gateway's own record: nothing from outside replaces its credentials or
// region, yet the credentials file is still read and a broken one stops it.
TEST_F(SessionTest, CallerCredentialsAndRegionStay) {
  // The record sets a local endpoint, unsigned credentials, a region and zero retries. Each of
  // these must survive the competing values below.
  kvo::Config gateway;
  gateway.Credentials = credentials::UnsignedCredentials();
  gateway.Endpoint = "127.0.0.1:8000/skylantern";
  gateway.Region = "localSkylantern";
  gateway.DisableSSL = true;
  gateway.MaxRetries = 0;
  const std::string good = tmp_.Write("good",
                                      "[default]\nkvo_access_key_id = F\n"
                                      "kvo_secret_access_key = S\nregion = file\n");
  // The environment offers its own keys and region and turns the shared config on, so every
  // outside source competes with the caller's record.
  Env env = Base({{"KVO_ACCESS_KEY_ID", "E"},
                  {"KVO_SECRET_ACCESS_KEY", "S"},
                  {"KVO_REGION", "env"},
                  {"KVO_SDK_LOAD_CONFIG", "true"}});
  env["KVO_SHARED_CREDENTIALS_FILE"] = good;

  Options opts;
  opts.Config = gateway;
  opts.Env = Getenv(env);
  auto s = Make(opts);
  ASSERT_NE(s, nullptr);
  // The same unsigned provider is kept, so neither the environment's keys nor the file's replaced
  // it.
  EXPECT_EQ(s->Config->Credentials, credentials::UnsignedCredentials());
  EXPECT_EQ(s->Config->Region, "localSkylantern");
  EXPECT_EQ(s->Config->MaxRetries, 0);

  // With an explicit endpoint, ClientConfig only adds the scheme, http because DisableSSL is set.
  // SigningName stays empty, and the signing region comes from the record.
  const client::Config cc = s->ClientConfig("logs");
  EXPECT_EQ(cc.Endpoint, "http://127.0.0.1:8000/skylantern");
  EXPECT_EQ(cc.SigningRegion, "localSkylantern");
  EXPECT_EQ(cc.SigningName, "");

  // A credentials file that the INI reader refuses makes creation fail, even though the caller
  // supplied its own credentials.
  env["KVO_SHARED_CREDENTIALS_FILE"] = tmp_.Write("bad", "[default]\nnot a key line\n");
  opts.Env = Getenv(env);
  auto [none, err] = NewSessionWithOptions(opts);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(err.As<SharedConfigLoadError>(), nullptr) << err.Text();
  // Must turns the same failure into a thrown MustFailure.
  EXPECT_THROW(Must(NewSessionWithOptions(opts)), MustFailure);
}

// An empty SharedConfigFiles list reads no file, and no list reads both files named in the
// environment. With the shared config off, only the credentials file is read.
TEST_F(SessionTest, PresentButEmptyFileListReadsNoFile) {
  Env env = Base({{"KVO_SDK_LOAD_CONFIG", "true"}});
  // Both files hold garbage, so reading either one fails creation; that makes every read
  // observable.
  env["KVO_SHARED_CREDENTIALS_FILE"] = tmp_.Write("bad1", "garbage\n");
  env["KVO_CONFIG_FILE"] = tmp_.Write("bad2", "garbage\n");
  Options opts;
  opts.Env = Getenv(env);
  opts.SharedConfigFiles = std::vector<std::string>{};
  EXPECT_NE(Make(opts), nullptr);
  opts.SharedConfigFiles.reset();
  EXPECT_TRUE(NewSessionWithOptions(opts).err) << "without the option both files are read";
  opts.SharedConfigState = SharedConfigOff;
  EXPECT_TRUE(NewSessionWithOptions(opts).err) << "the credentials file is read regardless";
  // Only the garbage config file is left, and it is skipped while the shared config is off.
  env.erase("KVO_SHARED_CREDENTIALS_FILE");
  opts.Env = Getenv(env);
  EXPECT_NE(Make(opts), nullptr) << "with the shared config off the config file is not read";
}

// Runs once without a profile and once with KVO_PROFILE set to p1. With nothing configured, each
// of the three providers fails, and the chain returns all three causes.
TEST_F(SessionTest, FallbackChainOfThree) {
  for (const bool named : {false, true}) {
    Options opts;
    // Set so that the chain's error can be examined cause by cause.
    opts.Config.CredentialsChainVerboseErrors = true;
    opts.Env = Getenv(Base(named ? Env{{"KVO_PROFILE", "p1"}} : Env{}));
    auto s = Make(std::move(opts));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->Config->Credentials, credentials::UnsignedCredentials());
    auto [v, err] = s->Config->Credentials->Get();
    ASSERT_TRUE(err);
    const auto* batch = err.As<kvoerr::BatchedErrors>();
    ASSERT_NE(batch, nullptr) << err.Text();
    EXPECT_EQ(batch->Code(), "NoCredentialProviders");
    const auto causes = batch->OrigErrs();
    // The causes are in the order environment, shared file, then the container endpoint that Base
    // sets in every environment.
    ASSERT_EQ(causes.size(), 3u);
    EXPECT_EQ(kvoerr::CodeOf(causes[0]), "EnvAccessKeyNotFound");
    EXPECT_EQ(causes[0].As<kvoerr::Error>()->Message(),
              "failed to find credentials in the environment.");
    EXPECT_EQ(kvoerr::CodeOf(causes[1]), "SharedCredsLoad");
    // With p1 the message reads "failed to load profile, p1.". Without a profile the name is
    // empty, not default.
    EXPECT_EQ(causes[1].As<kvoerr::Error>()->Message(),
              named ? "failed to load profile, p1." : "failed to load profile, .");
    EXPECT_EQ(kvoerr::CodeOf(causes[2]), "CredentialsEndpointError");
  }
}

// A configured endpoint is used as given, with a scheme added only when it has none. An empty
// endpoint is resolved from the service name and region, which also sets SigningName to the
// service name.
TEST_F(SessionTest, ClientConfigResolvesOrAddsAScheme) {
  struct Case {
    std::string name;
    kvo::Config cfg;
    std::string endpoint, signingRegion, signingName;
  };
  // Every case starts from region na-east-1, and a lambda changes the rest.
  auto with = [](auto fn) {
    kvo::Config c;
    c.Region = "na-east-1";
    fn(c);
    return c;
  };
  const Case cases[] = {
      {"host, port and path over plain HTTP", with([](kvo::Config& c) {
         c.Endpoint = "localhost:8000/a/b";
         c.DisableSSL = true;
       }),
       "http://localhost:8000/a/b", "na-east-1", ""},
      {"a scheme is kept", with([](kvo::Config& c) { c.Endpoint = "custom://host"; }),
       "custom://host", "na-east-1", ""},
      {"an empty endpoint is resolved", with([](kvo::Config& c) { c.Endpoint = ""; }),
       "https://logs.na-east-1.kvocloud.com", "na-east-1", "logs"},
      {"resolved with the record's options", with([](kvo::Config& c) { c.DisableSSL = true; }),
       "http://logs.na-east-1.kvocloud.com", "na-east-1", "logs"},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.Config = c.cfg;
    opts.Env = Getenv(Base());
    auto s = Make(std::move(opts));
    ASSERT_NE(s, nullptr);
    const client::Config cc = s->ClientConfig("logs");
    EXPECT_EQ(cc.Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(cc.SigningRegion, c.signingRegion) << c.name;
    EXPECT_EQ(cc.SigningName, c.signingName) << c.name;
    ASSERT_NE(cc.Config, nullptr);
    EXPECT_NE(cc.Config, s->Config) << "a copy, so a client cannot change the session";
  }

  Options opts;
  opts.Config.Region = "na-east-1";
  opts.Env = Getenv(Base());
  auto s = Make(std::move(opts));
  kvo::Config more;
  more.Region = "sn-north-1";
  // The extra config applies to this client only: its region sn-north-1 chooses the resolved
  // endpoint, while the session keeps na-east-1.
  const client::Config cc = s->ClientConfig("tkr", {&more});
  EXPECT_EQ(cc.Endpoint, "https://tkr.sn-north-1.kvocloud.sn");
  EXPECT_EQ(s->Config->Region, "na-east-1");
}

// Validate holds the endpoint handler and the parameter handler, once each. DisableParamValidation
// drops the parameter handler, and a copy that sets it false adds the handler back exactly once.
TEST_F(SessionTest, ParameterValidationOnceOrNotAtAll) {
  const auto names = [](const Session& s) { return s.Handlers.Validate.Names(); };
  const std::string endpoint = corehandlers::ValidateEndpointHandler().Name;
  const std::string params = corehandlers::ValidateParametersHandler().Name;

  Options opts;
  opts.Env = Getenv(Base());
  auto s = Make(opts);
  EXPECT_EQ(names(*s), (std::vector<std::string>{endpoint, params}));
  // Copying twice must neither duplicate nor drop a handler.
  EXPECT_EQ(names(*s->Copy()->Copy()), (std::vector<std::string>{endpoint, params}));

  opts.Config.DisableParamValidation = true;
  auto off = Make(opts);
  EXPECT_EQ(names(*off), std::vector<std::string>{endpoint});
  EXPECT_EQ(names(*off->Copy()), std::vector<std::string>{endpoint});
  kvo::Config on;
  on.DisableParamValidation = false;
  EXPECT_EQ(names(*off->Copy({&on})), (std::vector<std::string>{endpoint, params}));
}

// Must returns the session when the error is empty. Otherwise it throws a MustFailure that carries
// the error, whose what() joins the code and message with a colon.
TEST_F(SessionTest, MustCarriesTheError) {
  Options opts;
  opts.Env = Getenv(Base());
  auto [s, err] = NewSessionWithOptions(opts);
  EXPECT_EQ(Must(s, err), s);
  const auto failure = kvoerr::New("Code", "message");
  try {
    Must(nullptr, failure);
    ADD_FAILURE() << "Must returned";
  } catch (const MustFailure& f) {
    EXPECT_EQ(f.Err(), failure);
    EXPECT_STREQ(f.what(), "Code: message");
  }
}

TEST(SessionDeathTest, UncaughtMustEndsWithStatusTwo) {
  // The threadsafe style re-runs the test binary for the death test, which suits a statement that
  // starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A thread of its own, since the test framework would catch the failure.
  EXPECT_EXIT(
      std::thread([] { Must(nullptr, kvoerr::New("SharedConfigLoadError", "broken")); }).join(),
      ::testing::ExitedWithCode(2), "SharedConfigLoadError: broken");
}

// The role is assumed with the source profile's keys, through the caller's
// explicit endpoint; the settings of the profile reach the token service.
TEST_F(SessionTest, AssumeRoleThroughTheTokenService) {
  // What a program that assumes roles sets at start-up.
  credentials::tkrcreds::SetClientMaker(
      [](client::ConfigProvider& p) { return kvo::service::tkr::New(p); });
  // Clears the client maker when the test ends, even after a failed ASSERT, so later tests do not
  // inherit it.
  struct Unset {
    ~Unset() { credentials::tkrcreds::SetClientMaker(nullptr); }
  } unset;
  // svc answers requests to its root path with an assume-role reply that holds the role keys and
  // an expiry far in the future.
  qovmetadata::testing::StandIn svc;
  svc.On("/", {200, qovmetadata::testing::AssumeRoleReply("ROLE_ID", "ROLE_SECRET", "ROLE_TOKEN",
                                                          "2099-01-01T00:00:00Z")});
  // The default profile assumes a role with base as its source and sets every optional role field,
  // so each field must reach the request.
  const std::string config =
      tmp_.Write("config",
                 "[default]\nrole_krn = krn:kvo:iam::123456789012:role/ops\nsource_profile = base\n"
                 "external_id = ext-1\nmfa_serial = krn:kvo:iam::123456789012:mfa/gw\n"
                 "role_session_name = gw-session\n"
                 "[base]\nkvo_access_key_id = BASE_ID\n"
                 "kvo_secret_access_key = BASE_SECRET\n");
  Options opts;
  // The caller's endpoint sends every client, the token service included, to svc.
  opts.Config.Endpoint = svc.URL();
  opts.Config.Region = "na-east-1";
  // Any retry wait returns at once.
  opts.Config.SleepDelay = [](std::chrono::nanoseconds) {};
  // The MFA token provider always answers 123456, which must show up as TokenCode.
  opts.AssumeRoleTokenProvider = [] { return commons::errors::Result<std::string>{"123456", {}}; };
  Env env = Base({{"KVO_SDK_LOAD_CONFIG", "true"}});
  env["KVO_CONFIG_FILE"] = config;
  opts.Env = Getenv(env);
  auto s = Make(opts);
  ASSERT_NE(s, nullptr);
  // Credentials are fetched on the first Get, so creating the session sends nothing.
  EXPECT_TRUE(svc.Requests().empty()) << "nothing is asked before credentials are needed";
  auto [v, err] = s->Config->Credentials->Get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.AccessKeyID, "ROLE_ID");
  EXPECT_EQ(v.SessionToken, "ROLE_TOKEN");
  const auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body is form-encoded, so the colons and slashes in the role and MFA names appear as %3A
  // and %2F.
  for (std::string part :
       {"Action=AssumeRole", "RoleKrn=krn%3Akvo%3Aiam%3A%3A123456789012%3Arole%2Fops",
        "ExternalId=ext-1", "SerialNumber=krn%3Akvo%3Aiam%3A%3A123456789012%3Amfa%2Fgw",
        "TokenCode=123456", "RoleSessionName=gw-session"}) {
    EXPECT_NE(seen[0].body.find(part), std::string::npos) << part << " in " << seen[0].body;
  }
  // The Authorization header carries the signing key ID followed by a slash, which shows the base
  // profile's key signed the request.
  EXPECT_NE(seen[0].Header("Authorization").find("BASE_ID/"), std::string::npos)
      << "signed with the source profile's key: " << seen[0].Header("Authorization");

  // Without KVO_SDK_LOAD_CONFIG the config file and its role settings are not read. Get fails, and
  // svc still holds only the one earlier request.
  env.erase("KVO_SDK_LOAD_CONFIG");
  opts.Env = Getenv(env);
  auto plain = Make(opts);
  ASSERT_NE(plain, nullptr);
  auto [none, err2] = plain->Config->Credentials->Get();
  EXPECT_TRUE(err2) << "without the shared config the role is not assumed";
  EXPECT_EQ(svc.Requests().size(), 1u);
}

// An MFA serial on the role with no AssumeRoleTokenProvider makes creation itself fail, before any
// Get.
TEST_F(SessionTest, AssumeRoleWithMFANeedsATokenProvider) {
  const std::string config =
      tmp_.Write("config",
                 "[default]\nrole_krn = krn:role/r\nsource_profile = base\n"
                 "mfa_serial = krn:mfa/device\n"
                 "[base]\nkvo_access_key_id = B\nkvo_secret_access_key = S\n");
  Options opts;
  Env env = Base({{"KVO_SDK_LOAD_CONFIG", "true"}});
  env["KVO_CONFIG_FILE"] = config;
  opts.Env = Getenv(env);
  auto [s, err] = NewSessionWithOptions(opts);
  EXPECT_EQ(s, nullptr);
  ASSERT_NE(err.As<AssumeRoleTokenProviderNotSetError>(), nullptr) << err.Text();
  EXPECT_EQ(err.Text(),
            "AssumeRoleTokenProviderNotSetError: assume role with MFA enabled, but "
            "AssumeRoleTokenProvider session option not set.");
}

}  // namespace
}  // namespace kvo::session
