/*
 * Parses a small path-expression language into a tree of Node values and evaluates that tree
 * against records. Parser reads the string by recursive descent, records only the first error and
 * turns it into a SyntaxError with the position. Eval takes a JValue and returns one, walking the
 * tree recursively. Missing fields, out-of-range indexes and absent reference-kind slots become
 * Null rather than errors.
 */
#include "kvo/kvoutil/jmespath.h"

#include <cctype>
#include <string>

#include "commons/text/format.h"

namespace kvo::kvoutil::jmes {

using record::CRef;
using record::Kind;

// Which members matter depends on t: name for Field, index for Index, flatten for Projection, and
// left and right for Sub, Projection and Or.
struct Node {
  enum class T { Current, Field, Index, Sub, Projection, Or };
  T t;
  std::string name;      // Field
  int64_t index = 0;     // Index
  bool flatten = false;  // Projection
  NodePtr left, right;
};

namespace {

NodePtr Make(Node::T t, NodePtr left = nullptr, NodePtr right = nullptr) {
  auto n = std::make_shared<Node>();
  n->t = t;
  n->left = std::move(left);
  n->right = std::move(right);
  return n;
}
NodePtr Field(std::string name) {
  auto n = std::make_shared<Node>();
  n->t = Node::T::Field;
  n->name = std::move(name);
  return n;
}
NodePtr Index(int64_t i) {
  auto n = std::make_shared<Node>();
  n->t = Node::T::Index;
  n->index = i;
  return n;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The whole string must be consumed, so "a b" fails at position 2; the message carries the first
  // recorded error, its position and the quoted input.
  commons::errors::Result<NodePtr> Run() {
    NodePtr n = Or();
    if (err_.empty()) {
      Skip();
      if (i_ < s_.size()) Fail("unexpected character");
    }
    if (!err_.empty()) {
      return {nullptr, commons::text::Errorf("SyntaxError: %s at position %d in %q", err_,
                                             static_cast<int64_t>(i_), s_)};
    }
    return {n, {}};
  }

 private:
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Eat(std::string_view tok) {
    Skip();
    if (s_.substr(i_, tok.size()) == tok) {
      i_ += tok.size();
      return true;
    }
    return false;
  }
  // Only the first error is kept; the parsing loops check err_ and stop once it is set.
  void Fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
  }

  NodePtr Or() {
    NodePtr left = Chain(Primary());
    while (err_.empty() && Eat("||")) {
      left = Make(Node::T::Or, left, Chain(Primary()));
    }
    return left;
  }

  NodePtr Primary() {
    Skip();
    if (Eat("@")) return Make(Node::T::Current);
    // A leading bracket applies to the current value.
    if (i_ < s_.size() && s_[i_] == '[') return Make(Node::T::Current);
    std::string name;
    // Name has already recorded an error here, so an empty expression or one starting with a digit
    // is a syntax error despite the Current node.
    if (!Name(name)) return Make(Node::T::Current);
    return Field(name);
  }

