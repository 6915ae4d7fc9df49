#include "functions/linkwarden/mqtt/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commons/testkit/eventually.h"
#include "commons/testkit/sockets.h"
#include "commons/testkit/temp_dir.h"
#include "commons/text/strings.h"
#include "functions/linkwarden/config/config.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/logrelay/logrelay.h"
#include "functions/linkwarden/mqtt/clients.h"
#include "functions/linkwarden/mqtt/server.h"
#include "functions/linkwarden/msgtranslator/msgtranslator.h"
#include "logging/testkit/log_capture.h"

// One connection driven over a socket pair, with real TLS and certificates
// made here, and no gateway process: the test is the device on the other
// end, the stand-in router behind the message translator, and whoever asks
// the connection to leave.
namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;
using Wire = std::vector<uint8_t>;

// A guard against a hang only: every wait ends as soon as its event comes.
constexpr auto kPatience = 30s;
constexpr const char* kRouterKrn = "krn:kvo:tessel:::function:Router";
constexpr const char* kRemote = "192.0.2.10:50000";

// ---- certificates -----------------------------------------------------------

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// A P-256 key and a certificate for it, signed by itself.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;

  // padding: the length of a comment that makes the certificate that much
  // larger.
  explicit Identity(const char* commonName, size_t padding = 0)
      : key(EVP_EC_gen("P-256")), cert(X509_new()) {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (padding > 0) {
      const std::string comment(padding, 'c');
      X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  // The size of its DER form.
  size_t Size() const { return static_cast<size_t>(i2d_X509(cert.get(), nullptr)); }

  // What the group document lists for a device that presents this certificate.
  std::string Fingerprint() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert.get(), EVP_sha256(), md, &len);
    return commons::text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }

  void WritePem(const std::string& certPath, const std::string& keyPath) const {
    FILE* f = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
};

// The server's context as the listener makes it, from PEM files; and the
// device's, with its certificate or without one.
struct Tls {
  Identity server{"gateway"};
  Identity device{"dev1"};
  SslCtxPtr serverCtx;
  SslCtxPtr deviceCtx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  SslCtxPtr anonymousCtx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};

  Tls() {
    commons::testkit::TempDir dir("conn-test");
    const std::string cert = (dir.path() / "server.pem").string();
    const std::string key = (dir.path() / "server.key").string();
    server.WritePem(cert, key);
    static const std::string alpn = "mqtt";
    auto ctx = NewServerContext(cert, key, alpn);
    if (ctx.err) throw std::runtime_error(ctx.err.Text());
    serverCtx = ctx.value;
    SSL_CTX_use_certificate(deviceCtx.get(), device.cert.get());
    SSL_CTX_use_PrivateKey(deviceCtx.get(), device.key.get());
    for (SSL_CTX* c : {deviceCtx.get(), anonymousCtx.get()}) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
  }
};

Tls& tls() {
  static Tls* t = new Tls;
  return *t;
}

// ---- packets ----------------------------------------------------------------

Wire Cat(std::initializer_list<Wire> parts) {
  Wire out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Wire Encoded(const mqttcodec::Packet& packet) {
  Wire w;
  const auto err = mqttcodec::Encode(packet, w);
  if (err) throw std::runtime_error("a test packet does not encode");
  return w;
}

// CONNECT, "MQTT" level 4, clean session, keep-alive 60.
Wire Connect(const std::string& clientId) {
  return Encoded(
      mqttcodec::Connect{.clean_session = true, .keep_alive = 60, .client_id = clientId});
}

// PUBLISH with QoS 0.
Wire Publish(const std::string& topic, const std::string& payload, bool retain = false) {
  return Encoded(
      mqttcodec::Publish{.retain = retain, .topic = topic, .payload = mqttcodec::AsBytes(payload)});
}

const Wire kConnackAccepted = {0x20, 0x02, 0x00, 0x00};       // CONNACK, accepted
const Wire kConnackNotAuthorised = {0x20, 0x02, 0x00, 0x05};  // CONNACK, not authorised
const Wire kPingreq = {0xC0, 0x00};
const Wire kPingresp = {0xD0, 0x00};
const Wire kDisconnect = {0xE0, 0x00};
// PUBLISH, QoS 0, its topic's length (5) running past its end (3 bytes).
const Wire kPublishCutShort = {0x30, 0x03, 0x00, 0x05, 'x'};

// ---- the device -------------------------------------------------------------

// The device's end of the socket pair, blocking, with TLS.
class Peer {
 public:
  Peer(Fd fd, SSL_CTX* ctx) : fd_(std::move(fd)), ssl_(SSL_new(ctx)) {
    commons::testkit::SetTimeout(fd_.get(), kPatience);
    SSL_set_fd(ssl_.get(), fd_.get());
  }

  bool Handshake() { return SSL_connect(ssl_.get()) == 1; }

  void Send(const Wire& w) {
    ASSERT_EQ(SSL_write(ssl_.get(), w.data(), static_cast<int>(w.size())),
              static_cast<int>(w.size()));
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_TRUE(commons::testkit::WriteAll(fd_.get(), bytes));
  }

  // The next packet, byte for byte, or empty with what ended the stream.
  struct Got {
    Wire packet;
    mqttcodec::Errc end = mqttcodec::Errc::kOk;
  };
  Got Next() {
    Got got;
    const auto r = mqttcodec::ReadPacket(
        [&](void* buffer, size_t size) -> long {
          const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
          if (n > 0) {
            const auto* b = static_cast<const uint8_t*>(buffer);
            got.packet.insert(got.packet.end(), b, b + n);
            return n;
          }
          return SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        },
        1 << 16);
    if (r.error) got = {{}, r.error.code};
    return got;
  }

  // The packets up to the end of the stream.
  std::vector<Wire> ReadToEnd() {
    std::vector<Wire> packets;
    for (;;) {
      Got got = Next();
      if (got.end == mqttcodec::Errc::kClosed) return packets;
      if (got.end != mqttcodec::Errc::kOk) {
        ADD_FAILURE() << "the stream did not end cleanly: " << static_cast<int>(got.end);
        return packets;
      }
      packets.push_back(std::move(got.packet));
    }
  }

  // Without a TLS session: reads whatever comes until the connection is
  // closed (a reset, when the gateway left bytes of the device unread).
  void ReadRawToEnd() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "not closed: " << std::strerror(errno);
  }

  // The device closes: close_notify, then the end of its half of the stream.
  void Close() {
    (void)SSL_shutdown(ssl_.get());
    ::shutdown(fd_.get(), SHUT_WR);
  }
  // The end of its half of the stream, without close_notify.
  void HangUp() { ::shutdown(fd_.get(), SHUT_WR); }
  // Its first flight (the ClientHello), made in memory by a handshake of
  // its own, so that no answer of the gateway, however quick, moves that
  // handshake on: the test sends what it makes as it likes.
  std::string ClientHello() {
    memory_.reset(SSL_new(SSL_get_SSL_CTX(ssl_.get())));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!memory_ || !in || !out) throw std::runtime_error("no memory handshake");
    SSL_set_bio(memory_.get(), in, out);  // memory_ owns both from here
    return Made();
  }
  // Sends its first flight and waits for nothing.
  void SendClientHello() { SendRaw(ClientHello()); }
  // Reads the gateway's flight into the handshake of ClientHello, and
  // returns the records of its answer (its certificate, key exchange,
  // signature, change of cipher, Finished), unsent.
  std::vector<std::string> SecondFlight() {
    for (;;) {
      char buffer[4096];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        ADD_FAILURE() << "the gateway's flight did not come: " << std::strerror(errno);
        return {};
      }
      BIO_write(SSL_get_rbio(memory_.get()), buffer, static_cast<int>(n));
      if (std::string flight = Made(); !flight.empty()) return Records(flight);
    }
  }
  SSL* ssl() { return ssl_.get(); }
  // The device reads nothing more: what is written to it fails.
  void ShutRead() { ::shutdown(fd_.get(), SHUT_RD); }

 private:
  // What the memory handshake wrote after one more step; it waits for the
  // gateway then.
  std::string Made() {
    const int rc = SSL_connect(memory_.get());
    if (SSL_get_error(memory_.get(), rc) != SSL_ERROR_WANT_READ)
      throw std::runtime_error("the memory handshake failed");
    char* bytes = nullptr;
    const long len = BIO_get_mem_data(SSL_get_wbio(memory_.get()), &bytes);
    std::string made(bytes, static_cast<size_t>(len));
    (void)BIO_reset(SSL_get_wbio(memory_.get()));
    return made;
  }
  static std::vector<std::string> Records(const std::string& bytes) {
    std::vector<std::string> records;
    for (size_t at = 0; at + 5 <= bytes.size();) {
      const size_t length =
          size_t{static_cast<uint8_t>(bytes[at + 3])} << 8 | static_cast<uint8_t>(bytes[at + 4]);
      records.push_back(bytes.substr(at, 5 + length));
      at += 5 + length;
    }
    return records;
  }

  Fd fd_;
  SslPtr ssl_;
  SslPtr memory_;  // the handshake made in memory
};

