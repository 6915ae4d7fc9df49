/*
 * Writes records as compact JSON for request bodies. BuildJSON starts at BuildStruct, which walks
 * a record's fields in declaration order, skips those kept out of the body, and passes each value
 * to BuildAny. BuildAny sends records, lists and maps back to the matching builders and everything
 * else to BuildScalar, so nesting recurses through these functions. All output is appended to one
 * string, and the first error stops the walk, leaving what was written so far.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/idempotency.h"
#include "private/protocol/json/jsonutil/jsonutil.h"

namespace kvo::protocol::jsonutil {
namespace {

using commons::errors::Error;
using record::CRef;
using record::Kind;

// Absent values that lists and maps leave out together with their key.
bool Absent(const CRef& v) {
  // Lists, maps and plain texts never count as absent here; callers that must skip an unset list
  // or map check present() themselves.
  switch (v.kind()) {
    case Kind::List:
    case Kind::Map:
    case Kind::PlainText:
      return false;
    default:
      return !v.present();
  }
}

Error Unsupported(const CRef& v) {
  return commons::text::Errorf("unsupported JSON value %s (%s)", kvoutil::Prettify(v),
                               record::shape_name(v.shape()));
}

Error BuildAny(const CRef& v, std::string& out, const record::Tags& tag);

void AppendString(std::string& out, std::string_view s) {
  commons::text::AppendJSONString(out, s, commons::text::JSONEscape::kBytes);
}

Error BuildStruct(const record::Record& rec, std::string& out, const record::Tags& tag) {
  const record::Record* r = &rec;
  // A payload tag makes the record stand for one member. If that member is not found or is absent,
  // nothing is written, and a member that is not a record is written directly with its own tags.
  std::string_view payload = tag.get("payload");
  if (!payload.empty()) {
    const record::Field* f = r->type().find(payload);
    if (f == nullptr) return {};
    CRef member = r->field(*f);
    if (Absent(member)) return {};
    if (member.kind() != Kind::Struct) return BuildAny(member, out, f->tags);
    r = member.record();
  }

  out += '{';
  bool first = true;
  for (const record::Field& f : r->type().fields()) {
    // Only exported fields are written, and none marked json "-", given a location such as a
    // header, or marked ignore.
    if (!f.exported() || f.tag("json") == "-" || !f.tag("location").empty() ||
        !f.tag("ignore").empty()) {
      continue;
    }
    CRef member = r->field(f);
    std::string token;
    // The token goes only into the output and the record's field stays unset, so each build writes
    // a new token.
    bool use_token = CanSetIdempotencyToken(member, f.tags);
    if (use_token) {
      auto t = GetIdempotencyToken();
      if (t.err) return t.err;
      token = std::move(t.value);
    } else if (Absent(member) ||
               ((member.kind() == Kind::List || member.kind() == Kind::Map) && !member.present())) {
      continue;
    }
    if (!first) out += ',';
    first = false;
    // The key is the locationName tag, or the field's own name when that tag is empty.
    std::string_view key = f.tag("locationName");
    AppendString(out, key.empty() ? f.name : key);
    out += ':';
    if (use_token) {
      AppendString(out, token);
      continue;
    }
    if (Error err = BuildAny(member, out, f.tags)) return err;
  }
  out += '}';
  return {};
}

Error BuildList(const CRef& v, std::string& out) {
  out += '[';
  bool first = true;
  // The first flag, not the index, decides where commas go, so absent leading elements leave no
  // stray comma: nullopt, nullopt, 7 writes [7].
  for (size_t i = 0; i < v.size(); ++i) {
    CRef e = v.at(i);
    if (Absent(e)) continue;
    if (!first) out += ',';
    first = false;
    if (Error err = BuildAny(e, out, {})) return err;
  }
  out += ']';
  return {};
}

// Byte order of the keys, compared as unsigned values.
bool KeyLess(const std::string& a, const std::string& b) {
  // memcmp compares unsigned bytes, so "B" (0x42) sorts before "a" (0x61), a prefix comes before
  // the longer key ("a" before "ab"), and bytes above 0x7F sort after "z".
  size_t n = std::min(a.size(), b.size());
  int c = std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

Error BuildMap(const CRef& v, std::string& out) {
  std::vector<std::string> keys = v.keys();
  // Sorting makes the key order independent of the order keys() returns.
  std::sort(keys.begin(), keys.end(), KeyLess);
  out += '{';
  bool first = true;
  for (const std::string& k : keys) {
    CRef e = *v.find(k);
    if (Absent(e)) continue;
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
    if (Error err = BuildAny(e, out, {})) return err;
  }
  out += '}';
  return {};
}

void AppendBase64(std::string& out, const record::Bytes& b) {
  out += '"';
  if (b.size() < 1024) {
    out += commons::text::Base64Encode(b);
  } else {
    // Large blobs go out in slices straight into the body; 3-byte slices
    // encode to the same text as the whole.
    constexpr size_t kChunk = 3 * 1024;
    // 3072 is a multiple of 3, so only the last slice can carry padding. For example, 3073 bytes
    // become a 4096-character slice followed by a 4-character slice ending in ==.
    for (size_t i = 0; i < b.size(); i += kChunk) {
      size_t n = std::min(kChunk, b.size() - i);
      out += commons::text::Base64Encode(std::span(b).subspan(i, n));
    }
  }
  out += '"';
}

Error BuildScalar(const CRef& v, std::string& out) {
  char scratch[32];
  switch (v.kind()) {
    case Kind::String:
      AppendString(out, *v.as<std::optional<std::string>>());
      return {};
    case Kind::PlainText:
      AppendString(out, v.as<std::string>());
      return {};
    case Kind::Bool:
      out += *v.as<std::optional<bool>>() ? "true" : "false";
      return {};
    case Kind::Int64: {
      // 32 bytes hold any int64 text; the longest, INT64_MIN, is 20 characters.
      auto r = std::to_chars(scratch, scratch + sizeof scratch, *v.as<std::optional<int64_t>>());
      out.append(scratch, r.ptr);
      return {};
    }
    case Kind::Double:
      return commons::text::AppendJSONDouble(out, *v.as<std::optional<double>>());
    case Kind::Timestamp: {
      // This floors rather than truncates: -500 ms gives -1, and 1999 ms gives 1.
      auto secs =
          std::chrono::floor<std::chrono::seconds>(*v.as<std::optional<record::Timestamp>>());
      auto r = std::to_chars(scratch, scratch + sizeof scratch,
                             static_cast<int64_t>(secs.time_since_epoch().count()));
      out.append(scratch, r.ptr);
      return {};
    }
    case Kind::Bytes:
      if (const auto& b = v.as<std::optional<record::Bytes>>()) AppendBase64(out, *b);
      return {};
    default:
      return Unsupported(v);
  }
}

Error BuildAny(const CRef& v, std::string& out, const record::Tags& tag) {
  if (Absent(v)) return {};
  std::string_view t = tag.walker_type(v.kind());
  // A `type` that disagrees with the declared kind lies outside the
  // descriptors' contract; the declared kind decides then.
  if (t == "structure" && v.kind() == Kind::Struct) {
    const record::Record* r = v.record();
    const record::Type& type = r->type();
    // A record type with its own descriptor is built with that descriptor; otherwise the field's
    // tags are passed on.
    return BuildStruct(*r, out, type.has_descriptor() ? type.descriptor() : tag);
  }
  if (t == "list" && v.kind() == Kind::List) return BuildList(v, out);
  if (t == "map" && v.kind() == Kind::Map) return BuildMap(v, out);
  // Dynamic documents are written whole by the text helper, and a non-finite number inside one
  // fails the build.
  if (v.kind() == Kind::JSONValue) {
    return commons::text::AppendJSONDocument(out, *v.as<record::JSONValue>(), {});
  }
  // A record, list or map whose type tag did not match reaches this point and is refused rather
  // than written as a scalar.
  if (v.kind() == Kind::Struct || v.kind() == Kind::List || v.kind() == Kind::Map) {
    return Unsupported(v);
  }
  return BuildScalar(v, out);
}

}  // namespace

commons::errors::Result<std::string> BuildJSON(const record::Record* r) {
  std::string out;
  // A null record gives empty text and no error.
  if (r == nullptr) return {};
  const record::Type& type = r->type();
  Error err = BuildStruct(*r, out, type.has_descriptor() ? type.descriptor() : record::Tags{});
  return {std::move(out), err};
}

commons::errors::Result<std::string> BuildJSON(const CRef& v) {
  std::string out;
  Error err = BuildAny(v, out, {});
  return {std::move(out), err};
}

}  // namespace kvo::protocol::jsonutil
