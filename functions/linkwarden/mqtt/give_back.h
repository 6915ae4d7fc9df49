#pragma once

#include <chrono>
#include <cstddef>

// Memory that a burst of device messages took goes back to the system once
// the messages are done with: the allocator keeps freed memory for its
// next use, spread over the arenas of the threads that forwarded them, and
// a gateway lives for months.
namespace linkwarden::mqtt::give_back {

// Large messages and backlogs count; small ones are reused by the
// allocator as they come.
inline constexpr size_t kLarge = 16 * 1024;
// Once this much was freed the allocator gives back what it holds free,
// on a thread of its own, at most once every kPause; what is freed after a
// burst is given back kPause after its last piece.
inline constexpr size_t kEnough = 8 << 20;
inline constexpr std::chrono::seconds kPause{1};

// Any thread; never waits. Bytes below kLarge in one piece are not counted.
void Freed(size_t bytes);

// For tests: how often the allocator was asked to give memory back.
size_t Trims();

}  // namespace linkwarden::mqtt::give_back
