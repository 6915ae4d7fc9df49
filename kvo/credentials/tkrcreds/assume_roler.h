#pragma once

#include "service/tkr/api.h"

namespace kvo::credentials::tkrcreds {

// What the assume-role provider calls: the token service's AssumeRole,
// declared beside the records it takes.
using AssumeRoler = kvo::service::tkr::AssumeRoler;

}  // namespace kvo::credentials::tkrcreds
