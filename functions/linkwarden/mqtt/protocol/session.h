#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "functions/linkwarden/mqtt/protocol/connect_check.h"
#include "libs/mqttcodec/mqttcodec.h"

// The MQTT session rules of one device connection, without I/O: the
// connection hands over each complete packet and carries out what comes
// back (send bytes, forward a message, register the device, close), in
// order. Nothing here touches a socket, a TLS object or a shared table.
namespace linkwarden::mqtt::protocol {

// Encoded bytes for the connection's writer.
struct Send {
  std::string bytes;
};

// A QoS 0 message for the router, kept in the packet's own body (places,
// not pointers, so that the action can be copied and moved freely).
struct Forward {
  mqttcodec::Frame frame;
  size_t topicAt = 0, topicSize = 0;
  size_t payloadAt = 0, payloadSize = 0;

  std::string_view topic() const {
    return mqttcodec::AsText(mqttcodec::Bytes(frame.body).subspan(topicAt, topicSize));
  }
  mqttcodec::Bytes payload() const {
    return mqttcodec::Bytes(frame.body).subspan(payloadAt, payloadSize);
  }
};

// An accepted CONNECT: take the identifier over from an older connection,
// enter the tables, then call Session::Registered for the answer. The
// connection reads nothing more until then.
struct Register {
  std::string clientId;
};

// The reader ends; error, when set, is its ERROR line.
struct Close {
  std::string error;
};

using Action = std::variant<Send, Forward, Register, Close>;
using Actions = std::vector<Action>;

// One handler per kind for std::visit over an Action. Give no catch-all
// handler: then a new kind fails to compile until every place that carries
// actions out handles it.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

class Session {
 public:
  // certs must outlive the session. remote names the peer in DEBUG lines.
  Session(const ClientCerts& certs, std::string remote);

  // The client's certificate fingerprint, once the TLS handshake is done.
  void SetFingerprint(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }

  // Asked for every fixed header before its body is read.
  mqttcodec::Admission Admit(const mqttcodec::FixedHeader& header) const;

  // One complete packet.
  Actions Handle(mqttcodec::Frame frame);

  // The registration of the last Register is complete: the CONNACK.
  Actions Registered();

  bool connected() const { return connected_; }
  const std::string& remote() const { return remote_; }

 private:
  const ClientCerts& certs_;
  const std::string remote_;
  std::string fingerprint_;
  bool connected_ = false;  // a CONNECT was accepted and registered
};

// QoS of a PUBLISH, from its fixed header.
uint8_t PublishQos(const mqttcodec::FixedHeader& header);

}  // namespace linkwarden::mqtt::protocol
