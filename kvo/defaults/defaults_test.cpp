/*
 * Tests for the defaults package: the record Config builds from an environment, the choice
 * chooseRemote makes among a full credentials URL, a relative path and the instance role, the
 * providers built from that choice, and the shared file paths. Every test passes a RecordingEnv
 * instead of the process environment, so it fixes the variables the code sees and records which
 * names were read. Most provider tests only inspect the provider's concrete type and its client's
 * endpoint. FullURLProviderAsksThatURL is the only test that sends a request, and it sends it to a
 * local StandIn service.
 */
#include "kvo/defaults/defaults.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commons/http/transport.h"
#include "kvo/credentials/endpointcreds/endpointcreds.h"
#include "kvo/credentials/qovrolecreds/qovrolecreds.h"
#include "kvo/endpoints/endpoints.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/logger.h"
#include "kvo/qovmetadata/standin.h"

namespace kvo::defaults {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// A map-backed environment that also records every name asked for. An absent name reads as the
// empty string, as an unset variable would. The function from fn captures this, so the
// RecordingEnv must outlive every call to it.
struct RecordingEnv {
  Env values;
  std::set<std::string, std::less<>> read;
  Getenv fn() {
    return [this](std::string_view name) {
      // The name is recorded before the lookup, so names that were asked for but are unset also
      // appear in read; RemoteChoice relies on this to show that the relative variable was never
      // consulted.
      read.emplace(name);
      const auto it = values.find(name);
      return it == values.end() ? std::string() : it->second;
    };
  }
};

// Keeps the values of each Log call as one entry, so tests can count calls and check each value
// separately.
struct Lines final : kvo::Logger {
  void Log(const std::vector<std::string>& values) override { lines.push_back(values); }
  std::vector<std::vector<std::string>> lines;
};

// Reads first with an empty environment and then with KVO_REGION set. Comparing the two shared
// pointers shows that the second call built a new record and did not hand back a cached one.
TEST(DefaultsTest, ConfigRecord) {
  RecordingEnv env;
  const auto cfg = Config(env.fn());
  EXPECT_EQ(cfg->Credentials, credentials::UnsignedCredentials());
  // An unset region gives an optional holding the empty string, not an empty optional.
  EXPECT_EQ(cfg->Region, std::optional<std::string>("")) << "set even when KVO_REGION is absent";
  EXPECT_EQ(cfg->HTTPClient, commons::http::DefaultHTTPClient());
  EXPECT_EQ(cfg->MaxRetries, -1);
  EXPECT_NE(cfg->Logger, nullptr);
  EXPECT_EQ(cfg->LogLevel, kvo::LevelOff);
  // This compares pointers: the record holds the very table builtinPartitions returns.
  EXPECT_EQ(cfg->EndpointResolver, endpoints::builtinPartitions()) << "the table itself";
  EXPECT_FALSE(cfg->Endpoint.has_value());
  EXPECT_FALSE(cfg->DisableSSL.has_value());

  env.values["KVO_REGION"] = "na-west-2";
  const auto again = Config(env.fn());
  EXPECT_EQ(again->Region, "na-west-2");
  EXPECT_NE(again, cfg) << "a new record on every call";
}

TEST(DefaultsTest, RemoteChoice) {
  using K = RemoteChoice::Kind;
  struct Case {
    std::string name;
    Env env;
    K kind;
    std::string url, message;
  };
  // The text every refused-host message ends with.
  const std::string onlyLoopback = ", only localhost and 127.0.0.1 are valid.";
  const Case cases[] = {
      {"nothing set: instance role", {}, K::kInstanceRole, "", ""},
      {"loopback name with a port",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:8080/creds"}},
       K::kEndpoint,
       "http://localhost:8080/creds",
       ""},
      {"loopback address",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "https://127.0.0.1/x?y=1"}},
       K::kEndpoint,
       "https://127.0.0.1/x?y=1",
       ""},
      {"full URL wins over the relative path",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/"},
        {"KVO_CONTAINER_CREDENTIALS_RELATIVE_URI", "/rel"}},
       K::kEndpoint,
       "http://127.0.0.1:9/",
       ""},
      {"relative path below the container endpoint",
       {{"KVO_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}},
       K::kEndpoint,
       "http://169.254.170.8/v2/credentials/abc",
       ""},
      {"remote host",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.7/creds"}},
       K::kRefused,
       "",
       "invalid host address, \"192.0.2.7\"" + onlyLoopback},
      {"another loopback address",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.2/"}},
       K::kRefused,
       "",
       "invalid host address, \"127.0.0.2\"" + onlyLoopback},
      {"IPv6 loopback",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:80/"}},
       K::kRefused,
       "",
       "invalid host address, \"::1\"" + onlyLoopback},
      {"letter case",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://LocalHost/"}},
       K::kRefused,
       "",
       "invalid host address, \"LocalHost\"" + onlyLoopback},
      {"loopback only as user information",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost@192.0.2.7/"}},
       K::kRefused,
       "",
       "invalid host address, \"192.0.2.7\"" + onlyLoopback},
      {"loopback only as user and password",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:80@192.0.2.7/"}},
       K::kRefused,
       "",
       "invalid host address, \"192.0.2.7\"" + onlyLoopback},
      {"loopback only in the fragment",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.7#@localhost/"}},
       K::kRefused,
       "",
       "invalid host address, \"192.0.2.7\"" + onlyLoopback},
      {"no host",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "/just/a/path"}},
       K::kRefused,
       "",
       "invalid host address, \"\"" + onlyLoopback},
      {"relative text that moves the host",
       {{"KVO_CONTAINER_CREDENTIALS_RELATIVE_URI", "@192.0.2.7/creds"}},
       K::kRefused,
       "",
       "invalid relative URI, host \"192.0.2.7\" is not 169.254.170.8"},
      {"relative text that extends the host",
       {{"KVO_CONTAINER_CREDENTIALS_RELATIVE_URI", ".example.net/creds"}},
       K::kRefused,
       "",
       "invalid relative URI, host \"169.254.170.8.example.net\" is not 169.254.170.8"},
  };
  for (const auto& c : cases) {
    // A fresh RecordingEnv for each case, so read holds only what this lookup asked for.
    RecordingEnv env{c.env, {}};
    const RemoteChoice got = chooseRemote(env.fn());
    EXPECT_EQ(got.kind, c.kind) << c.name;
    if (c.kind == K::kEndpoint) {
      EXPECT_EQ(got.URL, c.url) << c.name;
    }
    EXPECT_EQ(got.Message, c.message) << c.name;
    if (c.kind == K::kRefused) {
      ASSERT_NE(got.Err.As<kvoerr::Error>(), nullptr) << c.name;
      EXPECT_EQ(got.Err.As<kvoerr::Error>()->Code(), "CredentialsEndpointError") << c.name;
      EXPECT_EQ(got.Err.As<kvoerr::Error>()->Message(), c.message) << c.name;
      // A host refusal carries no cause; only a parser failure does, as UnparsableFullURL shows.
      EXPECT_FALSE(got.Err.As<kvoerr::Error>()->OrigErr()) << c.name;
    }
    // Whether the full URL is accepted or refused, the relative variable must not even be read.
    if (c.env.contains("KVO_CONTAINER_CREDENTIALS_FULL_URI")) {
      EXPECT_FALSE(env.read.contains("KVO_CONTAINER_CREDENTIALS_RELATIVE_URI")) << c.name;
    }
  }
}

