/*
 * Encodes packet records into bytes in two passes over the same field order. LayoutOf validates a
 * record and computes its first byte and body size. WriteBody then writes the body into space
 * reserved up front. Validation finishes before any space is reserved, so a record that fails
 * leaves the output buffer unchanged. EncodePublishHeader stops before the payload, and
 * EncodedSize reports the total without writing. Any field added to a record must go into its
 * LayoutOf and its WriteBody alike, in the same order.
 */
#include "libs/mqttcodec/encode.h"

#include <limits>
#include <variant>

#include "libs/mqttcodec/connect_rules.h"
#include "libs/mqttcodec/fixed_header.h"
#include "libs/mqttcodec/wire.h"

namespace mqttcodec {

namespace {

namespace rules = connect_rules;

// First byte and body size of a record, or why it cannot be encoded.
struct Layout {
  // first is the fixed header's first byte; remaining is the body size in bytes.
  uint8_t first = 0;
  size_t remaining = 0;
  Error error;
};

uint8_t First(PacketType type, uint8_t flags = 0) {
  // Puts the type in the high nibble and the flags in the low nibble, so flags must stay below 16.
  return static_cast<uint8_t>(static_cast<unsigned>(type) << 4 | flags);
}

Error CheckBinary(size_t size, const char* field, PacketType type) {
  // Length prefixes are 16 bits, so a field holds at most 65535 bytes and 65536 fails.
  if (size <= std::numeric_limits<uint16_t>::max()) return {};
  return MakeError(Errc::kStringTooLong, std::string(field) + " of " + std::to_string(size) +
                                             " bytes is too long for " +
                                             std::string(TypeName(type)));
}

Error CheckText(std::string_view text, const char* field, PacketType type) {
  // The size is checked first, so an oversized field reports its size instead of a UTF-8 error.
  if (Error err = CheckBinary(text.size(), field, type)) return err;
  if (wire::ValidText(text)) return {};
  return MakeError(Errc::kInvalidUtf8, std::string(field) + " in " + std::string(TypeName(type)) +
                                           " is not valid UTF-8");
}

Error CheckId(uint16_t id, PacketType type) {
  // Id 0 is refused in every packet that carries an id, as the decoder does.
  if (id != 0) return {};
  return MakeError(Errc::kZeroPacketId, "packet id 0 in " + std::string(TypeName(type)));
}

// Accumulates the body size and keeps the first failure.
struct Sizer {
  explicit Sizer(PacketType t) : type(t) {}

  PacketType type;
  size_t size = 0;
  Error error;

