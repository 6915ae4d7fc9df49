#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "libs/mqttcodec/mqttcodec.h"

// One device on a blocking TLS connection, for timing single steps (a
// CONNECT, a PINGREQ, a take-over) while a fleet loads the server.
namespace benchload {

class Probe {
 public:
  Probe() = default;
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // TCP and TLS with the device certificate; false with the reason in error().
  bool Open(int port, SSL_CTX* ctx);
  bool Send(const mqttcodec::Packet& packet);
  // The next packet's type and body; nothing on a timeout, the end of the
  // stream or an error (closed() tells the end apart).
  struct Got {
    mqttcodec::PacketType type;
    std::string body;
  };
  std::optional<Got> Read(std::chrono::milliseconds timeout);
  // CONNECT and its CONNACK: the return code, or -1.
  int Connect(const std::string& clientId, std::chrono::milliseconds timeout);
  void Close();

  bool closed() const { return closed_; }
  // The TCP port of this end, 0 before Open.
  int LocalPort() const;
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool closed_ = false;
  std::string error_;
};

// A client context with the device certificate and key; nullptr on failure.
SSL_CTX* NewDeviceContext(const std::string& cert, const std::string& key);

}  // namespace benchload
