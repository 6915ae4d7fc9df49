#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/json/jsonutil/jsonutil.h"

namespace kvo::protocol::jsonutil {
namespace {

using commons::errors::Error;
using nlohmann::json;
using record::Kind;
using record::Ref;

// Room for a parser message around the token it quotes.
constexpr size_t kMessageLimit = 256;

std::string Detailed(const json& j) {
  return QuoteJSON(j);
}

// A JSON string of no more of s than can still show; a cut may split a
// character, which the replacement keeps valid.
void AppendText(std::string& out, const std::string& s, size_t max) {
  json prefix = s.substr(0, max + 1 - std::min(max, out.size()));
  out += prefix.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Appends v's compact JSON, stopping once out holds more than max bytes.
// Every level writes a byte before it descends, so the recursion is never
// deeper than max, whatever the value's depth.
void AppendBounded(std::string& out, const json& v, size_t max) {
  if (out.size() > max) return;
  switch (v.type()) {
    case json::value_t::array: {
      out += '[';
      for (auto it = v.begin(); it != v.end() && out.size() <= max; ++it) {
        if (it != v.begin()) out += ',';
        AppendBounded(out, *it, max);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      for (auto it = v.begin(); it != v.end() && out.size() <= max; ++it) {
        if (it != v.begin()) out += ',';
        AppendText(out, it.key(), max);
        out += ':';
        AppendBounded(out, it.value(), max);
      }
      out += '}';
      return;
    }
    case json::value_t::string:
      AppendText(out, v.get_ref<const std::string&>(), max);
      return;
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// The library's tree builder, refusing nesting beyond kMaxDepth as it reads
// (before the levels cost anything), and keeping the parser's message.
class BoundedTree : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit BoundedTree(json& root) : Base(root, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t len) { return Enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return Enter() && Base::start_array(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    failure = commons::errors::New(commons::text::Shorten(ex.what(), kMessageLimit));
    return false;
  }

  Error failure;

 private:
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    failure = commons::text::Errorf("JSON nested deeper than %d levels", kMaxDepth);
    return false;
  }

  int depth_ = 0;
};

// Standard alphabet with padding; the error names the first offending byte.
std::optional<record::Bytes> DecodeBase64(std::string_view s, Error& err) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [&](size_t at) {
    err = commons::text::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(at));
    return std::nullopt;
  };
  record::Bytes out;
  size_t i = 0;
  while (i < s.size()) {
    int q[4];
    size_t have = 0;
    size_t pad = 0;
    for (; have < 4; ++have) {
      size_t at = i + have;
      if (at >= s.size()) return bad(at == i ? at : s.size());
      if (s[at] == '=') {
        // Padding only in the last two places of the final quantum.
        if (have < 2) return bad(at);
        pad = 4 - have;
        for (size_t k = have; k < 4; ++k) {
          if (i + k >= s.size() || s[i + k] != '=') return bad(std::min(i + k, s.size()));
        }
        if (i + 4 != s.size()) return bad(i + 4);
        break;
      }
      q[have] = value(s[at]);
      if (q[have] < 0) return bad(at);
    }
    out.push_back(static_cast<uint8_t>((q[0] << 2) | (q[1] >> 4)));
    if (pad < 2) out.push_back(static_cast<uint8_t>(((q[1] & 0xF) << 4) | (q[2] >> 2)));
    if (pad < 1) out.push_back(static_cast<uint8_t>(((q[2] & 0x3) << 6) | q[3]));
    i += 4;
  }
  return out;
}

// The target's value and kind, as refusals spell them.
Error UnsupportedValue(const Ref& target) {
  std::string value =
      target.present() ? commons::text::Shorten(kvoutil::Prettify(target), kMessageLimit) : "<nil>";
  return commons::text::Errorf("unsupported value: %s (%s)", value,
                               record::shape_name(target.shape()));
}

// Whole part of d, if it fits the signed 64-bit range; converting anything
// beyond it is undefined, so it is checked first.
std::optional<int64_t> Truncate(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(d >= -kTwo63 && d < kTwo63)) return std::nullopt;
  return static_cast<int64_t>(d);
}

Error UnmarshalAny(const Ref& target, const json* v, const record::Tags& tag);

Error UnmarshalRecord(record::Record& r, const json& v, const record::Tags& tag) {
  std::string_view payload = tag.get("payload");
  if (!payload.empty()) {
    const record::Field* f = r.type().find(payload);
    if (f == nullptr) return {};
    return UnmarshalAny(r.field(*f), &v, f->tags);
  }
  for (const record::Field& f : r.type().fields()) {
    if (!f.exported()) continue;
    std::string_view loc = f.tag("locationName");
    std::string key(loc.empty() ? f.name : loc);
    auto it = v.find(key);
    const json* member = it == v.end() ? nullptr : &*it;
    if (Error err = UnmarshalAny(r.field(f), member, f.tags)) return err;
  }
  return {};
}

Error UnmarshalStruct(const Ref& target, const json* v, const record::Tags& tag) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return commons::text::Errorf("JSON value is not a structure (%s)", Detailed(*v));
  }
  record::Record& r = target.ensure_record();
  const record::Type& type = r.type();
  return UnmarshalRecord(r, *v, type.has_descriptor() ? type.descriptor() : tag);
}

