#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Run-time type information for the cloud client's records. The language has
// no reflection, so every record type carries a table of its fields and their
// wire attributes, and generic walkers (codecs, validation, text form, paths)
// work over that table instead of per-record code.
//
// A record is a plain class whose data members are the fields:
//
//   struct InputLogEvent : record::Record {
//     std::optional<std::string> Message;
//     std::optional<int64_t> Timestamp;
//     static const record::Type& StaticType();
//     const record::Type& type() const override { return StaticType(); }
//   };
//
// Each member's C++ type fixes its declared kind (see Kind); the Type lists the
// members in declaration order with their attributes, and Ref / CRef give
// typed, generic access to one value slot.
namespace record {

class Type;
class Record;

// Microseconds reach far enough for any date a wire form can carry (the
// year 9999 and JSON seconds to 9e12) without overflow.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Bytes = std::vector<uint8_t>;
// A dynamic JSON document held by reference; absent when the pointer is null.
using JSONValue = std::shared_ptr<nlohmann::json>;

// Declared kinds, each bound to exactly one C++ storage type:
//   String     std::optional<std::string>
//   PlainText  std::string (never absent; empty is its zero value)
//   Int64      std::optional<int64_t>
//   Bool       std::optional<bool>
//   Double     std::optional<double>
//   Timestamp  std::optional<Timestamp>
//   Bytes      std::optional<Bytes>
//   Struct     std::shared_ptr<T>, T a record
//   List       std::optional<std::vector<E>>, E any storage type above
//   Map        std::optional<std::map<std::string, E>>
//   JSONValue  JSONValue
// and kinds that the wire codecs refuse but records may still declare:
//   Int32 std::optional<int32_t>, Uint64 std::optional<uint64_t>,
//   Float std::optional<float>.
enum class Kind {
  String,
  PlainText,
  Int64,
  Bool,
  Double,
  Timestamp,
  Bytes,
  Struct,
  List,
  Map,
  JSONValue,
  Int32,
  Uint64,
  Float,
};

// Descriptor attributes: key/value texts. A key that is not given reads as "".
class Tags {
 public:
  Tags() = default;
  Tags(std::initializer_list<std::pair<std::string_view, std::string_view>> tags) : tags_(tags) {}

  std::string_view get(std::string_view key) const;
  // The `type` attribute that picks a codec's walker: as given, or, when it
  // is empty, "structure", "list" or "map" for a value of that kind ("" for
  // a scalar).
  std::string_view walker_type(Kind kind) const;
  bool empty() const { return tags_.empty(); }
  const std::vector<std::pair<std::string_view, std::string_view>>& all() const { return tags_; }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> tags_;
};

// The shape of one storage type: its kind, its element shape (lists and maps)
// or record type (records), and the operations that need the exact C++ type.
// One constant Shape exists per storage type (shape_of<S>()), so shapes compare
// by address.
struct Shape {
  Kind kind;
  std::string_view name;            // scalars only; shape_name() spells any shape
  const Shape* elem = nullptr;      // List, Map
  const Type* (*type)() = nullptr;  // Struct (a function: types are built lazily)

  bool (*present)(const void*) = nullptr;
  void (*clear)(void*) = nullptr;
  // Scalars become their zero value, lists and maps empty, records a new
  // record with every field absent. Does nothing when already present.
  void (*make_present)(void*) = nullptr;
  // Whole-slot copies between slots of this shape; records are shared, not
  // copied, as a copy of a reference would be.
  void (*assign)(void* dst, const void* src) = nullptr;
  bool (*equal)(const void*, const void*) = nullptr;
  std::shared_ptr<void> (*copy)(const void*) = nullptr;

  // Struct
  Record* (*record)(void*) = nullptr;

  // List
  size_t (*list_size)(const void*) = nullptr;
  void* (*list_at)(void*, size_t) = nullptr;
  void (*list_resize)(void*, size_t) = nullptr;

  // Map
  size_t (*map_size)(const void*) = nullptr;
  void (*map_keys)(const void*, std::vector<std::string>&) = nullptr;
  void* (*map_find)(void*, const std::string&) = nullptr;
  void* (*map_put)(void*, const std::string&) = nullptr;  // a fresh absent value
};

template <class S>
const Shape& shape_of();

// Read-only access to one value slot of a known shape.
class CRef {
 public:
  CRef(const Shape& shape, const void* slot) : shape_(&shape), slot_(slot) {}