// ---- the router -------------------------------------------------------------

// Takes the message translator's invocations; while held, each one waits
// until it is released, as a slow local IPC server makes it.
class Router {
 public:
  commons::errors::Result<tessel::InvokeOutput> Invoke(const tessel::InvokeInput& in) {
    std::unique_lock lock(mu_);
    calls_.push_back(in);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return {};
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; });
  }
  // Topic and payload of each message, in the order they came.
  std::vector<std::pair<std::string, std::string>> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : calls_) {
      EXPECT_EQ(c.FunctionName, kRouterKrn);
      EXPECT_EQ(c.InvocationType, "Event");
      out.emplace_back(c.ClientContext, std::string(c.Payload.begin(), c.Payload.end()));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tessel::InvokeInput> calls_;
  bool held_ = false;
};

std::pair<std::string, std::string> Message(const std::string& clientId, const std::string& topic,
                                            const std::string& payload) {
  return {msgtranslator::BuildClientContext(clientId, topic), payload};
}

// Runs a step on the loop thread that wakes it.
class OnLoop final : public Pollable {
 public:
  explicit OnLoop(std::function<void()> step) : step_(std::move(step)) {}
  void OnEvents(uint32_t) override {}
  void OnWake() override { step_(); }

 private:
  std::function<void()> step_;
};

// Waits for what another thread finishes on its own (a table left on a
// worker, a state reached on the loop).
bool Eventually(const std::function<bool()>& reached) {
  return commons::testkit::Eventually(reached, kPatience);
}

using R = readerState;
using W = writerState;
using States = incomingConn::states;
const States kEndedBoth{R::kEnded, W::kEnded};

// ---- the fixture ------------------------------------------------------------

class ConnTest : public ::testing::Test {
 public:
  struct Link {
    std::shared_ptr<incomingConn> conn;
    std::unique_ptr<Peer> peer;
    IoLoop* loop = nullptr;  // the connection's
  };

  static void SetUpTestSuite() {
    // As in the gateway: a failed write is an error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    (void)tls();
  }

  void SetUp() override {
    config::Init();
    config::SetRouterFunctionKrn(kRouterKrn);
    logs_ = std::make_unique<logging::testkit::LogCapture>(config::LoggerName());
    msgtranslator::SetInvokeFunction(
        [router = router_](const tessel::InvokeInput& in) { return router->Invoke(in); });
    NewServer();
  }

  // Connections opened from now on belong to a new server: its own lines'
  // limits, nothing left over from what came before. gone*: what the
  // device's gone connections may hold (lanes.h).
  void NewServer(size_t goneDeviceBytes = Lanes::kDeviceBytes,
                 size_t goneAllBytes = Lanes::kAllBytes) {
    server_ = std::make_shared<Server>(nullptr, ClientCerts{{"dev1", {tls().device.Fingerprint()}}},
                                       goneDeviceBytes, goneAllBytes);
  }

  void TearDown() override {
    router_->Release();
    CloseAll();
  }

  // Nothing outlives its test: every connection has ended and left the
  // tables, and every place it held was given back.
  void CloseAll() {
    for (auto& link : links_) link->peer->Close();
    for (auto& link : links_) {
      ASSERT_TRUE(Eventually([&] { return link->conn->state() == kEndedBoth; }))
          << link->conn->String();
    }
    ASSERT_TRUE(Eventually([] { return !devicemanager::FindDevice("dev1"); }));
    ASSERT_TRUE(Eventually([&] { return budget_.Held() == 0; })) << budget_.Held() << " held";
  }

  // A connection and its device, not started yet, on the loop given or
  // the gateway's next.
  Link& Open(SSL_CTX* deviceCtx = tls().deviceCtx.get(), IoLoop* loop = nullptr) {
    auto [gateway, device] = commons::testkit::SocketPair();
    if (!gateway || !device) throw std::runtime_error("no socket pair");
    fcntl(gateway.get(), F_SETFL, fcntl(gateway.get(), F_GETFL) | O_NONBLOCK);
    auto link = std::make_unique<Link>();
    link->loop = loop ? loop : &IoLoop::Next();
    std::optional<ConnectionBudget::Place> place = budget_.TryTake();
    if (!place) throw std::runtime_error("no place");
    link->conn = std::make_shared<incomingConn>(server_, std::move(gateway), tls().serverCtx,
                                                kRemote, *link->loop, std::move(*place));
    link->peer = std::make_unique<Peer>(std::move(device), deviceCtx);
    links_.push_back(std::move(link));
    return *links_.back();
  }

  // Starts the connection, and the device makes its TLS session.
  static void Start(Link& l) {
    l.conn->start();
    ASSERT_TRUE(l.peer->Handshake());
  }
  // A started connection whose device has sent its CONNECT as dev1.
  Link& Connecting() {
    Link& l = Open();
    Start(l);
    l.peer->Send(Connect("dev1"));
    return l;
  }
  // The device's CONNECT as dev1 is accepted, and its reader reads on: the
  // CONNACK may reach the device before the registration's worker has
  // resumed the reader, and a test that holds the loop next would see them
  // in either order.
  static void Accept(Link& l) {
    l.peer->Send(Connect("dev1"));
    ASSERT_EQ(l.peer->Next().packet, kConnackAccepted);
    ASSERT_TRUE(Eventually([&] { return l.conn->state().reader == R::kReading; }));
  }
  Link& Connected() {
    Link& l = Open();
    Start(l);
    Accept(l);
    return l;
  }
  // The device sends, and its first message starts a forward that the
  // router holds: the reader waits for it.
  void HoldForward(Link& l, const Wire& sent) {
    const size_t before = router_->Messages().size();
    router_->Hold();
    l.peer->Send(sent);
    ASSERT_TRUE(router_->WaitCalls(before + 1));
  }

