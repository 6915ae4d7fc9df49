/*
 * Provides the default Logger, which stamps each entry with local time and writes it as one line
 * to standard output.
 */
#include "kvo/logger.h"

#include <unistd.h>

#include <ctime>

namespace kvo {
namespace {

class DefaultLogger final : public Logger {
 public:
  void Log(const std::vector<std::string>& values) override {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // strftime returns 0 when the stamp does not fit, and the line then starts with no stamp.
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line += ' ';
      line += values[i];
    }
    line += '\n';
    // One write per line keeps the lines of concurrent callers apart.
    size_t off = 0;
    while (off < line.size()) {
      const ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
      // A failed or zero-byte write ends the loop and drops the rest of the line; a partial write
      // continues from off.
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
};

}  // namespace

std::shared_ptr<Logger> NewDefaultLogger() {
  return std::make_shared<DefaultLogger>();
}

}  // namespace kvo
