#pragma once

#include <string>

#include "kvo/request/handlers.h"

// The handlers every request runs whatever its service and protocol. Each
// is made once and shared by all requests; they keep no state of their own.
namespace kvo::corehandlers {

inline constexpr const char* kSDKName = "kvo-sdk";
inline constexpr const char* kSDKVersion = "1.10.7";

// Validate: region and endpoint present ("MissingRegion", "MissingEndpoint").
const request::NamedHandler& ValidateEndpointHandler();
// Validate: the input record's own Validate, when it offers one.
const request::NamedHandler& ValidateParametersHandler();
// Build: "kvo-sdk/1.10.7 (<runtime>; linux; amd64)" appended to User-Agent.
const request::NamedHandler& SDKVersionUserAgentHandler();
// Sign: Content-Length from the header or the body.
const request::NamedHandler& BuildContentLengthHandler();
// Send: signs again a signature 10 minutes old or older.
const request::NamedHandler& ValidateReqSigHandler();
// Send: the HTTP exchange; transport failures become "RequestError".
const request::NamedHandler& SendHandler();
// ValidateResponse: status 0 or >= 300 becomes "UnknownError".
const request::NamedHandler& ValidateResponseHandler();
// AfterRetry: decides the retry, waits, counts.
const request::NamedHandler& AfterRetryHandler();

// The runtime text that opens the User-Agent extras.
std::string RuntimeVersion();

}  // namespace kvo::corehandlers