Error UnmarshalList(const Ref& target, const json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return commons::text::Errorf("JSON value is not a list (%s)", Detailed(*v));
  // A list already longer keeps its tail; a shorter one grows.
  if (!target.present() || target.size() < v->size()) target.resize(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    if (Error err = UnmarshalAny(target.at(i), &(*v)[i], {})) return err;
  }
  return {};
}

Error UnmarshalMap(const Ref& target, const json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return commons::text::Errorf("JSON value is not a map (%s)", Detailed(*v));
  target.make_present();
  for (const auto& [k, val] : v->items()) {
    // A value that does not fit is stored as far as it was read.
    (void)UnmarshalAny(target.put(k), &val, {});
  }
  return {};
}

Error UnmarshalDynamic(const Ref& target, const json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return commons::text::Errorf("JSON value is not a map (%s)", Detailed(*v));
  target.as<record::JSONValue>() = std::make_shared<json>(*v);
  return {};
}

Error UnmarshalScalar(const Ref& target, const json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_object() || v->is_array()) {
    return commons::text::Errorf("unsupported JSON value (%s)", QuoteJSON(*v));
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (target.kind() == Kind::String) {
      target.as<std::optional<std::string>>() = s;
      return {};
    }
    if (target.kind() == Kind::Bytes) {
      Error err;
      auto bytes = DecodeBase64(s, err);
      if (!bytes) return err;
      target.as<std::optional<record::Bytes>>() = std::move(*bytes);
      return {};
    }
    return UnsupportedValue(target);
  }
  if (v->is_number()) {
    double d = v->get<double>();
    switch (target.kind()) {
      case Kind::Int64:
        // Beyond the range the result is the smallest 64-bit value.
        target.as<std::optional<int64_t>>() = Truncate(d).value_or(INT64_MIN);
        return {};
      case Kind::Double:
        target.as<std::optional<double>>() = d;
        return {};
      case Kind::Timestamp: {
        auto secs = Truncate(d);
        constexpr int64_t kMaxSeconds = INT64_MAX / 1000000;
        if (!secs || *secs > kMaxSeconds || *secs < -kMaxSeconds) {
          return commons::text::Errorf("JSON number %s out of range for a timestamp", v->dump());
        }
        target.as<std::optional<record::Timestamp>>() =
            record::Timestamp{std::chrono::seconds(*secs)};
        return {};
      }
      default:
        return UnsupportedValue(target);
    }
  }
  if (v->is_boolean() && target.kind() == Kind::Bool) {
    target.as<std::optional<bool>>() = v->get<bool>();
    return {};
  }
  return UnsupportedValue(target);
}

Error UnmarshalAny(const Ref& target, const json* v, const record::Tags& tag) {
  std::string_view t = tag.walker_type(target.kind());
  if (t == "structure" && target.kind() == Kind::Struct) return UnmarshalStruct(target, v, tag);
  if (t == "list" && target.kind() == Kind::List) return UnmarshalList(target, v);
  if (t == "map" && target.kind() == Kind::Map) return UnmarshalMap(target, v);
  if (target.kind() == Kind::JSONValue) return UnmarshalDynamic(target, v);
  if (target.kind() == Kind::Struct || target.kind() == Kind::List || target.kind() == Kind::Map) {
    if (v == nullptr || v->is_null()) return {};
    return UnsupportedValue(target);
  }
  return UnmarshalScalar(target, v);
}

}  // namespace

commons::errors::Result<json> ParseJSON(std::string_view body) {
  json doc;
  BoundedTree tree(doc);
  if (!json::sax_parse(body, &tree, json::input_format_t::json, /*strict=*/true)) {
    // The builder may stop without a message only if the library changes.
    return {{}, tree.failure ? tree.failure : commons::errors::New("JSON parse failed")};
  }
  return {std::move(doc), {}};
}

std::string QuoteJSON(const json& v, size_t max) {
  std::string out;
  AppendBounded(out, v, max);
  return commons::text::Shorten(out, max);
}

Error UnmarshalJSON(record::Record& target, std::string_view body) {
  if (body.empty()) return {};
  auto parsed = ParseJSON(body);
  if (parsed.err) return parsed.err;
  const json& doc = parsed.value;
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return commons::text::Errorf("JSON value is not a structure (%s)", Detailed(doc));
  }
  const record::Type& type = target.type();
  return UnmarshalRecord(target, doc, type.has_descriptor() ? type.descriptor() : record::Tags{});
}

}  // namespace kvo::protocol::jsonutil