 protected:
  // The ERROR lines written so far, those of relayed threads included.
  std::vector<std::string> ErrorLines() {
    EXPECT_TRUE(logrelay::Relay::Get().Drain(60s)) << "the relay did not catch up";
    std::vector<std::string> out;
    for (const auto& line : logs_->Lines()) {
      if (line.rfind("[ERROR]-", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Since the first `before` ERROR lines: one, of a read that met the end
  // inside a record (OpenSSL's "unexpected eof"), or none.
  void ExpectCutRecordLine(size_t before, bool expected) {
    const auto errors = ErrorLines();
    const std::vector<std::string> added(errors.begin() + static_cast<ptrdiff_t>(before), errors.end());
    if (expected) {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_NE(added[0].find("unexpected eof"), std::string::npos) << added[0];
    } else {
      EXPECT_TRUE(added.empty()) << added[0];
    }
  }

  // The connection is in no table: entered ones were marked done on leaving.
  static bool LeftTables(const incomingConn& conn, bool wasEntered) {
    const auto device = devicemanager::FindDevice("dev1");
    return conn.done() == wasEntered && (!device || device->terminate.get() != &conn);
  }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  // The places of the connections the test opens.
  ConnectionBudget budget_{4096};
  std::shared_ptr<Server> server_;
  std::unique_ptr<logging::testkit::LogCapture> logs_;
  std::vector<std::unique_ptr<Link>> links_;
};

// ---- the tests --------------------------------------------------------------

TEST_F(ConnTest, OneConnectionFromHandshakeToThePeersClose) {
  Link& l = Open();
  incomingConn& conn = *l.conn;
  EXPECT_EQ(conn.state(), (States{R::kNew, W::kWaiting}));

  conn.start();
  ASSERT_TRUE(l.peer->Handshake());
  EXPECT_EQ(conn.state(), (States{R::kReading, W::kOpen}));
  EXPECT_EQ(conn.clientid(), "");
  EXPECT_EQ(conn.addr(), "") << "no address before a CONNECT is accepted";

  l.peer->Send(Connect("dev1"));
  ASSERT_EQ(l.peer->Next().packet, kConnackAccepted);
  EXPECT_EQ(conn.clientid(), "dev1");
  EXPECT_EQ(conn.addr(), kRemote);
  EXPECT_EQ(conn.String(), "{IncomingConn: dev1}");
  const auto device = devicemanager::FindDevice("dev1");
  ASSERT_TRUE(device) << "the CONNACK goes out once the device can be reached";
  EXPECT_EQ(device->terminate.get(), &conn);
  EXPECT_FALSE(conn.done());

  l.peer->Send(kPingreq);
  EXPECT_EQ(l.peer->Next().packet, kPingresp);
  EXPECT_EQ(conn.state(), (States{R::kReading, W::kOpen}));

  // A forward holds the reader, not the writer: what is queued for the
  // device meanwhile reaches it, through the queue and at once alike.
  ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/1", "hello")));
  EXPECT_EQ(conn.state(), (States{R::kForwarding, W::kOpen}));
  const Wire queued = Publish("down/1", "q", /*retain=*/true);
  conn.submitBytes(std::string(queued.begin(), queued.end()));
  EXPECT_EQ(l.peer->Next().packet, queued);
  const std::string payload = "x";
  conn.submit(mqttcodec::Publish{
      .retain = true,
      .topic = "down/2",
      .payload = mqttcodec::Bytes(reinterpret_cast<const uint8_t*>(payload.data()), 1)});
  EXPECT_EQ(l.peer->Next().packet, Publish("down/2", "x", /*retain=*/true));
  router_->Release();

  // Reading goes on once the forward is done.
  l.peer->Send(kPingreq);
  EXPECT_EQ(l.peer->Next().packet, kPingresp);
  EXPECT_EQ(conn.state(), (States{R::kReading, W::kOpen}));
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/1", "hello")}));

  // The device leaves: the connection leaves the tables before it closes.
  l.peer->Close();
  EXPECT_TRUE(l.peer->ReadToEnd().empty());
  EXPECT_EQ(conn.state(), kEndedBoth);
  EXPECT_TRUE(conn.done());
  EXPECT_FALSE(devicemanager::FindDevice("dev1"));
  EXPECT_TRUE(ErrorLines().empty());
}

// A PUBLISH that does not decode behind one that does, in one read: the
// first is still forwarded, then the reader ends without reading on.
TEST_F(ConnTest, TheLastForwardBeforeTheSessionEnds) {
  Link& l = Connected();
  ASSERT_NO_FATAL_FAILURE(
      HoldForward(l, Cat({Publish("t/1", "first"), kPublishCutShort, kPingreq})));
  EXPECT_EQ(l.conn->state(), (States{R::kForwardingLast, W::kOpen}));
  EXPECT_TRUE(devicemanager::FindDevice("dev1")) << "tables are left once the forward is done";
  router_->Release();

  EXPECT_TRUE(l.peer->ReadToEnd().empty()) << "the PINGREQ behind the end is not answered";
  EXPECT_TRUE(Eventually([&] { return LeftTables(*l.conn, true); }));
  EXPECT_EQ(l.conn->state(), kEndedBoth);
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/1", "first")}));
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(
                "[ERROR]-MQTT message decoding error: unable to decode received MQTT message. ", 0),
            0u)
      << errors[0];
}

// The device goes while a forward holds the reader: the socket is closed and
// the tables are left at once; what the device sent before is still
// forwarded, in order, once the step is done.
// A stream that ends broken meanwhile (a record cut short) has its line once
// what came before it is handled, as it would have while reading.
TEST_F(ConnTest, ThePeerGoesWhileAForwardHoldsTheReader) {
  const struct {
    std::string name;
    std::function<void(Peer&)> end;
    bool error;  // one ERROR line: OpenSSL's "unexpected eof"
  } cases[] = {
      {"close_notify, then the end", [](Peer& p) { p.Close(); }, false},
      {"the end inside a record",
       [](Peer& p) {
         p.SendRaw(std::string("\x17\x03\x03\x00\x40", 5) + "half a record");
         p.HangUp();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    const size_t callsBefore = router_->Messages().size();
    Link& l = Connected();
    ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/1", "a")));
    l.peer->Send(Publish("t/1", "b"));
    c.end(*l.peer);

    if (c.error) {
      // The gateway's session broke with the stream: no close_notify comes.
      EXPECT_TRUE(l.peer->Next().packet.empty());
    } else {
      EXPECT_TRUE(l.peer->ReadToEnd().empty());
    }
    EXPECT_EQ(l.conn->state(), (States{R::kForwarding, W::kEnded}));
    EXPECT_TRUE(Eventually([&] { return LeftTables(*l.conn, true); }));
    router_->Release();

    ASSERT_TRUE(router_->WaitCalls(callsBefore + 2));
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    const auto messages = router_->Messages();
    EXPECT_EQ(std::vector(messages.begin() + callsBefore, messages.end()),
              (std::vector{Message("dev1", "t/1", "a"), Message("dev1", "t/1", "b")}));
    ExpectCutRecordLine(errorsBefore, c.error);
    CloseAll();
  }
}

// Every way a connection ends: what the device receives first, the ERROR
// line written (its start), and that the connection leaves every table.
TEST_F(ConnTest, ClosePaths) {
  const std::string decoding =
      "[ERROR]-MQTT message decoding error: unable to decode received MQTT message. ";
  // How far the connection is brought before the case acts.
  enum class From { kMade, kStarted, kConnected };
  struct Case {
    std::string name;
    From from;
    std::function<void(ConnTest&, Link&)> act;
    // What the device receives before the end; none without a TLS session.
    std::optional<std::vector<Wire>> received = std::vector<Wire>{};
    std::string error{};      // the start of the one ERROR line; empty for none
    bool entered = false;     // a CONNECT was accepted and entered the tables
    bool certificate = true;  // the device presents its listed certificate
  };
  const auto sends = [](Wire w) { return [w](ConnTest&, Link& l) { l.peer->Send(w); }; };
  // As its loop's strangers do, on the loop's thread.
  const auto expels = [](Strangers::Why why) {
    return [why](ConnTest&, Link& l) {
      l.loop->Wake(std::make_shared<OnLoop>([conn = l.conn, why] { conn->Expel(why); }));
    };
  };
  const Case cases[] = {
      {.name = "not TLS",
       .from = From::kMade,
       .act =
           [](ConnTest&, Link& l) {
             l.conn->start();
             l.peer->SendRaw("GET / HTTP/1.1\r\n\r\n");
           },
       .received = std::nullopt,
       .error = decoding},
      {.name = "a device without a certificate",
       .from = From::kMade,
       .act =
           [](ConnTest&, Link& l) {
             l.conn->start();
             EXPECT_FALSE(l.peer->Handshake());
           },
       .received = std::nullopt,
       .error = decoding,
       .certificate = false},
      {.name = "a packet before CONNECT", .from = From::kStarted, .act = sends(kPingreq)},
      {.name = "a refused CONNECT",
       .from = From::kStarted,
       .act = sends(Connect("dev2")),
       .received = std::vector<Wire>{kConnackNotAuthorised}},
      {.name = "no CONNECT within the deadline",
       .from = From::kStarted,
       .act = expels(Strangers::Why::kTimedOut),
       .error = decoding + "no CONNECT accepted within "},
      {.name = "a stranger makes room",
       .from = From::kStarted,
       .act = expels(Strangers::Why::kCrowded),
       .error = decoding + "connection closed to make room for a newer one"},
      {.name = "DISCONNECT", .from = From::kConnected, .act = sends(kDisconnect), .entered = true},
      {.name = "a second CONNECT",
       .from = From::kConnected,
       .act = sends(Connect("dev1")),
       .entered = true},
      {.name = "PUBLISH with QoS 1",
       .from = From::kConnected,
       .act = sends({0x32, 0x07, 0x00, 0x03, 't', '/', '1', 0x00, 0x01}),  // packet id 1
       .error = "[ERROR]-MQTT QoS Error: Duskwillow does not support QoS 1.",
       .entered = true},
      {.name = "a malformed packet",
       .from = From::kConnected,
       .act = sends({0x80, 0x00}),  // SUBSCRIBE with its reserved flags clear
       .error = decoding,
       .entered = true},
      {.name = "the device table's termination request",
       .from = From::kConnected,
       .act = [](ConnTest&, Link&) { devicemanager::DisconnectAndRemoveDevice("dev1", kProtocol); },
       .received = std::vector<Wire>{kDisconnect},
       .entered = true},
      {.name = "a writer that does not get its DISCONNECT out",
       .from = From::kConnected,
       .act = [](ConnTest&, Link& l) { l.conn->kill(); },
       .entered = true},
      {.name = "a write that fails",
       .from = From::kConnected,
       .act =
           [](ConnTest&, Link& l) {
             l.peer->ShutRead();
             l.conn->submit(mqttcodec::Pingresp{});
           },
       .error = "[ERROR]-MQTT message encoding error: unable to encode MQTT message. write: ",
       .entered = true},
      {.name = "a newer connection takes the identifier over",
       .from = From::kConnected,
       .act =
           [](ConnTest& t, Link&) {
             Link& newer = t.Connected();
             const auto device = devicemanager::FindDevice("dev1");
             EXPECT_TRUE(device && device->terminate == newer.conn);
             EXPECT_FALSE(newer.conn->done());
           },
       .received = std::vector<Wire>{kDisconnect},
       .entered = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stranger's line is written for the first of its kind only.
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    Link& l = Open(c.certificate ? tls().deviceCtx.get() : tls().anonymousCtx.get());
    if (c.from != From::kMade) {
      ASSERT_NO_FATAL_FAILURE(Start(l));
    }
    if (c.from == From::kConnected) {
      ASSERT_NO_FATAL_FAILURE(Accept(l));
    }
    c.act(*this, l);
    if (c.received) {
      EXPECT_EQ(l.peer->ReadToEnd(), *c.received);
    } else {
      l.peer->ReadRawToEnd();
    }
    EXPECT_TRUE(Eventually([&] { return LeftTables(*l.conn, c.entered); }));
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    const auto errors = ErrorLines();
    const std::vector<std::string> added(errors.begin() + errorsBefore, errors.end());
    if (c.error.empty()) {
      EXPECT_TRUE(added.empty()) << added[0];
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].rfind(c.error, 0), 0u) << added[0];
    }
    EXPECT_TRUE(router_->Messages().empty()) << "nothing is forwarded";
    // The next case starts with no device in the tables.
    CloseAll();
  }
}

// A peer that ends its stream between two records has only left without
// close_notify: in its handshake or after it, the reader ends quietly. One
// that ends in the middle of a record is a broken stream, with its line.
TEST_F(ConnTest, AHangUpBetweenRecordsIsQuietACutRecordIsNot) {
  enum class From { kMade, kStarted, kConnected };
  struct Case {
    std::string name;
    From from;
    std::function<void(Link&)> act;
    bool error;  // one ERROR line: OpenSSL's "unexpected eof"
  };
  const Case cases[] = {
      {"a TCP connection that ends at once", From::kMade,
       [](Link& l) {
         l.conn->start();
         l.peer->HangUp();
       },
       false},
      {"the end after the ClientHello", From::kMade,
       [](Link& l) {
         l.conn->start();
         l.peer->SendClientHello();
         l.peer->HangUp();
       },
       false},
      {"the end inside the first record's header", From::kMade,
       [](Link& l) {
         l.conn->start();
         l.peer->SendRaw("\x16\x03\x01");
         l.peer->HangUp();
       },
       true},
      {"the end after the handshake", From::kStarted, [](Link& l) { l.peer->HangUp(); }, false},
      {"the end of a connected device", From::kConnected, [](Link& l) { l.peer->HangUp(); },
       false},
      {"the end inside a record of a connected device", From::kConnected,
       [](Link& l) {
         l.peer->SendRaw(std::string("\x17\x03\x03\x00\x40", 5) + "half a record");
         l.peer->HangUp();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    Link& l = Open();
    if (c.from != From::kMade) {
      ASSERT_NO_FATAL_FAILURE(Start(l));
    }
    if (c.from == From::kConnected) {
      ASSERT_NO_FATAL_FAILURE(Accept(l));
    }
    c.act(l);
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    EXPECT_TRUE(Eventually([&] { return LeftTables(*l.conn, c.from == From::kConnected); }));
    ExpectCutRecordLine(errorsBefore, c.error);
    CloseAll();
  }
}

// Anyone who reaches the port can repeat a stranger's failure at will: each
// kind of line is written for the first, and left out after it. A device
// whose CONNECT was accepted has every line written.
TEST_F(ConnTest, AStrangersLinesAreSparseByKindADevicesAreNot) {
  const std::string decoding =
      "[ERROR]-MQTT message decoding error: unable to decode received MQTT message. ";
  const auto expel = [](Link& l, Strangers::Why why) {
    l.loop->Wake(std::make_shared<OnLoop>([conn = l.conn, why] { conn->Expel(why); }));
  };
  const size_t errorsBefore = ErrorLines().size();
  for (int i = 0; i < 3; ++i) {
    Link& l = Open();
    l.conn->start();
    l.peer->SendRaw("GET / HTTP/1.1\r\n\r\n");
    l.peer->ReadRawToEnd();
  }
  for (auto why : {Strangers::Why::kTimedOut, Strangers::Why::kCrowded}) {
    for (int i = 0; i < 3; ++i) {
      Link& l = Open();
      ASSERT_NO_FATAL_FAILURE(Start(l));
      expel(l, why);
      EXPECT_TRUE(l.peer->ReadToEnd().empty());
    }
  }
  for (int i = 0; i < 3; ++i) {
    Link& l = Open();
    ASSERT_NO_FATAL_FAILURE(Start(l));
    l.peer->Send({0x10, 0x01, 0x00});  // CONNECT whose protocol name runs past its end
    EXPECT_TRUE(l.peer->ReadToEnd().empty());
  }
  for (int i = 0; i < 2; ++i) {
    Link& l = Connected();
    l.peer->Send({0x80, 0x00});  // SUBSCRIBE with its reserved flags clear
    EXPECT_TRUE(l.peer->ReadToEnd().empty());
    EXPECT_TRUE(Eventually([&] { return LeftTables(*l.conn, true); }));
  }
  for (auto& link : links_) {
    ASSERT_TRUE(Eventually([&] { return link->conn->state() == kEndedBoth; }));
  }
  const auto errors = ErrorLines();
  const std::vector<std::string> added(errors.begin() + errorsBefore, errors.end());
  const auto count = [&](const std::string& text) {
    return std::count(added.begin(), added.end(), decoding + text);
  };
  EXPECT_EQ(count("error:0A00009C:SSL routines::http request"), 1) << "a failed handshake";
  EXPECT_EQ(count("no CONNECT accepted within 10s"), 1);
  EXPECT_EQ(count("connection closed to make room for a newer one"), 1);
  EXPECT_EQ(count("protocol name runs past the end of the CONNECT packet"), 1);
  EXPECT_EQ(count("invalid flags 0x0 for SUBSCRIBE"), 2) << "a device's lines are all written";
  EXPECT_EQ(added.size(), 6u) << ::testing::PrintToString(added);
}

// Nothing of a TLS session outlives its connection: the server keeps no
// session cache and issues no ticket, so a client that offers its last
// session makes a full handshake, and its certificate decides its CONNECT.
TEST_F(ConnTest, NoSessionOutlivesItsConnection) {
  SslCtxPtr noTickets{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  SSL_CTX_use_certificate(noTickets.get(), tls().device.cert.get());
  SSL_CTX_use_PrivateKey(noTickets.get(), tls().device.key.get());
  SSL_CTX_set_verify(noTickets.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(noTickets.get(), SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  for (int i = 0; i < 3; ++i) {
    Link& l = Open(noTickets.get());
    ASSERT_NO_FATAL_FAILURE(Start(l));
    ASSERT_NO_FATAL_FAILURE(Accept(l));
    CloseAll();
  }
  EXPECT_EQ(SSL_CTX_sess_number(tls().serverCtx.get()), 0);

  SSL_SESSION* session = nullptr;
  {
    Link& l = Connected();
    EXPECT_FALSE(SSL_SESSION_has_ticket(SSL_get0_session(l.peer->ssl())));
    session = SSL_get1_session(l.peer->ssl());
    l.peer->Send(kDisconnect);
    EXPECT_TRUE(l.peer->ReadToEnd().empty());
    CloseAll();
  }
  ASSERT_NE(session, nullptr);
  Link& l = Open();
  SSL_set_session(l.peer->ssl(), session);
  SSL_SESSION_free(session);
  ASSERT_NO_FATAL_FAILURE(Start(l));
  EXPECT_EQ(SSL_session_reused(l.peer->ssl()), 0);
  ASSERT_NO_FATAL_FAILURE(Accept(l));
  EXPECT_EQ(SSL_CTX_sess_number(tls().serverCtx.get()), 0);
}

// A handshake brings in what a device sends, no more: a client chain of a
// few certificates, and messages around it of a bounded size in all. More
// ends the connection with its line before it is held.
TEST_F(ConnTest, WhatAHandshakeMayBringIn) {
  const std::string decoding =
      "[ERROR]-MQTT message decoding error: unable to decode received MQTT message. ";
  // A listed device's certificate with further certificates of 4 KiB after it.
  std::vector<std::unique_ptr<Identity>> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(std::make_unique<Identity>("filler", 4000));
  const auto withChain = [&](size_t extra) {
    SslCtxPtr ctx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    SSL_CTX_use_certificate(ctx.get(), tls().device.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), tls().device.key.get());
    for (size_t i = 0; i < extra; ++i) SSL_CTX_add1_chain_cert(ctx.get(), fillers[i]->cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
  };
  ASSERT_GT(fillers[0]->Size(), 4000u);

  // Two more certificates: under the chain's bound, a device like any other.
  {
    const size_t errorsBefore = ErrorLines().size();
    SslCtxPtr ctx = withChain(2);
    Link& l = Open(ctx.get());
    ASSERT_NO_FATAL_FAILURE(Start(l));
    ASSERT_NO_FATAL_FAILURE(Accept(l));
    CloseAll();
    EXPECT_EQ(ErrorLines().size(), errorsBefore);
  }
  // Four: over it.
  {
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    SslCtxPtr ctx = withChain(4);
    Link& l = Open(ctx.get());
    l.conn->start();
    EXPECT_FALSE(l.peer->Handshake());
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back().rfind(decoding, 0), 0u) << errors.back();
    EXPECT_NE(errors.back().find("excessive message size"), std::string::npos) << errors.back();
    CloseAll();
  }
  // A ClientHello that claims 40 KiB, in records of 16 KiB: the connection
  // ends before its third record is read.
  {
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    Link& l = Open();
    l.conn->start();
    std::string first("\x16\x03\x01\x40\x00\x01\x00\xa0\x00", 9);
    first.resize(5 + 16384, 'h');
    std::string next("\x16\x03\x01\x40\x00", 5);
    next.resize(5 + 16384, 'h');
    l.peer->SendRaw(first + next + next);
    l.peer->ReadRawToEnd();
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back(), decoding + "TLS handshake failed: more than 32768 bytes");
    CloseAll();
  }
}

}  // namespace
}  // namespace linkwarden::mqtt

namespace linkwarden::mqtt {
namespace {

// Holds a loop's thread until released, so that what arrives and what is
// woken meanwhile is taken up afterwards in a known order: socket events
// first, then wake-ups in the order they came.
class LoopHeld {
 public:
  explicit LoopHeld(IoLoop& loop) {
    // The loop's step shares the state: it still reads it after the
    // release, when this object may be gone.
    loop.Wake(std::make_shared<OnLoop>([s = s_] {
      std::unique_lock lock(s->mu);
      s->holding = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released; });
    }));
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, kPatience, [&] { return s_->holding; })) {
      ADD_FAILURE() << "the loop was not held";
    }
  }
  ~LoopHeld() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool released = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// What a step on a loop saw, for the test's thread.
template <class T>
class Seen {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  std::optional<T> Get() {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu_);
      return value_.has_value();
    }));
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
};

Wire Repeated(const Wire& w, size_t n) {
  Wire out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), w.begin(), w.end());
  return out;
}

