/*
 * Tests how a session takes a custom CA bundle from KVO_CA_BUNDLE or from a reader. The fixture
 * creates two throwaway CAs with openssl and a loopback TLS server whose certificate is signed by
 * the first CA. Each test builds a session over an Env function that points HOME at a temp dir and
 * gives the bundle path. A plain GET then shows which clients trust the server. The tests cover
 * the session's own client, a caller's client, the credential providers' clients and load
 * failures. They also check that the process-wide default client and transport are never changed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "commons/http/message.h"
#include "commons/http/raw_server.h"
#include "commons/http/transport.h"
#include "commons/testkit/temp_dir.h"
#include "kvo/credentials/tkrcreds/tkrcreds.h"
#include "kvo/endpoints/endpoints.h"
#include "kvo/qovmetadata/standin.h"
#include "kvo/session/session.h"
#include "service/tkr/tkr.h"

namespace kvo::session {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as bytes; a file that cannot be opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TLS server on a free loopback port that answers every request with 200:
// the body given for its path (query left out), "ok" for any other.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key,
            std::map<std::string, std::string> bodies = {})
      : bodies_(std::move(bodies)),
        server_(
            [this](const commons::http::RawServer::Request& r) {
              // Matches on the path alone, so "/creds?x=1" finds the "/creds" body.
              const auto it = bodies_.find(r.target.substr(0, r.target.find('?')));
              const std::string body = it == bodies_.end() ? "ok" : it->second;
              // Each reply closes the connection, so every request opens a fresh TLS handshake
              // that the client's roots must accept.
              return std::optional<commons::http::RawServer::Reply>(
                  {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body,
                   .close = true});
            },
            commons::http::RawServer::Tls{cert, key}) {}
  int port() const { return server_.port(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port()); }

 private:
  const std::map<std::string, std::string> bodies_;
  commons::http::RawServer server_;
};

class CABundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    for (std::string ca : {"ca1", "ca2"}) {
      Run("openssl req -x509" + ec + "-keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
          ".pem -days 2 -subj /CN=" + ca);
    }
    Run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d +
        "/server.csr -subj /CN=localhost");
    std::ofstream(d + "/san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca1.pem -CAkey " + d +
        "/ca1.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/san.ext");
  }

  void Run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  Options WithBundle(const std::string& path, std::map<std::string, std::string> more = {}) {
    Options opts;
    // Names not listed resolve to the empty string, as if unset.
    opts.Env = [this, path, more = std::move(more)](std::string_view name) {
      if (name == "HOME") return dir_.string();
      if (name == "KVO_CA_BUNDLE") return path;
      const auto it = more.find(std::string(name));
      return it == more.end() ? std::string() : it->second;
    };
    return opts;
  }

  // Returns no error only for a 200 reply. A refused certificate shows up as the transport error,
  // so a true result means "not trusted".
  static commons::errors::Error Get(commons::http::HTTPClient& client, int port) {
    commons::http::HTTPRequest req;
    req.url = commons::http::ParseURL("https://127.0.0.1:" + std::to_string(port) + "/").value;
    auto [resp, err] = client.Do(req);
    if (!err && resp->statusCode != 200) return commons::errors::New("unexpected status");
    return err;
  }

  commons::testkit::TempDir tmp_{"kvo-ca"};
  // Declared after tmp_, so tmp_ is built before this reference binds to its path.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(CABundleTest, SessionTrustsExactlyTheBundleAndLeavesTheSharedClientAlone) {
  const std::string d = dir_.string();
  TlsServer server(d + "/server.pem", d + "/server.key");
  ASSERT_NE(server.port(), 0);

  // The bundle mixes non-PEM text, ca1's certificate, a malformed certificate block and a private
  // key. The session must still load and trust ca1.
  const std::string bundle =
      tmp_.Write("bundle.pem",
                 "some notes that are not PEM\n" + Slurp(d + "/ca1.pem") +
                     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                     Slurp(d + "/ca2.key"));
  auto [s, err] = NewSessionWithOptions(WithBundle(bundle));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(s->Config->HTTPClient, nullptr);
  // The session gets its own client rather than changing the shared one.
  EXPECT_NE(s->Config->HTTPClient, commons::http::DefaultHTTPClient());
  EXPECT_FALSE(Get(*s->Config->HTTPClient, server.port()));

  EXPECT_TRUE(Get(*commons::http::DefaultHTTPClient(), server.port()))
      << "the process-wide client keeps the system's roots";
  EXPECT_EQ(commons::http::DefaultHTTPClient()->transport(), commons::http::DefaultTransport());

  // A bundle with only ca2 must not trust a server signed by ca1.
  auto [other, err2] = NewSessionWithOptions(WithBundle(d + "/ca2.pem"));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(Get(*other->Config->HTTPClient, server.port())) << "another CA is not trusted";
}

// The clients of the credential providers trust the bundle as the session
// does: credentials from a container endpoint, from the instance role and
// from an assumed role, each served over TLS with a certificate of the
// bundle's authority, are had.
TEST_F(CABundleTest, RemoteCredentialsComeOverTheBundlesTrust) {
  // Lets the assumed-role case build a real tkr client. Unset clears it when the test ends,
  // including an early return from a failed ASSERT.
  credentials::tkrcreds::SetClientMaker(
      [](client::ConfigProvider& p) { return kvo::service::tkr::New(p); });
  struct Unset {
    ~Unset() { credentials::tkrcreds::SetClientMaker(nullptr); }
  } unset;
  // Where the instance-metadata service is found.
  struct At final : endpoints::Resolver {
    explicit At(std::string url) : url(std::move(url)) {}
    // Returns the same URL for every service and region.
    commons::errors::Result<endpoints::ResolvedEndpoint> EndpointFor(
        std::string_view, std::string_view,
        const std::vector<endpoints::OptionFn>&) const override {
      endpoints::ResolvedEndpoint found;
      found.URL = url;
      return {found, {}};
    }
    std::string url;
  };
  const std::string d = dir_.string();
  const std::string expiry = "2099-01-01T00:00:00Z";
  // Each provider reads its own path. The container endpoint reads /creds. The instance role lists
  // role-1 under the metadata path, then reads that role's keys. The assumed role posts to "/".
  // Each body carries a distinct access key.
  TlsServer server(
      d + "/server.pem", d + "/server.key",
      {{"/creds", R"({"AccessKeyId":"EP_ID","SecretAccessKey":"EP_SECRET","Token":"EP_TOKEN",)"
                  R"("Expiration":")" + expiry + R"("})"},
       {"/latest/meta-data/qel/security-credentials", "role-1\n"},
       {"/latest/meta-data/qel/security-credentials/role-1",
        R"({"Code":"Success","AccessKeyId":"QOV_ID","SecretAccessKey":"QOV_SECRET",)"
        R"("Token":"QOV_TOKEN","Expiration":")" + expiry + R"("})"},
       {"/", qovmetadata::testing::AssumeRoleReply("ROLE_ID", "ROLE_SECRET", "ROLE_TOKEN", expiry)}});
  ASSERT_NE(server.port(), 0);
  // The default profile assumes a role with the base profile's static keys as its source.
  const std::string config =
      tmp_.Write("config",
                 "[default]\nrole_krn = krn:kvo:iam::123456789012:role/ops\nsource_profile = base\n"
                 "[base]\nkvo_access_key_id = BASE_ID\nkvo_secret_access_key = BASE_SECRET\n");

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(kvo::Config&)> set;
    const char* want;
  };
  // The expected access key names the provider that answered: "EP_ID" from the container endpoint,
  // "QOV_ID" from instance metadata, and "ROLE_ID" from the assume-role reply.
  const Case cases[] = {
      {"container endpoint",
       {{"KVO_CONTAINER_CREDENTIALS_FULL_URI", server.URL() + "/creds"}},
       nullptr,
       "EP_ID"},
      {"instance role",
       {},
       [&](kvo::Config& c) { c.EndpointResolver = std::make_shared<At>(server.URL() + "/latest"); },
       "QOV_ID"},
      {"assumed role",
       {{"KVO_SDK_LOAD_CONFIG", "true"}, {"KVO_CONFIG_FILE", config}},
       [&](kvo::Config& c) {
         c.Endpoint = server.URL();
         c.Region = "na-east-1";
       },
       "ROLE_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts = WithBundle(d + "/ca1.pem", c.env);
    // A refused certificate fails at once, not after the retryer's waits.
    opts.Config.SleepDelay = [](std::chrono::nanoseconds) {};
    opts.Config.CredentialsChainVerboseErrors = true;
    // Cases without a setter keep the config that WithBundle built.
    if (c.set) c.set(opts.Config);
    auto [s, err] = NewSessionWithOptions(opts);
    EXPECT_FALSE(err) << err.Text();
    // Skips the credential check when session creation failed, since there is no session to read
    // from.
    if (!s) continue;
    auto [v, getErr] = s->Config->Credentials->Get();
    EXPECT_FALSE(getErr) << getErr.Text();
    EXPECT_EQ(v.AccessKeyID, c.want);
  }
  EXPECT_TRUE(Get(*commons::http::DefaultHTTPClient(), server.port()))
      << "the process-wide client keeps the system's roots";
}

// A client of the caller's own over a standard transport takes the bundle
// itself, keeping its other settings; the process-wide one is left alone.
TEST_F(CABundleTest, CallersClientWithAStandardTransportTakesTheBundle) {
  const std::string d = dir_.string();
  TlsServer server(d + "/server.pem", d + "/server.key");
  ASSERT_NE(server.port(), 0);

  // A non-default body limit shows whether the transport's other settings survive the bundle being
  // added.
  commons::http::TransportOptions small;
  small.maxBodyBytes = 4096;
  struct Case {
    const char* name;
    std::shared_ptr<commons::http::Transport> transport;
    size_t maxBodyBytes;
  };
  // A client with no transport is expected to end up on a standard transport with default options,
  // as is one on the shared default transport.
  const Case cases[] = {
      {"made by NewTransport", commons::http::NewTransport(small), 4096},
      {"no transport of its own", nullptr, commons::http::TransportOptions{}.maxBodyBytes},
      {"the default transport", commons::http::DefaultTransport(),
       commons::http::TransportOptions{}.maxBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<commons::http::HTTPClient>(c.transport);
    client->maxRedirects = 3;
    // The assert shows the server is untrusted before the bundle is added.
    ASSERT_TRUE(Get(*client, server.port())) << "not trusted before";
    Options opts = WithBundle(d + "/ca1.pem");
    opts.Config.HTTPClient = client;
    auto [s, err] = NewSessionWithOptions(opts);
    ASSERT_FALSE(err) << err.Text();
    // The caller's object is kept and changed in place, not replaced.
    EXPECT_EQ(s->Config->HTTPClient, client);
    EXPECT_FALSE(Get(*client, server.port()));
    EXPECT_EQ(client->maxRedirects, 3);
    // A result here means the transport is still a standard one. Its body limit shows whether the
    // caller's options were kept.
    auto kept = commons::http::StandardTransportOptions(*client->transport());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->maxBodyBytes, c.maxBodyBytes);
  }
  EXPECT_EQ(commons::http::DefaultHTTPClient()->transport(), commons::http::DefaultTransport());
  EXPECT_TRUE(Get(*commons::http::DefaultHTTPClient(), server.port()));
}

TEST_F(CABundleTest, Failures) {
  const std::string d = dir_.string();
  struct Case {
    std::string name, path, message;
    bool cause;
  };
  // Open failures carry the underlying cause. A readable file with no certificate fails to load
  // with no cause.
  const Case cases[] = {
      {"missing file", d + "/absent.pem", "failed to open custom CA bundle PEM file", true},
      {"directory", d, "failed to open custom CA bundle PEM file", true},
      {"no certificate", tmp_.Write("keys.pem", Slurp(d + "/ca1.key") + "text\n"),
       "failed to load custom CA bundle PEM file", false},
  };
  for (const auto& c : cases) {
    auto [s, err] = NewSessionWithOptions(WithBundle(c.path));
    EXPECT_EQ(s, nullptr) << c.name;
    const auto* e = err.As<kvoerr::Error>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code(), "LoadCustomCABundleError") << c.name;
    EXPECT_EQ(e->Message(), c.message) << c.name;
    EXPECT_EQ(static_cast<bool>(e->OrigErr()), c.cause) << c.name;
  }

  // The caller's reader takes precedence; KVO_CA_BUNDLE is then not opened.
  Options opts = WithBundle(d + "/absent.pem");
  // opts still carries the absent.pem path, so success shows the reader was used instead.
  opts.CustomCABundle = std::make_shared<std::istringstream>(Slurp(d + "/ca1.pem"));
  EXPECT_FALSE(NewSessionWithOptions(opts).err);

  // A client over a transport of its own cannot take the bundle; nothing is read.
  struct Fake final : commons::http::Transport {
    commons::errors::Result<std::shared_ptr<commons::http::HTTPResponse>> RoundTrip(
        commons::http::HTTPRequest&) override {
      return {nullptr, commons::errors::New("unused")};
    }
  };
  auto reader = std::make_shared<std::istringstream>(Slurp(d + "/ca1.pem"));
  opts.CustomCABundle = reader;
  opts.Config.HTTPClient = std::make_shared<commons::http::HTTPClient>(std::make_shared<Fake>());
  auto [s, err] = NewSessionWithOptions(opts);
  // The reader is checked before use: tellg 0 shows nothing was read from it once the transport
  // was refused.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<kvoerr::Error>()->Message(),
            "unable to load custom CA bundle, HTTPClient's transport unsupported type");
  EXPECT_EQ(reader->tellg(), 0);
}

}  // namespace
}  // namespace kvo::session
