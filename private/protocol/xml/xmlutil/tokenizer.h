#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"

// A strict pull tokenizer over the reply bytes. Replies come from the
// network, so it refuses what could make a small document expensive: entity
// declarations (only the predefined entities and character references are
// known), references to entities it does not know, external subsets, and
// nesting deeper than a fixed limit.
namespace kvo::protocol::xmlutil {

// An element or attribute name: the namespace (resolved from the prefix when
// a declaration is in scope, else the prefix itself) and the local name.
struct Name {
  std::string space;
  std::string local;
  bool operator==(const Name&) const = default;
};

struct Attr {
  Name name;
  std::string value;
  bool operator==(const Attr&) const = default;
};

enum class TokenKind { kStartElement, kEndElement, kCharData, kComment, kProcInst, kDirective };

struct Token {
  TokenKind kind = TokenKind::kCharData;
  Name name;                // elements; the target of a processing instruction
  std::vector<Attr> attrs;  // start elements, in document order
  std::string data;         // character data, comment text, instruction data
};

// Malformed or refused input. Line and column are where the tokenizer stopped.
class SyntaxError final : public commons::errors::Detail {
 public:
  SyntaxError(int line, std::string message) : line_(line), message_(std::move(message)) {}
  std::string Text() const override;
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  int line_;
  std::string message_;
};

// What an error text quotes of a reply (a name, a value) is cut to this many
// bytes.
inline constexpr size_t kQuoteLimit = 64;

struct Limits {
  // Element nesting beyond this fails at once: the tree builder and the
  // decoder recurse once per level.
  size_t maxDepth = 256;
};

class Tokenizer {
 public:
  // The input must outlive the tokenizer.
  explicit Tokenizer(std::string_view input, Limits limits = {});
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  enum class Status { kToken, kEnd, kError };
  // The next token. Elements and text may follow the first top-level
  // element, each read as the first one is; text before it, or in input
  // that holds no element at all, is character data like any other. kEnd is
  // the clean end of the input; kError leaves the reason in err, and every
  // later call answers the same.
  Status Next(Token& out, commons::errors::Error& err);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvo::protocol::xmlutil
