#include "commons/testkit/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "commons/testkit/sockets.h"

namespace commons::testkit {

std::string CaptureStdout(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // Read as it is written, so that more than a pipe holds does not block fn.
  std::string out;
  std::thread reader([&out, fd = fds[0]] { out = ReadAll(fd); });
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return out;
}

}  // namespace commons::testkit
