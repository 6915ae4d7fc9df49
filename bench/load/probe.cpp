/*
 * Runs one MQTT client over TLS on loopback with blocking calls. Open needs a context from
 * NewDeviceContext and must succeed before Send, Read or Connect. Read decodes packets from the
 * in_ buffer and reads more from TLS only when no whole packet is there. Failures leave their text
 * in error_.
 */
#include "bench/load/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commons/ssl/errors.h"

namespace benchload {

using Clock = std::chrono::steady_clock;

SSL_CTX* NewDeviceContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The server's certificate is not checked, so the handshake completes whatever certificate the
  // server presents.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

Probe::~Probe() {
  Close();
}

int Probe::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void Probe::Close() {
  // The TLS object is freed before the socket it reads from, and both fields are reset so that the
  // destructor can call Close again after an explicit Close.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Probe::Open(int port, SSL_CTX* ctx) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  // The 10-second receive timeout bounds the blocking SSL_connect and SSL_read when the server
  // stays silent.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) {
    error_ = commons::ssl::TakeErrors("TLS handshake");
    return false;
  }
  return true;
}

bool Probe::Send(const mqttcodec::Packet& packet) {
  std::string out;
  if (mqttcodec::Encode(packet, out)) return false;
  return ssl_ != nullptr &&
         SSL_write(ssl_, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

std::optional<Probe::Got> Probe::Read(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    auto r = mqttcodec::DecodePacket(mqttcodec::AsBytes(in_));
    if (!r.error) {
      const auto h = mqttcodec::ParseFixedHeader(mqttcodec::AsBytes(in_));
      // The body is the remaining_length bytes after the fixed header, copied before the packet
      // leaves in_.
      Got got{mqttcodec::TypeOf(r.packet),
              in_.substr(h.header.header_size, h.header.remaining_length)};
      in_.erase(0, r.size);
      return got;
    }
    if (r.error.code != mqttcodec::Errc::kIncomplete) {
      error_ = r.error.text;
      return std::nullopt;
    }
    // Bytes that TLS has already decrypted do not make the socket readable, so poll runs only when
    // none are pending, and it waits only for what is left of the timeout.
    if (SSL_pending(ssl_) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    }
    char buf[4096];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    // A read that yields no bytes marks the probe closed.
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    in_.append(buf, static_cast<size_t>(n));
  }
}

int Probe::Connect(const std::string& clientId, std::chrono::milliseconds timeout) {
  mqttcodec::Connect c;
  c.clean_session = true;
  c.keep_alive = 60;
  c.client_id = clientId;
  if (!Send(c)) return -1;
  auto got = Read(timeout);
  // A CONNACK body is two bytes, flags and then the return code; the uint8_t cast keeps codes
  // 128..255 from turning negative.
  if (!got || got->type != mqttcodec::PacketType::kConnack || got->body.size() != 2) return -1;
  return static_cast<uint8_t>(got->body[1]);
}

}  // namespace benchload
