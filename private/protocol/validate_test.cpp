/*
 * Tests ValidateRecord through two Validator records, In and Ev, and through Plain, which has no
 * Validate. The tags on these records exercise the required and min checks, plus tags that
 * ValidateRecord never reads. Each table case starts from Valid(), the smallest In that passes,
 * applies one change and compares the item messages in order. Each case also checks that no
 * violation means no error. Messages have the form "message, Type.Field.", and nested paths look
 * like "In.LogEvents[2].Message".
 */
#include "private/protocol/validate.h"

#include <gtest/gtest.h>

#include "kvo/request/validation.h"

namespace kvo::protocol {
namespace {

using record::member;
using record::Tags;

// Message is required with a min of 1 and Timestamp is required with no minimum, so one event can
// yield two items.
struct Ev : record::Record, request::Validator {
  std::optional<std::string> Message;
  std::optional<int64_t> Timestamp;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<Ev>(
        "Ev", Tags{{"type", "structure"}},
        {member<&Ev::Message>("Message", {{"required", "true"}, {"min", "1"}}),
         member<&Ev::Timestamp>("Timestamp", {{"required", "true"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
  commons::errors::Error Validate() const override { return ValidateRecord(*this); }
};

// A nested record without Validate is never looked into.
struct Plain : record::Record {
  std::optional<std::string> Name;
  static const record::Type& StaticType() {
    static const record::Type t =
        record::make_type<Plain>("Plain", Tags{{"type", "structure"}},
                                 {member<&Plain::Name>("Name", {{"required", "true"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// Limit, SequenceToken, Two and Tags carry only a min, so they are checked only once set.
// LogEvents and LogGroupName are both required and bounded. Plains has required "false" and Enum
// has an enum tag, and ValidateRecord acts on neither of them.
struct In : record::Record, request::Validator {
  std::optional<int64_t> Limit;
  std::optional<std::vector<std::shared_ptr<Ev>>> LogEvents;
  std::optional<std::string> LogGroupName;
  std::optional<std::string> SequenceToken;
  std::optional<std::string> Two;
  std::optional<std::map<std::string, std::optional<std::string>>> Tags;
  std::optional<std::vector<std::shared_ptr<Plain>>> Plains;
  std::optional<std::string> Enum;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<In>(
        "In", record::Tags{{"type", "structure"}},
        {member<&In::Limit>("Limit", {{"min", "1"}}),
         member<&In::LogEvents>("LogEvents", {{"required", "true"}, {"min", "1"}}),
         member<&In::LogGroupName>("LogGroupName", {{"required", "true"}, {"min", "1"}}),
         member<&In::SequenceToken>("SequenceToken", {{"min", "1"}}),
         member<&In::Two>("Two", {{"min", "2"}}), member<&In::Tags>("Tags", {{"min", "1"}}),
         member<&In::Plains>("Plains", {{"required", "false"}}),
         member<&In::Enum>("Enum", {{"enum", "OrderBy"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
  commons::errors::Error Validate() const override { return ValidateRecord(*this); }
};

std::shared_ptr<Ev> Event(std::optional<std::string> msg, std::optional<int64_t> ts) {
  auto e = std::make_shared<Ev>();
  e->Message = std::move(msg);
  e->Timestamp = ts;
  return e;
}

// Sets exactly In's two required fields, with one complete event, so any item a case produces
// comes from that case's change.
In Valid() {
  In in;
  in.LogEvents = {{Event("m", 1)}};
  in.LogGroupName = "g";
  return in;
}

// "message, path." per item.
std::vector<std::string> Items(const commons::errors::Error& err) {
  std::vector<std::string> out;
  // Returns an empty list both for no error and for an error of another kind, so either one
  // matches an empty want.
  const auto* invalid = err.As<request::ErrInvalidParams>();
  if (invalid == nullptr) return out;
  for (const auto& e : invalid->Errs()) out.push_back(e->Message());
  return out;
}

TEST(ValidateRecord, AbsentRequiredFieldsOneItemEach) {
  // An empty In misses only its required fields; fields with only a min stay absent and produce
  // nothing.
  commons::errors::Error err = In{}.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(Items(err), (std::vector<std::string>{"missing required field, In.LogEvents.",
                                                  "missing required field, In.LogGroupName."}));
  // Text() gives a header with the item count, then one "- " line per item in order.
  EXPECT_EQ(err.Text(),
            "InvalidParameter: 2 validation error(s) found.\n"
            "- missing required field, In.LogEvents.\n"
            "- missing required field, In.LogGroupName.\n");
  EXPECT_EQ(kvoerr::CodeOf(err), "InvalidParameter");
}

TEST(ValidateRecord, Table) {
  struct Case {
    const char* name;
    std::function<void(In&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"valid", [](In&) {}, {}},
      // A required integer without a minimum takes any value: zero is
      // present, not absent, and nothing below zero is refused.
      {"zero timestamp is valid", [](In& in) { (*in.LogEvents)[0]->Timestamp = 0; }, {}},
      {"negative timestamp is valid", [](In& in) { (*in.LogEvents)[0]->Timestamp = -5; }, {}},
      {"empty list",
       [](In& in) { in.LogEvents.emplace(); },
       {"minimum field size of 1, In.LogEvents."}},
      {"empty text",
       [](In& in) { in.LogGroupName = ""; },
       {"minimum field size of 1, In.LogGroupName."}},
      {"empty optional text",
       [](In& in) { in.SequenceToken = ""; },
       {"minimum field size of 1, In.SequenceToken."}},
      {"empty map", [](In& in) { in.Tags.emplace(); }, {"minimum field size of 1, In.Tags."}},
      {"limit 0", [](In& in) { in.Limit = 0; }, {"minimum field value of 1, In.Limit."}},
      {"limit -5", [](In& in) { in.Limit = -5; }, {"minimum field value of 1, In.Limit."}},
      {"limit 1", [](In& in) { in.Limit = 1; }, {}},
      {"two bytes in one character", [](In& in) { in.Two = "\xc3\xa9"; }, {}},
      {"one byte short", [](In& in) { in.Two = "a"; }, {"minimum field size of 2, In.Two."}},
      {"enum not checked", [](In& in) { in.Enum = "NoSuchValue"; }, {}},
      {"records without Validate are not visited",
       [](In& in) { in.Plains = {{std::make_shared<Plain>()}}; },
       {}},
      {"field order, not kind order",
       [](In& in) {
         // Limit is declared before LogGroupName, so its minimum item comes first even though it
         // comes from a different check.
         in.Limit = 0;
         in.LogGroupName.reset();
       },
       {"minimum field value of 1, In.Limit.", "missing required field, In.LogGroupName."}},
      {"absent element skipped but counted",
       [](In& in) {
         // The null element is skipped but still counted, so the failing event is reported at [2],
         // not [1].
         in.LogEvents = {{Event("m", 1), nullptr, Event(std::nullopt, 2)}};
       },
       {"missing required field, In.LogEvents[2].Message."}},
      {"own items first, then elements in order",
       [](In& in) {
         // The first event has an empty message and no timestamp, giving two items at [0]. Both
         // come after In's own missing LogGroupName because nested records are visited in the
         // second pass.
         in.LogEvents = {{Event("", std::nullopt), Event("ok", 1), Event(std::nullopt, 3)}};
         in.LogGroupName.reset();
       },
       {"missing required field, In.LogGroupName.",
        "minimum field size of 1, In.LogEvents[0].Message.",
        "missing required field, In.LogEvents[0].Timestamp.",
        "missing required field, In.LogEvents[2].Message."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh Valid(), so changes never carry over between cases.
    In in = Valid();
    c.change(in);
    commons::errors::Error err = in.Validate();
    EXPECT_EQ(Items(err), c.want);
    // No violation means no error at all, not an empty collection.
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty());
  }
}

}  // namespace
}  // namespace kvo::protocol
