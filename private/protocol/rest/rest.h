#pragma once

#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "kvo/request/request.h"

// Shared pieces of the REST-style protocols: path escaping for signing and
// the reply metadata (request identifier, header- and status-bound fields).
namespace kvo::protocol::rest {

// Percent-escapes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~);
// "/" stays unless `encodeSep`. Byte by byte: "%" itself and every byte of a
// multi-byte character are escaped.
std::string EscapePath(std::string_view path, bool encodeSep);

// Records the request identifier of the reply and fills the output record's
// fields bound to a reply header ("header"), to the reply headers with a
// prefix ("headers") or to the status code ("statusCode"). A header that
// does not convert sets the request's error ("SerializationError").
void UnmarshalMeta(request::Request& r);

// The date form of reply headers, "Mon, 2 Jan 2006 15:04:05 GMT", as UTC;
// every four-digit year.
commons::errors::Result<record::Timestamp> ParseHeaderTime(std::string_view s);

}  // namespace kvo::protocol::rest
