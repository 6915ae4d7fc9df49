#include "logging/formatter/formatter.h"

#include "commons/text/format.h"

namespace logging::formatter {

std::string FormatLocallanternMessage(const record::LogRecordT& r) {
  if (record::DebugEnabled()) {
    return commons::text::Format("[%s]-%s:%d,%s", r.Severity.String(), r.Source, r.Line, r.Message);
  }
  return commons::text::Format("[%s]-%s", r.Severity.String(), r.Message);
}

}  // namespace logging::formatter
