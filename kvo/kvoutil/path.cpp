/*
 * Implements ValuesAtPath by handing the path to the jmes parser and evaluator and converting the
 * result to record Values, and SetValueAtPath with a separate walker. The walker splits a path at
 * "||" into alternatives and each alternative at "." into components. It then steps a set of
 * places from component to component, expanding "*" to exported fields and indexed components to
 * list elements. When writing, it makes absent reference-kind fields present on the way, never
 * grows lists, and returns the slots that the write then fills or clears.
 */
#include <cctype>
#include <charconv>
#include <string>

#include "commons/text/strings.h"
#include "kvo/kvoutil/jmespath.h"
#include "kvo/kvoutil/kvoutil.h"

namespace kvo::kvoutil {
namespace {

using record::Kind;
using record::Ref;

// Kinds held through a reference: absent is "no value" for them, while an
// absent list, map or byte string is still a value of its kind.
bool IsReference(Kind k) {
  return k != Kind::List && k != Kind::Map && k != Kind::Bytes && k != Kind::PlainText &&
         k != Kind::JSONValue;
}

// "Name[3]", "Name[-1]", "Name[]": the name and the index (nullopt for all).
struct Component {
  std::string name;
  bool indexed = false;
  std::optional<int64_t> index;
};

Component Split(std::string_view c) {
  Component out;
  out.name = std::string(c);
  // "Items[-1]" gives Items and -1, and "Items[]" gives Items with no index, meaning all elements;
  // text not of that form, such as "a[x]", stays whole as the name.
  if (c.size() < 3 || c.back() != ']') return out;
  size_t open = c.rfind('[');
  if (open == std::string_view::npos || open == 0) return out;
  std::string_view inner = c.substr(open + 1, c.size() - open - 2);
  if (!inner.empty()) {
    std::string_view digits = inner[0] == '-' ? inner.substr(1) : inner;
    if (digits.empty()) return out;
    for (char d : digits) {
      if (!std::isdigit(static_cast<unsigned char>(d))) return out;
    }
    int64_t v = 0;
    auto res = std::from_chars(inner.data(), inner.data() + inner.size(), v);
    // An index too large for 64 bits can name no element.
    if (res.ec != std::errc()) v = INT64_MAX;
    out.index = v;
  }
  out.name = std::string(c.substr(0, open));
  out.indexed = true;
  return out;
}

struct Place {
  record::Record* rec = nullptr;  // set when the place holds a record
  std::optional<Ref> slot;        // empty only for the root
};

// rec comes from the slot's record(); a place without one is skipped by the next component but can
// still be a result.
Place At(const Ref& r) {
  return Place{r.record(), r};
}

// `want`, when given, is the shape of the value to be stored: a last field of
// another shape is no place (and is not made present on the way).
std::vector<Ref> Walk(record::Record& root, std::string_view path, bool create, bool case_sensitive,
                      bool terminal_absent, const record::Shape* want) {
  // Every dot splits, so an empty component, as in "a..b" or "a.", makes the whole walk yield
  // nothing.
  std::vector<std::string_view> comps;
  for (size_t i = 0;;) {
    size_t j = path.find('.', i);
    comps.push_back(path.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }

  std::vector<Place> places{Place{&root, std::nullopt}};
  for (size_t ci = 0; ci < comps.size() && !places.empty(); ++ci) {
    std::string_view c = commons::text::Trim(comps[ci], commons::text::kASCIISpace);
    if (c.empty()) return {};
    // In case-sensitive mode each component must start with an upper-case letter or be "*", or the
    // walk yields nothing.
    if (case_sensitive && c != "*" &&
        std::tolower(static_cast<unsigned char>(c[0])) == static_cast<unsigned char>(c[0])) {
      return {};
    }
    Component comp = Split(c);
    bool last = ci + 1 == comps.size();
    std::vector<Place> next;
    for (const Place& p : places) {
      if (p.rec == nullptr) continue;
      // "*" takes every exported field, skipping absent reference-kind ones, and never creates.
      if (comp.name == "*") {
        for (const record::Field& f : p.rec->type().fields()) {
          if (!f.exported()) continue;
          Ref r = p.rec->field(f);
          if (IsReference(r.kind()) && !r.present()) continue;
          next.push_back(At(r));
        }
        continue;
      }
      const record::Field* field = nullptr;
      // Without case sensitivity names compare lower-cased, and the first exported match wins.
      std::string key = case_sensitive ? comp.name : commons::text::ToLowerASCII(comp.name);
      for (const record::Field& f : p.rec->type().fields()) {
        if (!f.exported()) continue;
        if ((case_sensitive ? std::string(f.name) : commons::text::ToLowerASCII(f.name)) == key) {
          field = &f;
          break;
        }
      }
      if (field == nullptr) continue;
      Ref r = p.rec->field(*field);
      // The shape check comes before any make_present, so a last field of the wrong shape is
      // neither written nor made present.
      if (last && !comp.indexed && want != nullptr && want != &r.shape()) continue;
      bool reference = IsReference(r.kind());
      // Clearing: the first matching reference-kind last field is cleared and returned alone, and
      // no other place is visited.
      if (terminal_absent && reference && last) {
        r.clear();
        return {r};
      }
      // Creating makes absent reference fields present. Absent lists, maps, byte strings, plain
      // text and JSON values are kept as places when creating, being still values of their kind;
      // without create any absent field ends that branch.
      if (create && !r.present()) {
        if (reference) r.make_present();
      }
      if (!r.present() && (reference || !create)) continue;
      next.push_back(At(r));
    }
    if (comp.indexed) {
      std::vector<Place> elems;
      for (const Place& p : next) {
        if (!p.slot || p.slot->kind() != Kind::List) continue;
        const Ref& list = *p.slot;
        int64_t n = static_cast<int64_t>(list.size());
        if (!comp.index) {
          for (int64_t i = 0; i < n; ++i) {
            Ref e = list.at(static_cast<size_t>(i));
            if (IsReference(e.kind()) && !e.present()) continue;
            elems.push_back(At(e));
          }
          continue;
        }
        // A negative index counts from the end: -1 on three elements picks 2.
        int64_t i = *comp.index < 0 ? *comp.index + n : *comp.index;
        // The list is never grown, also with create on.
        if (i < 0 || i >= n) continue;
        Ref e = list.at(static_cast<size_t>(i));
        // When creating, an absent reference-kind element is kept but not made present.
        if (IsReference(e.kind()) && !e.present() && !create) continue;
        elems.push_back(At(e));
      }
      next = std::move(elems);
    }
    places = std::move(next);
  }
  std::vector<Ref> out;
  for (const Place& p : places) {
    if (p.slot) out.push_back(*p.slot);
  }
  return out;
}

// Alternatives split at "||" are tried in order and the first with any result wins; an alternative
// has no "||" left, so the recursion goes straight to Walk.
std::vector<Ref> ValuesAt(record::Record& root, std::string_view path, bool create,
                          bool case_sensitive, bool terminal_absent, const record::Shape* want) {
  std::vector<std::string_view> alternatives;
  for (size_t i = 0;;) {
    size_t j = path.find("||", i);
    alternatives.push_back(path.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 2;
  }
  if (alternatives.size() == 1) {
    return Walk(root, path, create, case_sensitive, terminal_absent, want);
  }
  for (std::string_view alt : alternatives) {
    auto found = ValuesAt(root, alt, create, case_sensitive, terminal_absent, want);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

commons::errors::Result<std::vector<record::Value>> ValuesAtPath(const record::Record& r,
                                                                 std::string_view path) {
  auto parsed = jmes::Parse(path);
  // A syntax error comes back with an empty list.
  if (parsed.err) return {{}, parsed.err};
  jmes::JValue root;
  root.t = jmes::JValue::T::Record;
  root.rec = &r;
  jmes::JValue v = jmes::Eval(*parsed.value, root);

  std::vector<record::Value> out;
  switch (v.t) {
    case jmes::JValue::T::Null:
      break;
    case jmes::JValue::T::Record:
      // "@" selects the record itself, which sits in no slot to copy from.
      break;
    case jmes::JValue::T::List:
      for (const jmes::JValue& e : v.items) {
        // Lists of lists from nested projections have no record shape.
        if (e.t == jmes::JValue::T::Slot) out.emplace_back(*e.slot);
      }
      break;
    case jmes::JValue::T::Slot: {
      const record::CRef& s = *v.slot;
      // An empty map yields nothing, a list slot is spread into its elements, and any other slot
      // is one value.
      if (s.kind() == Kind::Map && s.size() == 0) break;
      if (s.kind() == Kind::List) {
        for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s.at(i));
        break;
      }
      out.emplace_back(s);
      break;
    }
  }
  return {std::move(out), {}};
}

void SetValueAtPath(record::Record& r, std::string_view path, const record::Value& value) {
  // Walks with create on and case-insensitive names; an empty value switches to clearing, and the
  // value's shape filters the last field.
  for (const Ref& place : ValuesAt(r, path, true, false, !value, value.shape())) {
    // Absent reference-kind places, such as unmade list elements or fields already cleared by the
    // walk, are skipped.
    if (IsReference(place.kind()) && !place.present()) continue;
    if (!value) {
      place.clear();
    } else {
      place.assign(value.ref());
    }
  }
}

}  // namespace kvo::kvoutil
