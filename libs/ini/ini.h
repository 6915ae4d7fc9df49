#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"

// A reader of the INI text of the shared configuration and credentials files.
// Section and key names are kept exactly as written (case included); lines
// have no length limit, since session tokens run to well over a kilobyte.
namespace ini {

// Why a document was refused. The line's text is never part of it: the files
// hold secrets, and the error ends up in logs.
class ParseError final : public commons::errors::Detail {
 public:
  ParseError(size_t line, std::string reason) : line_(line), reason_(std::move(reason)) {}
  std::string Text() const override;
  size_t line() const { return line_; }  // counted from 1
  const std::string& reason() const { return reason_; }

 private:
  size_t line_;
  std::string reason_;
};

// A section that was asked for and is not in the document.
class SectionNotFound final : public commons::errors::Detail {
 public:
  explicit SectionNotFound(std::string name) : name_(std::move(name)) {}
  std::string Text() const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class Section {
 public:
  const std::string& Name() const { return name_; }
  bool Has(std::string_view key) const { return keys_.find(key) != keys_.end(); }
  // The key's value, or an empty text when the key is absent.
  std::string Get(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& Keys() const { return keys_; }

 private:
  friend class File;
  std::string name_;
  std::map<std::string, std::string, std::less<>> keys_;
};

// A parsed document. Keys above the first section header belong to the
// section with the empty name. A section header that occurs twice continues
// the earlier section; a key set twice keeps its last value.
class File {
 public:
  static commons::errors::Result<File> Load(std::string_view bytes);

  // The section, or nullptr with a SectionNotFound error.
  commons::errors::Result<const Section*> GetSection(std::string_view name) const;
  const std::map<std::string, Section, std::less<>>& Sections() const { return sections_; }

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

}  // namespace ini
