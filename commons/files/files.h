#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <utility>

#include "commons/errors/errors.h"

// Files that the environment names (the group document, the shared files,
// the CA bundle) are read whole at start-up, so whatever sits at such a path
// must neither hold the caller nor fill its memory.
namespace commons::files {

// Bytes that could not be read whole.
class ReadError : public errors::Message {
 public:
  using Message::Message;
};

// More bytes than the reader's limit: "larger than <limit> bytes", which
// the caller puts in its own words.
class FileTooLargeError final : public ReadError {
 public:
  explicit FileTooLargeError(size_t limit);
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
};

// The whole content of a regular file of at most maxSize bytes. Never
// blocks: a FIFO without writer is opened and then refused like a device.
// Errors read "open <path>: <reason>" ("not a regular file" included) and
// "read <path>: is a directory"; a file that opens but cannot be read
// whole fails with a ReadError, "read <path>: <reason>", or with a
// FileTooLargeError, however much it grows while it is read.
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t maxSize);

// Everything left in a caller's stream, failing with a FileTooLargeError
// past maxSize bytes and with "read error" when the stream goes bad.
errors::Result<std::string> ReadCapped(std::istream& in, size_t maxSize);

// The system's text for an error number, starting in lower case ("no such
// file or directory").
std::string SystemErrorText(int errnum);

}  // namespace commons::files
