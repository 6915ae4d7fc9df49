/*
 * Builds the Error values that report failures across the codec.
 */
#include "libs/mqttcodec/error.h"

#include <utility>

namespace mqttcodec {

Error MakeError(Errc code, std::string text) {
  return Error{code, std::move(text)};
}

}  // namespace mqttcodec
