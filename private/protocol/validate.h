#pragma once

#include "commons/errors/errors.h"
#include "libs/record/record.h"

namespace kvo::protocol {

// The one validation routine behind every record's Validate: per field in
// declaration order the presence check (`required` "true") and then the
// minimum check (`min`: bytes of a text, elements of a list, entries of a
// map, value of an integer) on present fields; then the elements of lists
// of records that validate themselves, under "Field[i]". Gives a
// request::ErrInvalidParams holding every violation, or no error.
commons::errors::Error ValidateRecord(const record::Record& r);

}  // namespace kvo::protocol
