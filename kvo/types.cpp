/*
 * ReaderSeekerCloser forwards each call to its wrapped object only when that object implements the
 * matching interface, checked with dynamic_cast on every call. When the interface is missing, the
 * call returns zero with no error. The file also holds a helper that strips the port from a URL
 * host and two error values that are built once.
 */
#include "kvo/types.h"

#include "kvo/kvoerr/kvoerr.h"

namespace kvo {

using commons::http::Closer;
using commons::http::Reader;
using commons::http::Seeker;

commons::errors::Result<size_t> ReaderSeekerCloser::Read(std::span<char> buf) {
  if (auto* r = dynamic_cast<Reader*>(r_.get())) return r->Read(buf);
  // A wrapped object that is not a Reader reads 0 bytes with no error, which looks like an
  // immediate end.
  return {0, {}};
}

commons::errors::Result<int64_t> ReaderSeekerCloser::Seek(int64_t offset,
                                                          commons::http::Whence whence) {
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return s->Seek(offset, whence);
  return {0, {}};
}

commons::errors::Error ReaderSeekerCloser::Close() {
  if (auto* c = dynamic_cast<Closer*>(r_.get())) return c->Close();
  return {};
}

// Tells callers whether Seek will actually move the wrapped object.
bool ReaderSeekerCloser::CanSeek() const {
  return dynamic_cast<Seeker*>(r_.get()) != nullptr;
}

std::string URLHostname(const commons::http::URL& url) {
  const std::string& host = url.host;
  const size_t colon = host.find(':');
  if (colon == std::string::npos) return host;
  const size_t bracket = host.find(']');
  // A "]" marks a bracketed literal. For "[::1]:443", h is "[::1", and removing "[" gives "::1".
  if (bracket != std::string::npos) {
    std::string_view h(host.data(), bracket);
    if (h.starts_with('[')) h.remove_prefix(1);
    return std::string(h);
  }
  // For example, "h.example.test:8080" gives "h.example.test".
  return host.substr(0, colon);
}

const commons::errors::Error& ErrNoRegion() {
  // Heap-allocated on first use and never destroyed, so the returned reference stays valid.
  static const auto* err = new commons::errors::Error(
      kvoerr::New("MissingRegion", "could not find region configuration"));
  return *err;
}

const commons::errors::Error& ErrNoEndpoint() {
  static const auto* err = new commons::errors::Error(
      kvoerr::New("MissingEndpoint", "'Endpoint' configuration is required for this service"));
  return *err;
}

}  // namespace kvo
