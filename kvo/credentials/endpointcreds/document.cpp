/*
 * Helpers for reading a credentials document from a JSON reply. They decode only the first JSON
 * value of a body, look up object members with an exact or an ASCII case-insensitive name, read
 * optional string members, and parse RFC 3339 timestamps into the microsecond Time. Their errors
 * name the JSON type that was found and the field or text involved.
 */
#include "kvo/credentials/endpointcreds/document.h"

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace kvo::credentials::endpointcreds {

commons::errors::Result<std::unique_ptr<const commons::text::JSONTree>> DecodeFirstValue(
    std::string_view body) {
  return commons::text::ReadJSON(body, {.firstValueOnly = true, .quoteInput = false});
}

commons::errors::Error NotAnObject(commons::text::JSONNode doc) {
  return commons::errors::New(std::string("json: cannot unmarshal ") + doc.type_name() +
                              " into a credentials document");
}

std::optional<commons::text::JSONNode> Member(commons::text::JSONNode object,
                                              std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  // An exact name is tried first. Otherwise every member is scanned case-insensitively and the
  // last match is kept. For example, with {"token":1,"TOKEN":2}, asking for "Token" gives 2.
  if (auto exact = object.find(name)) return exact;
  // As with an exact match, a later member wins.
  std::optional<commons::text::JSONNode> found;
  const auto members = object.children();
  for (auto it = members.begin(); !(it == members.end()); ++it) {
    if (commons::text::EqualFoldASCII(it.key(), name)) found = *it;
  }
  return found;
}

commons::errors::Error TextMember(commons::text::JSONNode object, std::string_view name,
                                  std::string& out) {
  const auto m = Member(object, name);
  // An absent or null member is not an error and leaves out unchanged.
  if (!m || m->is_null()) return {};
  // Any other non-string type is an error naming that type and the field, and out is left
  // unchanged.
  if (!m->is_string()) {
    return commons::errors::New(commons::text::Format(
        "json: cannot unmarshal %s into field %s of type string", m->type_name(), name));
  }
  out = std::string(m->string());
  return {};
}

commons::errors::Result<Time> ParseRFC3339(std::string_view s) {
  // The error quotes at most 40 characters of the input, followed by "..." when it was longer.
  auto bad = [&] {
    // A date is short; anything longer is cut to a bounded quote.
    constexpr size_t kQuoted = 40;
    std::string shown(s.substr(0, kQuoted));
    if (s.size() > kQuoted) shown += "...";
    return commons::errors::Result<Time>{
        {}, commons::errors::New(commons::text::Format("parsing time %q: not RFC 3339", shown))};
  };
  auto num = [&](size_t pos, size_t n, int& v) {
    // Fails when n digits do not fit in the string or any of them is not a digit.
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The fixed layout is YYYY-MM-DDTHH:MM:SS, with T allowed in either case. The length check above
  // 19 requires at least one character after the seconds, since a zone must follow.
  if (!(num(0, 4, y) && s.size() > 19 && s[4] == '-' && num(5, 2, mo) && s[7] == '-' &&
        num(8, 2, d) && (s[10] == 'T' || s[10] == 't') && num(11, 2, h) && s[13] == ':' &&
        num(14, 2, mi) && s[16] == ':' && num(17, 2, sec))) {
    return bad();
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Any number of fraction digits is accepted. The first six are kept and shorter runs are
    // padded: ".5" gives 500000us and ".1234567" gives 123456us.
    for (size_t i = start; i < pos && i < start + 6; ++i) micros = micros * 10 + (s[i] - '0');
    for (size_t i = pos - start; i < 6; ++i) micros *= 10;
  }
  int offset = 0;
  // "Z" must be the last character. An offset must be exactly "+HH:MM" or "-HH:MM" at the end.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    // "+02:00" gives 120 minutes. It is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ymd.ok() rejects dates such as February 30. A seconds value of 60 is rejected as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // Four digits of year and an offset under a day lie far inside what
  // microseconds count.
  return {Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
              std::chrono::seconds(sec) - std::chrono::minutes(offset) +
              std::chrono::microseconds(micros),
          {}};
}

}  // namespace kvo::credentials::endpointcreds
