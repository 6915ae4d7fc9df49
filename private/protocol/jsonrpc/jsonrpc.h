#pragma once

#include "kvo/request/handlers.h"
#include "kvo/request/request.h"

// The JSON-RPC protocol: the input record as a JSON body with the operation
// named in X-Uvq-Target; replies fill the output record or, on failure, give
// the service's code and message ({"__type": ..., "message": ...}). Each
// handler reports failure through the request's Error.
namespace kvo::protocol::jsonrpc {

void Build(request::Request& r);
void Unmarshal(request::Request& r);
void UnmarshalMeta(request::Request& r);
void UnmarshalError(request::Request& r);

// "kvosdk.jsonrpc.Build", "kvosdk.jsonrpc.Unmarshal",
// "kvosdk.jsonrpc.UnmarshalMeta", "kvosdk.jsonrpc.UnmarshalError".
const request::NamedHandler& BuildHandler();
const request::NamedHandler& UnmarshalHandler();
const request::NamedHandler& UnmarshalMetaHandler();
const request::NamedHandler& UnmarshalErrorHandler();

}  // namespace kvo::protocol::jsonrpc
