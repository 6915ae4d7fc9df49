/*
 * Walks an input record's fields and writes each present scalar into a Values map under a dotted
 * path name. queryParser holds only the isQOV flag, which selects the naming used for field names
 * and for list and map prefixes. parseValue sends each value by tag type and kind to struct, list,
 * map or scalar handling, and those handlers recurse back through parseValue for nested values.
 * The first error stops the walk and is returned unchanged.
 */
#include "private/protocol/query/queryutil/queryutil.h"

#include <ctime>

#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "private/protocol/idempotency.h"

namespace kvo::protocol::queryutil {
namespace {

using record::CRef;
using record::Kind;
using record::Tags;

// An empty prefix gives the bare name, so top-level fields get no leading dot. For example,
// Join("", "Id") is "Id" and Join("Rules.member.1", "Id") is "Rules.member.1.Id".
std::string Join(const std::string& a, const std::string& b) {
  return a.empty() ? b : a + "." + b;
}

std::string FormatTimestamp(record::Timestamp t) {
  // Flooring drops the fraction instead of rounding, so 15:04:05.999999 is written as 15:04:05,
  // formatted in UTC.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The default text form of a scalar, for the unsupported-value message.
std::string ValueText(const CRef& value) {
  // Only Int32 and Uint64 get a number here; any other kind is shown as "?".
  switch (value.kind()) {
    case Kind::Int32:
      return std::to_string(*value.as<std::optional<int32_t>>());
    case Kind::Uint64:
      return std::to_string(*value.as<std::optional<uint64_t>>());
    default:
      return "?";
  }
}

class queryParser {
 public:
  explicit queryParser(bool isQOV) : isQOV_(isQOV) {}

  commons::errors::Error parseValue(Values& v, const CRef& value, const std::string& name,
                                    const Tags& tag) const {
    // An absent value adds nothing, so unset optional fields and null list elements are skipped.
    if (!value.present()) return {};
    std::string_view t = tag.walker_type(value.kind());
    // The tag type and the actual kind must agree before a value is handled as a struct, list or
    // map. Anything else goes to parseScalar, which rejects kinds it has no text for.
    if (t == "structure" && value.kind() == Kind::Struct)
      return parseStruct(v, *value.record(), name);
    if (t == "list" && value.kind() == Kind::List) return parseList(v, value, name, tag);
    if (t == "map" && value.kind() == Kind::Map) return parseMap(v, value, name, tag);
    return parseScalar(v, value, name);
  }

  commons::errors::Error parseStruct(Values& v, const record::Record& r,
                                     const std::string& prefix) const {
    for (const record::Field& f : r.type().fields()) {
      // Fields are visited in declaration order, so a later field with the same wire name
      // overwrites the earlier one's entry.
      if (!f.exported() || !f.tag("ignore").empty()) continue;
      std::string name = wireName(f);
      record::CRef value = r.field(f);
      // When CanSetIdempotencyToken accepts the field, a newly generated token is written and the
      // field's own value is not walked.
      if (protocol::CanSetIdempotencyToken(value, f.tags)) {
        // The record keeps no value: every flattening makes a new token.
        auto token = protocol::GetIdempotencyToken();
        if (token.err) return token.err;
        v[Join(prefix, name)] = {std::move(token.value)};
        continue;
      }
      if (auto err = parseValue(v, value, Join(prefix, name), f.tags)) return err;
    }
    return {};
  }

  commons::errors::Error parseList(Values& v, const CRef& list, const std::string& name,
                                   const Tags& tag) const {
    // A present but empty list still sends its name with an empty value, so it differs from an
    // absent one.
    if (list.size() == 0) {
      v[name] = {""};
      return {};
    }
    std::string prefix = name;
    // Both isQOV and the flattened tag drop the member segment. For example, Items with
    // locationNameList Item gives Items.Item.1 normally and Items.1 under isQOV.
    if (!isQOV_ && tag.get("flattened").empty()) {
      std::string_view member = tag.get("locationNameList");
      prefix += member.empty() ? ".member" : "." + std::string(member);
    }
    for (size_t i = 0; i < list.size(); ++i) {
      // Indices start at 1 and follow the element's position, so a skipped null element leaves a
      // gap, as in member.1 then member.3.
      if (auto err = parseValue(v, list.at(i), Join(prefix, std::to_string(i + 1)), Tags{})) {
        return err;
      }
    }
    return {};
  }

  commons::errors::Error parseMap(Values& v, const CRef& map, const std::string& name,
                                  const Tags& tag) const {
    // Entries are numbered in the order keys() returns, which the tests show is byte-wise sorted.
    std::vector<std::string> keys = map.keys();
    if (keys.empty()) {
      v[name] = {""};
      return {};
    }
    std::string prefix = name;
    if (!isQOV_ && tag.get("flattened").empty()) prefix += ".entry";
    std::string keyName(tag.get("locationNameKey"));
    if (keyName.empty()) keyName = "key";
    std::string valueName(tag.get("locationNameValue"));
    if (valueName.empty()) valueName = "value";
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string entry = Join(prefix, std::to_string(i + 1));
      // The key is always written, even when the value is absent and parseValue adds nothing for
      // it.
      v[entry + "." + keyName] = {keys[i]};
      if (auto err = parseValue(v, *map.find(keys[i]), entry + "." + valueName, Tags{})) return err;
    }
    return {};
  }

  commons::errors::Error parseScalar(Values& v, const CRef& value, const std::string& name) const {
    std::string text;
    switch (value.kind()) {
      case Kind::String:
        text = *value.as<std::optional<std::string>>();
        break;
      case Kind::PlainText:
        text = value.as<std::string>();
        break;
      case Kind::Bytes: {
        const auto& b = *value.as<std::optional<record::Bytes>>();
        text = commons::text::Base64Encode(std::span<const uint8_t>(b.data(), b.size()));
        break;
      }
      case Kind::Bool:
        text = *value.as<std::optional<bool>>() ? "true" : "false";
        break;
      case Kind::Int64:
        text = std::to_string(*value.as<std::optional<int64_t>>());
        break;
      case Kind::Double:
        text = commons::text::FormatFloat(*value.as<std::optional<double>>(),
                                          commons::text::FloatForm::kPositional);
        break;
      case Kind::Float:
        text = commons::text::FormatFloat(*value.as<std::optional<float>>(),
                                          commons::text::FloatForm::kPositional);
        break;
      case Kind::Timestamp:
        text = FormatTimestamp(*value.as<std::optional<record::Timestamp>>());
        break;
      default:
        // The message names the parameter path, the value from ValueText and the shape, for
        // example "Rules.member.1.Size: 5 (*uint64)".
        return commons::errors::New(commons::text::Format("unsupported value for param %s: %v (%s)",
                                                          name, ValueText(value),
                                                          record::shape_name(value.shape())));
    }
    v[name] = {std::move(text)};
    return {};
  }

 private:
  std::string wireName(const record::Field& f) const {
    // Under isQOV a queryName tag takes precedence over every other naming tag.
    if (isQOV_ && !f.tag("queryName").empty()) return std::string(f.tag("queryName"));
    std::string name;
    // A flattened list with a locationNameList uses that member name as its own, so Flat becomes
    // Entry and its elements Entry.1 and Entry.2.
    if (!f.tag("flattened").empty() && !f.tag("locationNameList").empty()) {
      name = f.tag("locationNameList");
    } else {
      name = f.tag("locationName");
    }
    // The declared field name is returned before any upper-casing, so it keeps its case even under
    // isQOV.
    if (name.empty()) return std::string(f.name);
    // Under isQOV, only a name taken from a tag has its first ASCII letter upper-cased, so
    // groupName becomes GroupName.
    if (isQOV_ && name[0] >= 'a' && name[0] <= 'z')
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
  }

  bool isQOV_;
};

}  // namespace

commons::errors::Error Parse(Values& v, const record::Record* input, bool isQOV) {
  // A null input adds nothing and succeeds. Top-level fields start from an empty prefix.
  if (input == nullptr) return {};
  return queryParser(isQOV).parseStruct(v, *input, "");
}

}  // namespace kvo::protocol::queryutil
