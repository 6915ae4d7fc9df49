#include "functions/linkwarden/mqtt/protocol/session.h"

#include "commons/text/format.h"
#include "functions/linkwarden/config/config.h"
#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {
namespace {

// The largest CONNECT its fields allow: the protocol name and five more
// strings (client identifier, will topic, will message, user name,
// password) of at most 65,535 bytes, and four bytes of level, flags and
// keep-alive. Anything larger before a CONNECT was accepted is hostile.
constexpr uint32_t kMaxConnectBody = 6 * (2 + 65535) + 4;

}  // namespace

constinit logrelay::PackageLogger log{+[] { return config::LoggerName(); }};

Close Malformed(const mqttcodec::Error& error) {
  return Close{"MQTT message decoding error: unable to decode received MQTT message. " +
               error.text};
}

Send Encoded(const mqttcodec::Packet& packet) {
  Send s;
  // Every packet the session answers with is built from decoded fields that
  // fit the wire by construction.
  (void)mqttcodec::Encode(packet, s.bytes);
  return s;
}

Session::Session(const ClientCerts& certs, std::string remote)
    : certs_(certs), remote_(std::move(remote)) {}

mqttcodec::Admission Session::Admit(const mqttcodec::FixedHeader& header) const {
  if (connected_) return mqttcodec::Admission::AcceptUpTo(mqttcodec::kMaxRemainingLength);
  // Until a CONNECT is accepted the peer is anyone with a certificate: read
  // nothing but a CONNECT of a size its fields can need.
  if (header.type != mqttcodec::PacketType::kConnect) return mqttcodec::Admission::Refuse();
  return mqttcodec::Admission::AcceptUpTo(kMaxConnectBody);
}

Actions Session::Handle(mqttcodec::Frame frame) {
  using mqttcodec::PacketType;
  const PacketType type = frame.header.type;
  if (!connected_) {
    // Before an accepted CONNECT anything else ends the connection unanswered.
    if (type != PacketType::kConnect) return {Close{}};
    return HandleConnect(frame, certs_, fingerprint_, remote_);
  }
  switch (type) {
    case PacketType::kConnect:
      // A second CONNECT on one connection is a protocol violation: drop it.
      return {Close{}};
    case PacketType::kPublish:
      return HandlePublish(std::move(frame));
    case PacketType::kSubscribe:
      return HandleSubscribe(frame);
    case PacketType::kUnsubscribe:
      return HandleUnsubscribe(frame);
    case PacketType::kPingreq:
      return HandlePingreq();
    case PacketType::kDisconnect:
      return HandleDisconnect();
    case PacketType::kConnack:
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kSuback:
    case PacketType::kUnsuback:
    case PacketType::kPingresp:
      break;
  }
  return {Close{commons::text::Format("reader: unknown msg type %T",
                                      commons::text::TypeName{PacketTypeName(type)})}};
}

Actions Session::Registered() {
  connected_ = true;
  // Only the CONNECT check reads it: a held connection keeps no copy.
  std::string().swap(fingerprint_);
  return AcceptConnect();
}

}  // namespace linkwarden::mqtt::protocol