  const Shape& shape() const { return *shape_; }
  Kind kind() const { return shape_->kind; }
  bool present() const { return shape_->present(slot_); }

  // The storage itself; S must be the slot's storage type.
  template <class S>
  const S& as() const;

  // Struct: the record, or nullptr when absent.
  const Record* record() const;
  // The nested record type of a Struct, or of the elements of a list or map.
  const Type* record_type() const;

  // List: size 0 when absent.
  size_t size() const;
  CRef at(size_t i) const;

  // Map: keys in ascending byte order; find gives nullopt for a missing key.
  std::vector<std::string> keys() const;
  std::optional<CRef> find(const std::string& key) const;

  const void* slot() const { return slot_; }

 protected:
  const Shape* shape_;
  const void* slot_;
};

// Read-write access to one value slot.
class Ref : public CRef {
 public:
  Ref(const Shape& shape, void* slot) : CRef(shape, slot) {}

  template <class S>
  S& as() const;

  void clear() const { shape_->clear(mut()); }
  // Copies what `from` holds into this slot; false (and nothing changed)
  // when the shapes differ.
  bool assign(const CRef& from) const;
  void make_present() const { shape_->make_present(mut()); }

  Record* record() const;
  // Struct: the record, made first when absent.
  Record& ensure_record() const;

  Ref at(size_t i) const;
  // List: made present, then grown or cut to n elements (new ones absent).
  void resize(size_t n) const;
  // List: appends an absent element and gives it.
  Ref append() const;

  std::optional<Ref> find(const std::string& key) const;
  // Map: made present; the key's value is replaced by a fresh absent value.
  Ref put(const std::string& key) const;

 private:
  void* mut() const { return const_cast<void*>(slot_); }
};

// A value of any shape, owned: what the path utilities hand out and take in.
// Empty (no shape) stands for "no value at all".
class Value {
 public:
  Value() = default;
  // A copy of what the slot holds.
  explicit Value(const CRef& from) : shape_(&from.shape()), data_(from.shape().copy(from.slot())) {}

  template <class S>
  static Value of(S v) {
    Value out;
    out.shape_ = &shape_of<S>();
    out.data_ = std::make_shared<S>(std::move(v));
    return out;
  }

  explicit operator bool() const { return shape_ != nullptr; }
  const Shape* shape() const { return shape_; }
  CRef ref() const { return CRef(*shape_, data_.get()); }
  // Same shape and equal contents.
  bool operator==(const Value& other) const;

 private:
  const Shape* shape_ = nullptr;
  std::shared_ptr<void> data_;
};

// One data field of a record type.
struct Field {
  std::string_view name;
  const Shape* shape;
  Tags tags;
  void* (*slot)(Record&);

  Kind kind() const { return shape->kind; }
  std::string_view tag(std::string_view key) const { return tags.get(key); }
  // Lower-casing the first character changes it: the field is part of the
  // record's public shape.
  bool exported() const;
};

// The description of one record type: its name, record descriptor and data
// fields in declaration order.
class Type {
 public:
  // `descriptor` is the record descriptor (the placeholder field's
  // attributes); nullopt for a record type without one.
  Type(std::string_view name, std::optional<Tags> descriptor, std::vector<Field> fields,
       std::shared_ptr<Record> (*make)(), std::shared_ptr<Record> (*clone)(const Record&));

  std::string_view name() const { return name_; }
  bool has_descriptor() const { return descriptor_.has_value(); }
  // The record descriptor; empty tags when there is none.
  const Tags& descriptor() const;
  const std::vector<Field>& fields() const { return fields_; }
  // The data field of exactly that name, or nullptr.
  const Field* find(std::string_view name) const;

  // A new record of this type with every field absent.
  std::shared_ptr<Record> make() const { return make_(); }
  // A copy whose fields take the same values; nested records stay shared.
  std::shared_ptr<Record> clone(const Record& r) const { return clone_(r); }

 private:
  std::string_view name_;
  std::optional<Tags> descriptor_;
  std::vector<Field> fields_;
  std::shared_ptr<Record> (*make_)();
  std::shared_ptr<Record> (*clone_)(const Record&);
};

// Every record of the cloud client (operation inputs and outputs, and the
// records they nest) derives from this; requests hold their parameters and
// results through it.
class Record {
 public:
  virtual ~Record() = default;
  virtual const Type& type() const = 0;

