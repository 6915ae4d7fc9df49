#pragma once

#include <string>
#include <string_view>

// Percent-escaping of paths: one table per use, so that a URL written on the
// wire and a path that is signed each keep exactly their own bytes.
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

}  // namespace commons::http
