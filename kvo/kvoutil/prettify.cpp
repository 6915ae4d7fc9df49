/*
 * Renders records and values as indented, human-readable text. The Prettify entry points start
 * PrettifyRecord or PrettifyValue at indent 0; those recurse, each nesting level adding two
 * blanks, and share WriteList for lists and JSON arrays. Lists, maps, bytes, plain text and JSON
 * print without a presence check, while other scalars must be present or they print as "<invalid
 * value>"; record fields that are absent or not exported are skipped. Times go through FormatTime,
 * which always uses UTC.
 */
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "kvo/kvoutil/kvoutil.h"

namespace kvo::kvoutil {
namespace {

using record::CRef;
using record::Kind;

// "2006-01-02 15:04:05.999999999 -0700 MST" in UTC, the zone every decoded
// time is held in: the text is the same whatever TZ says.
std::string FormatTime(record::Timestamp t) {
  using namespace std::chrono;
  // floor rather than truncation keeps the leftover non-negative before the epoch: -1.5s floors to
  // -2s with half a second left, printed as 23:59:58.5.
  const auto secs = floor<seconds>(t);
  const auto us = (t - secs).count();
  const auto whole = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&whole, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The leftover ticks print as six digits with trailing zeros dropped: half a second gives
  // .500000, then .5; a whole second adds no fraction at all.
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

void Indent(std::string& out, int n) {
  out.append(static_cast<size_t>(n), ' ');
}

// Declared ahead because lists, maps and JSON values recurse into one another through these two.
void PrettifyJSON(const nlohmann::json& j, int indent, std::string& out);
void PrettifyValue(const CRef& v, int indent, std::string& out);

template <class Each>
void WriteList(size_t n, int indent, std::string& out, Each each) {
  // Up to three elements stay on one line with bare commas; four or more put each element on its
  // own line two blanks deeper and the closing bracket back at indent. Elements are rendered at
  // indent+2 either way, so a record inside a short list still opens its fields deeper.
  bool long_form = n > 3;
  out += '[';
  if (long_form) out += '\n';
  for (size_t i = 0; i < n; ++i) {
    if (long_form) Indent(out, indent + 2);
    each(i);
    if (i + 1 < n) out += long_form ? ",\n" : ",";
  }
  if (long_form) {
    out += '\n';
    Indent(out, indent);
  }
  out += ']';
}

// Renders a decoded JSON document in the same layout as records: objects like maps, arrays through
// WriteList, null as "<nil>".
void PrettifyJSON(const nlohmann::json& j, int indent, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      break;
    case nlohmann::json::value_t::object: {
      // An empty object still writes both newlines, matching the braces-around-an-empty-line form
      // of an empty record.
      out += "{\n";
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ",\n";
        first = false;
        Indent(out, indent + 2);
        out += k + ": ";
        PrettifyJSON(v, indent + 2, out);
      }
      out += '\n';
      Indent(out, indent);
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array:
      WriteList(j.size(), indent, out, [&](size_t i) { PrettifyJSON(j[i], indent + 2, out); });
      break;
    case nlohmann::json::value_t::string:
      out += commons::text::Quote(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_float:
      // Same float form as Double fields, so a number reads alike whether it came from JSON or a
      // typed field.
      out += commons::text::FormatFloat(j.get<double>(), commons::text::FloatForm::kExponentFrom6);
      break;
    default:
      // Integers: their decimal digits, as the compact JSON has them.
      (void)commons::text::AppendJSONDocument(out, j, {});
  }
}

// Walks the type's fields in declared order, so output follows the member list given to make_type,
// not the alphabet.
void PrettifyRecord(const record::Record& r, int indent, std::string& out) {
  out += "{\n";
  bool first = true;
  for (const record::Field& f : r.type().fields()) {
    // Fields that are not exported, such as Outer::secret in the tests, never show even when set.
    if (!f.exported()) continue;
    CRef v = r.field(f);
    // Absent scalars are absent references too, so only present values show.
    if (!v.present()) continue;
    // The separator goes before every field but the first, so the last field ends without a comma.
    if (!first) out += ",\n";
    first = false;
    Indent(out, indent + 2);
    out += f.name;
    out += ": ";
    PrettifyValue(v, indent + 2, out);
  }
  out += '\n';
  Indent(out, indent);
  out += '}';
}

void PrettifyValue(const CRef& v, int indent, std::string& out) {
  // Kinds that print without a presence check are handled first and return; every other kind falls
  // through to the check below.
  switch (v.kind()) {
    case Kind::Struct:
      if (const record::Record* r = v.record()) {
        PrettifyRecord(*r, indent, out);
      } else {
        // A struct reference with no record behind it, such as a null element of a list of
        // records.
        out += "<invalid value>";
      }
      return;
    case Kind::List:
      WriteList(v.size(), indent, out, [&](size_t i) { PrettifyValue(v.at(i), indent + 2, out); });
      return;
    case Kind::Map: {
      out += "{\n";
      bool first = true;
      for (const std::string& k : v.keys()) {
        if (!first) out += ",\n";
        first = false;
        Indent(out, indent + 2);
        out += k + ": ";
        // find is dereferenced without a check because k comes from the same map's keys().
        PrettifyValue(*v.find(k), indent + 2, out);
      }
      out += '\n';
      Indent(out, indent);
      out += '}';
      return;
    }
    case Kind::Bytes: {
      const auto& b = v.as<std::optional<record::Bytes>>();
      // Only the length is shown; an absent blob prints as length 0.
      out += "<binary> len " + std::to_string(b ? b->size() : 0);
      return;
    }
    case Kind::PlainText:
      out += commons::text::Quote(v.as<std::string>());
      return;
    case Kind::JSONValue:
      if (const auto& j = v.as<record::JSONValue>()) {
        PrettifyJSON(*j, indent, out);
      } else {
        // An absent JSON value prints like an empty record.
        out += "{\n\n";
        Indent(out, indent);
        out += '}';
      }
      return;
    default:
      break;
  }
  // An absent scalar, such as a nullopt entry in a list of numbers or a map, prints as "<invalid
  // value>" instead of being dereferenced.
  if (!v.present()) {
    out += "<invalid value>";
    return;
  }
  switch (v.kind()) {
    case Kind::String:
      out += commons::text::Quote(*v.as<std::optional<std::string>>());
      break;
    case Kind::Int64:
      out += std::to_string(*v.as<std::optional<int64_t>>());
      break;
    case Kind::Int32:
      out += std::to_string(*v.as<std::optional<int32_t>>());
      break;
    case Kind::Uint64:
      out += std::to_string(*v.as<std::optional<uint64_t>>());
      break;
    case Kind::Bool:
      out += *v.as<std::optional<bool>>() ? "true" : "false";
      break;
    case Kind::Double:
      out += commons::text::FormatFloat(*v.as<std::optional<double>>(),
                                       commons::text::FloatForm::kExponentFrom6);
      break;
    case Kind::Float:
      out += commons::text::FormatFloat(*v.as<std::optional<float>>(),
                                       commons::text::FloatForm::kExponentFrom6);
      break;
    case Kind::Timestamp:
      out += FormatTime(*v.as<std::optional<record::Timestamp>>());
      break;
    // Kinds not listed append nothing.
    default:
      break;
  }
}

}  // namespace

std::string Prettify(const record::Record& r) {
  std::string out;
  PrettifyRecord(r, 0, out);
  return out;
}

std::string Prettify(const CRef& v) {
  std::string out;
  PrettifyValue(v, 0, out);
  return out;
}

std::string Prettify(const record::Value& v) {
  // An empty Value has no reference to render.
  if (!v) return "<invalid value>";
  return Prettify(v.ref());
}

}  // namespace kvo::kvoutil
