#pragma once

#include "kvo/request/handlers.h"

// The form query protocol: the operation's name, the API version and the
// flattened input record go as a URL-encoded form; replies are XML.
namespace kvo::request {
class Request;
}

namespace kvo::protocol::query {

void Build(kvo::request::Request& r);
void Unmarshal(kvo::request::Request& r);
void UnmarshalMeta(kvo::request::Request& r);
void UnmarshalError(kvo::request::Request& r);

// "kvosdk.query.Build", "kvosdk.query.Unmarshal", "kvosdk.query.UnmarshalMeta",
// "kvosdk.query.UnmarshalError".
const kvo::request::NamedHandler& BuildHandler();
const kvo::request::NamedHandler& UnmarshalHandler();
const kvo::request::NamedHandler& UnmarshalMetaHandler();
const kvo::request::NamedHandler& UnmarshalErrorHandler();

}  // namespace kvo::protocol::query