  void Fixed(size_t n) { size += n; }
  // Each string costs its two-byte length prefix plus its bytes. The check runs only while no
  // error is held, so the first failure wins.
  void Text(std::string_view text, const char* field) {
    if (!error) error = CheckText(text, field, type);
    size += 2 + text.size();
  }
  void Binary(Bytes bytes, const char* field) {
    if (!error) error = CheckBinary(bytes.size(), field, type);
    size += 2 + bytes.size();
  }
  void Fail(Error err) {
    if (!error) error = std::move(err);
  }
  Layout Done(uint8_t first) {
    // The total is checked last, and only when every field passed, so a field error is reported
    // before an oversized body.
    if (!error && size > kMaxRemainingLength) {
      error = MakeError(Errc::kTooLarge, std::string(TypeName(type)) + " body of " +
                                             std::to_string(size) + " bytes is too large");
    }
    return {first, size, std::move(error)};
  }
};

Layout LayoutOf(const Connect& c) {
  Sizer s{PacketType::kConnect};
  // This check is needed here because FlagsByte masks will_qos to two bits. A will_qos of 5 would
  // become 1, and CheckFlags would never see it.
  if (c.will_qos > 2) {
    s.Fail(MakeError(Errc::kInvalidConnectFlags,
                     "invalid will QoS " + std::to_string(c.will_qos) + " in CONNECT"));
  }
  s.Fail(rules::CheckFlags(c.protocol_level, rules::FlagsByte(c)));
  s.Text(c.protocol_name, "protocol name");
  // Counts the protocol level, the flags byte and the two-byte keep-alive. Example: name "MQTT",
  // client id "dev" and no flags give 6 + 4 + 5 = 15 bytes.
  s.Fixed(4);
  s.Text(c.client_id, "client id");
  if (c.will_flag) {
    s.Text(c.will_topic, "will topic");
    s.Binary(c.will_message, "will message");
  }
  if (c.username_flag) s.Text(c.username, "username");
  if (c.password_flag) s.Binary(c.password, "password");
  return s.Done(First(PacketType::kConnect));
}

void WriteBody(const Connect& c, wire::Writer& w) {
  // Must follow LayoutOf's order and conditions exactly, because the buffer was sized from them.
  w.Text(c.protocol_name);
  w.Byte(c.protocol_level);
  w.Byte(rules::FlagsByte(c));
  w.U16(c.keep_alive);
  w.Text(c.client_id);
  if (c.will_flag) {
    w.Text(c.will_topic);
    w.Binary(c.will_message);
  }
  if (c.username_flag) w.Text(c.username);
  if (c.password_flag) w.Binary(c.password);
}

Layout LayoutOf(const Connack&) {
  // Always two bytes, acknowledge flags and return code, with nothing to validate.
  return {First(PacketType::kConnack), 2, {}};
}

void WriteBody(const Connack& c, wire::Writer& w) {
  w.Byte(c.session_present ? 1 : 0);
  w.Byte(static_cast<uint8_t>(c.return_code));
}

Layout LayoutOf(const Publish& p) {
  Sizer s{PacketType::kPublish};
  // Id bytes are counted only at QoS 1 and 2, matching what WriteVariableHeader writes. Example:
  // topic "a/b" at QoS 1 with a 4-byte payload gives 2 + 5 + 4 = 11.
  if (p.qos > 2) {
    s.Fail(MakeError(Errc::kInvalidFlags, "invalid QoS " + std::to_string(p.qos) + " for PUBLISH"));
  } else if (p.qos > 0) {
    s.Fail(CheckId(p.packet_id, PacketType::kPublish));
    s.Fixed(2);
  }
  s.Text(p.topic, "topic");
  s.Fixed(p.payload.size());
  // QoS 1 with retain and no dup gives flags 0x3.
  uint8_t flags = static_cast<uint8_t>((p.dup ? 0x8 : 0) | (p.qos & 3) << 1 | (p.retain ? 1 : 0));
  return s.Done(First(PacketType::kPublish, flags));
}

// Kept apart from WriteBody so EncodePublishHeader can write everything before the payload.
void WriteVariableHeader(const Publish& p, wire::Writer& w) {
  w.Text(p.topic);
  if (p.qos > 0) w.U16(p.packet_id);
}

void WriteBody(const Publish& p, wire::Writer& w) {
  WriteVariableHeader(p, w);
  w.Raw(p.payload);
}

template <class Ack>
Layout AckLayout(const Ack& ack, PacketType type, uint8_t flags = 0) {
  // Every acknowledgement has a two-byte body, and the id check is its only validation.
  return {First(type, flags), 2, CheckId(ack.packet_id, type)};
}

Layout LayoutOf(const Puback& a) {
  return AckLayout(a, PacketType::kPuback);
}
Layout LayoutOf(const Pubrec& a) {
  return AckLayout(a, PacketType::kPubrec);
}
Layout LayoutOf(const Pubrel& a) {
  // PUBREL carries flags 0x2, as SUBSCRIBE and UNSUBSCRIBE do below; the other acknowledgements
  // carry 0.
  return AckLayout(a, PacketType::kPubrel, 0x2);
}
Layout LayoutOf(const Pubcomp& a) {
  return AckLayout(a, PacketType::kPubcomp);
}
Layout LayoutOf(const Unsuback& a) {
  return AckLayout(a, PacketType::kUnsuback);
}

void WriteBody(const Puback& a, wire::Writer& w) {
  w.U16(a.packet_id);
}
void WriteBody(const Pubrec& a, wire::Writer& w) {
  w.U16(a.packet_id);
}
void WriteBody(const Pubrel& a, wire::Writer& w) {
  w.U16(a.packet_id);
}
void WriteBody(const Pubcomp& a, wire::Writer& w) {
  w.U16(a.packet_id);
}
void WriteBody(const Unsuback& a, wire::Writer& w) {
  w.U16(a.packet_id);
}

Layout LayoutOf(const Subscribe& s) {
  Sizer z{PacketType::kSubscribe};
  z.Fail(CheckId(s.packet_id, PacketType::kSubscribe));
  // The id check, the empty check and the per-entry checks all go through Fail, so the first
  // failure in this order is the one returned.
  if (s.topics.empty()) z.Fail(MakeError(Errc::kNoTopics, "SUBSCRIBE without topic filters"));
  z.Fixed(2);
  for (const SubscribeTopic& t : s.topics) {
    z.Text(t.filter, "topic filter");
    if (t.qos > 2) {
      z.Fail(MakeError(Errc::kInvalidQos,
                       "invalid requested QoS byte " + std::to_string(t.qos) + " in SUBSCRIBE"));
    }
    // One requested QoS byte follows each filter.
    z.Fixed(1);
  }
  return z.Done(First(PacketType::kSubscribe, 0x2));
}

void WriteBody(const Subscribe& s, wire::Writer& w) {
  w.U16(s.packet_id);
  for (const SubscribeTopic& t : s.topics) {
    w.Text(t.filter);
    w.Byte(t.qos);
  }
}

Layout LayoutOf(const Suback& s) {
  Sizer z{PacketType::kSuback};
  z.Fail(CheckId(s.packet_id, PacketType::kSuback));
  if (s.return_codes.empty()) z.Fail(MakeError(Errc::kNoTopics, "SUBACK without return codes"));
  for (uint8_t code : s.return_codes) {
    if (code > 2 && code != kSubackFailure) {
      z.Fail(MakeError(Errc::kInvalidQos,
                       "invalid return code " + std::to_string(code) + " in SUBACK"));
    }
  }
  // The body is the packet id plus one byte per code.
  z.Fixed(2 + s.return_codes.size());
  return z.Done(First(PacketType::kSuback));
}

void WriteBody(const Suback& s, wire::Writer& w) {
  w.U16(s.packet_id);
  w.Raw(s.return_codes);
}

Layout LayoutOf(const Unsubscribe& u) {
  Sizer z{PacketType::kUnsubscribe};
  z.Fail(CheckId(u.packet_id, PacketType::kUnsubscribe));
  if (u.filters.empty()) z.Fail(MakeError(Errc::kNoTopics, "UNSUBSCRIBE without topic filters"));
  z.Fixed(2);
  for (std::string_view filter : u.filters) z.Text(filter, "topic filter");
  return z.Done(First(PacketType::kUnsubscribe, 0x2));
}

void WriteBody(const Unsubscribe& u, wire::Writer& w) {
  w.U16(u.packet_id);
  for (std::string_view filter : u.filters) w.Text(filter);
}

Layout LayoutOf(const Pingreq&) {
  return {First(PacketType::kPingreq), 0, {}};
}
Layout LayoutOf(const Pingresp&) {
  return {First(PacketType::kPingresp), 0, {}};
}
Layout LayoutOf(const Disconnect&) {
  return {First(PacketType::kDisconnect), 0, {}};
}
void WriteBody(const Pingreq&, wire::Writer&) {}
void WriteBody(const Pingresp&, wire::Writer&) {}
void WriteBody(const Disconnect&, wire::Writer&) {}

template <class Buffer>
uint8_t* Grow(Buffer& out, size_t n) {
  size_t old = out.size();
  out.resize(old + n);
  return reinterpret_cast<uint8_t*>(out.data()) + old;
}

template <class Buffer>
Error Append(const Packet& packet, Buffer& out) {
  // Validation happens before Grow, so on error out is left exactly as it was.
  Layout layout = std::visit([](const auto& record) { return LayoutOf(record); }, packet);
  if (layout.error) return std::move(layout.error);
  auto remaining = static_cast<uint32_t>(layout.remaining);
  // Reserves the first byte, the remaining-length bytes and the body in one resize, and the writer
  // then fills exactly that span. Example: an 11-byte body needs 1 + 1 + 11 = 13 bytes.
  wire::Writer w(Grow(out, 1 + RemainingLengthSize(remaining) + remaining));
  w.Byte(layout.first);
  w.RemainingLength(remaining);
  std::visit([&w](const auto& record) { WriteBody(record, w); }, packet);
  return {};
}

template <class Buffer>
Error AppendPublishHeader(const Publish& p, Buffer& out) {
  Layout layout = LayoutOf(p);
  if (layout.error) return std::move(layout.error);
  auto remaining = static_cast<uint32_t>(layout.remaining);
  // Reserves everything but the payload, yet the remaining length written counts the payload. The
  // caller must send the payload bytes right after this header.
  wire::Writer w(Grow(out, 1 + RemainingLengthSize(remaining) + remaining - p.payload.size()));
  w.Byte(layout.first);
  w.RemainingLength(remaining);
  WriteVariableHeader(p, w);
  return {};
}

}  // namespace

Error Encode(const Packet& packet, std::vector<uint8_t>& out) {
  // Appends to out without clearing it, so several packets can be built into one buffer.
  return Append(packet, out);
}
Error Encode(const Packet& packet, std::string& out) {
  return Append(packet, out);
}

Error EncodePublishHeader(const Publish& publish, std::vector<uint8_t>& out) {
  return AppendPublishHeader(publish, out);
}
Error EncodePublishHeader(const Publish& publish, std::string& out) {
  return AppendPublishHeader(publish, out);
}

SizeResult EncodedSize(const Packet& packet) {
  Layout layout = std::visit([](const auto& record) { return LayoutOf(record); }, packet);
  if (layout.error) return {0, std::move(layout.error)};
  auto remaining = static_cast<uint32_t>(layout.remaining);
  // Gives the same total that Encode would append, computed from the layout alone.
  return {1 + RemainingLengthSize(remaining) + remaining, {}};
}

}  // namespace mqttcodec
