#include "commons/text/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "commons/text/strings.h"

namespace commons::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControl(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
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

// The JSON reader library's own text of a double, which quotes of received
// values have always shown: round-trip digits, an exponent below 1e-4 and
// from 1e15 on, "3.0" for whole numbers.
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

errors::Error AppendDocument(std::string& out, const nlohmann::json& v,
                             const JSONDocumentForm& form) {
  using nlohmann::json;
  if (out.size() > form.maxBytes) return {};
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // The object's own order is that of its keys' bytes.
      for (auto it = v.begin(); it != v.end() && out.size() <= form.maxBytes; ++it) {
        if (!first) out += ',';
        first = false;
        std::string_view key = it.key();
        if (form.maxBytes != std::numeric_limits<size_t>::max()) {
          key = key.substr(0, form.maxBytes + 1 - std::min(form.maxBytes, out.size()));
        }
        AppendJSONString(out, key, form.escape);
        out += ':';
        if (errors::Error err = AppendDocument(out, it.value(), form)) return err;
      }
      out += '}';
      return {};
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size() && out.size() <= form.maxBytes; ++i) {
        if (i > 0) out += ',';
        if (errors::Error err = AppendDocument(out, v[i], form)) return err;
      }
      out += ']';
      return {};
    }
    case json::value_t::string: {
      std::string_view s = v.get_ref<const std::string&>();
      if (form.maxBytes != std::numeric_limits<size_t>::max()) {
        s = s.substr(0, form.maxBytes + 1 - std::min(form.maxBytes, out.size()));
      }
      AppendJSONString(out, s, form.escape);
      return {};
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (!form.positionalDoubles) {
        AppendReaderDouble(out, d);
        return {};
      }
      return AppendJSONDouble(out, d);
    }
    case json::value_t::number_integer:
      AppendInteger(out, v.get<int64_t>());
      return {};
    case json::value_t::number_unsigned:
      AppendInteger(out, v.get<uint64_t>());
      return {};
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    default:
      // null; the reader makes no binary or discarded values.
      out += "null";
      return {};
  }
}

}  // namespace

// A value read by ReadJSON, written as AppendDocument writes the library's
// value of the same document.
struct JSONTreeWriter {
  using Kind = JSONTree::Kind;

  static errors::Error Append(std::string& out, JSONNode v, const JSONDocumentForm& form) {
    if (out.size() > form.maxBytes) return {};
    const JSONTree& t = *v.tree_;
    const JSONTree::Entry& e = t.entries_[v.at_];
    switch (e.kind) {
      case Kind::kObject:
        return AppendObject(out, t, v.at_, form);
      case Kind::kArray: {
        out += '[';
        bool first = true;
        for (JSONNode element : v.children()) {
          if (out.size() > form.maxBytes) break;
          if (!first) out += ',';
          first = false;
          if (errors::Error err = Append(out, element, form)) return err;
        }
        out += ']';
        return {};
      }
      case Kind::kString:
        AppendJSONString(out, Cut(out, v.string(), form), form.escape);
        return {};
      case Kind::kFloat:
        if (!form.positionalDoubles) {
          AppendReaderDouble(out, v.number());
          return {};
        }
        return AppendJSONDouble(out, v.number());
      case Kind::kInteger:
        AppendInteger(out, v.int64());
        return {};
      case Kind::kUnsigned:
        AppendInteger(out, v.uint64());
        return {};
      case Kind::kBoolean:
        out += v.boolean() ? "true" : "false";
        return {};
      default:
        out += "null";
        return {};
    }
  }

  // A string or key that the bound will cut, cut before it is escaped.
  static std::string_view Cut(const std::string& out, std::string_view s,
                              const JSONDocumentForm& form) {
    if (form.maxBytes == std::numeric_limits<size_t>::max()) return s;
    return s.substr(0, form.maxBytes + 1 - std::min(form.maxBytes, out.size()));
  }

  // Members in the byte order of their keys, a key given twice once with its
  // last value, as the library's objects hold them. Sorted by position
  // alone, so that a wide object costs four bytes a member here.
  static errors::Error AppendObject(std::string& out, const JSONTree& t, uint32_t at,
                                    const JSONDocumentForm& form) {
    std::vector<uint32_t> keys;
    keys.reserve(t.entries_[at].b);
    for (uint32_t k = at + 1; k < t.entries_[at].a; k = t.Next(k)) keys.push_back(k);
    auto key = [&](uint32_t k) { return t.Bytes(t.entries_[k]); };
    std::stable_sort(keys.begin(), keys.end(),
                     [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < keys.size() && out.size() <= form.maxBytes; ++i) {
      if (i + 1 < keys.size() && key(keys[i + 1]) == key(keys[i])) continue;
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, Cut(out, key(keys[i]), form), form.escape);
      out += ':';
      if (errors::Error err = Append(out, JSONNode(&t, keys[i] + 1), form)) return err;
    }
    out += '}';
    return {};
  }
};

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
  return AppendDocument(out, v, form);
}

errors::Error AppendJSONDocument(std::string& out, JSONNode v, const JSONDocumentForm& form) {
  return JSONTreeWriter::Append(out, v, form);
}

}  // namespace commons::text
