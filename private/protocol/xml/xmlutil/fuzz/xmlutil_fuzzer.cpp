// Feeds arbitrary bytes through the reply reader: tokenizer, element tree and
// decoding into a record with every shape. Nothing may crash, and a document
// that the tree builder accepts must give the same tree a second time.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "private/protocol/xml/xmlutil/unmarshal.h"

namespace {

// A record with a text and a timestamp, used both as Top's single nested record and as its list
// element.
struct Leaf : record::Record {
  std::optional<std::string> Name;
  std::optional<record::Timestamp> When;
  static const record::Type& StaticType() {
    static const record::Type t =
        record::make_type<Leaf>("Leaf", record::Tags{{"type", "structure"}},
                                {record::member<&Leaf::Name>("Name", {{"type", "string"}}),
                                 record::member<&Leaf::When>("When", {{"type", "timestamp"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// Gives the decoder one field of each shape: a nested record, integer, boolean, double, blob, a
// wrapped list, a flattened list, a map, and a text whose locationName is ":id".
struct Top : record::Record {
  std::shared_ptr<Leaf> One;
  std::optional<int64_t> Count;
  std::optional<bool> Flag;
  std::optional<double> Ratio;
  std::optional<record::Bytes> Blob;
  std::optional<std::vector<std::shared_ptr<Leaf>>> Many;
  std::optional<std::vector<std::optional<std::string>>> Flat;
  std::optional<std::map<std::string, std::optional<std::string>>> Map;
  std::optional<std::string> Attr;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<Top>(
        "Top", record::Tags{{"type", "structure"}},
        {record::member<&Top::One>("One", {{"type", "structure"}}),
         record::member<&Top::Count>("Count", {{"type", "integer"}}),
         record::member<&Top::Flag>("Flag", {{"type", "boolean"}}),
         record::member<&Top::Ratio>("Ratio", {{"type", "double"}}),
         record::member<&Top::Blob>("Blob", {{"type", "blob"}}),
         record::member<&Top::Many>("Many", {{"type", "list"}}),
         record::member<&Top::Flat>("Flat", {{"type", "list"}, {"flattened", "true"}}),
         record::member<&Top::Map>("Map", {{"type", "map"}}),
         record::member<&Top::Attr>("Attr", {{"type", "string"}, {"locationName", ":id"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

}  // namespace

// A Tokenizer is used up as it is read and borrows doc, so each of the three reads builds its own
// tokenizer over doc, which outlives all of them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string doc(reinterpret_cast<const char*>(data), size);
  using namespace kvo::protocol::xmlutil;
  Tokenizer a(doc);
  TreeResult first = XMLToStruct(a);
  // Only when the first build succeeds is a second build compared element for element; any
  // difference aborts, so the fuzzer records the input as a finding.
  if (!first.err) {
    Tokenizer b(doc);
    TreeResult second = XMLToStruct(b);
    if (second.err || second.tree->Elements() != first.tree->Elements()) {
      std::fprintf(stderr, "the same document gave two trees\n");
      std::abort();
    }
  }
  Top out;
  Tokenizer c(doc);
  (void)UnmarshalXML(out, c, "Result");
  return 0;
}
