#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "commons/text/json.h"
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

// Replies nest a few levels; anything deeper is refused while it is read.
inline constexpr int kMaxDepth = commons::text::kMaxJSONDepth;
// The compact JSON of v as an error text quotes it: at most about `max`
// bytes, "..." marking a cut. Stops writing once past the bound.
std::string QuoteJSON(const nlohmann::json& v, size_t max = 128);
std::string QuoteJSON(commons::text::JSONNode v, size_t max = 128);

}  // namespace kvo::protocol::jsonutil