// An unclosed IPv6 bracket makes the parser fail. The parser's error is kept in ParseErr and also
// as the cause of Err.
TEST(DefaultsTest, UnparsableFullURL) {
  RecordingEnv env{{{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1/creds"}}, {}};
  const RemoteChoice got = chooseRemote(env.fn());
  ASSERT_EQ(got.kind, RemoteChoice::Kind::kRefused);
  // rfind starting at position 0 can only match at the start, so this checks for a prefix.
  EXPECT_EQ(got.Message.rfind("invalid URL, ", 0), 0u) << got.Message;
  ASSERT_TRUE(got.ParseErr);
  EXPECT_EQ(got.Err.As<kvoerr::Error>()->OrigErr(), got.ParseErr);
}

TEST(DefaultsTest, RefusedURLGivesAnErrorProviderAndOneLogLine) {
  // The provider must fail the same way with or without a logger; the logger decides only whether
  // a line is written.
  for (const bool withLogger : {true, false}) {
    auto lines = std::make_shared<Lines>();
    kvo::Config cfg;
    if (withLogger) cfg.Logger = lines;
    const auto provider = localHTTPCredProvider(cfg, {}, "http://192.0.2.7/creds");
    auto [v, err] = provider->Retrieve();
    EXPECT_EQ(v.ProviderName, "CredentialsEndpointProvider");
    EXPECT_EQ(v.AccessKeyID, "");
    EXPECT_EQ(kvoerr::CodeOf(err), "CredentialsEndpointError");
    // The error provider reports that it is not expired.
    EXPECT_FALSE(provider->IsExpired());
    if (withLogger) {
      ASSERT_EQ(lines->lines.size(), 1u);
      const auto& l = lines->lines[0];
      ASSERT_EQ(l.size(), 3u);
      EXPECT_EQ(l[0], "Ignoring, HTTP credential provider");
      EXPECT_EQ(l[1],
                "invalid host address, \"192.0.2.7\", only localhost and 127.0.0.1 are valid.");
      // A host refusal has no parser error, and that empty error prints as "<nil>".
      EXPECT_EQ(l[2], "<nil>");
    }
  }
  auto lines = std::make_shared<Lines>();
  kvo::Config cfg;
  cfg.Logger = lines;
  // An empty URL parses to no host, so it is refused and still logs one line.
  const auto provider = localHTTPCredProvider(cfg, {}, "");
  EXPECT_EQ(kvoerr::CodeOf(provider->Retrieve().err), "CredentialsEndpointError")
      << "an empty URL names no host";
  ASSERT_EQ(lines->lines.size(), 1u);
}

using credentials::endpointcreds::Provider;
using credentials::qovrolecreds::QOVRoleProvider;
using qovmetadata::testing::StandIn;

// Reads the endpoint that a provider's client would call. An endpointcreds provider holds its
// client directly, while a QOVRoleProvider holds a metadata client that wraps one. Any other type
// returns a marker string, so a wrong choice shows up in the failure message.
std::string EndpointOf(const std::shared_ptr<credentials::Provider>& p) {
  if (const auto* e = dynamic_cast<const Provider*>(p.get())) return e->Client->ClientInfo.Endpoint;
  if (const auto* q = dynamic_cast<const QOVRoleProvider*>(p.get())) {
    return q->Client->Client->ClientInfo.Endpoint;
  }
  return "<other provider>";
}

// The accepted full URL is the one asked: the check and the request read it
// with the same parser.
TEST(DefaultsTest, FullURLProviderAsksThatURL) {
  StandIn svc;
  svc.On("/creds", {200, R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T"})"});
  RecordingEnv env{{{"KVO_CONTAINER_CREDENTIALS_FULL_URI", svc.URL() + "/creds"}}, {}};
  kvo::Config cfg = *Config(env.fn());
  // A no-op sleep means any pause between retries costs no time.
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};
  const auto provider = RemoteCredProvider(cfg, qovmetadata::testing::CoreHandlers(), env.fn());
  const auto* ep = dynamic_cast<const Provider*>(provider.get());
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->ExpiryWindow, kRemoteExpiryWindow);
  // The client must target exactly the text of the full URL, with nothing rewritten.
  EXPECT_EQ(ep->Client->ClientInfo.Endpoint, svc.URL() + "/creds");
  auto [v, err] = provider->Retrieve();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.AccessKeyID, "AK");
  EXPECT_EQ(v.ProviderName, "CredentialsEndpointProvider");
  const auto seen = svc.Requests();
  // Exactly one request was made, and it went to the path of the accepted URL.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/creds");
}

