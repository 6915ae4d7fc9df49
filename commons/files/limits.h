#pragma once

#include <cstdint>

// The process's limit on open files, which bounds how many peers a server
// may hold at once.
namespace commons::files {

// The soft limit now; one the system leaves unlimited reads as 1 << 20.
uint64_t OpenFileLimit();

// Raises the soft limit to the hard one, as a server that holds a
// descriptor per peer does at start-up; returns the soft limit afterwards.
uint64_t RaiseOpenFileLimit();

}  // namespace commons::files
