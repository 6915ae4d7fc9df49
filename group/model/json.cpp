/*
 * Parses one JSON document into a tree of JsonValue without recursion. Reader walks the input with
 * a single position. Read keeps a stack of containers still open and a pointer to the slot the
 * next value goes into. BeginValue fills a scalar or opens a container, AddMember reads a key and
 * adds a member slot, and Close stretches a container's raw view to the byte after its closer. The
 * first fault stops reading, and the partly built tree is dropped. JsonValue's destructor frees a
 * nested tree through a flat work list, so depth never costs stack.
 */
#include "group/model/json.h"

#include <utility>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace group::model {
namespace {

using commons::errors::Error;

// The number of containers that may be open at once; opening one more fails, so 10000 nested
// arrays read but 10001 do not.
constexpr size_t kMaxDepth = 10000;
// Written in place of any unpaired surrogate escape.
constexpr char32_t kReplacement = 0xFFFD;

using commons::text::AppendRune;
using commons::text::HexDigitValue;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// 'x', '\n', '"', '\'': the offending byte read as the character of that code.
std::string QuoteChar(uint8_t c) {
  // Both quote characters are written by hand: the single quote with a backslash, the double quote
  // bare.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  AppendRune(utf8, c);
  const std::string quoted = commons::text::Quote(utf8);
  // The double quotes around Quote's result are cut off and single quotes put in their place.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

class Reader {
 public:
  // Only a view is kept, so the input must outlive the reader and every raw view taken from it.
  explicit Reader(std::string_view input) : in_(input) {}

  Error Read(JsonValue& root);

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  // Has no bounds check: every caller tests AtEnd first.
  char Peek() const { return in_[pos_]; }
  // Only these four bytes count as white space; a form feed or any other byte is left for the
  // grammar to refuse.
  void SkipSpace();
  // Names the byte at pos_, so it is only called while input remains.
  Error Invalid(std::string_view context) const;
  static Error EndOfInput() { return commons::errors::New("unexpected end of JSON input"); }

  // Reads the value that starts at pos_ into slot; a container is left open on `open`.
  Error BeginValue(JsonValue& slot, std::vector<JsonValue*>& open, JsonValue*& next);
  Error AddMember(JsonValue& object, JsonValue*& slot);
  void Close(std::vector<JsonValue*>& open);
  Error ReadString(std::string& out);
  Error ReadEscape(std::string& out);
  bool ReadHex4(size_t at, char32_t& value) const;
  Error ReadNumber(JsonValue& v);
  Error ReadLiteral(std::string_view word);

  std::string_view in_;
  size_t pos_ = 0;
};

void Reader::SkipSpace() {
  while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
}

Error Reader::Invalid(std::string_view context) const {
  return commons::text::Errorf("invalid character %s %s", QuoteChar(static_cast<uint8_t>(Peek())),
                               context);
}

// Example for "[1,2]": BeginValue opens the array and returns its first item slot, reads 1, then
// ',' adds a second slot, 2 is read, ']' closes the array, the stack is empty, the input is at its
// end, and no error is returned.
Error Reader::Read(JsonValue& root) {
  std::vector<JsonValue*> open;  // containers not yet closed, innermost last
  JsonValue* slot = &root;       // where the next value goes; null once one is complete
  while (true) {
    if (slot != nullptr) {
      JsonValue* next = nullptr;
      if (Error err = BeginValue(*slot, open, next)) return err;
      slot = next;
      continue;
    }
    SkipSpace();
    // Once the outermost value is complete, only white space may follow, so "{} x" fails on the
    // 'x'.
    if (open.empty()) return AtEnd() ? Error() : Invalid("after top-level value");
    if (AtEnd()) return EndOfInput();
    JsonValue& top = *open.back();
    const char c = Peek();
    if (top.kind == JsonValue::Kind::kObject) {
      if (c == ',') {
        ++pos_;
        // AddMember reads the next key and colon and points slot at the new member's value.
        if (Error err = AddMember(top, slot)) return err;
      } else if (c == '}') {
        ++pos_;
        Close(open);
      } else {
        return Invalid("after object key:value pair");
      }
    } else if (c == ',') {
      ++pos_;
      // Only the innermost container's vector grows, and no pointer on open refers into it, so a
      // reallocation here leaves the stack valid.
      slot = &top.items.emplace_back();
    } else if (c == ']') {
      ++pos_;
      Close(open);
    } else {
      return Invalid("after array element");
    }
  }
}

// Sets next only when a non-empty container opens; a scalar or an empty container leaves it null,
// and Read then looks for a separator or closer.
Error Reader::BeginValue(JsonValue& slot, std::vector<JsonValue*>& open, JsonValue*& next) {
  SkipSpace();
  if (AtEnd()) return EndOfInput();
  const size_t begin = pos_;
  const char c = Peek();
  if (c == '{' || c == '[') {
    // The check comes before the push, so open never holds more than kMaxDepth; the error names
    // the bracket that went over.
    if (open.size() >= kMaxDepth) return Invalid("exceeded max depth");
    ++pos_;
    slot.kind = c == '{' ? JsonValue::Kind::kObject : JsonValue::Kind::kArray;
    // Starts as the opening bracket alone; Close stretches it to the closing one.
    slot.raw = in_.substr(begin, 1);
    open.push_back(&slot);
    SkipSpace();
    if (AtEnd()) return EndOfInput();
    // An empty container closes at once: "[ ]" gets raw "[ ]" and no items.
    if (Peek() == (c == '{' ? '}' : ']')) {
      ++pos_;
      Close(open);
      return {};
    }
    // A non-empty object must start with a key, so "{a:1}" fails on the 'a'.
    if (c == '{') return AddMember(slot, next);
    next = &slot.items.emplace_back();
    return {};
  }
  Error err;
  if (c == '"') {
    slot.kind = JsonValue::Kind::kString;
    err = ReadString(slot.text);
  } else if (c == '-' || IsDigit(c)) {
    err = ReadNumber(slot);
  } else if (c == 't' || c == 'f') {
    slot.kind = JsonValue::Kind::kBool;
    // Set before the literal is checked; on a mismatch the whole tree is dropped anyway.
    slot.boolean = c == 't';
    err = ReadLiteral(c == 't' ? "true" : "false");
  } else if (c == 'n') {
    // Null keeps the default kind.
    err = ReadLiteral("null");
  } else {
    return Invalid("looking for beginning of value");
  }
  // Set even on error, covering the bytes consumed so far.
  slot.raw = in_.substr(begin, pos_ - begin);
  return err;
}

Error Reader::AddMember(JsonValue& object, JsonValue*& slot) {
  SkipSpace();
  if (AtEnd()) return EndOfInput();
  if (Peek() != '"') return Invalid("looking for beginning of object key string");
  std::string name;
  if (Error err = ReadString(name)) return err;
  SkipSpace();
  if (AtEnd()) return EndOfInput();
  if (Peek() != ':') return Invalid("after object key");
  ++pos_;
  // Members are appended in document order, and a repeated name adds a second member instead of
  // replacing the first.
  slot = &object.members.emplace_back(JsonMember{std::move(name), {}}).value;
  return {};
}

void Reader::Close(std::vector<JsonValue*>& open) {
  JsonValue& v = *open.back();
  // pos_ is already past the closer: for " [1]" raw starts at offset 1, pos_ is 4, and the length
  // comes out 3.
  v.raw = std::string_view(v.raw.data(), static_cast<size_t>(in_.data() + pos_ - v.raw.data()));
  open.pop_back();
}

// Expects pos_ on the opening quote and leaves it past the closing one; only decoded text goes to
// out.
Error Reader::ReadString(std::string& out) {
  ++pos_;  // the opening quote
  while (true) {
    if (AtEnd()) return EndOfInput();
    const auto c = static_cast<uint8_t>(Peek());
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Control bytes must arrive escaped, so a raw newline or tab inside a string fails.
    if (c < 0x20) return Invalid("in string literal");
    if (c == '\\') {
      if (Error err = ReadEscape(out)) return err;
    } else {
      // A byte that starts no well-formed sequence stands for U+FFFD.
      const auto [r, width] = commons::text::DecodeRune(in_, pos_);
      AppendRune(out, r);
      pos_ += width;
    }
  }
}

// Reads four hex digits at `at` without moving pos_; returns false if fewer than four bytes remain
// or one is not hex. "00e9" gives 0xE9.
bool Reader::ReadHex4(size_t at, char32_t& value) const {
  if (at + 4 > in_.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int h = HexDigitValue(in_[i]);
    if (h < 0) return false;
    value = value * 16 + static_cast<char32_t>(h);
  }
  return true;
}

Error Reader::ReadEscape(std::string& out) {
  ++pos_;  // the backslash
  if (AtEnd()) return EndOfInput();
  const char c = Peek();
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      ++pos_;
      // Checking digit by digit lets the error name the first bad byte or report a cut-short
      // input; pos_ ends just past the fourth digit.
      for (int i = 0; i < 4; ++i, ++pos_) {
        if (AtEnd()) return EndOfInput();
        if (HexDigitValue(Peek()) < 0) return Invalid("in \\u hexadecimal character escape");
      }
      char32_t r = 0;
      // The result can be ignored here because the four digits were just checked.
      ReadHex4(pos_ - 4, r);
      if (r >= 0xD800 && r <= 0xDFFF) {
        // Only a high surrogate followed at once by an escaped low one makes a character;
        // anything else stands for U+FFFD and the next escape is read on its own.
        char32_t low = 0;
        if (r <= 0xDBFF && pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' &&
            ReadHex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          // Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          // Skips the backslash, 'u' and four digits of the low half.
          pos_ += 6;
        } else {
          r = kReplacement;
        }
      }
      AppendRune(out, r);
      // Returns before the shared step below, since pos_ is already past the digits.
      return {};
    }
    default:
      return Invalid("in string escape code");
  }
  ++pos_;
  return {};
}

