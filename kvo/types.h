#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "commons/http/message.h"
#include "commons/http/stream.h"

namespace kvo {

// A dynamic JSON document whose top level is an object; absent when null.
using JSONValue = std::shared_ptr<nlohmann::json>;

// Lets any stream stand where a readable, seekable, closable body is wanted:
// abilities the wrapped stream lacks are harmless no-ops (Seek answers 0).
class ReaderSeekerCloser final : public commons::http::ReadSeekCloser {
 public:
  explicit ReaderSeekerCloser(std::shared_ptr<commons::http::Stream> r) : r_(std::move(r)) {}
  commons::errors::Result<size_t> Read(std::span<char> buf) override;
  commons::errors::Result<int64_t> Seek(int64_t offset, commons::http::Whence whence) override;
  commons::errors::Error Close() override;
  // Whether the wrapped stream can seek: a body length is known only then.
  bool CanSeek() const;
  const std::shared_ptr<commons::http::Stream>& Wrapped() const { return r_; }

 private:
  std::shared_ptr<commons::http::Stream> r_;
};

inline std::shared_ptr<ReaderSeekerCloser> ReadSeekCloser(
    std::shared_ptr<commons::http::Stream> r) {
  return std::make_shared<ReaderSeekerCloser>(std::move(r));
}

// The host of a URL without its port or IPv6 brackets.
std::string URLHostname(const commons::http::URL& url);

// "MissingRegion" / "could not find region configuration", the same value
// each time.
const commons::errors::Error& ErrNoRegion();
// "MissingEndpoint" / "'Endpoint' configuration is required for this service".
const commons::errors::Error& ErrNoEndpoint();

}  // namespace kvo
