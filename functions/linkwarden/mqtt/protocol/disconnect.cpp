#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

// The device leaves: no will is published and no session state is kept.
Actions HandleDisconnect() {
  return {Close{}};
}

}  // namespace linkwarden::mqtt::protocol