std::string Text(const Wire& w) {
  return std::string(w.begin(), w.end());
}

// A turn of a connection on its loop handles at most 512 packets, however
// small they are: what the loop has to do for others comes between. A
// packet queued for the device while the loop was held goes out after the
// first turn's answers, not after all of them.
TEST_F(ConnTest, ATurnHandlesAtMost512Packets) {
  Link& l = Connected();
  const Wire marker = Publish("marker", "", /*retain=*/true);
  {
    LoopHeld held(*l.loop);
    l.peer->Send(Repeated(kPingreq, 2000));
    l.loop->Wake(std::make_shared<OnLoop>([&] { l.conn->submitBytes(Text(marker)); }));
  }
  size_t before = 0;
  for (Wire got = l.peer->Next().packet; got != marker; got = l.peer->Next().packet) {
    ASSERT_EQ(got, kPingresp) << "after " << before;
    ++before;
  }
  EXPECT_EQ(before, 512u);
  for (size_t i = before; i < 2000; ++i) ASSERT_EQ(l.peer->Next().packet, kPingresp) << i;
}

// What a device sent before it left while a forward held its reader is
// handled a turn at a time as well.
TEST_F(ConnTest, AfterAHangUpWhatIsLeftIsHandledATurnAtATime) {
  Link& l = Connected();
  ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/1", "a")));
  l.peer->Send(Repeated(kPingreq, 2000));
  l.peer->Close();
  EXPECT_TRUE(l.peer->ReadToEnd().empty());
  ASSERT_TRUE(Eventually([&] { return l.conn->state() == States{R::kForwarding, W::kEnded}; }));
  Seen<States> between;
  {
    LoopHeld held(*l.loop);
    router_->Release();
    ASSERT_TRUE(Eventually([&] { return l.loop->Woken() == 1; })) << "the reader resumes";
    l.loop->Wake(std::make_shared<OnLoop>([&] { between.Set(l.conn->state()); }));
  }
  EXPECT_EQ(between.Get(), (States{R::kReading, W::kEnded})) << "the rest waits for the next turn";
  EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
  EXPECT_TRUE(ErrorLines().empty());
}

