#pragma once

#include <string>
#include <vector>

#include "kvo/logger.h"

// For tests: keeps each entry as one line, its values joined.
namespace kvo {

class LineLogger final : public Logger {
 public:
  void Log(const std::vector<std::string>& values) override {
    std::string line;
    for (const auto& v : values) line += v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

}  // namespace kvo
