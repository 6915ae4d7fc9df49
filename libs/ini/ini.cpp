/*
 * Parses INI text line by line into a map of named sections, each holding a map of keys to values,
 * and answers lookups on the result. Load keeps a pointer to the section being filled, starting at
 * the empty-named one and moving on each header. Every refusal goes through Refuse, so the error
 * carries only a line number and a fixed reason. GetSection hands out a pointer into the File's
 * own map, so it is usable only while that File lives.
 */
#include "libs/ini/ini.h"

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace ini {
namespace {

// Blanks trimmed around lines, names and values. Line feed and carriage return never reach
// trimming, since lines are split and a trailing carriage return is dropped first.
constexpr std::string_view kSpace = " \t\f\v";

// Expects text that is already trimmed, so a marker preceded by blanks in the raw line still
// counts as a comment.
bool IsComment(std::string_view trimmed) {
  return trimmed.starts_with(';') || trimmed.starts_with('#');
}

// Wraps a ParseError so callers can get the line and reason back with As<ParseError>.
commons::errors::Error Refuse(size_t line, std::string reason) {
  return commons::errors::Error(std::make_shared<ParseError>(line, std::move(reason)));
}

}  // namespace

std::string ParseError::Text() const {
  return commons::text::Format("ini: line %d: %s", line_, reason_);
}

std::string SectionNotFound::Text() const {
  return commons::text::Format("section %q does not exist", name_);
}

// Returns a copy. An absent key and a key with an empty value both give empty text; only Has tells
// them apart.
std::string Section::Get(std::string_view key) const {
  const auto it = keys_.find(key);
  return it == keys_.end() ? std::string() : it->second;
}

commons::errors::Result<File> File::Load(std::string_view bytes) {
  // Drops a UTF-8 byte order mark so it does not become part of the first line's text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  File file;
  // Created before any line is read, so keys above the first header have a home and even an empty
  // document yields this section.
  Section* current = &file.sections_[""];
  size_t number = 0;
  while (!bytes.empty() || number == 0) {
    ++number;
    const size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    // With no line feed left, this line is the last one and the input is used up.
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    // Drops one carriage return, so CRLF files read the same as LF ones.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view text = commons::text::Trim(line, kSpace);
    if (text.empty() || IsComment(text)) continue;

    // The name ends at the first ']', so a name cannot contain one. Blanks inside the brackets are
    // trimmed: "[ padded ]" names "padded".
    if (text.front() == '[') {
      const size_t close = text.find(']');
      if (close == std::string_view::npos)
        return {{}, Refuse(number, "section header without closing bracket")};
      const std::string_view rest = commons::text::Trim(text.substr(close + 1), kSpace);
      // Only a comment may follow the closing bracket, as in "[x] ; note".
      if (!rest.empty() && !IsComment(rest))
        return {{}, Refuse(number, "text after a section header")};
      const std::string_view name = commons::text::Trim(text.substr(1, close - 1), kSpace);
      if (name.empty()) return {{}, Refuse(number, "empty section name")};
      // try_emplace leaves an existing section alone, so a repeated header continues it. The
      // stored name is set only when the section is new.
      auto [it, added] = file.sections_.try_emplace(std::string(name));
      if (added) it->second.name_ = it->first;
      current = &it->second;
      continue;
    }

    const size_t sep = text.find_first_of("=:");
    if (sep == std::string_view::npos) return {{}, Refuse(number, "no \"=\" after the key name")};
    const std::string_view key = commons::text::Trim(text.substr(0, sep), kSpace);
    if (key.empty()) return {{}, Refuse(number, "empty key name")};
    // A repeated key keeps its last value. An empty value is allowed and still makes Has true.
    current->keys_.insert_or_assign(std::string(key),
                                    std::string(commons::text::Trim(text.substr(sep + 1), kSpace)));
  }
  return {std::move(file), {}};
}

// The returned pointer points into sections_ and is valid only as long as this File lives.
commons::errors::Result<const Section*> File::GetSection(std::string_view name) const {
  const auto it = sections_.find(name);
  if (it == sections_.end())
    return {nullptr, commons::errors::Error(std::make_shared<SectionNotFound>(std::string(name)))};
  return {&it->second, {}};
}

}  // namespace ini
