/*
 * Implements the out-of-line parts of the record layer: tag lookup, the generic CRef and Ref
 * accessors, Value equality, and field and type lookup. Each accessor checks the slot's kind where
 * a missing result is allowed, then calls the Shape's function pointers, which know the exact C++
 * storage type. Element refs are built from the parent's elem shape. Ref reaches the stored const
 * void* through mut() to modify the slot.
 */
#include "libs/record/record.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace record {

// Linear scan in insertion order, so with duplicate keys the first one wins. A missing key gives
// an empty view, which reads the same as an empty value.
std::string_view Tags::get(std::string_view key) const {
  for (const auto& [k, v] : tags_) {
    if (k == key) return v;
  }
  return {};
}

// For example, {"type","string"} gives "string", an untagged List gives "list", and an untagged
// Int64 falls to the default and gives "". A type tag given as empty reads the same as no tag.
std::string_view Tags::walker_type(Kind kind) const {
  std::string_view t = get("type");
  if (!t.empty()) return t;
  switch (kind) {
    case Kind::Struct:
      return "structure";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    default:
      return {};
  }
}

const Record* CRef::record() const {
  if (kind() != Kind::Struct) return nullptr;
  return shape_->record(const_cast<void*>(slot_));
}

// Unwraps list and map element shapes until it reaches a non-container, so a list of maps of Leaf
// still gives Leaf's type. A scalar at the bottom gives nullptr.
const Type* CRef::record_type() const {
  const Shape* s = shape_;
  while (s->kind == Kind::List || s->kind == Kind::Map) s = s->elem;
  return s->kind == Kind::Struct ? s->type() : nullptr;
}

size_t CRef::size() const {
  if (kind() == Kind::List) return shape_->list_size(slot_);
  if (kind() == Kind::Map) return shape_->map_size(slot_);
  return 0;
}

CRef CRef::at(size_t i) const {
  return CRef(*shape_->elem, shape_->list_at(const_cast<void*>(slot_), i));
}

std::vector<std::string> CRef::keys() const {
  std::vector<std::string> out;
  if (kind() == Kind::Map) shape_->map_keys(slot_, out);
  return out;
}

std::optional<CRef> CRef::find(const std::string& key) const {
  if (kind() != Kind::Map) return std::nullopt;
  void* p = shape_->map_find(const_cast<void*>(slot_), key);
  if (p == nullptr) return std::nullopt;
  return CRef(*shape_->elem, p);
}

// There is one Shape per storage type, so comparing addresses is an exact type test. The shape's
// assign copies the whole slot, and records are shared rather than copied.
bool Ref::assign(const CRef& from) const {
  if (&from.shape() != shape_) return false;
  shape_->assign(mut(), from.slot());
  return true;
}

Record* Ref::record() const {
  if (kind() != Kind::Struct) return nullptr;
  return shape_->record(mut());
}

Record& Ref::ensure_record() const {
  shape_->make_present(mut());
  return *shape_->record(mut());
}

Ref Ref::at(size_t i) const {
  return Ref(*shape_->elem, shape_->list_at(mut(), i));
}

void Ref::resize(size_t n) const {
  shape_->list_resize(mut(), n);
}

// Growing by one through resize makes an absent list present first. For example, a list of 3
// becomes 4, and at(3) gives the new absent element.
Ref Ref::append() const {
  size_t n = size();
  resize(n + 1);
  return at(n);
}

std::optional<Ref> Ref::find(const std::string& key) const {
  if (kind() != Kind::Map) return std::nullopt;
  void* p = shape_->map_find(mut(), key);
  if (p == nullptr) return std::nullopt;
  return Ref(*shape_->elem, p);
}

Ref Ref::put(const std::string& key) const {
  return Ref(*shape_->elem, shape_->map_put(mut(), key));
}

bool Value::operator==(const Value& other) const {
  if (shape_ != other.shape_) return false;
  if (shape_ == nullptr) return true;
  return shape_->equal(data_.get(), other.data_.get());
}

// "Text" is exported because tolower turns 'T' into 't', while "hidden" is left unchanged and so
// is not exported. The cast to unsigned char keeps tolower defined for bytes above 127.
bool Field::exported() const {
  if (name.empty()) return false;
  unsigned char c = static_cast<unsigned char>(name[0]);
  return std::tolower(c) != c;
}

Type::Type(std::string_view name, std::optional<Tags> descriptor, std::vector<Field> fields,
           std::shared_ptr<Record> (*make)(), std::shared_ptr<Record> (*clone)(const Record&))
    : name_(name),
      descriptor_(std::move(descriptor)),
      fields_(std::move(fields)),
      make_(make),
      clone_(clone) {}

const Tags& Type::descriptor() const {
  static const Tags none;
  return descriptor_ ? *descriptor_ : none;
}

const Field* Type::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<Ref> Record::field(std::string_view name) {
  const Field* f = type().find(name);
  if (f == nullptr) return std::nullopt;
  return field(*f);
}

std::optional<CRef> Record::field(std::string_view name) const {
  const Field* f = type().find(name);
  if (f == nullptr) return std::nullopt;
  return field(*f);
}

// Works recursively: a list of shared_ptr<Leaf> spells "[]*Leaf", and a map of optional strings
// spells "map[string]*string".
std::string shape_name(const Shape& shape) {
  switch (shape.kind) {
    case Kind::List:
      return "[]" + shape_name(*shape.elem);
    case Kind::Map:
      return "map[string]" + shape_name(*shape.elem);
    case Kind::Struct:
      return "*" + std::string(shape.type()->name());
    default:
      return std::string(shape.name);
  }
}

void shape_mismatch(const Shape& have, const Shape& want) {
  std::fprintf(stderr, "record: slot of %s accessed as %s\n", shape_name(have).c_str(),
               shape_name(want).c_str());
  std::abort();
}

namespace detail {
// Stores an empty JSON object only when no document is held; an existing document is kept.
void ShapeTraits<JSONValue>::make_json_present(void* p) {
  auto* v = static_cast<JSONValue*>(p);
  if (!*v) *v = std::make_shared<nlohmann::json>(nlohmann::json::object());
}
}  // namespace detail

}  // namespace record
