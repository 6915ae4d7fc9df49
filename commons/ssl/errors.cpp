/*
 * Drains the calling thread's OpenSSL error queue, oldest first, into one string joined by
 * semicolons, or returns the fallback if nothing was pending.
 */
#include "commons/ssl/errors.h"

#include <openssl/err.h>

namespace commons::ssl {

std::string TakeErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace commons::ssl
