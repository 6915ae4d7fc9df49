#pragma once

#include "kvo/request/handlers.h"
#include "kvo/request/request.h"

namespace kvo::protocol {

// Reads a successful reply's body to its end and drops it, for operations
// whose output has no members; errors of reading and closing are ignored.
void UnmarshalDiscardBody(request::Request& r);

// "kvosdk.shared.UnmarshalDiscardBody".
const request::NamedHandler& DiscardBodyHandler();

}  // namespace kvo::protocol