// A device that leaves while its forward waits gives its socket up at
// once; the forward keeps a place of its own until it is done. The
// device's next connection forwards behind it: one forward of a device
// waits on the IPC server at a time, and its messages keep their order.
TEST_F(ConnTest, AGoneConnectionsForwardKeepsAPlaceAndItsOrder) {
  Link& first = Connected();
  ASSERT_NO_FATAL_FAILURE(HoldForward(first, Publish("t/1", "a")));
  first.peer->Send(Publish("t/1", "b"));
  first.peer->Close();
  EXPECT_TRUE(first.peer->ReadToEnd().empty());
  EXPECT_TRUE(Eventually([&] { return LeftTables(*first.conn, true); }));
  EXPECT_EQ(first.conn->state(), (States{R::kForwarding, W::kEnded}));
  EXPECT_EQ(budget_.Held(), 1u) << "the place of its forward";

  Link& second = Connected();
  second.peer->Send(Publish("t/2", "c"));
  ASSERT_TRUE(Eventually([&] { return second.conn->state().reader == R::kForwarding; }));
  EXPECT_EQ(budget_.Held(), 2u);
  router_->Release();

  ASSERT_TRUE(router_->WaitCalls(3));
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/1", "a"), Message("dev1", "t/1", "b"),
                                              Message("dev1", "t/2", "c")}));
  EXPECT_TRUE(Eventually([&] { return first.conn->state() == kEndedBoth; }));
  EXPECT_TRUE(Eventually([&] { return budget_.Held() == 1u; })) << "the second's socket alone";
}

