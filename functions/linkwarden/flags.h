#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linkwarden {

// The gateway's one command-line option, an integer whose name holds a blank.
inline constexpr const char* kMqttPortFlag = "mqtt port";
inline constexpr int64_t kDefaultMqttPort = 8883;
inline constexpr const char* kMqttPortUsage = "defines the mqtt port to be used in this system";

struct CommandLine {
  int64_t mqttPort = kDefaultMqttPort;
  // Set when parsing failed or help was asked for: what goes to standard
  // error before the process ends with status 2.
  bool exit = false;
  std::string complaint;
};

// Options as "-name=value", "-name value" or with two leading dashes; the
// value is a signed integer in decimal, 0x hexadecimal, 0o/0 octal or 0b
// binary. Parsing stops at the first argument that is not an option, or
// after "--".
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// "Usage of <program>:" and the option's line with its type, usage and default.
std::string Usage(const std::string& program);

}  // namespace linkwarden
