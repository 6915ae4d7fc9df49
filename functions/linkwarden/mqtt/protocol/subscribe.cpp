#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

// Filters are not kept: what a device receives does not depend on them, so
// every filter is granted QoS 0.
Actions HandleSubscribe(const mqttcodec::Frame& frame) {
  auto decoded = mqttcodec::DecodeBody(frame.header, frame.body);
  if (decoded.error) return {Malformed(decoded.error)};
  const auto& sub = std::get<mqttcodec::Subscribe>(decoded.packet);
  return {Encoded(mqttcodec::Suback{sub.packet_id, std::vector<uint8_t>(sub.topics.size(), 0)})};
}

Actions HandleUnsubscribe(const mqttcodec::Frame& frame) {
  auto decoded = mqttcodec::DecodeBody(frame.header, frame.body);
  if (decoded.error) return {Malformed(decoded.error)};
  return {Encoded(mqttcodec::Unsuback{std::get<mqttcodec::Unsubscribe>(decoded.packet).packet_id})};
}

}  // namespace linkwarden::mqtt::protocol
