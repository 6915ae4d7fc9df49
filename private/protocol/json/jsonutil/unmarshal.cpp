/*
 * Fills a generated record from a JSON reply body. UnmarshalJSON parses the text under a nesting
 * limit, requires an object at the top and hands it to UnmarshalRecord. UnmarshalRecord matches
 * each exported field by its location name, or its field name when it has none, and passes the
 * member to UnmarshalAny. UnmarshalAny picks a reader from the field's walker type and kind:
 * structures recurse into UnmarshalRecord, list and map elements go back through UnmarshalAny,
 * free-form objects are copied whole, and everything else goes to UnmarshalScalar. A null or
 * missing member leaves its field untouched. Outside maps, whose entry errors are dropped, the
 * first error stops the walk and fields written before it keep their values.
 */
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/json/jsonutil/jsonutil.h"

namespace kvo::protocol::jsonutil {
namespace {

using commons::errors::Error;
using commons::text::JSONNode;
using nlohmann::json;
using record::Kind;
using record::Ref;

// Room for a value quoted in a refusal.
constexpr size_t kMessageLimit = 256;

// maxBytes stops the writer near the limit, so a huge value is never serialized in full; Shorten
// then cuts the text to max bytes. The QuoteJSON test shows that the cut ends in "..." and never
// splits a UTF-8 character.
template <class Value>
std::string Quote(const Value& v, size_t max) {
  std::string out;
  (void)commons::text::AppendJSONDocument(out, v,
                                          {.escape = commons::text::JSONEscape::kReplaceInvalid,
                                           .positionalDoubles = false,
                                           .maxBytes = max});
  return commons::text::Shorten(out, max);
}

std::string Detailed(JSONNode j) {
  return QuoteJSON(j);
}

// The target's value and kind, as refusals spell them.
Error UnsupportedValue(const Ref& target) {
  // An absent target prints as "<nil>", so a refused field that was never set reads as, for
  // example, "unsupported value: <nil> (*int64)".
  std::string value =
      target.present() ? commons::text::Shorten(kvoutil::Prettify(target), kMessageLimit) : "<nil>";
  return commons::text::Errorf("unsupported value: %s (%s)", value,
                               record::shape_name(target.shape()));
}

// Whole part of d, if it fits the signed 64-bit range; converting anything
// beyond it is undefined, so it is checked first.
std::optional<int64_t> Truncate(double d) {
  // This is 2^63, which a double holds exactly. int64 covers [-2^63, 2^63), so the lower bound is
  // inclusive and the upper bound exclusive.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test is negated so that NaN, which fails every comparison, is also refused. For
  // example, 1e300 is refused, and so is 9223372036854775807, which rounds to 2^63 as a double;
  // -2^63 passes.
  if (!(d >= -kTwo63 && d < kTwo63)) return std::nullopt;
  // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(d);
}

Error UnmarshalAny(const Ref& target, const JSONNode* v, const record::Tags& tag);

Error UnmarshalRecord(record::Record& r, JSONNode v, const record::Tags& tag) {
  // A payload tag names one field that receives the whole document instead of member-by-member
  // matching. If no field has that name, nothing is read and the call still succeeds.
  std::string_view payload = tag.get("payload");
  if (!payload.empty()) {
    const record::Field* f = r.type().find(payload);
    if (f == nullptr) return {};
    return UnmarshalAny(r.field(*f), &v, f->tags);
  }
  for (const record::Field& f : r.type().fields()) {
    if (!f.exported()) continue;
    // Keys are matched exactly, so a key whose case differs is ignored, as are keys with no field.
    std::string_view loc = f.tag("locationName");
    const std::optional<JSONNode> member = v.find(loc.empty() ? std::string_view(f.name) : loc);
    if (Error err = UnmarshalAny(r.field(f), member ? &*member : nullptr, f.tags)) return err;
  }
  return {};
}

Error UnmarshalStruct(const Ref& target, const JSONNode* v, const record::Tags& tag) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return commons::text::Errorf("JSON value is not a structure (%s)", Detailed(*v));
  }
  // The nested record is created only here, so {} yields a present, empty record while null yields
  // none.
  record::Record& r = target.ensure_record();
  const record::Type& type = r.type();
  // A descriptor on the nested type takes precedence over the tags of the field that holds it.
  return UnmarshalRecord(r, *v, type.has_descriptor() ? type.descriptor() : tag);
}

Error UnmarshalList(const Ref& target, const JSONNode* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return commons::text::Errorf("JSON value is not a list (%s)", Detailed(*v));
  // A list already longer keeps its tail; a shorter one grows.
  if (!target.present() || target.size() < v->size()) target.resize(v->size());
  size_t i = 0;
  for (JSONNode element : v->children()) {
    // Elements get no tags, so each is read by its kind alone. A null element leaves its slot
    // empty.
    if (Error err = UnmarshalAny(target.at(i++), &element, {})) return err;
  }
  return {};
}

