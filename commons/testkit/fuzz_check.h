// The fuzzers' assertion: a broken property aborts, so libFuzzer keeps the
// input that broke it, and the message says which property it was.

#pragma once

#include <cstdio>
#include <cstdlib>

namespace commons::testkit {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

}  // namespace commons::testkit
