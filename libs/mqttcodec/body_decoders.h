#pragma once

// Internal: the decoders of the bodies whose layout varies, one each,
// called from DecodeBody's dispatch.

#include "libs/mqttcodec/decode.h"

namespace mqttcodec::body_decoders {

DecodeResult DecodeConnect(Bytes body);
DecodeResult DecodePublish(const FixedHeader& header, Bytes body);
DecodeResult DecodeSubscribe(Bytes body);
DecodeResult DecodeSuback(Bytes body);
DecodeResult DecodeUnsubscribe(Bytes body);

}  // namespace mqttcodec::body_decoders
