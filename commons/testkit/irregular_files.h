#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <streambuf>
#include <string>
#include <vector>

// For tests of code that reads a file the environment names, where anything
// may sit: a FIFO without writer, a device, an endless stream.
namespace commons::testkit {

// Runs call on a thread of its own and returns its result. One still running
// after the limit fails the test instead of holding the whole run: each FIFO
// is then opened for writing and closed, which ends a blocked open and the
// read after it. The limit only tells a hang from a return: a sanitized build
// on a loaded machine takes seconds to read a capped stream to its cap.
template <class Call>
auto Promptly(Call call, std::vector<std::string> fifos,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      for (const std::string& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return done.get();
}

// An endless stream of one byte.
class Endless final : public std::streambuf {
 public:
  explicit Endless(char byte = 'A') { std::fill(std::begin(buf_), std::end(buf_), byte); }

 protected:
  int_type underflow() override {
    setg(buf_, buf_, buf_ + sizeof buf_);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[65536];
};

}  // namespace commons::testkit
