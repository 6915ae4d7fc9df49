#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/errors/errors.h"
#include "group/model/json.h"
#include "group/model/records.h"
#include "group/model/types.h"

// Fills records from a read JSON document the way the group document is read:
// - a member matches the field whose key equals its name, else one equal to it without regard
//   to case; members that match nothing are ignored;
// - members are taken in document order and each match decodes into the field again, so a later
//   one wins: a record keeps what the later member does not name, a list is replaced, a map
//   gains or overwrites keys;
// - null leaves a field as it is (a `Size` checks it and refuses it);
// - the first value of the wrong kind is remembered and decoding goes on, while a typed value
//   that refuses its text stops decoding at once, and that refusal is the result.
namespace group::model {

class Decoder {
 public:
  // Names a field in error texts while it is being decoded.
  class Scope {
   public:
    Scope(Decoder& decoder, std::string_view key) : decoder_(decoder) {
      decoder_.path_.emplace_back(key);
    }
    ~Scope() { decoder_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& decoder_;
  };

  // "json: cannot unmarshal <what> into field <path> of type <typeName>".
  void Mismatch(std::string_view what, std::string_view typeName);
  void Fail(commons::errors::Error err);
  bool failed() const { return static_cast<bool>(failure_); }
  commons::errors::Error Result() const { return failure_ ? failure_ : mismatch_; }

 private:
  std::vector<std::string> path_;
  commons::errors::Error failure_;
  commons::errors::Error mismatch_;
};

// Type names as error texts give them.
inline std::string TypeName(std::type_identity<std::string>) {
  return "string";
}
inline std::string TypeName(std::type_identity<bool>) {
  return "bool";
}
inline std::string TypeName(std::type_identity<int64_t>) {
  return "int64";
}
inline std::string TypeName(std::type_identity<uint64_t>) {
  return "uint64";
}
template <class T>
std::string TypeName(std::type_identity<std::vector<T>>) {
  return "list of " + TypeName(std::type_identity<T>{});
}

void Decode(Decoder& d, const JsonValue& v, std::string& out);
void Decode(Decoder& d, const JsonValue& v, bool& out);
// Integers must be written as plain integers that fit.
void Decode(Decoder& d, const JsonValue& v, int64_t& out);
void Decode(Decoder& d, const JsonValue& v, uint64_t& out);
void Decode(Decoder& d, const JsonValue& v, std::map<std::string, std::string>& out);

template <class T>
void Decode(Decoder& d, const JsonValue& v, std::vector<T>& out) {
  if (v.kind == JsonValue::Kind::kNull) return;
  if (v.kind != JsonValue::Kind::kArray) {
    d.Mismatch(KindName(v.kind), TypeName(std::type_identity<std::vector<T>>{}));
    return;
  }
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    Decode(d, item, items.emplace_back());
    if (d.failed()) return;
  }
  out = std::move(items);
}

// One field of a record: its JSON key and how to decode into it.
template <class R>
struct Field {
  std::string_view key;
  void (*decode)(Decoder&, const JsonValue&, R&);
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
};

// FieldOf<&Core::ThingKrn>("ThingKrn").
template <auto Member>
constexpr Field<typename MemberPointer<decltype(Member)>::Class> FieldOf(std::string_view key) {
  using R = typename MemberPointer<decltype(Member)>::Class;
  return {key, [](Decoder& d, const JsonValue& v, R& r) { Decode(d, v, r.*Member); }};
}

// Equal, ignoring case the way Unicode simple case folding does for the ASCII letters of a
// field key (which also folds the Kelvin sign to k and the long s to s).
bool EqualFoldKey(std::string_view name, std::string_view key);

template <class R>
void DecodeRecord(Decoder& d, const JsonValue& v, R& out, std::span<const Field<R>> fields) {
  if (v.kind == JsonValue::Kind::kNull) return;
  if (v.kind != JsonValue::Kind::kObject) {
    d.Mismatch(KindName(v.kind), TypeName(std::type_identity<R>{}));
    return;
  }
  for (const JsonMember& member : v.members) {
    const Field<R>* match = nullptr;
    for (const Field<R>& f : fields) {
      if (f.key == member.name) match = &f;
    }
    for (size_t i = 0; match == nullptr && i < fields.size(); ++i) {
      if (EqualFoldKey(member.name, fields[i].key)) match = &fields[i];
    }
    if (match == nullptr) continue;
    Decoder::Scope scope(d, match->key);
    match->decode(d, member.value, out);
    if (d.failed()) return;
  }
}

// The typed values and records of this package.
#define GROUP_MODEL_DECODABLE(T)               \
  std::string TypeName(std::type_identity<T>); \
  void Decode(Decoder& d, const JsonValue& v, T& out);
GROUP_MODEL_DECODABLE(LogLevel)
GROUP_MODEL_DECODABLE(StorageType)
GROUP_MODEL_DECODABLE(ComponentType)
GROUP_MODEL_DECODABLE(Retention)
GROUP_MODEL_DECODABLE(Size)
GROUP_MODEL_DECODABLE(Core)
GROUP_MODEL_DECODABLE(Device)
GROUP_MODEL_DECODABLE(MetricsConfig)
GROUP_MODEL_DECODABLE(GroupOwnerDefinition)
GROUP_MODEL_DECODABLE(TarnboxMetadataDefinition)
GROUP_MODEL_DECODABLE(ResourceDataDefinition)
GROUP_MODEL_DECODABLE(ResourceDefinition)
GROUP_MODEL_DECODABLE(ResourceAccessDefinition)
GROUP_MODEL_DECODABLE(Env)
GROUP_MODEL_DECODABLE(FunctionDeploymentConfiguration)
GROUP_MODEL_DECODABLE(TesselDefinition)
GROUP_MODEL_DECODABLE(SubscriptionDefinition)
GROUP_MODEL_DECODABLE(ShadowDefinition)
GROUP_MODEL_DECODABLE(CertFingerprintDefinition)
GROUP_MODEL_DECODABLE(LoggingConfigDefinition)
#undef GROUP_MODEL_DECODABLE

// Reads `input` and decodes it into `out`; syntax errors come first, as nothing is decoded
// from a document that is not valid JSON.
template <class T>
commons::errors::Error DecodeJson(std::string_view input, T& out) {
  auto [document, err] = ReadJson(input);
  if (err) return err;
  Decoder d;
  Decode(d, document, out);
  return d.Result();
}

}  // namespace group::model
