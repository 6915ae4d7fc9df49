#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

uint8_t PublishQos(const mqttcodec::FixedHeader& header) {
  return (header.flags >> 1) & 3;
}

bool ForTheRouter(const mqttcodec::FixedHeader& header) {
  return header.type == mqttcodec::PacketType::kPublish && PublishQos(header) == 0;
}

// A QoS 0 PUBLISH goes to the router (Admit refuses the others). One read
// past for its length comes with its topic alone: once the topic decodes it
// is dropped with the line the translator gives a payload over its limit.
Actions HandlePublish(mqttcodec::Frame frame) {
  auto decoded = mqttcodec::DecodeBody(frame.header, frame.body);
  if (decoded.error) return {Malformed(decoded.error)};
  if (frame.cut > 0) return {Drop{PayloadTooLarge().Text()}};
  const auto& p = std::get<mqttcodec::Publish>(decoded.packet);
  const auto at = [&](const void* field, size_t size) {
    return size == 0 ? 0
                     : static_cast<size_t>(static_cast<const uint8_t*>(field) - frame.body.data());
  };
  Forward f{{},
            at(p.topic.data(), p.topic.size()),
            p.topic.size(),
            at(p.payload.data(), p.payload.size()),
            p.payload.size()};
  f.frame = std::move(frame);
  return {std::move(f)};
}

}  // namespace linkwarden::mqtt::protocol
