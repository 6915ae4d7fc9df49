/*
 * Reads a reply body to its end in 4096-byte reads and closes it, and gives that step a fixed
 * handler name for operations whose output has no members.
 */
#include "private/protocol/discard.h"

#include <array>

namespace kvo::protocol {

void UnmarshalDiscardBody(request::Request& r) {
  if (!r.HTTPResponse || !r.HTTPResponse->body) return;
  auto& body = *r.HTTPResponse->body;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = body.Read(buf);
    if (n.err || n.value == 0) break;
  }
  (void)body.Close();
}

const request::NamedHandler& DiscardBodyHandler() {
  static const request::NamedHandler h{"kvosdk.shared.UnmarshalDiscardBody", UnmarshalDiscardBody};
  return h;
}

}  // namespace kvo::protocol
