#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"

// Percent-escaping of paths, queries and forms, and its reverse: one table
// per use, so that a URL written on the wire, a form body and what a
// signature covers each keep exactly their own bytes.
namespace commons::http {

// Which bytes of a path stay as they are. Every other byte becomes "%" and
// two upper-case hexadecimal digits, byte by byte: "%" itself and each byte
// of a multi-byte character are escaped.
enum class PathEscaping {
  // A URL's path: the unreserved bytes (A-Z a-z 0-9 - . _ ~), "/", ":", "@"
  // and the sub-delimiters "$&+,;=".
  kURL,
  // The unreserved bytes and the separator "/".
  kUnreservedAndSlash,
  // The unreserved bytes alone.
  kUnreserved,
};

std::string EscapePath(std::string_view path, PathEscaping mode);

// Whether EscapePath writes the byte as it is.
bool KeptInPath(unsigned char byte, PathEscaping mode);

// Decodes %XX escapes, and "+" as a blank when plusIsBlank. The error names
// the first malformed escape: `invalid URL escape "%zz"`.
errors::Result<std::string> Unescape(std::string_view s, bool plusIsBlank);

// Query parameters by decoded name, names in byte order, each name's values
// in order.
using Values = std::map<std::string, std::vector<std::string>>;

// How a query or form writes a blank: "%20" in a canonical query (what a
// signature covers), "+" in a form body.
enum class Blank { kPercent20, kPlus };

// Pairs split at "&" and ";", each at its first "="; names and values
// decoded with "+" read as a blank. A pair that does not decode is dropped.
Values ParseQuery(std::string_view raw);
// The unreserved bytes as they are, a blank as `blank` says, any other byte
// as %XX.
std::string EscapeQueryComponent(std::string_view s, Blank blank);
// "name=value" pairs, names in byte order and values as stored, joined by
// "&"; a name without values writes nothing.
std::string EncodeQuery(const Values& values, Blank blank);

}  // namespace commons::http