// Only the providers' targets are looked at: nothing here is asked, since
// the link-local services are not for tests.
TEST(DefaultsTest, RemoteProviderTable) {
  struct Case {
    std::string name;
    Env env;
    std::string endpoint;
  };
  const Case cases[] = {
      {"loopback name and port",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:8123/c"}},
       "http://localhost:8123/c"},
      {"relative path",
       {{"KVO_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}},
       "http://169.254.170.8/v2/creds"},
      {"neither: instance role through the compiled-in table", {}, "http://169.254.169.254/latest"},
  };
  for (const auto& c : cases) {
    RecordingEnv env{c.env, {}};
    // Config and RemoteCredProvider read the same recorded environment, as a session does.
    const auto provider = RemoteCredProvider(*Config(env.fn()), {}, env.fn());
    EXPECT_EQ(EndpointOf(provider), c.endpoint) << c.name;
    if (const auto* q = dynamic_cast<const QOVRoleProvider*>(provider.get())) {
      EXPECT_EQ(q->ExpiryWindow, kRemoteExpiryWindow);
    }
    if (const auto* e = dynamic_cast<const Provider*>(provider.get())) {
      EXPECT_EQ(e->ExpiryWindow, kRemoteExpiryWindow);
    }
  }

  // No resolver configured: the compiled-in table all the same.
  kvo::Config bare;
  // A record without an EndpointResolver still reaches the metadata host, because qovRoleProvider
  // falls back to builtinPartitions.
  EXPECT_EQ(EndpointOf(qovRoleProvider(bare, {})), "http://169.254.169.254/latest");
}

TEST(DefaultsTest, UnresolvableMetadataEndpointFailsBeforeSending) {
  kvo::Config cfg;
  // An empty partitions table has no partition to fall back to, so every lookup fails.
  cfg.EndpointResolver = std::make_shared<endpoints::partitions>();  // resolves nothing
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};
  const auto provider = qovRoleProvider(cfg, qovmetadata::testing::CoreHandlers());
  // The failed lookup leaves the client's endpoint as the empty string. Retrieve then fails with
  // MissingEndpoint wrapped in QOVRoleRequestError, and the provider's name is still set.
  EXPECT_EQ(EndpointOf(provider), "");
  auto [v, err] = provider->Retrieve();
  const auto* e = err.As<kvoerr::Error>();
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code(), "QOVRoleRequestError");
  EXPECT_EQ(kvoerr::CodeOf(e->OrigErr()), "MissingEndpoint") << err.Text();
  EXPECT_EQ(v.ProviderName, "QOVRoleProvider");
}

TEST(DefaultsTest, SharedFilePaths) {
  RecordingEnv env{{{"HOME", "/home/me"}}, {}};
  // Each path is HOME joined with .kvo and the file name.
  EXPECT_EQ(SharedCredentialsFilename(env.fn()), "/home/me/.kvo/credentials");
  EXPECT_EQ(SharedConfigFilename(env.fn()), "/home/me/.kvo/config");
}

}  // namespace
}  // namespace kvo::defaults
