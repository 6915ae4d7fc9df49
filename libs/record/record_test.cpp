/*
 * Tests the record layer using two record types. Leaf is a one-field record with a descriptor.
 * Node declares a field of every kind plus one lower-case field, and it nests both Leaf and
 * itself. The tests reach Node's members both directly and through Field, Ref and CRef, so each
 * generic operation is checked against the C++ storage it should change. They cover field order
 * and kinds, absent versus zero values, lazy record creation, list and map growth, make and clone,
 * whole-record slots, Value copies and equality, and the abort on a wrong storage type.
 */
#include "libs/record/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace record {
namespace {

struct Leaf : Record {
  std::optional<std::string> Name;
  static const record::Type& StaticType();
  const record::Type& type() const override { return StaticType(); }
};

// A record that touches every kind, nesting itself through Child.
struct Node : Record {
  std::optional<std::string> Text;
  std::string Plain;
  std::optional<int64_t> Count;
  std::optional<bool> Flag;
  std::optional<double> Ratio;
  std::optional<Timestamp> When;
  std::optional<Bytes> Blob;
  std::shared_ptr<Leaf> One;
  std::shared_ptr<Node> Child;
  std::optional<std::vector<std::shared_ptr<Leaf>>> Leaves;
  std::optional<std::vector<std::optional<std::string>>> Texts;
  std::optional<std::map<std::string, std::optional<std::string>>> Tags;
  std::optional<std::map<std::string, std::shared_ptr<Leaf>>> ByName;
  JSONValue Doc;
  std::optional<int32_t> Small;
  std::optional<uint64_t> Unsigned;
  std::optional<float> Single;
  // Its first letter is lower-case, so Field::exported() reports false for it.
  std::optional<std::string> hidden;

  static const record::Type& StaticType();
  const record::Type& type() const override { return StaticType(); }
};

const record::Type& Leaf::StaticType() {
  static const record::Type t = make_type<Leaf>(
      "Leaf", Tags{{"type", "structure"}},
      {member<&Leaf::Name>("Name", {{"locationName", "name"}, {"type", "string"}})});
  return t;
}

// Members are listed in declaration order, and the field-table test compares them index by index.
// Child names Node itself; this works because a Struct shape only stores a function that fetches
// the Type when asked.
const record::Type& Node::StaticType() {
  static const record::Type t =
      make_type<Node>("Node", std::nullopt,
                      {
                          member<&Node::Text>("Text", {{"locationName", "text"}, {"min", "1"}}),
                          member<&Node::Plain>("Plain"),
                          member<&Node::Count>("Count"),
                          member<&Node::Flag>("Flag"),
                          member<&Node::Ratio>("Ratio"),
                          member<&Node::When>("When"),
                          member<&Node::Blob>("Blob"),
                          member<&Node::One>("One"),
                          member<&Node::Child>("Child"),
                          member<&Node::Leaves>("Leaves"),
                          member<&Node::Texts>("Texts"),
                          member<&Node::Tags>("Tags"),
                          member<&Node::ByName>("ByName"),
                          member<&Node::Doc>("Doc"),
                          member<&Node::Small>("Small"),
                          member<&Node::Unsigned>("Unsigned"),
                          member<&Node::Single>("Single"),
                          member<&Node::hidden>("hidden"),
                      });
  return t;
}

// Also checks the spelled shape names and that only the lower-case field is unexported. find
// matches names exactly, so "text" is not found even though it is Text's locationName.
TEST(Type, DescribesFieldsInDeclarationOrderWithKinds) {
  const record::Type& t = Node::StaticType();
  EXPECT_EQ(t.name(), "Node");
  EXPECT_FALSE(t.has_descriptor());
  EXPECT_TRUE(t.descriptor().empty());
  EXPECT_TRUE(Leaf::StaticType().has_descriptor());
  EXPECT_EQ(Leaf::StaticType().descriptor().get("type"), "structure");

  struct Want {
    std::string_view name;
    Kind kind;
    std::string shape;
  };
  const Want want[] = {
      {"Text", Kind::String, "*string"},         {"Plain", Kind::PlainText, "string"},
      {"Count", Kind::Int64, "*int64"},          {"Flag", Kind::Bool, "*bool"},
      {"Ratio", Kind::Double, "*float64"},       {"When", Kind::Timestamp, "*time.Time"},
      {"Blob", Kind::Bytes, "[]byte"},           {"One", Kind::Struct, "*Leaf"},
      {"Child", Kind::Struct, "*Node"},          {"Leaves", Kind::List, "[]*Leaf"},
      {"Texts", Kind::List, "[]*string"},        {"Tags", Kind::Map, "map[string]*string"},
      {"ByName", Kind::Map, "map[string]*Leaf"}, {"Doc", Kind::JSONValue, "kvo.JSONValue"},
      {"Small", Kind::Int32, "*int32"},          {"Unsigned", Kind::Uint64, "*uint64"},
      {"Single", Kind::Float, "*float32"},       {"hidden", Kind::String, "*string"},
  };
  ASSERT_EQ(t.fields().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t.fields()[i].name, want[i].name);
    EXPECT_EQ(t.fields()[i].kind(), want[i].kind);
    EXPECT_EQ(shape_name(*t.fields()[i].shape), want[i].shape);
    EXPECT_EQ(t.fields()[i].exported(), want[i].name != "hidden");
  }
  EXPECT_EQ(t.find("Text")->tag("locationName"), "text");
  EXPECT_EQ(t.find("Text")->tag("min"), "1");
  EXPECT_EQ(t.find("Text")->tag("required"), "");
  EXPECT_EQ(t.find("text"), nullptr);
  EXPECT_EQ(t.find("Leaves")->shape->elem->type(), &Leaf::StaticType());
}

