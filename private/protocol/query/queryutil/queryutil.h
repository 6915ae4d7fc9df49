#pragma once

#include <map>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "libs/record/record.h"

// Flattens an input record into the named text parameters of a form query:
// each present scalar becomes one parameter whose name is the dotted path
// that leads to it (Filters.member.2.Name).
namespace kvo::protocol::queryutil {

// Parameter name to values; this package only ever stores one value per name.
using Values = std::map<std::string, std::vector<std::string>>;

// Adds the parameters of `input` (may be null) to `v`. `isQOV` selects the
// compute service's naming dialect. The first error ends the walk; what was
// added before it stays.
commons::errors::Error Parse(Values& v, const record::Record* input, bool isQOV);

}  // namespace kvo::protocol::queryutil
