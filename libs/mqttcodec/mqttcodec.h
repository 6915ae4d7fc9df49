#pragma once

// MQTT 3.1 / 3.1.1 packet codec: records, fixed-header parsing, body decoding,
// a stream decoder for non-blocking readers, encoders and a blocking reader.

#include "libs/mqttcodec/decode.h"
#include "libs/mqttcodec/encode.h"
#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/fixed_header.h"
#include "libs/mqttcodec/packet.h"
#include "libs/mqttcodec/read_packet.h"
#include "libs/mqttcodec/stream_decoder.h"
