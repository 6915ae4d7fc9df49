#pragma once

// Internal: one decoder per body layout, called from DecodeBody's dispatch.

#include "libs/mqttcodec/decode.h"

namespace mqttcodec::decode_parts {

DecodeResult DecodeConnect(Bytes body);
DecodeResult DecodePublish(const FixedHeader& header, Bytes body);
DecodeResult DecodeSubscribe(Bytes body);
DecodeResult DecodeSuback(Bytes body);
DecodeResult DecodeUnsubscribe(Bytes body);

}  // namespace mqttcodec::decode_parts