// Before make_present, only PlainText reads as present, since a plain string has no absent state.
// Afterwards each scalar holds its zero value, records are fresh with absent fields, lists are
// empty and Doc is an empty JSON object. clear makes optionals absent but only empties PlainText.
TEST(Ref, ScalarsDistinguishAbsentFromZero) {
  Node n;
  for (const Field& f : n.type().fields()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(n.field(f).present(), f.kind() == Kind::PlainText);
  }
  for (const Field& f : n.type().fields()) n.field(f).make_present();
  EXPECT_EQ(n.Text, std::optional<std::string>(""));
  EXPECT_EQ(n.Count, std::optional<int64_t>(0));
  EXPECT_EQ(n.Flag, std::optional<bool>(false));
  ASSERT_TRUE(n.Blob.has_value());
  EXPECT_TRUE(n.Blob->empty());
  ASSERT_TRUE(n.One);
  EXPECT_FALSE(n.One->Name.has_value());
  ASSERT_TRUE(n.Leaves.has_value());
  EXPECT_TRUE(n.Leaves->empty());
  ASSERT_TRUE(n.Doc);
  EXPECT_TRUE(n.Doc->is_object());

  n.field("Count")->as<std::optional<int64_t>>() = 42;
  EXPECT_EQ(n.Count, 42);
  n.field("Count")->clear();
  EXPECT_FALSE(n.Count.has_value());
  n.Plain = "x";
  n.field("Plain")->clear();
  EXPECT_EQ(n.Plain, "");
}

// child.record() is null, yet record_type works from the shape alone. The Count set between the
// two ensure_record calls shows that the second call returns the same record.
TEST(Ref, NestedRecordsAreMadeOnDemand) {
  Node n;
  Ref child = *n.field("Child");
  EXPECT_EQ(child.record(), nullptr);
  EXPECT_EQ(child.record_type(), &Node::StaticType());
  Record& made = child.ensure_record();
  EXPECT_EQ(&made, n.Child.get());
  EXPECT_EQ(&made.type(), &Node::StaticType());
  // Asking again keeps the record already there.
  n.Child->Count = 7;
  EXPECT_EQ(&child.ensure_record(), n.Child.get());
  EXPECT_EQ(n.Child->Count, 7);
}

// resize(3) on an absent list makes it present with three null pointers, and append adds a fourth
// absent element. Texts checks the same behavior for optional string elements.
TEST(Ref, ListsHoldAbsentElements) {
  Node n;
  Ref leaves = *n.field("Leaves");
  EXPECT_EQ(leaves.size(), 0u);
  leaves.resize(3);
  ASSERT_TRUE(n.Leaves.has_value());
  ASSERT_EQ(n.Leaves->size(), 3u);
  EXPECT_FALSE(leaves.at(1).present());
  leaves.at(2).ensure_record().field("Name")->as<std::optional<std::string>>() = "c";
  EXPECT_EQ((*n.Leaves)[2]->Name, "c");
  Ref added = leaves.append();
  EXPECT_EQ(leaves.size(), 4u);
  EXPECT_EQ(added.kind(), Kind::Struct);
  EXPECT_FALSE(added.present());

  Ref texts = *n.field("Texts");
  texts.append().as<std::optional<std::string>>() = "a";
  texts.append();
  ASSERT_EQ(n.Texts->size(), 2u);
  EXPECT_EQ((*n.Texts)[0], "a");
  EXPECT_FALSE((*n.Texts)[1].has_value());
}