Error UnmarshalMap(const Ref& target, const JSONNode* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return commons::text::Errorf("JSON value is not a map (%s)", Detailed(*v));
  // The map is marked present before the loop so that {} gives an empty map rather than an absent
  // one.
  target.make_present();
  const JSONNode::Children members = v->children();
  for (auto it = members.begin(); !(it == members.end()); ++it) {
    // A key given again replaces the entry with a fresh value; a value that
    // does not fit is stored as far as it was read.
    const JSONNode value = *it;
    (void)UnmarshalAny(target.put(std::string(it.key())), &value, {});
  }
  return {};
}

Error UnmarshalDynamic(const Ref& target, const JSONNode* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return commons::text::Errorf("JSON value is not a map (%s)", Detailed(*v));
  // The node becomes a shared library value, replacing any earlier one.
  target.as<record::JSONValue>() = std::make_shared<json>(v->ToLibraryValue());
  return {};
}

Error UnmarshalScalar(const Ref& target, const JSONNode* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_object() || v->is_array()) {
    return commons::text::Errorf("unsupported JSON value (%s)", QuoteJSON(*v));
  }
  if (v->is_string()) {
    const std::string_view s = v->string();
    if (target.kind() == Kind::String) {
      target.as<std::optional<std::string>>() = std::string(s);
      return {};
    }
    if (target.kind() == Kind::Bytes) {
      // Line breaks inside the base64 text are refused, and a decoding error is returned
      // unchanged.
      auto bytes = commons::text::Base64Decode(s, commons::text::Base64LineBreaks::kRefuse);
      if (bytes.err) return bytes.err;
      target.as<std::optional<record::Bytes>>() =
          record::Bytes(bytes.value.begin(), bytes.value.end());
      return {};
    }
    return UnsupportedValue(target);
  }
  if (v->is_number()) {
    double d = v->number();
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
        // This keeps seconds times 1,000,000 within int64, which allows at most 9223372036854
        // seconds in either direction.
        constexpr int64_t kMaxSeconds = INT64_MAX / 1000000;
        if (!secs || *secs > kMaxSeconds || *secs < -kMaxSeconds) {
          return commons::text::Errorf("JSON number %s out of range for a timestamp",
                                       QuoteJSON(*v));
        }
        target.as<std::optional<record::Timestamp>>() =
            record::Timestamp{std::chrono::seconds(*secs)};
        return {};
      }
      default:
        return UnsupportedValue(target);
    }
  }
  // Booleans fill only Bool fields. Any other pairing, such as true for a string or any number for
  // an int32, falls through to the refusal.
  if (v->is_boolean() && target.kind() == Kind::Bool) {
    target.as<std::optional<bool>>() = v->boolean();
    return {};
  }
  return UnsupportedValue(target);
}

Error UnmarshalAny(const Ref& target, const JSONNode* v, const record::Tags& tag) {
  // Each container reader needs both the tag's walker type and the matching kind. JSONValue fields
  // are chosen by kind alone.
  std::string_view t = tag.walker_type(target.kind());
  if (t == "structure" && target.kind() == Kind::Struct) return UnmarshalStruct(target, v, tag);
  if (t == "list" && target.kind() == Kind::List) return UnmarshalList(target, v);
  if (t == "map" && target.kind() == Kind::Map) return UnmarshalMap(target, v);
  if (target.kind() == Kind::JSONValue) return UnmarshalDynamic(target, v);
  // A container whose tag disagrees with its kind accepts only null or absence.
  if (target.kind() == Kind::Struct || target.kind() == Kind::List || target.kind() == Kind::Map) {
    if (v == nullptr || v->is_null()) return {};
    return UnsupportedValue(target);
  }
  return UnmarshalScalar(target, v);
}

}  // namespace

std::string QuoteJSON(const json& v, size_t max) {
  return Quote(v, max);
}

std::string QuoteJSON(JSONNode v, size_t max) {
  return Quote(v, max);
}

Error UnmarshalJSON(record::Record& target, std::string_view body) {
  if (body.empty()) return {};
  // Nesting beyond kMaxDepth is refused while the text is parsed, before any code here recurses
  // over the tree.
  auto parsed = commons::text::ReadJSON(body, {.maxDepth = kMaxDepth});
  if (parsed.err) return parsed.err;
  const JSONNode doc = parsed.value->Root();
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return commons::text::Errorf("JSON value is not a structure (%s)", Detailed(doc));
  }
  const record::Type& type = target.type();
  // The record's descriptor, when it has one, supplies top-level tags such as payload.
  return UnmarshalRecord(target, doc, type.has_descriptor() ? type.descriptor() : record::Tags{});
}

}  // namespace kvo::protocol::jsonutil
