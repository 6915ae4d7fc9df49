#pragma once

#include <string>
#include <string_view>

namespace commons::ssl {

// The text of the calling thread's pending OpenSSL errors, which it empties
// ("error:0A0000C7:SSL routines::peer did not return a certificate; ..."),
// or the fallback when there are none.
std::string TakeErrors(std::string_view fallback = {});

}  // namespace commons::ssl
