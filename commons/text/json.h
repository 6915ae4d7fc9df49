#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"

// The one JSON writer of the system: strings in a named escape mode,
// numbers, and whole parsed documents. Its output is compact (no blanks) and
// every JSON text that goes out of the process is written here.
namespace commons::text {

// How a string's bytes are written between its quotation marks.
enum class JSONEscape {
  // Byte by byte, with no UTF-8 check: \" \\ \b \f \n \r \t, other bytes
  // below 0x20 as \u00xx, every other byte as it is (invalid sequences
  // included). The request bodies of the cloud client layer.
  kBytes,
  // Safe inside HTML: \" \\ \n \r \t, other bytes below 0x20 and < > & as
  // \u00xx, U+2028 and U+2029 as \u2028 and \u2029, each byte that is not
  // part of valid UTF-8 as \ufffd. What the IPC client sends (handler
  // errors, client contexts).
  kHTMLSafe,
  // As kBytes, but each maximal invalid UTF-8 sequence becomes one U+FFFD
  // character, so that the text stays valid: a received value quoted in a
  // message.
  kReplaceInvalid,
};

// Appends s as a JSON string, quotation marks included.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape);

// The shortest digits that read back as v, in plain positional notation
// ("1.5", "3", "0.0000001", "-0"). JSON has no form for NaN and the
// infinities: they write nothing and fail ("json: unsupported value: NaN",
// "+Inf", "-Inf").
errors::Error AppendJSONDouble(std::string& out, double v);

// A parsed document written back as compact JSON, object keys in byte order.
struct JSONDocumentForm {
  JSONEscape escape = JSONEscape::kBytes;
  // Doubles as AppendJSONDouble writes them (refusing NaN and the
  // infinities), or else in the JSON reader library's own form ("2.5",
  // "3.0", "1e+21"; non-finite ones as null).
  bool positionalDoubles = true;
  // Writing stops once the output holds more than this many bytes, and a
  // string is cut short before it is escaped: for a quote that the caller
  // shortens to this bound (Shorten), whatever the document's size.
  size_t maxBytes = std::numeric_limits<size_t>::max();
};
errors::Error AppendJSONDocument(std::string& out, const nlohmann::json& v,
                                 const JSONDocumentForm& form);

}  // namespace commons::text
