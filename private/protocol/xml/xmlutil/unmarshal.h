#pragma once

#include <string_view>

#include "commons/errors/errors.h"
#include "libs/record/record.h"
#include "private/protocol/xml/xmlutil/tokenizer.h"
#include "private/protocol/xml/xmlutil/xml_to_struct.h"

namespace kvo::protocol::xmlutil {

// Fills `v` from the reply the tokenizer reads: from each top-level element,
// or from its first child named `wrapper` when it has one. On error the
// record keeps what was filled before it.
commons::errors::Error UnmarshalXML(record::Record& v, Tokenizer& d, std::string_view wrapper);

// Decodes one element into a value slot of any shape, guided by the field
// descriptor `tag` (empty for the top level, list members and map values).
commons::errors::Error parse(const record::Ref& value, const XMLNode& node,
                             const record::Tags& tag);

}  // namespace kvo::protocol::xmlutil