// Keys come back in std::map byte order, so upper-case "B" sorts before "ab" and "b". Calling put
// on an existing key resets its value to absent, losing the "2" stored earlier.
TEST(Ref, MapsGiveSortedKeysAndFreshValues) {
  Node n;
  Ref tags = *n.field("Tags");
  EXPECT_FALSE(tags.find("a").has_value());
  tags.put("b").as<std::optional<std::string>>() = "2";
  tags.put("B");
  tags.put("ab").as<std::optional<std::string>>() = "3";
  EXPECT_EQ(tags.keys(), (std::vector<std::string>{"B", "ab", "b"}));
  EXPECT_FALSE(tags.find("B")->present());
  EXPECT_EQ(tags.find("b")->as<std::optional<std::string>>(), "2");
  // put replaces what the key held.
  EXPECT_FALSE(tags.put("b").present());
  EXPECT_FALSE((*n.Tags)["b"].has_value());

  Ref by_name = *n.field("ByName");
  by_name.put("x").ensure_record();
  ASSERT_TRUE((*n.ByName)["x"]);
  EXPECT_EQ(by_name.record_type(), &Leaf::StaticType());
}

// clone uses Node's copy constructor, so the shared_ptr members point at the same Leaf objects
// while Text is copied independently. make gives a record in which only PlainText reads as
// present.
TEST(Type, MakeAndCloneKeepNestedRecordsShared) {
  Node n;
  n.Text = "t";
  n.One = std::make_shared<Leaf>();
  n.Leaves.emplace({std::make_shared<Leaf>()});
  std::shared_ptr<Record> copy = Node::StaticType().clone(n);
  auto& c = static_cast<Node&>(*copy);
  EXPECT_EQ(c.Text, "t");
  EXPECT_EQ(c.One, n.One);
  EXPECT_EQ((*c.Leaves)[0], (*n.Leaves)[0]);
  c.Text = "changed";
  EXPECT_EQ(n.Text, "t");

  std::shared_ptr<Record> fresh = Node::StaticType().make();
  for (const Field& f : fresh->type().fields()) {
    EXPECT_EQ(fresh->field(f).present(), f.kind() == Kind::PlainText) << f.name;
  }
}

// ref() wraps a shared_ptr as a Struct slot. On a null pointer, make_present allocates a new Leaf
// into it.
TEST(Ref, WholeRecordAsSlot) {
  auto leaf = std::make_shared<Leaf>();
  CRef r = ref(std::as_const(leaf));
  EXPECT_TRUE(r.present());
  EXPECT_EQ(r.record(), leaf.get());
  std::shared_ptr<Leaf> none;
  EXPECT_FALSE(ref(none).present());
  ref(none).make_present();
  EXPECT_TRUE(none);
}

// Value copies the slot when it is built, so later changes to n.Text do not reach it. Equality
// needs the same shape, so an optional string and a plain string with the same text differ. assign
// refuses a shape mismatch and leaves Count untouched.
TEST(Value, CopiesSlotsAndComparesByShapeAndContent) {
  Node n;
  n.Text = "tok";
  Value v(*n.field("Text"));
  n.Text = "changed";
  EXPECT_EQ(v.ref().as<std::optional<std::string>>(), "tok");
  EXPECT_EQ(v, Value::of(std::optional<std::string>("tok")));
  EXPECT_NE(v, Value::of(std::optional<std::string>("other")));
  // Same content, different shape.
  EXPECT_NE(v, Value::of(std::string("tok")));
  EXPECT_FALSE(Value());
  EXPECT_EQ(Value(), Value());

  Node m;
  EXPECT_TRUE(m.field("Text")->assign(v.ref()));
  EXPECT_EQ(m.Text, "tok");
  EXPECT_FALSE(m.field("Count")->assign(v.ref()));
  EXPECT_FALSE(m.Count.has_value());

  // Records are shared by a copy, as references are.
  n.One = std::make_shared<Leaf>();
  Value one(*n.field("One"));
  EXPECT_EQ(one.ref().record(), n.One.get());
}

// Count is optional<int64_t>, so asking for optional<string> fails the shape address check.
// shape_mismatch then prints both shape names and aborts, and the test matches that message.
TEST(RefDeathTest, WrongStorageTypeAborts) {
  Node n;
  EXPECT_DEATH(n.field("Count")->as<std::optional<std::string>>(), "accessed as");
}

}  // namespace
}  // namespace record
