/*
 * Declares two small record types and a helper for the kvoutil tests. Each type describes itself
 * through a static Type built once with make_type, listing its members in the order that Prettify
 * and the path functions walk them; type() returns that shared description. Outer covers each
 * field shape the tests need, including a nested record, lists, a map and a field named secret
 * that the tests expect to stay hidden.
 */
#pragma once

#include "libs/record/record.h"

// Small records for the utilities' tests.
namespace kvo::kvoutil::testing {

// Can nest itself through Deeper, which the path tests use to create records two levels down.
struct Inner : record::Record {
  std::optional<std::string> Name;
  std::shared_ptr<Inner> Deeper;
  // The static local is built on first use and shared by every instance.
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<Inner>(
        "Inner", record::Tags{{"type", "structure"}},
        {record::member<&Inner::Name>("Name"), record::member<&Inner::Deeper>("Deeper")});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

struct Outer : record::Record {
  std::optional<std::string> Text;
  std::optional<int64_t> Count;
  std::optional<double> Ratio;
  std::optional<bool> Flag;
  std::optional<record::Timestamp> When;
  std::optional<record::Bytes> Blob;
  std::shared_ptr<Inner> Nested;
  std::optional<std::vector<std::shared_ptr<Inner>>> Items;
  std::optional<std::vector<std::optional<std::string>>> Texts;
  std::optional<std::vector<std::optional<int64_t>>> Nums;
  std::optional<std::map<std::string, std::optional<std::string>>> Attrs;
  std::optional<std::string> NextToken;
  std::optional<std::string> secret;

  // The member order here is the order fields print in, so tests comparing whole output depend on
  // it.
  static const record::Type& StaticType() {
    static const record::Type t =
        record::make_type<Outer>("Outer", record::Tags{{"type", "structure"}},
                                 {
                                     record::member<&Outer::Text>("Text"),
                                     record::member<&Outer::Count>("Count"),
                                     record::member<&Outer::Ratio>("Ratio"),
                                     record::member<&Outer::Flag>("Flag"),
                                     record::member<&Outer::When>("When"),
                                     record::member<&Outer::Blob>("Blob"),
                                     record::member<&Outer::Nested>("Nested"),
                                     record::member<&Outer::Items>("Items"),
                                     record::member<&Outer::Texts>("Texts"),
                                     record::member<&Outer::Nums>("Nums"),
                                     record::member<&Outer::Attrs>("Attrs"),
                                     record::member<&Outer::NextToken>("NextToken"),
                                     record::member<&Outer::secret>("secret"),
                                 });
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// A new Inner with only Name set, for building nested fields and list items.
inline std::shared_ptr<Inner> Named(std::string name) {
  auto i = std::make_shared<Inner>();
  i->Name = std::move(name);
  return i;
}

}  // namespace kvo::kvoutil::testing
