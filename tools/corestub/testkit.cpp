/*
 * Starts an in-process stub server for tests, and looks up a header value by name without regard
 * to case.
 */
#include "tools/corestub/testkit.h"

#include <stdexcept>

#include "commons/text/strings.h"

namespace corestub::testkit {

LocalStub::LocalStub() {
  Options o;
  // Port 0 leaves the choice of a free port to the server.
  o.port = 0;
  server_ = std::make_unique<Server>(o);
  // A failed start throws, so any constructed LocalStub holds a started server.
  if (auto err = server_->Start()) throw std::runtime_error("corestub: " + err.Text());
}

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // Returns on the first match, so later headers with the same name are never seen.
    if (commons::text::EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace corestub::testkit
