// Arbitrary bytes as a shared configuration file: a refusal names a line and
// one of the fixed reasons only, never text of the file; an accepted document
// has names without surrounding blanks and answers every lookup.

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/testkit/fuzz_check.h"
#include "libs/ini/ini.h"

namespace {

using commons::testkit::Check;

bool Trimmed(std::string_view s) {
  return s.empty() ||
         (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [file, err] = ini::File::Load(text);
  if (err) {
    const auto* pe = err.As<ini::ParseError>();
    Check(pe != nullptr, "refusal of another kind");
    Check(pe->line() >= 1, "line counted from 1");
    Check(err.Text() == "ini: line " + std::to_string(pe->line()) + ": " + pe->reason(),
          "refusal text is line and reason only");
    return 0;
  }
  for (const auto& [name, section] : file.Sections()) {
    Check(Trimmed(name), "section name trimmed");
    Check(file.GetSection(name).value == &section, "section found by its name");
    for (const auto& [key, value] : section.Keys()) {
      Check(!key.empty() && Trimmed(key) && Trimmed(value), "key and value trimmed");
      Check(section.Get(key) == value, "key found by its name");
    }
  }
  return 0;
}
