/*
 * Builds the one refusal line for a payload over kMaxPayloadBytes, with the limit in bytes filled
 * in.
 */
#include "functions/linkwarden/mqtt/protocol/limits.h"

#include "commons/text/format.h"

namespace linkwarden::mqtt::protocol {

commons::errors::Error PayloadTooLarge() {
  return commons::text::Errorf("The message size exceeded the max allowed size of %d bytes.",
                               kMaxPayloadBytes);
}

}  // namespace linkwarden::mqtt::protocol
