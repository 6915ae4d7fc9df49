#pragma once

#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "private/protocol/query/queryutil/queryutil.h"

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

// The form body: names in byte order, a space as "+", any byte other than
// A-Z a-z 0-9 - _ . ~ as %XX.
std::string EncodeForm(const queryutil::Values& values);

}  // namespace kvo::protocol::query
