#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

#include "commons/errors/errors.h"

// Files that the environment names (the group document, the shared files,
// the CA bundle) are read whole at start-up, so whatever sits at such a path
// must neither hold the caller nor fill its memory.
namespace commons::files {

// A file larger than its reader's limit.
class FileTooLargeError final : public errors::Detail {
 public:
  explicit FileTooLargeError(size_t limit) : limit_(limit) {}
  std::string Text() const override;
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
};

// Opens a regular file of at most maxSize bytes for reading; the stream owns
// the descriptor. Never blocks: a FIFO without writer is opened and then
// refused like a device or a directory. Errors read "open <path>: <reason>",
// "read <path>: is a directory" (where a plain reader first fails), or are a
// FileTooLargeError. A read failure leaves the stream bad.
errors::Result<std::shared_ptr<std::istream>> OpenRegularFile(const std::string& path,
                                                              size_t maxSize);

// Everything left in the stream, failing with FileTooLargeError past maxSize
// bytes and with the system's text ("input/output error") when the stream
// goes bad.
errors::Result<std::string> ReadCapped(std::istream& in, size_t maxSize);

// The system's text for an error number, starting in lower case ("no such
// file or directory").
std::string SystemErrorText(int errnum);

}  // namespace commons::files
