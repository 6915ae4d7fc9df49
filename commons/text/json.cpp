#include "commons/text/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "commons/text/strings.h"

namespace commons::text {
namespace {

void AppendControl(std::string& out, unsigned char b) {
  out += "\\u00";
  AppendHex(out, b, 2);
}

// The short escape of a byte below 0x20 or a quote or backslash, if it has one.
const char* ShortEscape(unsigned char b, bool withBF) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return withBF ? "\\b" : nullptr;
    case '\f':
      return withBF ? "\\f" : nullptr;
    default:
      return nullptr;
  }
}

void AppendEscaped(std::string& out, unsigned char b, bool withBF) {
  if (const char* e = ShortEscape(b, withBF)) {
    out += e;
  } else {
    AppendControl(out, b);
  }
}

void AppendBytes(std::string& out, std::string_view s) {
  // Runs of bytes that need no escape are copied whole: log lines, the
  // longest strings written, rarely hold any.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    AppendEscaped(out, b, true);
  }
  out.append(s.data() + plain, s.size() - plain);
}

// How many bytes from s[i] on (s[i] >= 0x80) one U+FFFD stands for: the
// longest start of a well-formed sequence that the text breaks off, or the
// byte alone when it starts none.
size_t BrokenSequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0xC2 || b0 > 0xF4) return 1;
  const size_t total = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  size_t n = 1;
  // A start is one when plain continuation bytes complete it.
  char probe[4];
  while (n < total && i + n < s.size()) {
    for (size_t k = 0; k < total; ++k) probe[k] = k <= n ? s[i + k] : '\x80';
    if (DecodeRune(std::string_view(probe, total), 0).second != total) break;
    ++n;
  }
  return n;
}

// The modes that read characters: kHTMLSafe and kReplaceInvalid.
void AppendCharacters(std::string& out, std::string_view s, JSONEscape escape) {
  const bool html = escape == JSONEscape::kHTMLSafe;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'))) {
        AppendEscaped(out, b, !html);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    if (width == 1) {
      out += html ? "\\ufffd" : "\xEF\xBF\xBD";
      i += html ? 1 : BrokenSequenceLength(s, i);
      continue;
    }
    if (html && (r == 0x2028 || r == 0x2029)) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
}

// The JSON reader library's own text of a double, as quotes of received
// values show it: round-trip digits, an exponent below 1e-4 and from 1e15
// on, "3.0" for whole numbers.
void AppendReaderDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A value of the reader library, seen as a JSONNode: the one writer below
// takes either.
struct LibraryNode {
  const nlohmann::json& v;

  JSONNode::Type type() const {
    using T = JSONNode::Type;
    using V = nlohmann::json::value_t;
    static constexpr std::pair<V, T> kTypes[] = {
        {V::boolean, T::kBoolean},
        {V::number_integer, T::kInteger},
        {V::number_unsigned, T::kUnsigned},
        {V::number_float, T::kFloat},
        {V::string, T::kString},
        {V::array, T::kArray},
        {V::object, T::kObject},
    };
    for (const auto& [library, type] : kTypes) {
      if (v.type() == library) return type;
    }
    return T::kNull;  // the reader makes no binary or discarded values
  }
  bool boolean() const { return v.get<bool>(); }
  double number() const { return v.get<double>(); }
  int64_t int64() const { return v.get<int64_t>(); }
  uint64_t uint64() const { return v.get<uint64_t>(); }
  std::string_view string() const { return v.get_ref<const std::string&>(); }
  // The library's objects hold one member a key, in the byte order of the
  // keys. Each call of f returns whether to go on.
  template <class F>
  void ForEachMember(F f) const {
    for (auto it = v.begin(); it != v.end() && f(std::string_view(it.key()), LibraryNode{*it});)
      ++it;
  }
  template <class F>
  void ForEachElement(F f) const {
    for (auto it = v.begin(); it != v.end() && f(LibraryNode{*it});) ++it;
  }
};

}  // namespace

