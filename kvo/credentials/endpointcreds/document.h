#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "commons/text/json.h"
#include "kvo/credentials/credentials.h"

// The JSON credentials documents of the remote providers (this package's
// endpoint and the instance metadata service): members matched without
// regard to letter case, times in RFC 3339.
namespace kvo::credentials::endpointcreds {

// The first JSON value of `body`; text after it is not looked at. The
// document holds secrets: an error names where the text went wrong, never
// what it holds.
commons::errors::Result<std::unique_ptr<const commons::text::JSONTree>> DecodeFirstValue(
    std::string_view body);

// The refusal of a document that is neither an object nor null.
commons::errors::Error NotAnObject(commons::text::JSONNode doc);

// The member whose name equals `name` but for letter case (an exact match
// first), or none.
std::optional<commons::text::JSONNode> Member(commons::text::JSONNode object,
                                              std::string_view name);

// A text member into `out`: absent or null leaves it as it is; any other
// kind is an error.
commons::errors::Error TextMember(commons::text::JSONNode object, std::string_view name,
                                  std::string& out);

// "2006-01-02T15:04:05Z07:00", with an optional fraction of seconds (finer
// than microseconds dropped); every four-digit year.
commons::errors::Result<Time> ParseRFC3339(std::string_view s);

}  // namespace kvo::credentials::endpointcreds