// A device that sends and leaves at once: its end comes with the bytes that
// start a forward. What follows those bytes is kept in its order, and what
// came after them is read then: every message arrives, once and in order.
TEST_F(ConnTest, AnEndThatComesWithTheBytesLosesNothing) {
  Link& l = Connected();
  auto messages = [](int from, int to) {
    Wire w;
    for (int i = from; i < to; ++i) {
      const Wire p = Publish("t/" + std::to_string(i), "m");
      w.insert(w.end(), p.begin(), p.end());
    }
    return w;
  };
  {
    LoopHeld held(*l.loop);
    // Two records, the first longer than one forward's batch.
    l.peer->Send(messages(0, 100));
    l.peer->Send(messages(100, 200));
    l.peer->Close();
  }
  ASSERT_TRUE(router_->WaitCalls(200));
  EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
  const auto got = router_->Messages();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(got[i].first, msgtranslator::BuildClientContext("dev1", "t/" + std::to_string(i))) << i;
  EXPECT_TRUE(ErrorLines().empty());
}

// Past what its device's gone connections may hold, a hang-up is not read
// to its end: the connection stays open with the rest unread and stays the
// device's, and the device's next registration waits (a newer one takes
// the one waiting over at once) until that is forwarded. Then every message
// arrives, once and in order.
TEST_F(ConnTest, PastItsDevicesBoundAHangUpWaitsAndSoDoesTheNextRegistration) {
  NewServer(/*goneDeviceBytes=*/Lanes::kGoneOverhead + 64 * 1024);
  Link& first = Connected();
  ASSERT_NO_FATAL_FAILURE(HoldForward(first, Publish("t/0", "held")));
  constexpr int kMore = 40;  // 160 KiB in all
  for (int i = 1; i <= kMore; ++i) first.peer->Send(Publish("t/" + std::to_string(i), std::string(4096, 'x')));
  first.peer->Close();
  const auto lane = server_->lanes().For("dev1");
  ASSERT_TRUE(Eventually([&] { return lane->Blocks(); })) << "the hang-up is deferred";
  EXPECT_EQ(first.conn->state(), (States{R::kForwarding, W::kOpen}));
  EXPECT_FALSE(first.conn->done());

  Link& waiting = Connecting();
  ASSERT_TRUE(Eventually([&] { return lane->HasParked(); }));
  Link& newest = Connecting();
  EXPECT_EQ(waiting.peer->ReadToEnd(), (std::vector<Wire>{kConnackAccepted, kDisconnect}))
      << "taken over at once";
  EXPECT_TRUE(lane->HasParked());
  EXPECT_FALSE(first.conn->done()) << "still the device's";

  router_->Release();
  EXPECT_EQ(newest.peer->Next().packet, kConnackAccepted);
  ASSERT_TRUE(router_->WaitCalls(kMore + 1));
  const auto messages = router_->Messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kMore + 1));
  for (int i = 0; i <= kMore; ++i)
    EXPECT_EQ(messages[i].first, msgtranslator::BuildClientContext("dev1", "t/" + std::to_string(i)));
  EXPECT_TRUE(Eventually([&] { return first.conn->state() == kEndedBoth; }));
  EXPECT_TRUE(ErrorLines().empty());
}

// Packets for a device whose reader has ended are written for a short time
// at most: one that stops reading does not keep its place for ever. A
// newer connection of the device that drains too ends the older at once.
TEST_F(ConnTest, ALeavingConnectionDrainsForAShortTimeAtMost) {
  const Wire big = Publish("down", std::string(100 * 1024, 'x'), /*retain=*/true);
  auto leaves = [&]() -> Link& {
    Link& l = Connected();
    // Far more than the socket takes; the device reads none of it.
    for (int i = 0; i < 40; ++i) l.conn->submitBytes(Text(big));
    l.peer->Send(kDisconnect);
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == States{R::kEnded, W::kOpen}; }))
        << "draining";
    return l;
  };
  const std::string line =
      "[ERROR]-MQTT message encoding error: unable to encode MQTT message. write: ";
  Link& older = leaves();
  Link& newer = leaves();
  // Its drain starts once its reader has ended: no sooner than this.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return older.conn->state() == kEndedBoth; }));
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], line + "a newer connection of the same device or certificate is draining too");

  EXPECT_TRUE(Eventually([&] { return newer.conn->state() == kEndedBoth; }));
  const auto drained = std::chrono::steady_clock::now() - start;
  EXPECT_GE(drained, Draining::kDrainTime - 200ms);
  EXPECT_LT(drained, Draining::kDrainTime + 4s) << "a late cut, even on a loaded machine";
  errors = ErrorLines();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], line + "what was left to write was not taken within 5s of the reader's end");
  EXPECT_EQ(budget_.Held(), 0u);
}

// The gateway ends a connection itself: its device's connection is taken
// over (the DISCONNECT written, or the wait for it given up), or the
// gateway reloads. What the device sent before has arrived, but the loop
// comes to the end first: it is forwarded all the same, once.
TEST_F(ConnTest, WhatArrivedBeforeTheGatewayEndsAConnectionIsForwarded) {
  const std::vector<std::pair<std::string, std::function<void(incomingConn&)>>> ends = {
      {"a kill", [](incomingConn& c) { c.kill(); }},
      {"a DISCONNECT", [](incomingConn& c) { c.putDisconnect([] {}); }},
  };
  size_t calls = 0;
  for (const auto& [text, end] : ends) {
    const std::string name = text;
    SCOPED_TRACE(name);
    NewServer();
    Link& l = Connected();
    Seen<bool> sent;
    {
      LoopHeld held(*l.loop);
      // The device's message arrives in the round that ends its connection,
      // after the round's socket events.
      l.loop->Wake(std::make_shared<OnLoop>([&] {
        l.peer->Send(Publish("t/1", name));
        sent.Set(true);
      }));
      end(*l.conn);
    }
    ASSERT_TRUE(sent.Get());
    ASSERT_TRUE(router_->WaitCalls(++calls));
    CloseAll();
    const auto got = router_->Messages();
    ASSERT_EQ(got.size(), calls);
    EXPECT_EQ(got.back(), Message("dev1", "t/1", name));
  }
}

