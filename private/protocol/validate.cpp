/*
 * Checks a record's exported fields against their `required` and `min` tags and collects every
 * violation into one request::ErrInvalidParams named after the record type. ValidateRecord makes
 * two passes over the fields in declaration order. The first adds presence and minimum items. The
 * second descends into present nested records and the present elements of record lists, adding
 * each nested collection under the field name or "Field[i]". A nested record is visited only when
 * it implements request::Validator, whose Validate supplies its own collection. An empty
 * collection becomes no error at all.
 */
#include "private/protocol/validate.h"

#include <charconv>
#include <memory>

#include "commons/text/format.h"
#include "kvo/request/validation.h"

namespace kvo::protocol {
namespace {

using record::CRef;
using record::Kind;

// Succeeds only when the whole tag parses as a base-10 int64: trailing characters ("1x"), a
// leading "+" or an overflowing value give nullopt, and the caller then skips the minimum check
// for that field.
std::optional<int64_t> ParseMin(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Compares by kind: byte length for texts, element or entry count for lists and maps, and the
// value itself for integers; any other kind takes no minimum.
void CheckMin(const record::Field& f, const CRef& v, int64_t min,
              request::ErrInvalidParams& invalid) {
  std::string name(f.name);
  // Minimums are small ("1", "900"); the items carry them as int and double.
  int min_len = static_cast<int>(std::min<int64_t>(min, INT32_MAX));
  switch (v.kind()) {
    case Kind::String:
      // Dereferencing the optional is sound only because the caller calls CheckMin for present
      // fields alone.
      if (static_cast<int64_t>(v.as<std::optional<std::string>>()->size()) < min) {
        invalid.Add(request::NewErrParamMinLen(name, min_len));
      }
      break;
    case Kind::PlainText:
      if (static_cast<int64_t>(v.as<std::string>().size()) < min) {
        invalid.Add(request::NewErrParamMinLen(name, min_len));
      }
      break;
    case Kind::List:
    case Kind::Map:
      if (static_cast<int64_t>(v.size()) < min) {
        invalid.Add(request::NewErrParamMinLen(name, min_len));
      }
      break;
    case Kind::Int64:
      // Integers are reported through NewErrParamMinValue, which reads "minimum field value of 1"
      // rather than "minimum field size of 1".
      if (*v.as<std::optional<int64_t>>() < min) {
        invalid.Add(request::NewErrParamMinValue(name, static_cast<double>(min)));
      }
      break;
    default:
      break;
  }
}

// The nested collection of a record that validates itself, if it failed.
const request::ErrInvalidParams* NestedErrors(const record::Record* r,
                                              commons::errors::Error& holder) {
  // A record that does not implement Validator gives nullptr and is never looked into.
  const auto* v = dynamic_cast<const request::Validator*>(r);
  if (v == nullptr) return nullptr;
  // The returned pointer points into holder, so the caller must keep holder alive for as long as
  // it uses the result.
  holder = v->Validate();
  return holder.As<request::ErrInvalidParams>();
}

}  // namespace

commons::errors::Error ValidateRecord(const record::Record& r) {
  auto invalid = std::make_shared<request::ErrInvalidParams>(std::string(r.type().name()));
  const auto& fields = r.type().fields();
  for (const record::Field& f : fields) {
    if (!f.exported()) continue;
    CRef v = r.field(f);
    bool present = v.present();
    // The required and min checks are independent: an absent required field that also has a min
    // gets only the missing item, because min is checked on present fields only.
    if (f.tag("required") == "true" && !present) {
      invalid->Add(request::NewErrParamRequired(std::string(f.name)));
    }
    if (auto min = ParseMin(f.tag("min")); min && present) CheckMin(f, v, *min, *invalid);
  }
  // This second pass runs after all of the record's own items, so its own violations always come
  // before any nested ones.
  for (const record::Field& f : fields) {
    if (!f.exported()) continue;
    CRef v = r.field(f);
    if (!v.present()) continue;
    commons::errors::Error holder;
    if (v.kind() == Kind::Struct) {
      if (const auto* nested = NestedErrors(v.record(), holder)) {
        invalid->AddNested(std::string(f.name), *nested);
      }
    } else if (v.kind() == Kind::List && v.shape().elem->kind == Kind::Struct) {
      // i also counts absent (null) elements, so in {ok, null, bad} the bad element is reported as
      // "[2]".
      for (size_t i = 0; i < v.size(); ++i) {
        CRef e = v.at(i);
        if (!e.present()) continue;
        if (const auto* nested = NestedErrors(e.record(), holder)) {
          invalid->AddNested(commons::text::Format("%s[%v]", f.name, static_cast<int64_t>(i)),
                             *nested);
        }
      }
    }
  }
  // An empty collection gives a default Error, meaning success, rather than an error with zero
  // items.
  if (invalid->Len() == 0) return {};
  return commons::errors::Error(invalid);
}

}  // namespace kvo::protocol