  Ref field(const Field& f) { return Ref(*f.shape, f.slot(*this)); }
  CRef field(const Field& f) const { return CRef(*f.shape, f.slot(const_cast<Record&>(*this))); }
  // By exact field name; nullopt when the type has no such field.
  std::optional<Ref> field(std::string_view name);
  std::optional<CRef> field(std::string_view name) const;
};

// A reference to a whole record, as a Struct slot.
template <class T>
Ref ref(std::shared_ptr<T>& r) {
  return Ref(shape_of<std::shared_ptr<T>>(), &r);
}
template <class T>
CRef ref(const std::shared_ptr<T>& r) {
  return CRef(shape_of<std::shared_ptr<T>>(), &r);
}

// ---- building types --------------------------------------------------------

// A field of record T for the data member M:
//   record::member<&InputLogEvent::Message>("Message", {{"locationName", "message"}})
template <auto M>
Field member(std::string_view name, Tags tags = {});

// The Type of record T, with `fields` in declaration order.
template <class T>
Type make_type(std::string_view name, std::optional<Tags> descriptor, std::vector<Field> fields) {
  return Type(
      name, std::move(descriptor), std::move(fields),
      []() -> std::shared_ptr<Record> { return std::make_shared<T>(); },
      [](const Record& r) -> std::shared_ptr<Record> {
        return std::make_shared<T>(static_cast<const T&>(r));
      });
}

// ---- shapes ----------------------------------------------------------------

namespace detail {

template <class S>
struct ShapeTraits;

template <class S>
void common_ops(Shape& s) {
  s.assign = [](void* dst, const void* src) {
    *static_cast<S*>(dst) = *static_cast<const S*>(src);
  };
  s.equal = [](const void* a, const void* b) {
    return *static_cast<const S*>(a) == *static_cast<const S*>(b);
  };
  s.copy = [](const void* p) -> std::shared_ptr<void> {
    return std::make_shared<S>(*static_cast<const S*>(p));
  };
}

template <class V>
Shape optional_scalar(Kind kind, std::string_view name) {
  Shape s{kind, name};
  s.present = [](const void* p) { return static_cast<const std::optional<V>*>(p)->has_value(); };
  s.clear = [](void* p) { static_cast<std::optional<V>*>(p)->reset(); };
  s.make_present = [](void* p) {
    auto* o = static_cast<std::optional<V>*>(p);
    if (!o->has_value()) o->emplace();
  };
  return s;
}

#define RECORD_SCALAR(V, KIND, NAME)                                     \
  template <>                                                            \
  struct ShapeTraits<std::optional<V>> {                                 \
    static Shape make() { return optional_scalar<V>(Kind::KIND, NAME); } \
  };
RECORD_SCALAR(std::string, String, "*string")
RECORD_SCALAR(int64_t, Int64, "*int64")
RECORD_SCALAR(bool, Bool, "*bool")
RECORD_SCALAR(double, Double, "*float64")
RECORD_SCALAR(Timestamp, Timestamp, "*time.Time")
RECORD_SCALAR(Bytes, Bytes, "[]byte")
RECORD_SCALAR(int32_t, Int32, "*int32")
RECORD_SCALAR(uint64_t, Uint64, "*uint64")
RECORD_SCALAR(float, Float, "*float32")
#undef RECORD_SCALAR

template <>
struct ShapeTraits<std::string> {
  static Shape make() {
    Shape s{Kind::PlainText, "string"};
    s.present = [](const void*) { return true; };
    s.clear = [](void* p) { static_cast<std::string*>(p)->clear(); };
    s.make_present = [](void*) {};
    return s;
  }
};

template <>
struct ShapeTraits<JSONValue> {
  static Shape make() {
    Shape s{Kind::JSONValue, "kvo.JSONValue"};
    s.present = [](const void* p) { return static_cast<const JSONValue*>(p)->get() != nullptr; };
    s.clear = [](void* p) { static_cast<JSONValue*>(p)->reset(); };
    s.make_present = &make_json_present;
    return s;
  }
  static void make_json_present(void* p);
};

template <class T>
requires std::is_base_of_v<Record, T>
struct ShapeTraits<std::shared_ptr<T>> {
  static Shape make() {
    Shape s{Kind::Struct, ""};
    // A function, so that record types naming each other build lazily.
    s.type = []() -> const Type* { return &T::StaticType(); };
    s.present = [](const void* p) {
      return static_cast<const std::shared_ptr<T>*>(p)->get() != nullptr;
    };
    s.clear = [](void* p) { static_cast<std::shared_ptr<T>*>(p)->reset(); };
    s.make_present = [](void* p) {
      auto* r = static_cast<std::shared_ptr<T>*>(p);
      if (!*r) *r = std::make_shared<T>();
    };
    s.record = [](void* p) -> Record* { return static_cast<std::shared_ptr<T>*>(p)->get(); };
    return s;
  }
};

template <class E>
struct ShapeTraits<std::optional<std::vector<E>>> {
  using L = std::optional<std::vector<E>>;
  static Shape make() {
    const Shape& elem = shape_of<E>();
    Shape s{Kind::List, ""};
    s.elem = &elem;
    s.present = [](const void* p) { return static_cast<const L*>(p)->has_value(); };
    s.clear = [](void* p) { static_cast<L*>(p)->reset(); };
    s.make_present = [](void* p) {
      auto* l = static_cast<L*>(p);
      if (!l->has_value()) l->emplace();
    };
    s.list_size = [](const void* p) -> size_t {
      auto* l = static_cast<const L*>(p);
      return l->has_value() ? (*l)->size() : 0;
    };
    s.list_at = [](void* p, size_t i) -> void* { return &(**static_cast<L*>(p))[i]; };
    s.list_resize = [](void* p, size_t n) {
      auto* l = static_cast<L*>(p);
      if (!l->has_value()) l->emplace();
      (*l)->resize(n);
    };
    return s;
  }
};

template <class E>
struct ShapeTraits<std::optional<std::map<std::string, E>>> {
  using M = std::optional<std::map<std::string, E>>;
  static Shape make() {
    const Shape& elem = shape_of<E>();
    Shape s{Kind::Map, ""};
    s.elem = &elem;
    s.present = [](const void* p) { return static_cast<const M*>(p)->has_value(); };
    s.clear = [](void* p) { static_cast<M*>(p)->reset(); };
    s.make_present = [](void* p) {
      auto* m = static_cast<M*>(p);
      if (!m->has_value()) m->emplace();
    };
    s.map_size = [](const void* p) -> size_t {
      auto* m = static_cast<const M*>(p);
      return m->has_value() ? (*m)->size() : 0;
    };
    s.map_keys = [](const void* p, std::vector<std::string>& out) {
      auto* m = static_cast<const M*>(p);
      if (!m->has_value()) return;
      for (const auto& [k, v] : **m) out.push_back(k);
    };
    s.map_find = [](void* p, const std::string& key) -> void* {
      auto* m = static_cast<M*>(p);
      if (!m->has_value()) return nullptr;
      auto it = (*m)->find(key);
      return it == (*m)->end() ? nullptr : &it->second;
    };
    s.map_put = [](void* p, const std::string& key) -> void* {
      auto* m = static_cast<M*>(p);
      if (!m->has_value()) m->emplace();
      E& v = (**m)[key];
      v = E{};
      return &v;
    };
    return s;
  }
};

template <class T>
struct MemberOf;
template <class C, class S>
struct MemberOf<S C::*> {
  using Class = C;
  using Storage = S;
};

}  // namespace detail

template <class S>
const Shape& shape_of() {
  static const Shape shape = [] {
    Shape s = detail::ShapeTraits<S>::make();
    detail::common_ops<S>(s);
    return s;
  }();
  return shape;
}

template <auto M>
Field member(std::string_view name, Tags tags) {
  using Member = detail::MemberOf<decltype(M)>;
  using C = typename Member::Class;
  using S = typename Member::Storage;
  return Field{name, &shape_of<S>(), std::move(tags),
               [](Record& r) -> void* { return &(static_cast<C&>(r).*M); }};
}

// The kind's name as error messages spell it ("*string", "[]*InputLogEvent").
std::string shape_name(const Shape& shape);

// Storage access is checked: a walker that guesses the wrong C++ type is a
// programming error, caught here rather than as a wild read.
[[noreturn]] void shape_mismatch(const Shape& have, const Shape& want);

template <class S>
const S& CRef::as() const {
  if (shape_ != &shape_of<S>()) shape_mismatch(*shape_, shape_of<S>());
  return *static_cast<const S*>(slot_);
}
template <class S>
S& Ref::as() const {
  if (shape_ != &shape_of<S>()) shape_mismatch(*shape_, shape_of<S>());
  return *static_cast<S*>(mut());
}

}  // namespace record