// The registration's last steps queue the CONNACK, then the reader's
// resume. A device may send as soon as it has its CONNACK, and a take-over
// may follow at once: when the loop comes to the socket's event before the
// resume, the DISCONNECT is written then. What the device sent is read
// first all the same.
TEST_F(ConnTest, WhatFollowsTheConnackIsReadWhenTheSessionEndsBeforeTheReaderResumes) {
  const auto lane = server_->lanes().For("dev1");
  lane->Deferred();  // the registration waits until the loop is held
  Link& l = Connecting();
  ASSERT_TRUE(Eventually([&] { return lane->HasParked(); }));
  Link& stranger = Open();
  Start(stranger);
  {
    LoopHeld held(*l.loop);
    lane->Undeferred();
    ASSERT_TRUE(Eventually([] { return devicemanager::FindDevice("dev1").has_value(); }));
    // The registration enters the tables under the client table's lock,
    // and queues the resume before it lets go: the stranger, in no table,
    // is removed from none once the lock is free.
    ClientTable::Get().Del(stranger.conn.get());
    l.conn->putDisconnect([] {});
    l.peer->Send(Publish("t/1", "after the CONNACK"));
  }
  EXPECT_EQ(l.peer->Next().packet, kConnackAccepted);
  EXPECT_EQ(l.peer->Next().packet, kDisconnect);
  ASSERT_TRUE(router_->WaitCalls(1));
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/1", "after the CONNACK")}));
}

// A session the gateway ends while a forward holds the reader keeps what
// arrived behind that forward, as a hang-up does.
TEST_F(ConnTest, WhatArrivedBehindAWaitingForwardIsKeptWhenTheSessionEnds) {
  Link& l = Connected();
  ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/1", "a")));
  l.peer->Send(Publish("t/1", "b"));
  l.conn->putDisconnect([] {});
  EXPECT_EQ(l.peer->Next().packet, kDisconnect);
  ASSERT_TRUE(Eventually([&] { return l.conn->state() == States{R::kForwarding, W::kEnded}; }));
  router_->Release();
  ASSERT_TRUE(router_->WaitCalls(2));
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/1", "a"), Message("dev1", "t/1", "b")}));
  EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
  EXPECT_TRUE(ErrorLines().empty());
}

// A device that hung up without close_notify has left: OpenSSL writes
// nothing more once the reader has met that end. What is queued for it
// meanwhile (a take-over's DISCONNECT, a message of the router) is given
// up without a line, as the reader's end has none; a receipt still runs.
TEST_F(ConnTest, WhatIsQueuedForADeviceThatHungUpEndsQuietly) {
  for (const bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "a DISCONNECT" : "a message");
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    Link& l = Connected();
    Seen<bool> written;
    {
      // The device's end is read first, then the packet is written.
      LoopHeld held(*l.loop);
      l.peer->HangUp();
      if (disconnect) {
        l.conn->putDisconnect([&] { written.Set(true); });
      } else {
        l.conn->submitBytes(Text(Publish("down", "late")));
      }
    }
    if (disconnect) {
      EXPECT_TRUE(written.Get());
    }
    EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    const auto errors = ErrorLines();
    EXPECT_EQ(errors.size(), errorsBefore) << errors.back();
    CloseAll();
  }
}

// A session that ends while a forward holds its reader, with more behind
// the forward than its device's gone connections may hold, keeps its socket
// for what is left and reads it in its turn: every message arrives, once
// and in order, whatever ended it (a take-over, the device table's request,
// the kill after a take-over's wait, a hang-up past the bounds ended by the
// gateway), and no more is held than the bounds allow.
TEST_F(ConnTest, PastTheBoundsAnEndedSessionKeepsItsSocketForWhatIsLeft) {
  const std::vector<std::string> ends = {"a take-over", "a DISCONNECT", "a kill",
                                         "a hang-up, then a DISCONNECT"};
  constexpr size_t kDeviceBytes = 2048;
  for (const std::string& end : ends) {
    SCOPED_TRACE(end);
    NewServer(kDeviceBytes, /*goneAllBytes=*/64 * 1024);
    const size_t before = router_->Messages().size();
    Link& first = Connected();
    ASSERT_NO_FATAL_FAILURE(HoldForward(first, Publish("t/0", end)));
    constexpr int kMore = 40;  // 160 KiB
    std::vector<std::pair<std::string, std::string>> sent = {Message("dev1", "t/0", end)};
    for (int i = 1; i <= kMore; ++i) {
      const std::string topic = "t/" + std::to_string(i);
      first.peer->Send(Publish(topic, std::string(4096, 'x')));
      sent.push_back(Message("dev1", topic, std::string(4096, 'x')));
    }
    if (end == "a take-over") {
      Link& second = Connected();
      second.peer->Send(Publish("t/after", "the second's"));
      sent.push_back(Message("dev1", "t/after", "the second's"));
    } else if (end == "a kill") {
      first.conn->kill();
    } else {
      if (end != "a DISCONNECT") {
        first.peer->HangUp();
        const auto lane = server_->lanes().For("dev1");
        ASSERT_TRUE(Eventually([&] { return lane->Blocks(); })) << "the hang-up is deferred";
      }
      first.conn->putDisconnect([] {});
    }
    ASSERT_TRUE(Eventually([&] { return first.conn->state().writer == W::kEnded; }));
    EXPECT_EQ(first.conn->state().reader, R::kForwarding) << "its forward still holds it";
    EXPECT_LE(server_->lanes().Held(), kDeviceBytes);
    router_->Release();
    ASSERT_TRUE(router_->WaitCalls(before + sent.size()));
    const auto messages = router_->Messages();
    EXPECT_EQ(std::vector(messages.begin() + static_cast<ptrdiff_t>(before), messages.end()), sent);
    EXPECT_TRUE(Eventually([&] { return first.conn->state() == kEndedBoth; }));
    EXPECT_TRUE(ErrorLines().empty()) << ErrorLines().front();
    CloseAll();
    EXPECT_EQ(server_->lanes().Held(), 0u);
  }
}

// What a session the gateway ends holds for its forwards is counted as it
// is, within the bounds: one whose waiting forward alone is past them keeps
// its socket instead of holding more.
TEST_F(ConnTest, WhatAnEndedSessionHoldsStaysWithinTheBounds) {
  constexpr size_t kAllBytes = 16 * 1024;
  NewServer(kAllBytes, kAllBytes);
  Link& l = Connected();
  const std::string large(60 * 1024, 'x');
  ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/0", large)));
  l.peer->Send(Publish("t/1", "b"));
  l.conn->putDisconnect([] {});
  EXPECT_EQ(l.peer->Next().packet, kDisconnect);
  ASSERT_TRUE(Eventually([&] { return l.conn->state().writer == W::kEnded; }));
  EXPECT_LE(server_->lanes().Held(), kAllBytes);
  router_->Release();
  ASSERT_TRUE(router_->WaitCalls(2));
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/0", large), Message("dev1", "t/1", "b")}));
  EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
  EXPECT_EQ(server_->lanes().Held(), 0u);
  EXPECT_TRUE(ErrorLines().empty());
}

// A device that hangs up with messages behind its waiting forward has them
// held in memory, counted for what they take, blocks sized to them, and
// given back once they are forwarded.
TEST_F(ConnTest, WhatAGoneConnectionHoldsIsCountedAndGivenBack) {
  Link& l = Connected();
  ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/0", "held")));
  for (int i = 1; i <= 30; ++i) l.peer->Send(Publish("t/" + std::to_string(i), std::string(5000, 'x')));
  l.peer->Close();
  ASSERT_TRUE(Eventually([&] { return l.conn->state() == States{R::kForwarding, W::kEnded}; }));
  const size_t held = server_->lanes().Held();
  EXPECT_GE(held, 30u * 5000) << "the messages it holds";
  EXPECT_LE(held, 30u * 5000 * 3 / 2) << "blocks sized to them";
  router_->Release();
  ASSERT_TRUE(router_->WaitCalls(21));
  EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
  EXPECT_EQ(server_->lanes().Held(), 0u);
  EXPECT_TRUE(ErrorLines().empty());
}

