// Arbitrary bytes as what one device sends, split into packets as the
// connection splits them and handed to the session, whose every action is
// carried out as the connection would. Its answers are whole packets of the
// kinds a server sends, nothing follows a close, a message is forwarded only
// on an accepted connection and carries its own PUBLISH's topic and payload,
// only a PUBLISH read past for its length is dropped, and the decoder never
// holds more of a packet than the largest body the session admits.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "functions/linkwarden/mqtt/protocol/session.h"
#include "logging/record/record.h"

namespace {

using namespace linkwarden::mqtt::protocol;
using mqttcodec::PacketType;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

const std::string kFingerprint(64, 'a');
constexpr uint32_t kMostHeld = std::max({kMaxConnectBody, kMaxControlBody, kLongestUsablePublish});
// dev1 and dev2 connect with the session's certificate; other always fails it.
const ClientCerts kCerts = {{"dev1", {kFingerprint}},
                            {"dev2", {std::string(64, 'b'), kFingerprint}},
                            {"other", {std::string(64, 'c')}}};

mqttcodec::Packet DecodeOne(const std::string& bytes) {
  mqttcodec::PacketResult r = mqttcodec::DecodePacket(
      mqttcodec::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  Check(!r.error && r.size == bytes.size(), "an answer is one whole packet");
  return r.packet;
}

class Device {
 public:
  Device() : session_(kCerts, "192.0.2.1:50000") { session_.SetFingerprint(kFingerprint); }

  // The bytes as the connection's reader takes them, up to the end of the
  // connection.
  void Run(mqttcodec::Bytes input) {
    mqttcodec::StreamDecoder decoder(
        [this](const mqttcodec::FixedHeader& h) { return session_.Admit(h); });
    while (!input.empty()) {
      const mqttcodec::StreamDecoder::Step step = decoder.Feed(input);
      input = input.subspan(step.consumed);
      Check(decoder.capacity() <= kMostHeld, "a packet held within the admitted bounds");
      if (step.status == mqttcodec::StreamDecoder::Status::kError) {
        Check(!CarryOut({Stopped(decoder.error())}), "a decoder that stops ends the connection");
        return;
      }
      if (step.status == mqttcodec::StreamDecoder::Status::kPacket &&
          !Receive(decoder.TakeFrame())) {
        return;
      }
    }
  }

 private:
  // False once the connection is over.
  bool Receive(mqttcodec::Frame frame) {
    Check(!registering_, "nothing is read while a registration is pending");
    Check(session_.connected() || frame.header.type == PacketType::kConnect,
          "only a CONNECT is admitted before one is accepted");
    request_ = frame;
    return CarryOut(session_.Handle(std::move(frame)));
  }

  // In order, as the connection carries them out.
  bool CarryOut(Actions actions) {
    for (size_t i = 0; i < actions.size(); ++i) {
      const bool last = i + 1 == actions.size();
      const bool open = std::visit(Overloaded{
                                       [&](const Send& send) {
                                         Answered(DecodeOne(send.bytes));
                                         return true;
                                       },
                                       [&](const Forward& forward) {
                                         Forwarded(forward);
                                         return true;
                                       },
                                       [&](const Register& reg) { return Registered(reg); },
                                       [&](const Drop& drop) {
                                         Check(request_.header.type == PacketType::kPublish &&
                                                   request_.cut > 0 && !drop.error.empty(),
                                               "only a PUBLISH read past is dropped");
                                         return true;
                                       },
                                       [&](const Close&) {
                                         Check(last, "a close is the last action");
                                         return false;
                                       },
                                   },
                                   actions[i]);
      if (!open) return false;
    }
    return true;
  }

  // The registration completes at once, as if no other connection held the
  // identifier.
  bool Registered(const Register& reg) {
    Check(request_.header.type == PacketType::kConnect && !session_.connected(),
          "a registration answers a first CONNECT");
    Check(!reg.clientId.empty() && kCerts.contains(reg.clientId),
          "only a permitted thing registers");
    registering_ = true;
    const Send answer = session_.Registered();
    Check(session_.connected(), "registered is connected");
    Answered(DecodeOne(answer.bytes));
    registering_ = false;
    return true;
  }

  void Answered(const mqttcodec::Packet& packet) {
    switch (mqttcodec::TypeOf(packet)) {
      case PacketType::kConnack: {
        Check(request_.header.type == PacketType::kConnect, "a CONNACK answers a CONNECT");
        const auto code = std::get<mqttcodec::Connack>(packet).return_code;
        Check((code == mqttcodec::ConnackCode::kAccepted) == registering_,
              "a CONNECT is accepted once registered, and only then");
        break;
      }
      case PacketType::kSuback: {
        const auto& ack = std::get<mqttcodec::Suback>(packet);
        const auto req = mqttcodec::DecodeBody(request_.header, request_.body);
        const auto* sub = std::get_if<mqttcodec::Subscribe>(&req.packet);
        Check(
            sub && ack.packet_id == sub->packet_id && ack.return_codes.size() == sub->topics.size(),
            "a SUBACK answers its SUBSCRIBE, one code a filter");
        break;
      }
      case PacketType::kUnsuback: {
        const auto req = mqttcodec::DecodeBody(request_.header, request_.body);
        const auto* unsub = std::get_if<mqttcodec::Unsubscribe>(&req.packet);
        Check(unsub && std::get<mqttcodec::Unsuback>(packet).packet_id == unsub->packet_id,
              "an UNSUBACK answers its UNSUBSCRIBE");
        break;
      }
      case PacketType::kPingresp:
        Check(request_.header.type == PacketType::kPingreq, "a PINGRESP answers a PINGREQ");
        break;
      default:
        Check(false, "an answer of a kind a server sends");
    }
  }

  void Forwarded(const Forward& f) {
    Check(session_.connected(), "a message is forwarded only on an accepted connection");
    Check(ForTheRouter(f.frame.header) && f.frame.cut == 0,
          "only a whole QoS 0 PUBLISH is forwarded");
    const size_t size = f.frame.body.size();
    Check(f.topicAt <= size && f.topicSize <= size - f.topicAt && f.payloadAt <= size &&
              f.payloadSize <= size - f.payloadAt,
          "topic and payload lie in the packet");
    const auto decoded = mqttcodec::DecodeBody(f.frame.header, f.frame.body);
    const auto* p = std::get_if<mqttcodec::Publish>(&decoded.packet);
    Check(!decoded.error && p, "a forwarded PUBLISH decodes");
    Check(f.topic() == p->topic, "the forwarded topic is the PUBLISH's");
    Check(std::equal(f.payload().begin(), f.payload().end(), p->payload.begin(), p->payload.end()),
          "the forwarded payload is the PUBLISH's");
  }

  Session session_;
  mqttcodec::Frame request_;  // the packet being answered
  bool registering_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The DEBUG lines quote what the device sent: format them too (no appender
  // takes them).
  logging::record::SetDebugEnabled(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device().Run(mqttcodec::Bytes(data, size));
  return 0;
}
