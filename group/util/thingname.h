#pragma once

#include <string>
#include <string_view>

#include "commons/errors/errors.h"

namespace group::util {

// Where a thing's name sits in its resource name.
inline constexpr std::string_view kThingNamePattern = "thing/(.*)$";

// The text after the first "thing/" whose remainder holds no line feed, up to the end
// (possibly empty); an error when there is none.
commons::errors::Result<std::string> LocateThingName(std::string_view thingKrn);

}  // namespace group::util
