#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "libs/record/record.h"

// Generic operations on the cloud client's records: the indented text form,
// and reading and writing values by path (how page tokens travel from one
// page's reply to the next page's request).
namespace kvo::kvoutil {

// The indented text form of a record or of any value slot. A record prints
// its present public fields in declaration order, two blanks deeper per level.
std::string Prettify(const record::Record& r);
std::string Prettify(const record::CRef& v);
std::string Prettify(const record::Value& v);

// The values that a path expression selects in the record. The expression
// language is the part of the query language that page tokens use: field
// names (a name selects the field with its first letter in upper case),
// quoted names, "a.b", "a[2]", "a[-1]", "a[*].b", "a[].b", "@" and "a || b".
// Anything else is a syntax error.
commons::errors::Result<std::vector<record::Value>> ValuesAtPath(const record::Record& r,
                                                                 std::string_view path);

// Writes value into every field that the dotted path names, making absent
// intermediate records on the way; no value (an empty Value) makes the field
// absent. Names compare without regard to letter case; "Items[-1]" and
// "Items[]" select list elements, "a||b" tries b when a names nothing. A value
// whose shape differs from the field's is not written.
void SetValueAtPath(record::Record& r, std::string_view path, const record::Value& value);

}  // namespace kvo::kvoutil
