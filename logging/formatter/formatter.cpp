#include "logging/formatter/formatter.h"

#include "commons/text/format.h"

namespace logging::formatter {

std::string FormatLocallanternMessage(const record::LogRecordT& r) {
  if (record::DebugEnabled()) {
    return commons::text::Format("[%s]-%s:%d,%s", r.Severity.String(), r.Source, r.Line, r.Message);
  }
  // Every record takes this path: joined by hand rather than formatted.
  const std::string level = r.Severity.String();
  std::string out;
  out.reserve(level.size() + 3 + r.Message.size());
  out += '[';
  out += level;
  out += "]-";
  out += r.Message;
  return out;
}

}  // namespace logging::formatter