// A value read by ReadJSON, seen as the library's value of the same document.
struct JSONTreeWriter : JSONNode {
  // Members in the byte order of their keys, a key given twice once with its
  // last value, as the library's objects hold them. Sorted by position
  // alone, so that a wide object costs four bytes a member here.
  template <class F>
  void ForEachMember(F f) const {
    const JSONTree& t = *tree_;
    std::vector<uint32_t> keys;
    keys.reserve(t.entries_[at_].b);
    for (uint32_t k = at_ + 1; k < t.entries_[at_].a; k = t.Next(k)) keys.push_back(k);
    auto key = [&](uint32_t k) { return t.Bytes(t.entries_[k]); };
    std::stable_sort(keys.begin(), keys.end(),
                     [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + 1 < keys.size() && key(keys[i + 1]) == key(keys[i])) continue;
      if (!f(key(keys[i]), JSONTreeWriter{JSONNode(&t, keys[i] + 1)})) return;
    }
  }
  template <class F>
  void ForEachElement(F f) const {
    for (JSONNode element : children()) {
      if (!f(JSONTreeWriter{element})) return;
    }
  }
};

namespace {

// A string or key that the bound will cut, cut before it is escaped.
std::string_view Cut(const std::string& out, std::string_view s, const JSONDocumentForm& form) {
  if (form.maxBytes == std::numeric_limits<size_t>::max()) return s;
  return s.substr(0, form.maxBytes + 1 - std::min(form.maxBytes, out.size()));
}

template <class Node>
errors::Error AppendDocument(std::string& out, const Node& v, const JSONDocumentForm& form) {
  if (out.size() > form.maxBytes) return {};
  errors::Error err;
  bool first = true;
  // Containers stop once past the bound, and at the first failure, which
  // leaves them open: the caller drops what was written.
  auto next = [&] {
    if (!first) out += ',';
    first = false;
  };
  switch (v.type()) {
    case JSONNode::Type::kObject:
      out += '{';
      v.ForEachMember([&](std::string_view key, const auto& value) {
        if (out.size() > form.maxBytes) return false;
        next();
        AppendJSONString(out, Cut(out, key, form), form.escape);
        out += ':';
        err = AppendDocument(out, value, form);
        return !err;
      });
      if (!err) out += '}';
      return err;
    case JSONNode::Type::kArray:
      out += '[';
      v.ForEachElement([&](const auto& element) {
        if (out.size() > form.maxBytes) return false;
        next();
        err = AppendDocument(out, element, form);
        return !err;
      });
      if (!err) out += ']';
      return err;
    case JSONNode::Type::kString:
      AppendJSONString(out, Cut(out, v.string(), form), form.escape);
      return {};
    case JSONNode::Type::kFloat:
      if (form.positionalDoubles) return AppendJSONDouble(out, v.number());
      AppendReaderDouble(out, v.number());
      return {};
    case JSONNode::Type::kInteger:
      AppendInteger(out, v.int64());
      return {};
    case JSONNode::Type::kUnsigned:
      AppendInteger(out, v.uint64());
      return {};
    case JSONNode::Type::kBoolean:
      out += v.boolean() ? "true" : "false";
      return {};
    case JSONNode::Type::kNull:
      break;
  }
  out += "null";
  return {};
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape) {
  out += '"';
  switch (escape) {
    case JSONEscape::kBytes:
      AppendBytes(out, s);
      break;
    case JSONEscape::kHTMLSafe:
    case JSONEscape::kReplaceInvalid:
      AppendCharacters(out, s, escape);
      break;
  }
  out += '"';
}

errors::Error AppendJSONDouble(std::string& out, double v) {
  if (std::isnan(v)) return errors::New("json: unsupported value: NaN");
  if (std::isinf(v)) {
    return errors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  AppendFloat(out, v, FloatForm::kPositional);
  return {};
}

errors::Error AppendJSONDocument(std::string& out, const nlohmann::json& v,
                                 const JSONDocumentForm& form) {
  return AppendDocument(out, LibraryNode{v}, form);
}

errors::Error AppendJSONDocument(std::string& out, JSONNode v, const JSONDocumentForm& form) {
  return AppendDocument(out, JSONTreeWriter{v}, form);
}

}  // namespace commons::text
