/*
 * Reads JSON text through the nlohmann SAX interface into a flat table of entries plus one byte
 * buffer holding every string and key, and lets JSONNode walk that table without any per-node
 * allocation. JSONTreeBuilder turns each parser event into one appended entry and keeps a stack of
 * open containers; when a container closes, its entry records the index just past its last
 * descendant and its child count. Bounded wraps either builder to cap nesting depth, refuse binary
 * values and choose the wording of parse errors. ReadJSON and ReadJSONValue run that wrapper to
 * produce the table or a library json value. Numbers keep their 64 bits split across an entry's
 * two 32-bit fields.
 */
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"

namespace commons::text {
namespace {

// Room for a parser message around the token it quotes.
constexpr size_t kMessageLimit = 256;

// Copies the eight bytes of v into two words in memory order, so one entry's a and b can hold an
// int64, a uint64 or a double bit for bit.
template <class T>
void Split(T v, uint32_t& a, uint32_t& b) {
  static_assert(sizeof(T) == 8);
  uint32_t halves[2];
  std::memcpy(halves, &v, sizeof v);
  a = halves[0];
  b = halves[1];
}

// Inverse of Split; reading with a different T than was written reinterprets the bits rather than
// converting the value.
template <class T>
T Join(uint32_t a, uint32_t b) {
  const uint32_t halves[2] = {a, b};
  T v;
  std::memcpy(&v, halves, sizeof v);
  return v;
}

}  // namespace

// Why a builder stopped the reader.
struct JSONBuilderFailure {
  // Set by Fail; when it stays empty after a failed read, Read substitutes a generic error.
  errors::Error failure;
  // Returns false so a callback can return Fail(...) directly, which tells the SAX parser to stop.
  bool Fail(std::string message) {
    failure = errors::New(std::move(message));
    return false;
  }
};

// The reader library's events into the tables: the open arrays and objects
// on a stack.
struct JSONTreeBuilder : JSONBuilderFailure {
  using json = nlohmann::json;
  using Kind = JSONTree::Kind;

  // The tree being filled; it is borrowed and must outlive the builder.
  JSONTree& t;
  // at is the index of the container's own entry; count counts array elements or object members.
  struct Open {
    uint32_t at;
    uint32_t count = 0;
  };
  std::vector<Open> open;

  static JSONTreeBuilder For(JSONTree& t, size_t textSize) {
    // The strings of a document are no longer than its text. Reserved whole,
    // they are never copied to grow, and pages no string reaches cost nothing.
    t.bytes_.reserve(textSize);
    // Starts with an empty failure, the target tree and an empty stack of open containers.
    return {{}, t, {}};
  }

  // Offsets are 32 bits: a larger document is refused rather than wrapped.
  bool Push(Kind kind, uint32_t a = 0, uint32_t b = 0) {
    if (t.entries_.size() >= UINT32_MAX) return Fail("JSON document too large to hold");
    // Keys never count here, and neither do values inside an object, because key() counts each
    // member once. An array counts every value pushed while it is innermost, including the opening
    // entry of a nested container.
    if (kind != Kind::kKey && !open.empty() && t.entries_[open.back().at].kind == Kind::kArray) {
      ++open.back().count;
    }
    t.entries_.push_back({kind, a, b});
    return true;
  }

  bool PushText(Kind kind, const std::string& s) {
    // Checked before appending so both the offset and the length fit 32 bits. With 4 bytes already
    // stored, a 10-byte string gets offset 4 and length 10.
    if (s.size() > UINT32_MAX - t.bytes_.size()) return Fail("JSON document too large to hold");
    const auto at = static_cast<uint32_t>(t.bytes_.size());
    t.bytes_.append(s);
    return Push(kind, at, static_cast<uint32_t>(s.size()));
  }

  bool Enter(Kind kind) {
    if (!Push(kind)) return false;
    // The entry just pushed. It is recorded after Push so that the parent has already counted this
    // container.
    open.push_back({static_cast<uint32_t>(t.entries_.size() - 1)});
    return true;
  }

  // Sets a to one past the last descendant, which Next uses to skip the whole subtree, and b to
  // the child count. For [1,[2]] the entries are 0 array, 1 int, 2 array, 3 int; closing sets
  // entry 2 to a=4, b=1, then entry 0 to a=4, b=2.
  bool Leave() {
    JSONTree::Entry& e = t.entries_[open.back().at];
    e.a = static_cast<uint32_t>(t.entries_.size());
    e.b = open.back().count;
    open.pop_back();
    return true;
  }

