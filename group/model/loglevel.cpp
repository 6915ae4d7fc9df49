/*
 * Converts a log level to its upper-case name by indexing a table from 1, and aborts the process
 * on any other value.
 */
#include "group/model/loglevel.h"

#include <cstdio>
#include <cstdlib>

namespace group::model {

std::string LogLevel::String() const {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  if (v_ < 1 || v_ > 6) {
    std::fputs("unable to convert LogLevel to string because it's an invalid value\n", stderr);
    std::abort();
  }
  return names[v_ - 1];
}

}  // namespace group::model
