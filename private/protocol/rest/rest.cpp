/*
 * Holds the REST protocols' shared reply handling, plus path escaping and header date parsing.
 * UnmarshalMeta records the request identifier, then UnmarshalLocationElements walks the output
 * record's exported fields in declaration order. Each field's "location" tag picks its source:
 * UnmarshalHeader converts one header by the field's kind, UnmarshalHeaderMap gathers headers with
 * a prefix, or the status code is copied. The first failed conversion becomes the request's
 * SerializationError and stops the walk, leaving later fields untouched.
 */
#include "private/protocol/rest/rest.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "commons/http/escape.h"
#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/json/jsonutil/jsonutil.h"

namespace kvo::protocol::rest {
namespace {

using commons::errors::Error;
using record::Kind;
using record::Ref;

// A reply's header can be as long as the transfer library takes: an error
// text quotes only its start.
constexpr size_t kQuoteLimit = 64;

// Every header quoted in an error passes through here, so the message stays short however long the
// header is.
std::string Cut(std::string_view header) {
  return commons::text::Shorten(header, kQuoteLimit);
}

// Gives messages such as: parsing int "12x": invalid syntax.
Error ParseError(std::string_view what, std::string_view text) {
  return commons::text::Errorf("parsing %s %q: invalid syntax", what, Cut(text));
}

// A number of the standard parsers' syntax: an optional "+" and nothing
// around it.
template <class Number>
Error ParseNumber(std::string_view s, std::string_view what, Number& out) {
  std::string_view body = s;
  // One leading "+" is stripped because from_chars refuses it; an empty remainder or a second "+"
  // is refused, so "+" and "++1" fail.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return ParseError(what, s);
  auto r = std::from_chars(body.data(), body.data() + body.size(), out);
  // Range is checked first so an overflowing value gets its own message: twenty nines exceed int64
  // and read "value out of range".
  if (r.ec == std::errc::result_out_of_range) {
    return commons::text::Errorf("parsing %s %q: value out of range", what, Cut(s));
  }
  // from_chars stops at the first non-number character, so "12x" parses 12 but leaves ptr short of
  // the end and is refused.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return ParseError(what, s);
  return {};
}

Error UnmarshalHeader(const Ref& v, const std::string& header, const record::Tags& tag) {
  bool json_field = tag.get("type") == "jsonvalue";
  // Empty header: jsonvalue fields and non-string kinds keep their value, and an absent string
  // stays absent. A present string falls through and is set to "", as the AbsentHeaders test
  // expects.
  if (header.empty()) {
    if (json_field) return {};
    if (v.kind() != Kind::String || !v.present()) return {};
  }
  switch (v.kind()) {
    case Kind::String:
      v.as<std::optional<std::string>>() = header;
      return {};
    case Kind::Bytes: {
      auto b = commons::text::Base64Decode(header);
      if (b.err) return commons::text::Errorf("illegal base64 data in %q", Cut(header));
      v.as<std::optional<record::Bytes>>() = record::Bytes(b.value.begin(), b.value.end());
      return {};
    }
    case Kind::Bool: {
      // Which spellings ParseBool accepts is its own rule; the tests show "True" accepted and
      // "yes" refused.
      const std::optional<bool> b = commons::text::ParseBool(header);
      if (!b) return ParseError("bool", header);
      v.as<std::optional<bool>>() = *b;
      return {};
    }
    case Kind::Int64: {
      int64_t i = 0;
      if (Error err = ParseNumber(header, "int", i)) return err;
      v.as<std::optional<int64_t>>() = i;
      return {};
    }
    case Kind::Double: {
      double d = 0;
      if (Error err = ParseNumber(header, "float", d)) return err;
      v.as<std::optional<double>>() = d;
      return {};
    }
    case Kind::Timestamp: {
      auto t = ParseHeaderTime(header);
      if (t.err) return t.err;
      v.as<std::optional<record::Timestamp>>() = t.value;
      return {};
    }
    case Kind::JSONValue: {
      // The header carries base64 of JSON text. A JSON null clears the field, and any non-object
      // such as [1] is refused.
      auto decoded = commons::text::Base64Decode(header);
      if (decoded.err) return commons::text::Errorf("illegal base64 data in %q", Cut(header));
      auto doc = commons::text::ReadJSONValue(decoded.value);
      if (doc.err) return doc.err;
      if (doc.value.is_null()) {
        v.clear();
        return {};
      }
      if (!doc.value.is_object()) {
        return commons::text::Errorf("JSON value is not an object (%s)",
                                     jsonutil::QuoteJSON(doc.value));
      }
      v.as<record::JSONValue>() = std::make_shared<nlohmann::json>(std::move(doc.value));
      return {};
    }
    default: {
      // Kinds with no case, such as a 32-bit integer, report the current value (or "<nil>" when
      // absent) and the shape name.
      std::string current = v.present() ? kvoutil::Prettify(v) : "<nil>";
      return commons::text::Errorf("Unsupported value for param %s (%s)", current,
                                   record::shape_name(v.shape()));
    }
  }
}

void UnmarshalHeaderMap(const Ref& v, const commons::http::HeaderMap& headers,
                        std::string_view prefix) {
  // Only maps with string values are filled; any other field shape is skipped without an error.
  if (v.kind() != Kind::Map || v.shape().elem->kind != Kind::String) return;
  // Clearing then marking present removes stale entries and leaves a present, empty map when no
  // header matches.
  v.clear();
  v.make_present();
  std::string lower_prefix = commons::text::ToLowerASCII(prefix);
  for (const auto& [name, values] : headers) {
    std::string canonical = commons::http::CanonicalHeaderKey(name);
    // Matching is case-insensitive on the canonical name. With prefix "x-meta-", header
    // X-META-OWNER-NAME becomes X-Meta-Owner-Name and is stored under the key "Owner-Name". An
    // empty prefix keeps every header whole.
    if (commons::text::ToLowerASCII(canonical).rfind(lower_prefix, 0) != 0) continue;
    // Only the first of a repeated header's values is kept, and a header with no values maps to
    // "".
    v.put(canonical.substr(prefix.size())).as<std::optional<std::string>>() =
        values.empty() ? std::string() : values.front();
  }
}

void UnmarshalLocationElements(request::Request& r, record::Record& out) {
  // Dereferenced unchecked: UnmarshalMeta returns early when there is no response.
  const commons::http::HTTPResponse& resp = *r.HTTPResponse;
  for (const record::Field& f : out.type().fields()) {
    if (!f.exported()) continue;
    Ref v = out.field(f);
    // For "headers", the raw locationName tag is the prefix rather than a header name, so a field
    // without it gathers all headers.
    std::string_view loc_name = f.tag("locationName");
    std::string name(loc_name.empty() ? f.name : loc_name);
    std::string_view location = f.tag("location");
    if (location == "header") {
      if (Error err = UnmarshalHeader(v, resp.header.Get(name), f.tags)) {
        r.Error = kvoerr::New("SerializationError", "failed to decode REST response", err);
      }
    } else if (location == "headers") {
      UnmarshalHeaderMap(v, resp.header, loc_name);
    } else if (location == "statusCode") {
      // Only Int64 fields take the status code; any other kind is left as it was.
      if (v.kind() == Kind::Int64) v.as<std::optional<int64_t>>() = resp.statusCode;
    }
    // Stops at the first failure, so the fields after the bad one keep their previous values.
    if (r.Error) return;
  }
}

// Case-insensitive position in `names`, or -1 when none matches; "mon" finds index 0.
int Lookup(std::string_view s, const char* const* names, int n) {
  for (int i = 0; i < n; ++i) {
    if (commons::text::EqualFoldASCII(s, names[i])) return i;
  }
  return -1;
}

}  // namespace

std::string EscapePath(std::string_view path, bool encodeSep) {
  using commons::http::PathEscaping;
  return commons::http::EscapePath(
      path, encodeSep ? PathEscaping::kUnreserved : PathEscaping::kUnreservedAndSlash);
}

commons::errors::Result<record::Timestamp> ParseHeaderTime(std::string_view s) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The whole input is kept for the error text, since `s` is consumed as parsing advances.
  const std::string_view orig = s;
  auto bad = [&]() -> commons::errors::Result<record::Timestamp> {
    return {{},
            commons::text::Errorf(
                "parsing time %q as \"Mon, 2 Jan 2006 15:04:05 GMT\": cannot parse", Cut(orig))};
  };
  auto take = [&](std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  };
  // Reads at most max_digits digits and fails under min_digits. A day of "123" reads 12, then the
  // following " " check fails on the 3, and a year must be exactly four digits.
  auto number = [&](size_t min_digits, size_t max_digits, int& out) {
    size_t n = 0;
    out = 0;
    while (n < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[n]))) {
      out = out * 10 + (s[n] - '0');
      ++n;
    }
    if (n < min_digits) return false;
    s.remove_prefix(n);
    return true;
  };
  // The weekday is only checked as a known name; it is never compared with the date.
  if (s.size() < 3 || Lookup(s.substr(0, 3), kDays, 7) < 0) return bad();
  s.remove_prefix(3);
  int day, month, year, hour, minute, second;
  if (!take(", ") || !number(1, 2, day) || !take(" ") || s.size() < 3) return bad();
  // An unknown month gives Lookup -1, so month 0 signals failure; "Jan" is index 0 and becomes
  // month 1.
  month = Lookup(s.substr(0, 3), kMonths, 12) + 1;
  if (month == 0) return bad();
  s.remove_prefix(3);
  // The hour takes one or two digits, so 0:00:00 passes; minute and second take exactly two. "
  // GMT" must end the text, so a fraction or trailing space fails.
  if (!take(" ") || !number(4, 4, year) || !take(" ") || !number(1, 2, hour) || !take(":") ||
      !number(2, 2, minute) || !take(":") || !number(2, 2, second) || !take(" GMT") || !s.empty()) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() refuses impossible dates such as 31 Jun or 29 Feb of a non-leap year; the limits
  // refuse 24:00:00 and second 60.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // Microseconds hold every four-digit year: nothing to refuse for range.
  return {record::Timestamp(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second), {}};
}

void UnmarshalMeta(request::Request& r) {
  // Without a response, nothing is read and the request identifier keeps its old value.
  if (!r.HTTPResponse) return;
  // Assigned on every call, even when empty, so an identifier from an earlier attempt never
  // survives. The second header is read when the first is absent or empty.
  r.RequestID = r.HTTPResponse->header.Get("X-Uvqn-Requestid");
  if (r.RequestID.empty()) r.RequestID = r.HTTPResponse->header.Get("X-Uvq-Request-Id");
  if (r.DataFilled()) UnmarshalLocationElements(r, *r.Data);
}

}  // namespace kvo::protocol::rest
