/*
 * Answers each PINGREQ with a single encoded PINGRESP and nothing more.
 */
#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

Actions HandlePingreq() {
  return {Encoded(mqttcodec::Pingresp{})};
}

}  // namespace linkwarden::mqtt::protocol
