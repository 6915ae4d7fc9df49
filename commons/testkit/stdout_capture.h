#pragma once

#include <functional>
#include <string>

// Test doubles shared by the tests of every layer.
namespace commons::testkit {

// What fn writes to standard output, through stdio or the descriptor alike;
// standard output is as before once it returns. For the test's thread while
// no other thread writes there.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace commons::testkit