// A session the gateway ends while its reader still has a turn's worth to
// read keeps its socket; once its reader pauses behind a waiting forward
// with all the device sent held, the socket goes, and the device's next
// connection is not kept waiting for that forward.
TEST_F(ConnTest, AnEndedSessionsSocketGoesOnceItHoldsAllItsDeviceSent) {
  Link& l = Connected();
  router_->Hold();
  {
    LoopHeld held(*l.loop);
    // More than a turn's packets: the session ends before the message.
    l.peer->Send(Cat({Repeated(kPingreq, 600), Publish("t/1", "behind the pings")}));
    l.conn->kill();
  }
  ASSERT_TRUE(router_->WaitCalls(1));
  const auto lane = server_->lanes().For("dev1");
  ASSERT_TRUE(Eventually([&] { return !lane->Blocks(); })) << "its socket is still kept";
  EXPECT_EQ(l.conn->state(), (States{R::kForwarding, W::kEnded}));
  Link& next = Open();
  Start(next);
  ASSERT_NO_FATAL_FAILURE(Accept(next));
  router_->Release();
  EXPECT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
  EXPECT_EQ(router_->Messages(), (std::vector{Message("dev1", "t/1", "behind the pings")}));
  EXPECT_TRUE(ErrorLines().empty());
}

// A packet the device was still sending when its session ended, and that
// will never be whole, is dropped with a line that names the device: its
// rest does not come within the drain time, the device ends its stream in
// its middle, or the gateway closed the socket (its forward waiting) once
// what had arrived was read.
TEST_F(ConnTest, APacketCutShortByTheSessionsEndHasItsLine) {
  const Wire whole = Publish("t/cut", std::string(1000, 'x'));
  const Wire half(whole.begin(), whole.begin() + 300);
  const std::string line =
      "[ERROR]-MQTT message decoding error: unable to decode received MQTT message. dev1: ";
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"its rest does not come", "the rest of a packet sent before its session ended did not come within 5s"},
      {"the device ends its stream", "its stream ended in the middle of a packet sent before its session ended"},
      {"the socket closed behind a waiting forward", "its session ended while it sent a packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    const size_t errorsBefore = ErrorLines().size();
    const size_t calls = router_->Messages().size();
    Link& l = Connected();
    const bool held = c.name == "the socket closed behind a waiting forward";
    if (held) {
      ASSERT_NO_FATAL_FAILURE(HoldForward(l, Publish("t/0", "held")));
    }
    l.peer->Send(half);
    if (!held) {
      // Its loop has read the half before the session ends.
      LoopHeld drained(*l.loop);
    }
    l.conn->putDisconnect([] {});
    ASSERT_TRUE(Eventually([&] { return l.conn->state().writer == W::kEnded; }));
    if (c.name == "the device ends its stream") l.peer->Close();
    router_->Release();
    ASSERT_TRUE(Eventually([&] { return l.conn->state() == kEndedBoth; }));
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back().rfind(line + c.text + "; ", 0), 0u) << errors.back();
    EXPECT_EQ(router_->Messages().size(), calls + (held ? 1 : 0)) << "nothing of the half forwarded";
    CloseAll();
  }
}

// ---- a stranger's steps --------------------------------------------------------

// A loop of these tests' own: its strangers are theirs alone, and which of
// them makes room first shows how far each has come. Loops live as long as
// the process.
IoLoop& StrangersLoop() {
  static IoLoop* loop = new IoLoop(Strangers::kMaxCount);
  return *loop;
}

// Runs a step on the loop and waits until it has run.
template <class T>
T OnLoopNow(IoLoop& loop, std::function<T()> step) {
  Seen<T> seen;
  loop.Wake(std::make_shared<OnLoop>([&] { seen.Set(step()); }));
  return seen.Get().value_or(T{});
}

// Waits until the connection has read all its peer sent: any step that
// took is in a round of the loop before the next one woken.
void Taken(IoLoop& loop, incomingConn& conn) {
  EXPECT_TRUE(Eventually([&] { return OnLoopNow<bool>(loop, [&] { return !conn.Heard(); }); }));
}

// A record of the same kind as `record` holding `body`.
std::string Reframed(const std::string& record, const std::string& body) {
  return record.substr(0, 3) + static_cast<char>(body.size() >> 8) +
         static_cast<char>(body.size() & 0xff) + body;
}

// Two strangers, a and b, on a loop of their own, each brought as far as
// the case says, a step at a time; then, as for a connection that finds no
// descriptor free, one of them makes room: the one that has come least
// far, by whole handshake messages read, and from its certificate on, by
// whether that is listed.
TEST_F(ConnTest, AStrangerStepsByWholeHandshakeMessages) {
  const Identity unlisted("stranger");
  SslCtxPtr unlistedCtx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  SSL_CTX_use_certificate(unlistedCtx.get(), unlisted.cert.get());
  SSL_CTX_use_PrivateKey(unlistedCtx.get(), unlisted.key.get());
  SSL_CTX_set_verify(unlistedCtx.get(), SSL_VERIFY_NONE, nullptr);

  // What a peer sends, each taken up by the loop before the next.
  using Move = std::function<void(Peer&)>;
  const auto raw = [](std::string bytes) { return [bytes](Peer& p) { p.SendRaw(bytes); }; };
  const Move hello = [](Peer& p) { p.SendClientHello(); };
  // Its ClientHello in two records, the first ending inside the message.
  const Move helloStart = [](Peer& p) {
    const std::string whole = p.ClientHello();
    p.SendRaw(Reframed(whole, whole.substr(5, 40)));
  };
  const Move helloRest = [](Peer& p) {
    const std::string whole = p.ClientHello();
    p.SendRaw(Reframed(whole, whole.substr(5, 40)) + Reframed(whole, whole.substr(45)));
  };
  // Its certificate alone, in the record it makes, after the gateway's flight.
  const Move certificate = [](Peer& p) {
    const std::vector<std::string> flight = p.SecondFlight();
    ASSERT_FALSE(flight.empty());
    ASSERT_EQ(flight[0][5], 0x0b) << "not a Certificate";
    p.SendRaw(flight[0]);
  };
  const Move none = [](Peer&) {};
  struct Case {
    std::string name;
    std::vector<std::pair<char, Move>> moves;  // by peer, in order
    char goes;                                 // the one that makes room
    SSL_CTX* aCtx = tls().deviceCtx.get();
  };
  const Case cases[] = {
      {"a ClientHello's header alone, in a whole record, is no answered ClientHello",
       {{'b', hello}, {'a', raw(std::string("\x16\x03\x01\x00\x04\x01\x00\x00\xc8", 9))}},
       'a'},
      {"nor the same bytes as the start of a longer record",
       {{'b', hello}, {'a', raw(std::string("\x16\x03\x01\x00\xcc\x01\x00\x00\xc8", 9))}},
       'a'},
      {"a ClientHello split over records, its first record",
       {{'b', hello}, {'a', helloStart}},
       'a'},
      {"a ClientHello split over records, whole", {{'b', hello}, {'a', helloRest}}, 'b'},
      {"a Certificate's header alone after the gateway's flight is no step",
       {{'a', hello},
        {'b', hello},
        {'a', raw(std::string("\x16\x03\x03\x00\x04\x0b\x00\x01\x00", 9))}},
       'a'},
      {"a whole Certificate is", {{'a', hello}, {'b', hello}, {'a', certificate}}, 'b'},
      {"an unlisted certificate, read before Finished, makes room before a silent peer",
       {{'b', none}, {'a', hello}, {'a', certificate}},
       'a',
       unlistedCtx.get()},
      {"a listed one does not", {{'b', none}, {'a', hello}, {'a', certificate}}, 'b'},
  };
  IoLoop& loop = StrangersLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    Link* links[] = {&Open(c.aCtx, &loop), &Open(tls().deviceCtx.get(), &loop)};
    for (Link* l : links) l->conn->start();
    for (const auto& [who, move] : c.moves) {
      ASSERT_NO_FATAL_FAILURE(move(*links[who - 'a']->peer));
      Taken(loop, *links[who - 'a']->conn);
    }
    ASSERT_TRUE(OnLoopNow<bool>(loop, [&] { return loop.strangers().ExpelOne(); }));
    const size_t gone = static_cast<size_t>(c.goes - 'a');
    EXPECT_EQ(links[gone]->conn->state().reader, R::kEnded);
    EXPECT_EQ(links[1 - gone]->conn->state().reader, R::kHandshake);
    CloseAll();
  }
}

}  // namespace
}  // namespace linkwarden::mqtt
