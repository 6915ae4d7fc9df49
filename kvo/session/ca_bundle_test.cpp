#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "commons/http/message.h"
#include "commons/http/raw_server.h"
#include "commons/http/transport.h"
#include "kvo/session/session.h"

namespace kvo::session {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TLS server on a free loopback port that answers every request with 200.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key)
      : server_(
            [](const commons::http::RawServer::Request&) {
              return std::optional<commons::http::RawServer::Reply>(
                  {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                   .close = true});
            },
            commons::http::RawServer::Tls{cert, key}) {}
  int port() const { return server_.port(); }

 private:
  commons::http::RawServer server_;
};

class CABundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvo-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
  void TearDown() override { fs::remove_all(dir_); }

  void Run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Options WithBundle(const std::string& path) {
    Options opts;
    opts.Env = [this, path](std::string_view name) {
      if (name == "HOME") return dir_.string();
      if (name == "KVO_CA_BUNDLE") return path;
      return std::string();
    };
    return opts;
  }

  static commons::errors::Error Get(commons::http::HTTPClient& client, int port) {
    commons::http::HTTPRequest req;
    req.url = commons::http::ParseURL("https://127.0.0.1:" + std::to_string(port) + "/").value;
    auto [resp, err] = client.Do(req);
    if (!err && resp->statusCode != 200) return commons::errors::New("unexpected status");
    return err;
  }

  fs::path dir_;
};

TEST_F(CABundleTest, SessionTrustsExactlyTheBundleAndLeavesTheSharedClientAlone) {
  const std::string d = dir_.string();
  TlsServer server(d + "/server.pem", d + "/server.key");
  ASSERT_NE(server.port(), 0);

  const std::string bundle =
      Write("bundle.pem",
            "some notes that are not PEM\n" + Slurp(d + "/ca1.pem") +
                "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                Slurp(d + "/ca2.key"));
  auto [s, err] = NewSessionWithOptions(WithBundle(bundle));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(s->Config->HTTPClient, nullptr);
  EXPECT_NE(s->Config->HTTPClient, commons::http::DefaultHTTPClient());
  EXPECT_FALSE(Get(*s->Config->HTTPClient, server.port()));

  EXPECT_TRUE(Get(*commons::http::DefaultHTTPClient(), server.port()))
      << "the process-wide client keeps the system's roots";
  EXPECT_EQ(commons::http::DefaultHTTPClient()->transport(), commons::http::DefaultTransport());

  auto [other, err2] = NewSessionWithOptions(WithBundle(d + "/ca2.pem"));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(Get(*other->Config->HTTPClient, server.port())) << "another CA is not trusted";
}

// A client of the caller's own over a standard transport takes the bundle
// itself, keeping its other settings; the process-wide one is left alone.
TEST_F(CABundleTest, CallersClientWithAStandardTransportTakesTheBundle) {
  const std::string d = dir_.string();
  TlsServer server(d + "/server.pem", d + "/server.key");
  ASSERT_NE(server.port(), 0);

  commons::http::TransportOptions small;
  small.maxBodyBytes = 4096;
  struct Case {
    const char* name;
    std::shared_ptr<commons::http::Transport> transport;
    size_t maxBodyBytes;
  };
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
    ASSERT_TRUE(Get(*client, server.port())) << "not trusted before";
    Options opts = WithBundle(d + "/ca1.pem");
    opts.Config.HTTPClient = client;
    auto [s, err] = NewSessionWithOptions(opts);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s->Config->HTTPClient, client);
    EXPECT_FALSE(Get(*client, server.port()));
    EXPECT_EQ(client->maxRedirects, 3);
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
  const Case cases[] = {
      {"missing file", d + "/absent.pem", "failed to open custom CA bundle PEM file", true},
      {"directory", d, "failed to open custom CA bundle PEM file", true},
      {"no certificate", Write("keys.pem", Slurp(d + "/ca1.key") + "text\n"),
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
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<kvoerr::Error>()->Message(),
            "unable to load custom CA bundle, HTTPClient's transport unsupported type");
  EXPECT_EQ(reader->tellg(), 0);
}

}  // namespace
}  // namespace kvo::session
