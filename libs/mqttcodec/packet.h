#pragma once

// Packet records of MQTT 3.1 and 3.1.1.
//
// Records hold views, not copies: a decoded record points into the body buffer
// it was decoded from and is valid only while that buffer is alive and
// unchanged. A record built for encoding points at the caller's strings and
// payload. Copying a record copies the views, never the bytes.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace mqttcodec {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// "PUBACK" and so on; "RESERVED" for 0 and 15.
std::string_view TypeName(PacketType type);

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
inline std::string_view AsText(Bytes bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

enum class ConnackCode : uint8_t {
  kAccepted = 0,
  kUnacceptableProtocolVersion = 1,
  kIdentifierRejected = 2,
  kServerUnavailable = 3,
  kBadUsernameOrPassword = 4,
  kNotAuthorized = 5,
};

// SUBACK return code for a refused filter; 0, 1 and 2 are the granted QoS.
inline constexpr uint8_t kSubackFailure = 0x80;

struct Connect {
  std::string_view protocol_name = "MQTT";  // "MQIsdp" at level 3
  uint8_t protocol_level = 4;
  bool clean_session = false;
  bool will_flag = false;
  uint8_t will_qos = 0;
  bool will_retain = false;
  bool username_flag = false;
  bool password_flag = false;
  uint16_t keep_alive = 0;
  std::string_view client_id{};
  std::string_view will_topic{};  // these four only when their flag is set
  Bytes will_message{};
  std::string_view username{};
  Bytes password{};
};

struct Connack {
  bool session_present = false;
  ConnackCode return_code = ConnackCode::kAccepted;
  bool operator==(const Connack&) const = default;
};

struct Publish {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string_view topic{};
  uint16_t packet_id = 0;  // only when qos > 0
  Bytes payload{};
};

struct Puback {
  uint16_t packet_id = 0;
  bool operator==(const Puback&) const = default;
};
struct Pubrec {
  uint16_t packet_id = 0;
  bool operator==(const Pubrec&) const = default;
};
struct Pubrel {
  uint16_t packet_id = 0;
  bool operator==(const Pubrel&) const = default;
};
struct Pubcomp {
  uint16_t packet_id = 0;
  bool operator==(const Pubcomp&) const = default;
};

struct SubscribeTopic {
  std::string_view filter{};
  uint8_t qos = 0;
  bool operator==(const SubscribeTopic&) const = default;
};

struct Subscribe {
  uint16_t packet_id = 0;
  std::vector<SubscribeTopic> topics{};
  bool operator==(const Subscribe&) const = default;
};

struct Suback {
  uint16_t packet_id = 0;
  std::vector<uint8_t> return_codes{};  // granted QoS 0..2 or kSubackFailure
  bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
  uint16_t packet_id = 0;
  std::vector<std::string_view> filters{};
  bool operator==(const Unsubscribe&) const = default;
};

struct Unsuback {
  uint16_t packet_id = 0;
  bool operator==(const Unsuback&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};
struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};

// Byte-wise comparison of the views (spans have no operator== of their own).
bool operator==(const Connect& a, const Connect& b);
bool operator==(const Publish& a, const Publish& b);

// The alternatives are in wire order: index() + 1 is the packet type.
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe,
                            Suback, Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect>;

inline PacketType TypeOf(const Packet& packet) {
  return static_cast<PacketType>(packet.index() + 1);
}

}  // namespace mqttcodec
