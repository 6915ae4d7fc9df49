/*
 * Decodes a CONNECT frame's body by its header, leaving any decode error in decoded for the
 * caller.
 */
#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

ParsedConnect ParseConnect(const mqttcodec::Frame& frame) {
  return ParsedConnect{mqttcodec::DecodeBody(frame.header, frame.body)};
}

}  // namespace linkwarden::mqtt::protocol