// Checks the number grammar only and keeps the literal, so values past every numeric range are
// still accepted. BeginValue has already seen a '-' or digit.
Error Reader::ReadNumber(JsonValue& v) {
  const size_t begin = pos_;
  auto digits = [&] {
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  };
  auto needDigit = [&](std::string_view context) -> Error {
    if (AtEnd()) return EndOfInput();
    return IsDigit(Peek()) ? Error() : Invalid(context);
  };
  if (Peek() == '-') {
    ++pos_;
    if (Error err = needDigit("in numeric literal")) return err;
  }
  if (Peek() == '0') {
    // Digits after a leading zero end the number: "01" reads as 0, and Read then refuses the '1'
    // after the top-level value.
    ++pos_;  // a leading zero stands alone
  } else {
    digits();
  }
  if (!AtEnd() && Peek() == '.') {
    ++pos_;
    if (Error err = needDigit("after decimal point in numeric literal")) return err;
    digits();
  }
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    ++pos_;
    // The sign is optional, but a digit must follow it.
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
    if (Error err = needDigit("in exponent of numeric literal")) return err;
    digits();
  }
  v.kind = JsonValue::Kind::kNumber;
  v.text = in_.substr(begin, pos_ - begin);
  return {};
}

Error Reader::ReadLiteral(std::string_view word) {
  // Compared byte by byte; "nil" fails at 'i', reported as expecting 'u'.
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (AtEnd()) return EndOfInput();
    if (Peek() != word[i]) {
      return Invalid(commons::text::Format("in literal %s (expecting %s)", word,
                                           QuoteChar(static_cast<uint8_t>(word[i]))));
    }
  }
  return {};
}

}  // namespace

// Children are moved into a flat list and taken apart one at a time, so every value destroyed has
// no children left and no destructor call nests.
JsonValue::~JsonValue() {
  // A leaf has nothing to move.
  if (items.empty() && members.empty()) return;
  std::vector<JsonValue> pending;
  auto adopt = [&pending](JsonValue& v) {
    for (JsonValue& item : v.items) pending.push_back(std::move(item));
    for (JsonMember& member : v.members) pending.push_back(std::move(member.value));
    v.items.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    // When last goes out of scope at the end of the turn, its vectors are already empty.
    JsonValue last = std::move(pending.back());
    pending.pop_back();
    adopt(last);
  }
}

std::string_view KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the listed enumerators.
  return "value";
}

commons::errors::Result<JsonValue> ReadJson(std::string_view input) {
  JsonValue root;
  // On error the partial tree is dropped, and a default value goes out with the error.
  if (Error err = Reader(input).Read(root)) return {{}, err};
  return {std::move(root), {}};
}

}  // namespace group::model
