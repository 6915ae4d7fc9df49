/*
 * Tests for Parse. Filled builds a wide Input record covering lists, maps, nested records and the
 * naming tags, which is flattened under both namings. Smaller records then check absent values,
 * name collisions, the error path, idempotency tokens and the text of each scalar kind. Most tests
 * compare the whole Values map, so any extra or missing parameter fails them. Several tests start
 * the map with an Action entry to show that Parse adds to the map without clearing it.
 */
#include "private/protocol/query/queryutil/queryutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvo::protocol::queryutil {
namespace {

using record::make_type;
using record::member;
using Texts = std::optional<std::vector<std::optional<std::string>>>;
using TextMap = std::optional<std::map<std::string, std::optional<std::string>>>;

// Size is a uint64, a kind the flattener has no text for, so a Rule with Size set drives the error
// path.
struct Rule : record::Record {
  std::optional<int64_t> Id;
  std::optional<uint64_t> Size;
  static const record::Type& StaticType() {
    static const record::Type t =
        make_type<Rule>("Rule", record::Tags{{"type", "structure"}},
                        {member<&Rule::Id>("Id", {{"type", "integer"}}),
                         member<&Rule::Size>("Size", {{"type", "long"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

struct OwnerRec : record::Record {
  std::optional<int64_t> Id;
  std::optional<std::string> Name;
  static const record::Type& StaticType() {
    static const record::Type t =
        make_type<OwnerRec>("Owner", record::Tags{{"type", "structure"}},
                            {member<&OwnerRec::Id>("Id", {{"type", "integer"}}),
                             member<&OwnerRec::Name>("Name", {{"type", "string"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

struct Input : record::Record {
  std::optional<std::string> Name;
  std::optional<int64_t> Count;
  Texts Tags;
  Texts Items;
  Texts Flat;
  Texts Ids;
  Texts Empty;
  std::optional<std::vector<std::shared_ptr<Rule>>> Rules;
  TextMap Attrs;
  TextMap Pairs;
  std::shared_ptr<OwnerRec> Owner;
  std::optional<std::string> Skipped;
  // Header carries a location tag, yet the expected output shows it flattened like any other
  // field.
  std::optional<std::string> Header;
  std::optional<std::string> GroupName;
  std::optional<std::string> Filter;
  // Late shares the locationName Name with the Name field, which lets a test show that the later
  // field overwrites the earlier one.
  std::optional<std::string> Late;
  static const record::Type& StaticType() {
    static const record::Type t = make_type<Input>(
        "Input", record::Tags{{"type", "structure"}},
        {
            member<&Input::Name>("Name", {{"locationName", "Name"}, {"type", "string"}}),
            member<&Input::Count>("Count", {{"type", "integer"}}),
            member<&Input::Tags>("Tags", {{"type", "list"}}),
            member<&Input::Items>("Items", {{"type", "list"}, {"locationNameList", "Item"}}),
            member<&Input::Flat>("Flat", {{"type", "list"},
                                          {"flattened", "true"},
                                          {"locationName", "Flat"},
                                          {"locationNameList", "Entry"}}),
            member<&Input::Ids>("Ids", {{"type", "list"}, {"flattened", "true"}}),
            member<&Input::Empty>("Empty", {{"type", "list"}}),
            member<&Input::Rules>("Rules", {{"type", "list"}}),
            member<&Input::Attrs>("Attrs", {{"type", "map"}}),
            member<&Input::Pairs>("Pairs", {{"type", "map"},
                                            {"flattened", "true"},
                                            {"locationNameKey", "Name"},
                                            {"locationNameValue", "Value"}}),
            member<&Input::Owner>("Owner", {{"type", "structure"}}),
            member<&Input::Skipped>("Skipped", {{"type", "string"}, {"ignore", "true"}}),
            member<&Input::Header>("Header", {{"type", "string"}, {"location", "header"}}),
            member<&Input::GroupName>("GroupName",
                                      {{"type", "string"}, {"locationName", "groupName"}}),
            member<&Input::Filter>(
                "Filter",
                {{"type", "string"}, {"locationName", "filterSet"}, {"queryName", "Filter"}}),
            member<&Input::Late>("Late", {{"type", "string"}, {"locationName", "Name"}}),
        });
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

std::shared_ptr<Input> Filled() {
  auto in = std::make_shared<Input>();
  in->Name = "a b";
  in->Count = 5;
  in->Tags = {{"x", "y"}};
  in->Items = {{"x"}};
  in->Flat = {{"x", "y"}};
  // The null first element is skipped, so only Ids.2 appears.
  in->Ids = {{std::nullopt, "x"}};
  // Present but empty, which produces the bare Empty parameter with an empty value.
  in->Empty.emplace();
  auto rule = std::make_shared<Rule>();
  rule->Id = 7;
  in->Rules = {{rule}};
  // The keys are given out of order, and the expected output numbers a before b.
  in->Attrs = {{{"b", "y"}, {"a", "x"}}};
  in->Pairs = {{{"k", "v"}}};
  in->Owner = std::make_shared<OwnerRec>();
  in->Owner->Id = 3;
  // Tagged ignore, so this value never reaches the output.
  in->Skipped = "never";
  in->Header = "h";
  in->GroupName = "g";
  in->Filter = "f";
  return in;
}

TEST(Parse, StandardNaming) {
  Values v{{"Action", {"Op"}}};
  ASSERT_FALSE(Parse(v, Filled().get(), false));
  // Items uses its locationNameList in place of member. Flat, being flattened with a
  // locationNameList, is sent as Entry with no Flat prefix. Ids and Pairs are flattened, so they
  // drop member and entry, and Pairs uses its own key and value names. Late is unset, so Name
  // keeps "a b".
  Values want{
      {"Action", {"Op"}},
      {"Name", {"a b"}},
      {"Count", {"5"}},
      {"Tags.member.1", {"x"}},
      {"Tags.member.2", {"y"}},
      {"Items.Item.1", {"x"}},
      {"Entry.1", {"x"}},
      {"Entry.2", {"y"}},
      {"Ids.2", {"x"}},
      {"Empty", {""}},
      {"Rules.member.1.Id", {"7"}},
      {"Attrs.entry.1.key", {"a"}},
      {"Attrs.entry.1.value", {"x"}},
      {"Attrs.entry.2.key", {"b"}},
      {"Attrs.entry.2.value", {"y"}},
      {"Pairs.1.Name", {"k"}},
      {"Pairs.1.Value", {"v"}},
      {"Owner.Id", {"3"}},
      {"Header", {"h"}},
      {"groupName", {"g"}},
      {"filterSet", {"f"}},
  };
  EXPECT_EQ(v, want);
}

TEST(Parse, AlternativeNaming) {
  Values v;
  auto in = Filled();
  in->Name.reset();
  ASSERT_FALSE(Parse(v, in.get(), true));
  // Under isQOV, groupName is upper-cased and Filter's queryName replaces its locationName.
  EXPECT_EQ(v.count("GroupName"), 1u);
  EXPECT_EQ(v.count("Filter"), 1u);
  EXPECT_EQ(v.count("filterSet"), 0u);
  // Lists and maps lose their member and entry segments, and Items ignores its locationNameList.
  EXPECT_EQ(v["Tags.1"], std::vector<std::string>{"x"});
  EXPECT_EQ(v["Tags.2"], std::vector<std::string>{"y"});
  EXPECT_EQ(v["Items.1"], std::vector<std::string>{"x"});
  EXPECT_EQ(v["Attrs.1.key"], std::vector<std::string>{"a"});
  EXPECT_EQ(v["Attrs.2.value"], std::vector<std::string>{"y"});
  EXPECT_EQ(v["Empty"], std::vector<std::string>{""});
  EXPECT_EQ(v.count("Count"), 1u);  // a field name keeps its case
}

TEST(Parse, NothingForAbsentValues) {
  Values v{{"Action", {"Op"}}};
  EXPECT_FALSE(Parse(v, nullptr, false));
  Input empty;
  empty.Owner = std::make_shared<OwnerRec>();  // present but holding nothing
  // A list whose only element is null is not empty, so it writes nothing at all, not even an
  // empty-value parameter.
  empty.Ids = std::vector<std::optional<std::string>>{std::nullopt};
  EXPECT_FALSE(Parse(v, &empty, false));
  EXPECT_EQ(v, (Values{{"Action", {"Op"}}}));

  Input some;
  some.Tags = std::vector<std::optional<std::string>>{"a", std::nullopt, "c"};
  // Upper-case B sorts before a, so B is entry 1. The key a has no value, so entry 2 carries only
  // a key.
  some.Attrs = {{{"B", "1"}, {"a", std::nullopt}, {"b", "3"}}};
  // An empty but present string is still sent.
  some.Name = "";
  ASSERT_FALSE(Parse(v, &some, false));
  EXPECT_EQ(v, (Values{{"Action", {"Op"}},
                       {"Name", {""}},
                       {"Tags.member.1", {"a"}},
                       {"Tags.member.3", {"c"}},
                       {"Attrs.entry.1.key", {"B"}},
                       {"Attrs.entry.1.value", {"1"}},
                       {"Attrs.entry.2.key", {"a"}},
                       {"Attrs.entry.3.key", {"b"}},
                       {"Attrs.entry.3.value", {"3"}}}));
}

TEST(Parse, LaterFieldOfSameWireNameWins) {
  Input in;
  in.Name = "first";
  in.Late = "second";
  Values v;
  ASSERT_FALSE(Parse(v, &in, false));
  EXPECT_EQ(v["Name"], std::vector<std::string>{"second"});
}

TEST(Parse, UnsupportedValueStopsTheWalk) {
  Input in;
  auto rule = std::make_shared<Rule>();
  rule->Id = 1;
  rule->Size = 5;
  in.Rules = {{rule}};
  // GroupName is declared after Rules, so the walk never reaches it once Size fails.
  in.GroupName = "after";
  Values v;
  auto err = Parse(v, &in, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported value for param Rules.member.1.Size: 5 (*uint64)");
  // Parameters written before the failure stay in the map.
  EXPECT_EQ(v.count("Rules.member.1.Id"), 1u);
  EXPECT_EQ(v.count("groupName"), 0u);
}

struct Tokened : record::Record {
  std::optional<std::string> Token;
  std::optional<int64_t> Count;
  static const record::Type& StaticType() {
    // Both fields are marked, but the test below shows that only the text field receives a token.
    static const record::Type t = make_type<Tokened>(
        "Tokened", std::nullopt,
        {member<&Tokened::Token>("Token", {{"type", "string"}, {"idempotencyToken", "true"}}),
         member<&Tokened::Count>("Count", {{"type", "integer"}, {"idempotencyToken", "true"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

TEST(Parse, IdempotencyTokenForAnAbsentMarkedText) {
  Tokened in;
  Values a, b;
  ASSERT_FALSE(Parse(a, &in, false));
  ASSERT_FALSE(Parse(b, &in, false));
  ASSERT_EQ(a.count("Token"), 1u);
  EXPECT_EQ(a["Token"][0].size(), 36u);
  EXPECT_NE(a["Token"], b["Token"]);  // fresh each time
  EXPECT_FALSE(in.Token);             // the record is not changed
  EXPECT_EQ(a.count("Count"), 0u);    // only texts take a token

  // A present value, even an empty one, is sent as given, and no token is generated.
  in.Token = "";
  Values c;
  ASSERT_FALSE(Parse(c, &in, false));
  EXPECT_EQ(c["Token"], std::vector<std::string>{""});
}

struct Scalars : record::Record {
  std::optional<double> D;
  std::optional<float> F;
  std::optional<bool> B;
  std::optional<record::Timestamp> T;
  std::optional<record::Bytes> Blob;
  std::optional<int64_t> I;
  static const record::Type& StaticType() {
    // F and Blob carry no type tag, and their text still follows from the value's kind.
    static const record::Type t = make_type<Scalars>(
        "Scalars", std::nullopt,
        {member<&Scalars::D>("D", {{"type", "double"}}), member<&Scalars::F>("F"),
         member<&Scalars::B>("B", {{"type", "boolean"}}),
         member<&Scalars::T>("T", {{"type", "timestamp"}}), member<&Scalars::Blob>("Blob"),
         member<&Scalars::I>("I", {{"type", "long"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

TEST(Parse, ScalarTexts) {
  Scalars s;
  // The positional form writes 1e21 out in full, with no exponent.
  s.D = 1e21;
  // The expected output shows the float written as 0.1, not the longer digits of the same value
  // widened to double.
  s.F = 0.1f;
  s.B = false;
  // 2006-01-02T15:04:05.999999Z: the fraction is dropped, not rounded.
  s.T = record::Timestamp(std::chrono::seconds(1136214245) + std::chrono::microseconds(999999));
  // The three bytes encode to the Base64 text aGkh.
  s.Blob = record::Bytes{'h', 'i', '!'};
  s.I = -42;
  Values v;
  ASSERT_FALSE(Parse(v, &s, false));
  EXPECT_EQ(v, (Values{{"D", {"1000000000000000000000"}},
                       {"F", {"0.1"}},
                       {"B", {"false"}},
                       {"T", {"2006-01-02T15:04:05Z"}},
                       {"Blob", {"aGkh"}},
                       {"I", {"-42"}}}));
}

}  // namespace
}  // namespace kvo::protocol::queryutil
