#pragma once

#include <string>
#include <string_view>

#include "commons/errors/errors.h"

namespace kvo::protocol::query {

// The service's error reply: <ErrorResponse><Error><Code/><Message/></Error>
// <RequestId/></ErrorResponse>, names matched by local name in any namespace.
struct xmlErrorResponse {
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// Reads the document element and what lies inside it; nothing after it is
// read. Fails when the document element is not `ErrorResponse` or the XML up
// to its end is malformed (an empty body fails at the end of input).
commons::errors::Error decodeErrorResponse(std::string_view body, xmlErrorResponse& out);
// The same test for a <ServiceUnavailableException> document.
commons::errors::Error decodeServiceUnavailable(std::string_view body);

}  // namespace kvo::protocol::query
