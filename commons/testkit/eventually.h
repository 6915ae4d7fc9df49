#pragma once

#include <chrono>
#include <functional>
#include <thread>

// For a state another thread reaches without announcing it.
namespace commons::testkit {

// Polls done until it holds (true) or the time is up (false).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace commons::testkit
