/*
 * Decodes and prints the checked logging values: log levels by table lookup, storage and component
 * types against fixed names, retention through the duration parser, and space as a count of
 * kilobytes turned into bytes. Each decoder changes its value only after the text passes, and
 * returns the error otherwise.
 */
#include "group/model/types.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace group::model {
namespace {

// Index i holds the name of level i + 1.
constexpr std::array<std::string_view, 6> kLevelNames = {"TRACE", "DEBUG", "INFO",
                                                         "WARN",  "ERROR", "FATAL"};

const RE2& SizePattern() {
  // Compiled once, on first use.
  static const RE2 pattern{std::string(Size::kPattern)};
  return pattern;
}

commons::errors::Error OutOfRange(std::string_view digits) {
  return commons::text::Errorf("parsing %q: value out of range", digits);
}

}  // namespace

std::string LogLevel::String() const {
  if (!Valid()) {
    std::fputs("unable to convert LogLevel to string because it's an invalid value\n", stderr);
    std::abort();
  }
  // Subtracting 1 maps levels 1 to 6 onto indexes 0 to 5.
  return std::string(kLevelNames[static_cast<size_t>(value_ - 1)]);
}

commons::errors::Error LogLevel::UnmarshalText(std::string_view text) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == text) {
      // Case matters: "WARN" at index 3 gives 4, while "warn" is refused.
      value_ = static_cast<int64_t>(i) + 1;
      return {};
    }
  }
  return commons::text::Errorf("Invalid log level: %s", text);
}

commons::errors::Error StorageType::UnmarshalText(std::string_view text) {
  if (text != "FileSystem" && text != "KVOSkylantern") {
    return commons::text::Errorf("Invalid type: %s", text);
  }
  value_ = text;
  return {};
}

commons::errors::Error ComponentType::UnmarshalText(std::string_view text) {
  if (text != "Crash" && text != "Tessel" && text != "DuskwillowSystem") {
    return commons::text::Errorf("Invalid component type: %s", text);
  }
  value_ = text;
  return {};
}

commons::errors::Error Retention::UnmarshalText(std::string_view text) {
  const commons::text::DurationResult parsed = commons::text::ParseDuration(text);
  if (!parsed.error.empty()) return commons::errors::New(parsed.error);
  // Only a negative duration is refused; zero passes.
  if (parsed.value.count() < 0) return commons::errors::New("'Retention' should be larger than 0");
  value_ = parsed.value;
  return {};
}

commons::errors::Error Size::UnmarshalJSON(std::string_view raw) {
  // The pattern allows digits only, so a sign, quotes, a fraction or null is refused before any
  // conversion.
  if (!RE2::PartialMatch(raw, SizePattern())) {
    return commons::text::Errorf("The format of the 'Space' needs to satisfy regex: %s", kPattern);
  }
  int64_t kilobytes = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), kilobytes);
  // A digit string too long for 64 bits makes from_chars fail, which is reported as out of range.
  if (ec != std::errc() || end != raw.data() + raw.size()) return OutOfRange(raw);
  if (kilobytes < 1) return commons::errors::New("'Space' needs to be >=1");
  // Bytes must fit the same signed 64 bits as the kilobytes did.
  if (kilobytes > (std::numeric_limits<int64_t>::max() >> 10)) return OutOfRange(raw);
  // Shifting by 10 multiplies by 1024: 1024 kilobytes become 1048576 bytes.
  bytes_ = kilobytes << 10;
  return {};
}

}  // namespace group::model
