/*
 * Turns framed MQTT bytes into packet records. DecodePacket parses the fixed header, makes sure
 * the whole body is present, and hands exactly remaining_length bytes to DecodeBody. DecodeBody
 * checks the first byte and the declared length, then dispatches by type. CheckFixedLength holds
 * fixed-size bodies to their length before any of their bytes is indexed. The other types go to
 * per-layout decoders that read through wire::Reader and return records viewing into the body.
 */
#include "libs/mqttcodec/decode.h"

#include <string>

#include "libs/mqttcodec/body_decoders.h"
#include "libs/mqttcodec/wire.h"

namespace mqttcodec {

namespace {

// The body length of the types that have only one; -1 for the others.
int FixedLength(PacketType type) {
  // A type value outside every case falls through to -1, which CheckFixedLength treats as having
  // no fixed length.
  switch (type) {
    case PacketType::kConnack:
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      return 2;
    case PacketType::kPingreq:
    case PacketType::kPingresp:
    case PacketType::kDisconnect:
      return 0;
    case PacketType::kConnect:
    case PacketType::kPublish:
    case PacketType::kSubscribe:
    case PacketType::kSuback:
    case PacketType::kUnsubscribe:
      break;
  }
  return -1;
}

// Indexes body[0] and body[1] without a check. DecodeBody calls this only after CheckFixedLength
// has held the body to exactly 2 bytes. Example: 0x01 0x00 decodes as session present with return
// code 0.
DecodeResult DecodeConnack(Bytes body) {
  // Bits 7-1 of the acknowledge flags are reserved. Return codes above 5 are
  // passed on: the client treats any code it does not know as a refusal.
  if (body[0] & 0xfe) {
    return {{}, MakeError(Errc::kInvalidFlags, "reserved CONNACK acknowledge flags are set")};
  }
  return {mqttcodec::Connack{(body[0] & 1) != 0, static_cast<ConnackCode>(body[1])}, {}};
}

template <class Ack>
DecodeResult PacketIdOnly(PacketType type, Bytes body) {
  // The id is the only field, and the length check before dispatch has already held the body to 2
  // bytes.
  wire::Reader in(body, type);
  Ack ack;
  if (!in.PacketId(ack.packet_id)) return {{}, in.TakeError()};
  return {ack, {}};
}

template <class Empty>
DecodeResult NoBody() {
  return {Empty{}, {}};
}

}  // namespace

namespace body_decoders {

// A QoS 1 or 2 PUBLISH with packet id 0 is refused: 3.1.1 requires a non-zero
// id, and 0 would make its acknowledgement ambiguous. The topic's syntax
// (wildcards, empty) is the server's to judge.
DecodeResult DecodePublish(const FixedHeader& header, Bytes body) {
  wire::Reader in(body, PacketType::kPublish);
  mqttcodec::Publish p;
  // The first byte's flag bits are 0x8 for dup, bits 1-2 for QoS and 0x1 for retain. Example:
  // flags 0xb give dup, QoS 1 and retain.
  p.dup = header.flags & 0x8;
  p.qos = (header.flags >> 1) & 3;
  p.retain = header.flags & 0x1;
  // Both reads run before failed() is consulted. The id is read only at QoS 1 and 2, so at QoS 0
  // the payload starts right after the topic.
  in.Text(p.topic, "topic");
  if (p.qos > 0) in.PacketId(p.packet_id);
  if (in.failed()) return {{}, in.TakeError()};
  // The payload is whatever follows, possibly nothing, kept as a view into body instead of a copy.
  p.payload = in.Rest();
  return {p, {}};
}

// A SUBSCRIBE must carry at least one filter, and each requested QoS byte
// must have its reserved upper bits clear.
DecodeResult DecodeSubscribe(Bytes body) {
  wire::Reader in(body, PacketType::kSubscribe);
  mqttcodec::Subscribe s;
  if (!in.PacketId(s.packet_id)) return {{}, in.TakeError()};
  // Each entry is a length-prefixed filter followed by one QoS byte, and a body cut inside an
  // entry fails in the reader. Example: a requested byte of 0x81 reads as 129 and is refused,
  // which also covers the reserved upper bits.
  while (in.remaining() > 0) {
    SubscribeTopic topic;
    if (!in.Text(topic.filter, "topic filter") || !in.Byte(topic.qos, "requested QoS")) {
      return {{}, in.TakeError()};
    }
    if (topic.qos > 2) {
      return {{},
              MakeError(Errc::kInvalidQos, "invalid requested QoS byte " +
                                               std::to_string(topic.qos) + " in SUBSCRIBE")};
    }
    s.topics.push_back(topic);
  }
  // Checked after the loop, so a body holding only the packet id is refused here.
  if (s.topics.empty()) return {{}, MakeError(Errc::kNoTopics, "SUBSCRIBE without topic filters")};
  return {std::move(s), {}};
}

DecodeResult DecodeSuback(Bytes body) {
  wire::Reader in(body, PacketType::kSuback);
  mqttcodec::Suback s;
  if (!in.PacketId(s.packet_id)) return {{}, in.TakeError()};
  Bytes codes = in.Rest();
  // Every byte after the id is a return code: 0, 1, 2 or the failure code. Unlike the PUBLISH
  // payload, the codes are copied into the record.
  if (codes.empty()) return {{}, MakeError(Errc::kNoTopics, "SUBACK without return codes")};
  for (uint8_t code : codes) {
    if (code > 2 && code != kSubackFailure) {
      return {{},
              MakeError(Errc::kInvalidQos,
                        "invalid return code " + std::to_string(code) + " in SUBACK")};
    }
  }
  s.return_codes.assign(codes.begin(), codes.end());
  return {std::move(s), {}};
}

// An UNSUBSCRIBE must carry at least one filter.
DecodeResult DecodeUnsubscribe(Bytes body) {
  wire::Reader in(body, PacketType::kUnsubscribe);
  mqttcodec::Unsubscribe u;
  if (!in.PacketId(u.packet_id)) return {{}, in.TakeError()};
  // Each filter stays a view into body, so the record must not outlive it.
  while (in.remaining() > 0) {
    std::string_view filter;
    if (!in.Text(filter, "topic filter")) return {{}, in.TakeError()};
    u.filters.push_back(filter);
  }
  if (u.filters.empty()) {
    return {{}, MakeError(Errc::kNoTopics, "UNSUBSCRIBE without topic filters")};
  }
  return {std::move(u), {}};
}

}  // namespace body_decoders

Error CheckFixedLength(const FixedHeader& header) {
  const int fixed = FixedLength(header.type);
  // Example: a PUBACK declaring a remaining length of 3 fails with a message ending in "of 2, not
  // 3". A PUBLISH of any length passes.
  if (fixed < 0 || header.remaining_length == static_cast<uint32_t>(fixed)) return {};
  return MakeError(Errc::kBadLength, std::string(TypeName(header.type)) +
                                         " must have a remaining length of " +
                                         std::to_string(fixed) + ", not " +
                                         std::to_string(header.remaining_length));
}

// Packet id 0 is refused in every packet that carries one (3.1 and 3.1.1 both
// reserve it).
DecodeResult DecodeBody(const FixedHeader& header, Bytes body) {
  // Rebuilds the first byte, with type in the high nibble and flags in the low one, so the check
  // that vets a raw first byte also vets this header.
  if (Error err = CheckTypeAndFlags(
          static_cast<uint8_t>(static_cast<unsigned>(header.type) << 4 | (header.flags & 0xf)))) {
    return {{}, std::move(err)};
  }
  // The body must match the header exactly; a shorter slice is reported as incomplete.
  if (body.size() != header.remaining_length) {
    return {
        {},
        MakeError(Errc::kIncomplete, std::string(TypeName(header.type)) + " body of " +
                                         std::to_string(body.size()) + " bytes, header declares " +
                                         std::to_string(header.remaining_length))};
  }
  if (Error err = CheckFixedLength(header)) return {{}, std::move(err)};
  switch (header.type) {
    case PacketType::kConnect:
      return body_decoders::DecodeConnect(body);
    case PacketType::kConnack:
      return DecodeConnack(body);
    case PacketType::kPublish:
      return body_decoders::DecodePublish(header, body);
    case PacketType::kPuback:
      return PacketIdOnly<Puback>(header.type, body);
    case PacketType::kPubrec:
      return PacketIdOnly<Pubrec>(header.type, body);
    case PacketType::kPubrel:
      return PacketIdOnly<Pubrel>(header.type, body);
    case PacketType::kPubcomp:
      return PacketIdOnly<Pubcomp>(header.type, body);
    case PacketType::kSubscribe:
      return body_decoders::DecodeSubscribe(body);
    case PacketType::kSuback:
      return body_decoders::DecodeSuback(body);
    case PacketType::kUnsubscribe:
      return body_decoders::DecodeUnsubscribe(body);
    case PacketType::kUnsuback:
      return PacketIdOnly<Unsuback>(header.type, body);
    case PacketType::kPingreq:
      return NoBody<Pingreq>();
    case PacketType::kPingresp:
      return NoBody<Pingresp>();
    case PacketType::kDisconnect:
      return NoBody<Disconnect>();
  }
  // Reached only for a type value outside every case of the switch.
  return {{}, MakeError(Errc::kReservedType, "reserved packet type")};
}

PacketResult DecodePacket(Bytes data) {
  HeaderResult head = ParseFixedHeader(data);
  if (head.status == ParseStatus::kMalformed) return {{}, 0, std::move(head.error)};
  // The short-circuit matters, because header_size is meaningful only once the header has parsed.
  // Either an unfinished header or a short body reports kIncomplete with size 0.
  if (head.status == ParseStatus::kNeedMore ||
      data.size() - head.header.header_size < head.header.remaining_length) {
    return {{}, 0, MakeError(Errc::kIncomplete, "incomplete packet")};
  }
  const FixedHeader& h = head.header;
  DecodeResult body = DecodeBody(h, data.subspan(h.header_size, h.remaining_length));
  if (body.error) return {{}, 0, std::move(body.error)};
  // The size counts header and body together. Example: 5 bytes holding a 2-byte header that
  // declares 2 body bytes return size 4 and leave the fifth byte for the next call.
  return {std::move(body.packet), size_t{h.header_size} + h.remaining_length, {}};
}

}  // namespace mqttcodec
