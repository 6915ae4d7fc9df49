#pragma once

#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "libs/record/record.h"

// The JSON body codec of the cloud client: records to compact JSON and back,
// driven by the records' field descriptors.
namespace kvo::protocol::jsonutil {

// Compact JSON of a record: members in declaration order, absent ones left
// out, map keys sorted, no white space. An absent record gives zero bytes. On
// failure the bytes written so far come back with the error; callers drop them.
commons::errors::Result<std::string> BuildJSON(const record::Record* r);
// The same for any value slot (a list, a map, a scalar).
commons::errors::Result<std::string> BuildJSON(const record::CRef& v);

// Fills `target` from one JSON document. An empty body changes nothing;
// unknown keys are ignored; what was stored before a failure stays.
commons::errors::Error UnmarshalJSON(record::Record& target, std::string_view body);

// Writers shared with other encoders.
void AppendString(std::string& out, std::string_view s);
// The shortest digits that read back as v, in plain positional notation;
// v must be finite.
void AppendDouble(std::string& out, double v);

}  // namespace kvo::protocol::jsonutil
