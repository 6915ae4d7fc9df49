#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

#include "commons/errors/errors.h"

// Files that the environment names (the shared files, the CA bundle) are read
// whole at start-up, so whatever sits at such a path must neither hold the
// caller nor fill its memory.
namespace kvo::session {

// Far beyond any real profile file or CA bundle.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;

// A file larger than kMaxFileSize.
class FileTooLargeError final : public commons::errors::Detail {
 public:
  std::string Text() const override;
};

// Opens a regular file of at most kMaxFileSize bytes for reading; the stream
// owns the descriptor. Never blocks: a FIFO without writer is opened and then
// refused like a device or a directory. A read failure leaves the stream bad.
commons::errors::Result<std::shared_ptr<std::istream>> OpenRegularFile(const std::string& path);

// Everything left in the stream, failing with FileTooLargeError past
// kMaxFileSize bytes and with a plain error when the stream goes bad.
commons::errors::Result<std::string> ReadCapped(std::istream& in);

}  // namespace kvo::session
