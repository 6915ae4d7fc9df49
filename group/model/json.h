#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"

namespace group::model {

struct JsonMember;

// One value of a JSON document as written. Objects keep their members in document order with
// duplicates, because a later member must decode over an earlier one; every value keeps its raw
// text, which `Size` checks.
struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  // Iterative: a deeply nested document must not exhaust the stack.
  ~JsonValue();

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                 // a string's decoded content, a number's literal
  std::string_view raw;             // the value's bytes within the input it was read from
  std::vector<JsonValue> items;     // an array's elements
  std::vector<JsonMember> members;  // an object's members
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(JsonValue::Kind kind);

// Reads exactly one JSON value (RFC 8259), surrounded by optional white space. Syntax errors
// name the offending character and where it was met ("invalid character 'x' looking for
// beginning of value"); a document cut short reads "unexpected end of JSON input". Strings
// decode invalid UTF-8 and unpaired surrogate escapes to U+FFFD. Nesting deeper than 10000
// is refused. `raw` views point into `input`.
commons::errors::Result<JsonValue> ReadJson(std::string_view input);

}  // namespace group::model
