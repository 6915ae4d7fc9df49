#include "functions/linkwarden/mqtt/protocol/session.h"

#include "commons/text/format.h"
#include "functions/linkwarden/config/config.h"
#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

constinit logrelay::PackageLogger log{+[] { return config::LoggerName(); }};

std::string DecodingErrorLine(std::string_view why) {
  std::string line = "MQTT message decoding error: unable to decode received MQTT message. ";
  line += why;
  return line;
}

Close Malformed(const mqttcodec::Error& error) {
  return Close{DecodingErrorLine(error.text)};
}

Close Stopped(const mqttcodec::Error& error) {
  if (error.code == mqttcodec::Errc::kRefused) return Close{error.text};
  return Malformed(error);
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
  using mqttcodec::Admission;
  using mqttcodec::PacketType;
  // Until a CONNECT is accepted the peer is anyone with a certificate; then
  // anything else ends the connection unanswered.
  if (!connected_) {
    if (header.type != PacketType::kConnect) return Admission::Refuse();
    return Admission::AcceptUpTo(kMaxConnectBody);
  }
  switch (header.type) {
    case PacketType::kConnect:
      // A second CONNECT on one connection is a protocol violation: drop it.
      return Admission::Refuse();
    case PacketType::kPublish: {
      // The gateway takes on no delivery promise, so QoS 1 and 2 end the
      // connection without PUBACK or PUBREC.
      const uint8_t qos = PublishQos(header);
      if (qos != 0)
        return Admission::Refuse(
            commons::text::Format("MQTT QoS Error: Duskwillow does not support QoS %v.", qos));
      if (header.remaining_length > kLongestUsablePublish)
        return Admission::AcceptKeeping(mqttcodec::kMaxRemainingLength, kKeptOfLongPublish);
      return Admission::AcceptUpTo(kLongestUsablePublish);
    }
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return Admission::AcceptUpTo(kMaxControlBody);
    case PacketType::kPingreq:
    case PacketType::kDisconnect:
      // Neither has a body: one that declares any is malformed, whatever follows.
      if (mqttcodec::Error err = mqttcodec::CheckFixedLength(header))
        return Admission::Refuse(Malformed(err).error);
      return Admission::AcceptUpTo(0);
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
  // Packets a server sends: the reader takes none of them.
  return Admission::Refuse(commons::text::Format(
      "reader: unknown msg type %T", commons::text::TypeName{PacketTypeName(header.type)}));
}

Actions Session::Handle(mqttcodec::Frame frame) {
  using mqttcodec::PacketType;
  if (mqttcodec::Admission a = Admit(frame.header); !a.accept) return {Close{std::move(a.refusal)}};
  switch (frame.header.type) {
    case PacketType::kConnect:
      return HandleConnect(frame, certs_, fingerprint_, remote_);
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
    default:  // the packets a server sends, which Admit refuses above
      return {Close{}};
  }
}

Send Session::Registered() {
  connected_ = true;
  // Only the CONNECT check reads it: a held connection keeps no copy.
  std::string().swap(fingerprint_);
  return AcceptConnect();
}

}  // namespace linkwarden::mqtt::protocol
