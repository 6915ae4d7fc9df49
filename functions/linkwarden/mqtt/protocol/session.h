#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "functions/linkwarden/mqtt/protocol/connect_check.h"
#include "functions/linkwarden/mqtt/protocol/limits.h"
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

// The packet is dropped with this ERROR line; the reader goes on.
struct Drop {
  std::string error;
};

// The reader ends; error, when set, is its ERROR line.
struct Close {
  std::string error;
};

using Action = std::variant<Send, Forward, Register, Drop, Close>;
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

// What the reader holds of one packet, whatever length its fixed header
// declares (remaining lengths, in bytes); Session::Admit refuses the rest,
// or reads it past.
//
// Before a CONNECT is accepted: a CONNECT of a size its fields can need (the
// protocol name and five more strings of at most 65,535 bytes, and four bytes
// of level, flags and keep-alive), and nothing else.
inline constexpr uint32_t kMaxConnectBody = 6 * (2 + 65535) + 4;
// After it: a SUBSCRIBE or UNSUBSCRIBE of at most this size (its SUBACK then
// stays far below what a job queue holds), and a PINGREQ or DISCONNECT with
// no body at all.
inline constexpr uint32_t kMaxControlBody = 128 * 1024;
// A QoS 0 PUBLISH longer than this carries a payload over the message
// translator's limit whatever its topic: it is read past, only its topic is
// kept (to be checked), and it is dropped with the translator's size line.
inline constexpr uint32_t kLongestUsablePublish = 2 + 65535 + kMaxPayloadBytes;
inline constexpr uint32_t kKeptOfLongPublish = 2 + 65535;

class Session {
 public:
  // certs must outlive the session. remote names the peer in DEBUG lines.
  Session(const ClientCerts& certs, std::string remote);

  // The client's certificate fingerprint, once the TLS handshake has read
  // the certificate; empty before, and once a CONNECT was accepted.
  void SetFingerprint(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }
  const std::string& fingerprint() const { return fingerprint_; }

  // Asked for every fixed header before its body is read: whether the
  // packet is held, read past with a prefix kept, or refused, by its type,
  // its flags and its declared length. The one place that decides it.
  mqttcodec::Admission Admit(const mqttcodec::FixedHeader& header) const;

  // One complete packet, as the decoder hands it over after Admit. A packet
  // that Admit refuses ends the reader as the refusal says.
  Actions Handle(mqttcodec::Frame frame);

  // The registration of the last Register is complete: the CONNACK.
  Send Registered();

  bool connected() const { return connected_; }
  const std::string& remote() const { return remote_; }

 private:
  const ClientCerts& certs_;
  const std::string remote_;
  std::string fingerprint_;
  bool connected_ = false;  // a CONNECT was accepted and registered
};

// The ERROR line of a connection whose input does not decode, or whose
// TLS session fails.
std::string DecodingErrorLine(std::string_view why);

// How the reader ends when the decoder stops at an error: a packet Admit
// refused as the refusal says, anything else with the decoding error line.
Close Stopped(const mqttcodec::Error& error);

// QoS of a PUBLISH, from its fixed header.
uint8_t PublishQos(const mqttcodec::FixedHeader& header);

// Whether a packet with this header, of a connected device, is one for the
// router (a QoS 0 PUBLISH): those that have already arrived may go to the
// router together.
bool ForTheRouter(const mqttcodec::FixedHeader& header);

}  // namespace linkwarden::mqtt::protocol