  bool null() { return Push(Kind::kNull); }
  bool boolean(bool v) { return Push(Kind::kBoolean, v ? 1 : 0); }
  bool number_integer(json::number_integer_t v) {
    uint32_t a, b;
    Split(static_cast<int64_t>(v), a, b);
    return Push(Kind::kInteger, a, b);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    uint32_t a, b;
    Split(static_cast<uint64_t>(v), a, b);
    return Push(Kind::kUnsigned, a, b);
  }
  // Only the double is stored; the library's text of the number is ignored.
  bool number_float(json::number_float_t v, const json::string_t&) {
    uint32_t a, b;
    Split(static_cast<double>(v), a, b);
    return Push(Kind::kFloat, a, b);
  }
  bool string(json::string_t& s) { return PushText(Kind::kString, s); }
  bool start_object(std::size_t) { return Enter(Kind::kObject); }
  // Members are counted at their key because Push skips counting for keys and for values inside
  // objects.
  bool key(json::string_t& s) {
    ++open.back().count;
    return PushText(Kind::kKey, s);
  }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(Kind::kArray); }
  bool end_array() { return Leave(); }
};

namespace {

// The reader library's own values, built by its own builder.
struct LibraryValueBuilder : nlohmann::detail::json_sax_dom_parser<nlohmann::json>,
                             JSONBuilderFailure {
  // Exceptions are off, so a parse error ends the read through a false return instead of a throw.
  explicit LibraryValueBuilder(nlohmann::json& root) : json_sax_dom_parser(root, false) {}
};

// A builder's events with the depth bound and the failure texts of
// JSONReadOptions.
template <class Builder>
struct Bounded : Builder {
  // Options and text are held by reference and view, so both must outlive Read.
  Bounded(Builder b, const JSONReadOptions& o, std::string_view t)
      : Builder(std::move(b)), options(o), text(t) {}

  const JSONReadOptions& options;
  std::string_view text;
  // Current nesting, raised at each container start and lowered at its end.
  int depth = 0;

  // With maxDepth 2, [[1]] is read and [[[1]]] fails at its third opening bracket.
  bool Descend() {
    if (++depth > options.maxDepth) {
      return this->Fail(Format("JSON nested deeper than %d levels", options.maxDepth));
    }
    return true;
  }
  bool start_object(std::size_t n) { return Descend() && Builder::start_object(n); }
  bool start_array(std::size_t n) { return Descend() && Builder::start_array(n); }
  bool end_object() {
    --depth;
    return Builder::end_object();
  }
  bool end_array() {
    --depth;
    return Builder::end_array();
  }
  bool binary(nlohmann::json::binary_t&) { return this->Fail("JSON binary values are not read"); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // With quoting allowed, the library's own message is kept, cut to kMessageLimit.
    if (options.quoteInput) return this->Fail(Shorten(ex.what(), kMessageLimit));
    // The library's text quotes what it last read, which may be a secret:
    // only the position is told.
    if (position > text.size()) return this->Fail("unexpected end of JSON input");
    return this->Fail(Format("invalid JSON at byte %d", position));
  }

  // The builder's failure, or the reader's; none only if the library changes.
  errors::Error Read() {
    // The last argument is strictness: unless firstValueOnly is set, anything but whitespace after
    // the first value is an error.
    if (nlohmann::json::sax_parse(text, this, nlohmann::json::input_format_t::json,
                                  !options.firstValueOnly)) {
      return {};
    }
    return this->failure ? this->failure : errors::New("JSON parse failed");
  }
};

}  // namespace

// Index of the entry after the subtree at i: a key is skipped together with its value, a container
// jumps to its recorded end, and a scalar moves to i+1.
uint32_t JSONTree::Next(uint32_t i) const {
  const Entry& e = entries_[i];
  if (e.kind == Kind::kKey) return Next(i + 1);
  return e.kind == Kind::kArray || e.kind == Kind::kObject ? e.a : i + 1;
}

std::string_view JSONNode::Children::iterator::key() const {
  const JSONTree::Entry& e = tree_->entries_[at_];
  // Array elements have no key entry, so they yield an empty view.
  return e.kind == JSONTree::Kind::kKey ? tree_->Bytes(e) : std::string_view();
}

JSONNode JSONNode::Children::iterator::operator*() const {
  const bool member = tree_->entries_[at_].kind == JSONTree::Kind::kKey;
  // A member iterator rests on the key, and the value sits right after it.
  return JSONNode(tree_, member ? at_ + 1 : at_);
}

JSONNode::Children::iterator& JSONNode::Children::iterator::operator++() {
  at_ = tree_->Next(at_);
  return *this;
}

JSONNode::Type JSONNode::type() const {
  // The kinds of values share their numbers with the types; a node is never
  // a key.
  static_assert(static_cast<int>(JSONTree::Kind::kNull) == static_cast<int>(Type::kNull) &&
                static_cast<int>(JSONTree::Kind::kFloat) == static_cast<int>(Type::kFloat) &&
                static_cast<int>(JSONTree::Kind::kObject) == static_cast<int>(Type::kObject));
  return static_cast<Type>(tree_->entries_[at_].kind);
}

