#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/errors/errors.h"

// The one JSON reader and writer of the system. The reader holds a document
// in a compact tree, or as the library's own value where it is kept whole;
// the writer writes strings in a named escape mode, numbers, and whole
// parsed documents of either kind. Its output is compact (no blanks) and
// every JSON text that goes out of the process is written here.
namespace commons::text {

// Documents nest a few levels; anything deeper is refused while it is read,
// since walking, copying and printing a value recurse once per level.
inline constexpr int kMaxJSONDepth = 256;

class JSONTree;

// One value of a JSONTree: a view that lives as long as its tree.
class JSONNode {
 public:
  enum class Type { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

  // The elements of an array, or the members of an object (key and value),
  // in document order; a key given twice is there twice.
  class Children {
   public:
    class iterator {
     public:
      iterator(const JSONTree* tree, uint32_t at) : tree_(tree), at_(at) {}
      // For an object, the member's key; empty for an array.
      std::string_view key() const;
      JSONNode operator*() const;
      iterator& operator++();
      bool operator==(const iterator& o) const { return at_ == o.at_; }

     private:
      const JSONTree* tree_;
      uint32_t at_;
    };
    iterator begin() const { return begin_; }
    iterator end() const { return end_; }

   private:
    friend class JSONNode;
    Children(iterator b, iterator e) : begin_(b), end_(e) {}
    iterator begin_, end_;
  };

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_boolean() const { return type() == Type::kBoolean; }
  bool is_number() const;
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  // As the reader library names the types: "null", "boolean", "number",
  // "string", "array", "object".
  const char* type_name() const;

  bool boolean() const;
  // Any number as a double.
  double number() const;
  int64_t int64() const;    // kInteger
  uint64_t uint64() const;  // kUnsigned
  std::string_view string() const;
  // Elements of an array, members of an object (each key given counts).
  size_t size() const;
  Children children() const;
  // The member of an object under exactly this key; the last one when the
  // key is given twice.
  std::optional<JSONNode> find(std::string_view key) const;
  // A copy as the reader library's own value, for a record field that keeps
  // a document as it is.
  nlohmann::json ToLibraryValue() const;

 private:
  friend class JSONTree;
  friend struct JSONTreeWriter;
  JSONNode(const JSONTree* tree, uint32_t at) : tree_(tree), at_(at) {}
  const JSONTree* tree_;
  uint32_t at_;
};

// A JSON document held in flat tables: about twelve bytes a value and the
// bytes of its strings, a small multiple of the text it was read from
// however it is shaped, where a tree of the library's values costs up to
// thirty times the text.
class JSONTree {
 public:
  JSONNode Root() const { return JSONNode(this, 0); }

 private:
  friend class JSONNode;
  friend class JSONNode::Children::iterator;
  friend struct JSONTreeBuilder;
  friend struct JSONTreeWriter;

  // kKey precedes each member's value. For a string or key, a and b are
  // where its bytes lie in bytes_; for an array or object, a is one past
  // its last descendant and b its count; a number's eight bytes are split
  // over a and b.
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject, kKey };
  struct Entry {
    Kind kind;
    uint32_t a = 0, b = 0;
  };
  std::string_view Bytes(const Entry& e) const { return {bytes_.data() + e.a, e.b}; }
  // The entry after i and everything inside it.
  uint32_t Next(uint32_t i) const;

  std::deque<Entry> entries_;
  std::string bytes_;
};

struct JSONReadOptions {
  int maxDepth = kMaxJSONDepth;
  // Reads the first value and leaves what follows it unread; else the
  // input must hold exactly one value, white space allowed around it.
  bool firstValueOnly = false;
  // Off, a failure names only where the text went wrong, never what it
  // holds: for documents that carry secrets. On, the reader library's
  // message, which quotes the last token read, comes shortened.
  bool quoteInput = true;
};

// Reads one JSON document (RFC 8259). Every number keeps its kind as the
// reader library reads it (integer, unsigned, floating point).
errors::Result<std::unique_ptr<const JSONTree>> ReadJSON(std::string_view text,
                                                         const JSONReadOptions& options = {});
// The same, as the reader library's own value: for a document that is kept
// whole as it is.
errors::Result<nlohmann::json> ReadJSONValue(std::string_view text,
                                             const JSONReadOptions& options = {});

// How a string's bytes are written between its quotation marks.
enum class JSONEscape {
  // Byte by byte, with no UTF-8 check: \" \\ \b \f \n \r \t, other bytes
  // below 0x20 as \u00xx, every other byte as it is (invalid sequences
  // included). The request bodies of the cloud client layer.
  kBytes,
  // Safe inside HTML: \" \\ \n \r \t, other bytes below 0x20 and < > & as
  // \u00xx, U+2028 and U+2029 as \u2028 and \u2029, each byte that is not
  // part of valid UTF-8 as \ufffd. What the IPC client sends (handler
  // errors, client contexts).
  kHTMLSafe,
  // As kBytes, but each maximal invalid UTF-8 sequence becomes one U+FFFD
  // character, so that the text stays valid: a received value quoted in a
  // message.
  kReplaceInvalid,
};

// Appends s as a JSON string, quotation marks included.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape);

// The shortest digits that read back as v, in plain positional notation
// ("1.5", "3", "0.0000001", "-0"). JSON has no form for NaN and the
// infinities: they write nothing and fail ("json: unsupported value: NaN",
// "+Inf", "-Inf").
errors::Error AppendJSONDouble(std::string& out, double v);

// A parsed document written back as compact JSON, object keys in byte order.
struct JSONDocumentForm {
  JSONEscape escape = JSONEscape::kBytes;
  // Doubles as AppendJSONDouble writes them (refusing NaN and the
  // infinities), or else in the JSON reader library's own form ("2.5",
  // "3.0", "1e+21"; non-finite ones as null).
  bool positionalDoubles = true;
  // Writing stops once the output holds more than this many bytes, and a
  // string is cut short before it is escaped: for a quote that the caller
  // shortens to this bound (Shorten), whatever the document's size.
  size_t maxBytes = std::numeric_limits<size_t>::max();
};
errors::Error AppendJSONDocument(std::string& out, const nlohmann::json& v,
                                 const JSONDocumentForm& form);
// The same for a value read by ReadJSON: the same text as the library's
// value of the same document (object keys in byte order, a key given twice
// written once with its last value).
errors::Error AppendJSONDocument(std::string& out, JSONNode v, const JSONDocumentForm& form);

}  // namespace commons::text
