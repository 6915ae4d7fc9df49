/*
 * Fills a record from a parsed reply tree, guided by each field's tags. UnmarshalXML builds the
 * whole tree with XMLToStruct before touching the record, then hands each top-level element, or
 * its wrapper child, to parseFields. parse dispatches each field by its descriptor type to the
 * struct, list, map or scalar readers, which recurse back into parse for nested values. Scalars
 * come from a node's text through strict helpers that write only on success, and their error texts
 * quote only a shortened prefix of the input.
 */
#include "private/protocol/xml/xmlutil/unmarshal.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace kvo::protocol::xmlutil {
namespace {

using commons::errors::Error;
using record::Kind;
using record::Ref;
using record::Tags;

// Both error helpers quote the input through Shorten with kQuoteLimit, so a megabyte of bad text
// still yields a short message.
Error SyntaxErr(std::string_view what, std::string_view text) {
  return commons::errors::New(commons::text::Format(
      "parsing %q as %s: invalid syntax", commons::text::Shorten(text, kQuoteLimit), what));
}
Error RangeErr(std::string_view what, std::string_view text) {
  return commons::errors::New(commons::text::Format(
      "parsing %q as %s: value out of range", commons::text::Shorten(text, kQuoteLimit), what));
}

// from_chars takes no leading '+', so the sign is removed, the rest is checked to be ASCII digits,
// and a '-' is put back before conversion. Restoring the sign, rather than negating afterwards,
// lets the most negative int64 parse, since its magnitude alone would not fit. So "+5" becomes
// "5", while " 1", "" and "1.0" are syntax errors and twenty digits are out of range.
Error ParseInt(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return SyntaxErr("integer", s);
  for (char c : digits) {
    if (c < '0' || c > '9') return SyntaxErr("integer", s);
  }
  std::string text = (negative ? "-" : "") + std::string(digits);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return RangeErr("integer", s);
  if (ec != std::errc() || ptr != text.data() + text.size()) return SyntaxErr("integer", s);
  return {};
}

Error ParseDouble(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A second sign after the first, as in "--1" or "+-1", is refused here. Otherwise from_chars
  // would take the '-' itself.
  if (body.empty() || body[0] == '+' || body[0] == '-') return SyntaxErr("number", s);
  // Infinity and NaN spellings are matched without regard to case, so "INF", "-Infinity" and "NaN"
  // all parse.
  const std::string lower = commons::text::ToLowerASCII(body);
  if (lower == "inf" || lower == "infinity") {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  if (lower == "nan") {
    out = std::nan("");
    return {};
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars may report underflow as well as overflow as out of range, so strtod decides.
  // "1e999" gives infinity and is refused, while "1e-999" rounds to a finite value and is kept.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; only overflow is out of range.
    std::string copy(body);
    errno = 0;
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) return RangeErr("number", s);
    v = approx;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return SyntaxErr("number", s);
  }
  // The sign is applied last, so "-0" gives negative zero.
  out = negative ? -v : v;
  return {};
}

// "2006-01-02T15:04:05Z", with an optional fraction of one to nine digits.
Error ParseTimestamp(std::string_view s, record::Timestamp& out) {
  // Reads exactly n ASCII digits at pos into value. Fails if the string is too short or any
  // character is not a digit.
  auto digits = [&](size_t pos, size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // Fixed positions: a four-digit year, '-' at 4 and 7, 'T' at 10, and ':' at 13 and 16. Each size
  // check comes before its index, so short input fails instead of reading past the end.
  bool ok = digits(0, 4, year) && s.size() > 4 && s[4] == '-' && digits(5, 2, month) &&
            s.size() > 7 && s[7] == '-' && digits(8, 2, day) && s.size() > 10 && s[10] == 'T' &&
            digits(11, 2, hour) && s.size() > 13 && s[13] == ':' && digits(14, 2, minute) &&
            s.size() > 16 && s[16] == ':' && digits(17, 2, second);
  if (!ok) return SyntaxErr("time", s);
  // The fixed part takes 19 characters. Anything after it must be an optional fraction and a final
  // 'Z'.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return SyntaxErr("time", s);
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // Scales the fraction to nanoseconds: ".5" has n = 1 and gives 5, then eight multiplications
    // by ten give 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // Exactly one 'Z' must end the string, so an offset, a missing zone or trailing text is a syntax
  // error. When pos equals the size, the first test already fails and s[pos] is not read.
  if (pos + 1 != s.size() || s[pos] != 'Z') return SyntaxErr("time", s);
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() refuses days the month lacks, such as February 30. Hours, minutes and seconds are
  // bounded here because digits checks only their form, so a second of 60 is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return RangeErr("time", s);
  // In the record's own unit from the start: nanoseconds since 1970 do not
  // reach the years 0000 to 9999 the layout allows. Finer digits are dropped.
  out = record::Timestamp(
      std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
      std::chrono::minutes(minute) + std::chrono::seconds(second) +
      std::chrono::duration_cast<record::Timestamp::duration>(std::chrono::nanoseconds(nanos)));
  return {};
}

// Each case parses into a local first and assigns the slot only on success.
Error parseScalar(const Ref& value, const XMLNode& node) {
  const std::string_view text = node.Text();
  switch (value.kind()) {
    case Kind::String:
      // String and PlainText take the text unchanged, spaces included. String stores into an
      // optional, PlainText into a plain string.
      value.as<std::optional<std::string>>() = std::string(text);
      return {};
    case Kind::PlainText:
      value.as<std::string>() = std::string(text);
      return {};
    case Kind::Bytes: {
      auto decoded = commons::text::Base64Decode(text);
      if (decoded.err) return SyntaxErr("base64", text);
      value.as<std::optional<record::Bytes>>() =
          record::Bytes(decoded.value.begin(), decoded.value.end());
      return {};
    }
    case Kind::Bool: {
      auto b = commons::text::ParseBool(text);
      if (!b) return SyntaxErr("boolean", text);
      value.as<std::optional<bool>>() = *b;
      return {};
    }
    case Kind::Int64: {
      int64_t i = 0;
      if (auto err = ParseInt(text, i)) return err;
      value.as<std::optional<int64_t>>() = i;
      return {};
    }
    case Kind::Double: {
      double d = 0;
      if (auto err = ParseDouble(text, d)) return err;
      value.as<std::optional<double>>() = d;
      return {};
    }
    case Kind::Timestamp: {
      record::Timestamp t;
      if (auto err = ParseTimestamp(text, t)) return err;
      value.as<std::optional<record::Timestamp>>() = t;
      return {};
    }
    default:
      // Any other kind is refused, and the message says whether the slot is set and names its
      // shape.
      return commons::errors::New(commons::text::Format("unsupported value: %v (%s)",
                                                        value.present() ? "set" : "<nil>",
                                                        record::shape_name(value.shape())));
  }
}

Error parseStruct(const Ref& value, const XMLNode& node, const Tags& tag);

Error parseFields(record::Record& r, const XMLNode& node, const Tags& tag) {
  const record::Type& type = r.type();
  // A payload tag that names an existing field sends the whole node into that one field, and no
  // other field is read.
  if (std::string_view payload = tag.get("payload"); !payload.empty()) {
    if (const record::Field* f = type.find(payload)) {
      Ref member = r.field(*f);
      if (member.kind() == Kind::Struct) return parseStruct(member, node, f->tags);
      return parse(member, node, f->tags);
    }
  }
  for (const record::Field& f : type.fields()) {
    // Fields whose names do not start with an ASCII capital are skipped.
    if (f.name.empty() || f.name[0] < 'A' || f.name[0] > 'Z') continue;
    std::string name;
    // A flattened list's members stand directly in the node under the member name, so that name is
    // looked up instead of the field's own.
    if (!f.tag("flattened").empty() && !f.tag("locationNameList").empty()) {
      name = f.tag("locationNameList");
    } else if (!f.tag("locationName").empty()) {
      name = f.tag("locationName");
    } else {
      name = f.name;
    }
    const XMLNode::Children elems = node.ChildrenNamed(name);
    if (!elems.empty()) {
      // Every matching child goes into the same slot in order. A scalar ends with the last child's
      // value, a struct merges them all, and a flattened list appends one member per child.
      for (XMLNode elem : elems) {
        if (auto err = parse(r.field(f), elem, f.tags)) return err;
      }
      continue;
    }
    // With no child of that name, the name is looked up as an attribute through findElem, and the
    // attribute's text is parsed as if it were an element's content.
    if (auto [text, found] = node.findElem(name); found) {
      if (auto err = parse(r.field(f), XMLNode::OfText(text), f.tags)) return err;
    }
  }
  return {};
}

Error parseStruct(const Ref& value, const XMLNode& node, const Tags& tag) {
  return parseFields(value.ensure_record(), node, tag);
}

Error parseList(const Ref& list, const XMLNode& node, const Tags& tag) {
  // Non-flattened lists wrap their members in one element. A wrapper without members leaves the
  // list untouched, still absent if it was absent.
  if (tag.get("flattened").empty()) {
    std::string member(tag.get("locationNameList"));
    if (member.empty()) member = "member";
    const XMLNode::Children members = node.ChildrenNamed(member);
    if (members.empty()) return {};
    // A second occurrence with more members than the first extends the list.
    if (const size_t n = members.size(); list.size() < n) list.resize(n);
    size_t i = 0;
    for (XMLNode m : members) {
      if (auto err = parse(list.at(i++), m, Tags{})) return err;
    }
    return {};
  }
  // Flattened: each element is one member, appended to a list that is made present first.
  list.make_present();
  return parse(list.append(), node, Tags{});
}

void parseMapEntry(const Ref& map, const XMLNode& node, const Tags& tag) {
  std::string keyName(tag.get("locationNameKey"));
  if (keyName.empty()) keyName = "key";
  std::string valueName(tag.get("locationNameValue"));
  if (valueName.empty()) valueName = "value";
  const XMLNode::Children values = node.ChildrenNamed(valueName);
  auto value = values.begin();
  // Keys and values are paired by position among the node's children, not by adjacency. Values
  // beyond the last key are left out.
  for (XMLNode key : node.ChildrenNamed(keyName)) {
    // A key without its value has nothing to store.
    if (value == values.end()) break;
    Ref slot = map.put(std::string(key.Text()));
    (void)parse(slot, *value, Tags{});
    ++value;
  }
}

Error parseMap(const Ref& map, const XMLNode& node, const Tags& tag) {
  // Made present before any entry, so an empty map element still gives an empty map.
  map.make_present();
  if (tag.get("flattened").empty()) {
    // A non-flattened map holds each pair in an entry child. A flattened map element holds its
    // keys and values itself, so each repeated element adds its own pairs.
    for (XMLNode entry : node.ChildrenNamed("entry")) parseMapEntry(map, entry, tag);
  } else {
    parseMapEntry(map, node, tag);
  }
  return {};
}

}  // namespace

Error parse(const Ref& value, const XMLNode& node, const Tags& tag) {
  // walker_type gives the reading kind from the tags and the slot's kind. When the tag and the
  // slot disagree, the value falls through to the scalar reader.
  std::string_view t = tag.walker_type(value.kind());
  if (t == "structure" && value.kind() == Kind::Struct) {
    const record::Type* type = value.record_type();
    // A struct type with its own descriptor uses it in place of the field's tags, so tags such as
    // payload on the type take effect.
    if (type && type->has_descriptor()) return parseStruct(value, node, type->descriptor());
    return parseStruct(value, node, tag);
  }
  if (t == "list" && value.kind() == Kind::List) return parseList(value, node, tag);
  if (t == "map" && value.kind() == Kind::Map) return parseMap(value, node, tag);
  // Writes only on success: a failure leaves the field as it was.
  return parseScalar(value, node);
}

Error UnmarshalXML(record::Record& v, Tokenizer& d, std::string_view wrapper) {
  TreeResult tree = XMLToStruct(d);
  // The tree is complete before any field is written, so a malformed reply leaves the record as it
  // was.
  if (tree.err) return tree.err;
  const Tags& tag = v.type().has_descriptor() ? v.type().descriptor() : Tags{};
  // Top-level elements in document order; the order between different
  // names is not part of the format.
  for (XMLNode top : tree.top().AllChildren()) {
    const XMLNode::Children wrapped = top.ChildrenNamed(wrapper);
    // A top-level element without a wrapper child is read itself. Later top-level elements write
    // over scalars set by earlier ones.
    if (auto err = parseFields(v, wrapped.empty() ? top : *wrapped.begin(), tag)) return err;
  }
  return {};
}

}  // namespace kvo::protocol::xmlutil