bool JSONNode::is_number() const {
  const Type t = type();
  return t == Type::kInteger || t == Type::kUnsigned || t == Type::kFloat;
}

// All three numeric kinds fall into the default case.
const char* JSONNode::type_name() const {
  switch (type()) {
    case Type::kNull:
      return "null";
    case Type::kBoolean:
      return "boolean";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
    default:
      return "number";
  }
}

bool JSONNode::boolean() const {
  // Reads a without checking the kind, so the caller must already know the node is a boolean.
  return tree_->entries_[at_].a != 0;
}

// Integers beyond 2^53 round when converted to double; non-numbers yield 0.
double JSONNode::number() const {
  const JSONTree::Entry& e = tree_->entries_[at_];
  switch (e.kind) {
    case JSONTree::Kind::kInteger:
      return static_cast<double>(Join<int64_t>(e.a, e.b));
    case JSONTree::Kind::kUnsigned:
      return static_cast<double>(Join<uint64_t>(e.a, e.b));
    case JSONTree::Kind::kFloat:
      return Join<double>(e.a, e.b);
    default:
      return 0;
  }
}

// Meaningful only for kInteger; on other kinds the same bits are reinterpreted.
int64_t JSONNode::int64() const {
  const JSONTree::Entry& e = tree_->entries_[at_];
  return Join<int64_t>(e.a, e.b);
}

uint64_t JSONNode::uint64() const {
  const JSONTree::Entry& e = tree_->entries_[at_];
  return Join<uint64_t>(e.a, e.b);
}

std::string_view JSONNode::string() const {
  return tree_->Bytes(tree_->entries_[at_]);
}

size_t JSONNode::size() const {
  const JSONTree::Entry& e = tree_->entries_[at_];
  // Scalars report 0 rather than reading fields that hold their payload.
  return e.kind == JSONTree::Kind::kArray || e.kind == JSONTree::Kind::kObject ? e.b : 0;
}

JSONNode::Children JSONNode::children() const {
  const uint32_t end = tree_->Next(at_);
  // A scalar or empty container gets first equal to end, giving an empty range.
  const uint32_t first = size() > 0 ? at_ + 1 : end;
  return Children({tree_, first}, {tree_, end});
}

// Scans every member and keeps the last match, so with duplicate keys the later one wins; the cost
// is linear in the member count.
std::optional<JSONNode> JSONNode::find(std::string_view key) const {
  std::optional<JSONNode> found;
  if (!is_object()) return found;
  const Children members = children();
  for (auto it = members.begin(); !(it == members.end()); ++it) {
    if (it.key() == key) found = *it;
  }
  return found;
}

nlohmann::json JSONNode::ToLibraryValue() const {
  using nlohmann::json;
  const JSONTree::Entry& e = tree_->entries_[at_];
  switch (e.kind) {
    case JSONTree::Kind::kBoolean:
      return boolean();
    case JSONTree::Kind::kInteger:
      return int64();
    case JSONTree::Kind::kUnsigned:
      return uint64();
    case JSONTree::Kind::kFloat:
      return number();
    case JSONTree::Kind::kString:
      return std::string(string());
    case JSONTree::Kind::kArray: {
      json out = json::array();
      for (JSONNode v : children()) out.push_back(v.ToLibraryValue());
      return out;
    }
    case JSONTree::Kind::kObject: {
      json out = json::object();
      const Children members = children();
      for (auto it = members.begin(); !(it == members.end()); ++it) {
        // Assignment through operator[] means a duplicate key keeps its last value, matching find.
        out[std::string(it.key())] = (*it).ToLibraryValue();
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// The builder holds a reference into *tree, so the tree is filled in place and only moved out on
// success; on failure it is dropped and the error returned.
errors::Result<std::unique_ptr<const JSONTree>> ReadJSON(std::string_view text,
                                                         const JSONReadOptions& options) {
  auto tree = std::make_unique<JSONTree>();
  Bounded<JSONTreeBuilder> b(JSONTreeBuilder::For(*tree, text.size()), options, text);
  if (errors::Error err = b.Read()) return {nullptr, err};
  return {std::move(tree), {}};
}

// The same bounded read, with the library's DOM builder filling value instead of the table.
errors::Result<nlohmann::json> ReadJSONValue(std::string_view text,
                                             const JSONReadOptions& options) {
  nlohmann::json value;
  Bounded<LibraryValueBuilder> b(LibraryValueBuilder(value), options, text);
  if (errors::Error err = b.Read()) return {{}, err};
  return {std::move(value), {}};
}

}  // namespace commons::text
