#include "commons/text/format.h"
#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

uint8_t PublishQos(const mqttcodec::FixedHeader& header) {
  return (header.flags >> 1) & 3;
}

// QoS 0 goes to the router; the gateway takes on no delivery promise, so
// QoS 1 and 2 end the connection without PUBACK or PUBREC.
Actions HandlePublish(mqttcodec::Frame frame) {
  const uint8_t qos = PublishQos(frame.header);
  if (qos != 0)
    return {
        Close{commons::text::Format("MQTT QoS Error: Duskwillow does not support QoS %v.", qos)}};
  auto decoded = mqttcodec::DecodeBody(frame.header, frame.body);
  if (decoded.error) return {Malformed(decoded.error)};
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