  bool Name(std::string& out) {
    Skip();
    if (i_ < s_.size() && s_[i_] == '"') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        // A backslash makes the next character part of the name, so an escaped quote does not end
        // it.
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        out += s_[i_++];
      }
      if (i_ >= s_.size()) {
        Fail("unterminated quoted identifier");
        return false;
      }
      ++i_;
      return true;
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
      ++i_;
    }
    // Unquoted names are letters, digits and underscores and may not start with a digit; the
    // position is reset so the error points at the start.
    if (i_ == start || std::isdigit(static_cast<unsigned char>(s_[start]))) {
      i_ = start;
      Fail("expected an identifier");
      return false;
    }
    out = std::string(s_.substr(start, i_ - start));
    return true;
  }

  // Postfix steps after `base`; a projection takes the rest of the chain as
  // the expression applied to each element.
  NodePtr Chain(NodePtr base) {
    while (err_.empty()) {
      Skip();
      // After a dot a bad name records an error and returns what was built so far.
      if (Eat(".")) {
        std::string name;
        if (!Name(name)) return base;
        base = Make(Node::T::Sub, base, Field(name));
      } else if (Eat("[")) {
        // "[]" flattens nested lists in the projection, "[*]" does not.
        if (Eat("]")) return Projection(base, true);
        if (Eat("*")) {
          if (!Eat("]")) Fail("expected ]");
          return Projection(base, false);
        }
        Skip();
        size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        std::string_view num = s_.substr(start, i_ - start);
        // At most 18 digits keeps stoll within 64-bit range; "[-]" and "[x]" are rejected.
        if (num.empty() || num == "-" || num.size() > 18) {
          Fail("expected an index");
          return base;
        }
        if (!Eat("]")) Fail("expected ]");
        // An index step is a Sub with an Index on the right, so a null left side yields null
        // without indexing.
        base = Make(Node::T::Sub, base, Index(std::stoll(std::string(num))));
      } else {
        return base;
      }
    }
    return base;
  }

  // The rest of the chain is parsed from Current and becomes the per-element expression:
  // "a[*].b.c" gives Projection(a, Sub(Sub(Current, b), c)). A later "||" stops the chain and
  // belongs to the enclosing Or.
  NodePtr Projection(NodePtr base, bool flatten) {
    NodePtr rest = Chain(Make(Node::T::Current));
    auto n = std::make_shared<Node>();
    n->t = Node::T::Projection;
    n->flatten = flatten;
    n->left = std::move(base);
    n->right = std::move(rest);
    return n;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// Null, or a slot of a reference kind that is not present; absent lists, maps, byte strings and
// plain text still count as values.
bool IsNull(const JValue& v) {
  if (v.t == JValue::T::Null) return true;
  if (v.t == JValue::T::Slot) {
    Kind k = v.slot->kind();
    bool reference = k != Kind::List && k != Kind::Map && k != Kind::Bytes && k != Kind::PlainText;
    return reference && !v.slot->present();
  }
  return false;
}

JValue Null() {
  return {};
}
JValue FromSlot(const CRef& r) {
  JValue v;
  v.t = JValue::T::Slot;
  v.slot = r;
  return IsNull(v) ? Null() : v;
}

const record::Record* AsRecord(const JValue& v) {
  if (v.t == JValue::T::Record) return v.rec;
  if (v.t == JValue::T::Slot) return v.slot->record();
  return nullptr;
}

// Elements of a list value, or nullopt when it is not a list.
std::optional<std::vector<JValue>> Elements(const JValue& v) {
  if (v.t == JValue::T::List) return v.items;
  if (v.t == JValue::T::Slot && v.slot->kind() == Kind::List) {
    std::vector<JValue> out;
    // Absent reference-kind elements become Null entries rather than being dropped.
    for (size_t i = 0; i < v.slot->size(); ++i) out.push_back(FromSlot(v.slot->at(i)));
    return out;
  }
  return std::nullopt;
}

// Null, an empty list, string, plain text or map, and false are falsy; every other kind of value,
// records included, is truthy.
bool Truthy(const JValue& v) {
  if (IsNull(v)) return false;
  if (v.t == JValue::T::List) return !v.items.empty();
  if (v.t == JValue::T::Slot) {
    switch (v.slot->kind()) {
      case Kind::String:
        return !v.slot->as<std::optional<std::string>>()->empty();
      case Kind::PlainText:
        return !v.slot->as<std::string>().empty();
      case Kind::Bool:
        return *v.slot->as<std::optional<bool>>();
      case Kind::List:
      case Kind::Map:
        return v.slot->size() > 0;
      default:
        return true;
    }
  }
  return true;
}

}  // namespace

commons::errors::Result<NodePtr> Parse(std::string_view expr) {
  return Parser(expr).Run();
}

JValue Eval(const Node& n, const JValue& v) {
  switch (n.t) {
    case Node::T::Current:
      return v;
    case Node::T::Field: {
      if (const record::Record* r = AsRecord(v)) {
        // Names in expressions are the wire-style spelling of field names.
        std::string name = n.name;
        if (name.empty()) return Null();
        // For example nextToken looks up NextToken; an unknown or unexported field gives Null. Map
        // keys below use the name unchanged.
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        const record::Field* f = r->type().find(name);
        if (f == nullptr || !f->exported()) return Null();
        return FromSlot(r->field(*f));
      }
      if (v.t == JValue::T::Slot && v.slot->kind() == Kind::Map) {
        auto e = v.slot->find(n.name);
        return e ? FromSlot(*e) : Null();
      }
      return Null();
    }
    case Node::T::Index: {
      auto items = Elements(v);
      if (!items) return Null();
      // A negative index counts from the end: -1 on three items picks 2; anything out of range is
      // Null.
      int64_t i = n.index < 0 ? n.index + static_cast<int64_t>(items->size()) : n.index;
      if (i < 0 || i >= static_cast<int64_t>(items->size())) return Null();
      return (*items)[static_cast<size_t>(i)];
    }
    case Node::T::Sub: {
      JValue l = Eval(*n.left, v);
      if (IsNull(l)) return Null();
      return Eval(*n.right, l);
    }
    case Node::T::Projection: {
      auto items = Elements(Eval(*n.left, v));
      if (!items) return Null();
      std::vector<JValue> base;
      if (n.flatten) {
        for (const JValue& e : *items) {
          // Flattening merges one level of nested lists and keeps non-list elements as they are.
          if (auto inner = Elements(e)) {
            base.insert(base.end(), inner->begin(), inner->end());
          } else {
            base.push_back(e);
          }
        }
      } else {
        base = std::move(*items);
      }
      JValue out;
      out.t = JValue::T::List;
      for (const JValue& e : base) {
        JValue r = Eval(*n.right, e);
        // Elements whose per-element result is null are left out, so the list can be shorter than
        // its input.
        if (!IsNull(r)) out.items.push_back(std::move(r));
      }
      return out;
    }
    case Node::T::Or: {
      JValue l = Eval(*n.left, v);
      // The right side sees the same input as the left, not the left's result.
      return Truthy(l) ? l : Eval(*n.right, v);
    }
  }
  return Null();
}

}  // namespace kvo::kvoutil::jmes
