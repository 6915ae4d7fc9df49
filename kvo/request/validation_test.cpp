/*
 * Tests the text and structure of validation errors. It checks the message formats of the three
 * rule kinds, the dotted field paths built through one and two levels of nesting, and how an entry
 * reads without any context. It also checks that a collector converts to a generic error whose
 * causes are the very objects that were added.
 */
#include "kvo/request/validation.h"

#include <gtest/gtest.h>

namespace kvo::request {
namespace {

// Each rule's line takes the collector's name as the first step of its path.
TEST(ErrInvalidParams, TextsOfTopLevelRules) {
  ErrInvalidParams invalid("PutLogEventsInput");
  invalid.Add(NewErrParamRequired("LogGroupName"));
  invalid.Add(NewErrParamMinLen("LogStreamName", 1));
  invalid.Add(NewErrParamMinValue("DurationSeconds", 900));
  // Shows the float formatting: a whole minimum prints without decimals, a fractional one keeps
  // them.
  invalid.Add(NewErrParamMinValue("Ratio", 0.5));
  EXPECT_EQ(invalid.Len(), 4);
  EXPECT_EQ(invalid.Code(), "InvalidParameter");
  EXPECT_EQ(invalid.Text(),
            "InvalidParameter: 4 validation error(s) found.\n"
            "- missing required field, PutLogEventsInput.LogGroupName.\n"
            "- minimum field size of 1, PutLogEventsInput.LogStreamName.\n"
            "- minimum field value of 900, PutLogEventsInput.DurationSeconds.\n"
            "- minimum field value of 0.5, PutLogEventsInput.Ratio.\n");
}

// Wrapping the collector in a generic error keeps its Text and lets callers find its code through
// As<kvoerr::Error>.
TEST(ErrInvalidParams, OneMissingField) {
  auto invalid = std::make_shared<ErrInvalidParams>("PutLogEventsInput");
  invalid->Add(NewErrParamRequired("LogGroupName"));
  commons::errors::Error err(invalid);
  EXPECT_EQ(err.Text(),
            "InvalidParameter: 1 validation error(s) found.\n"
            "- missing required field, PutLogEventsInput.LogGroupName.\n");
  ASSERT_NE(err.As<kvoerr::Error>(), nullptr);
  EXPECT_EQ(err.As<kvoerr::Error>()->Code(), "InvalidParameter");
}

TEST(ErrInvalidParams, NestedPathsStartAtTheOutermostRecord) {
  // An event inside LogEvents[2], and a record nested twice.
  ErrInvalidParams event("InputLogEvent");
  event.Add(NewErrParamRequired("Message"));

  ErrInvalidParams inner("Inner");
  inner.Add(NewErrParamRequired("Leaf"));
  ErrInvalidParams middle("Middle");
  // Folding inner into middle first gives the leaf the step "Items[1]". Folding middle into outer
  // later prepends "Groups[0]" and replaces the context with "PutLogEventsInput".
  middle.AddNested("Items[1]", inner);

  ErrInvalidParams outer("PutLogEventsInput");
  outer.Add(NewErrParamMinLen("LogEvents", 1));
  outer.AddNested("LogEvents[2]", event);
  outer.AddNested("Groups[0]", middle);

  ASSERT_EQ(outer.Len(), 3);
  // The nested record's own name "InputLogEvent" is gone from the path; only the outermost name
  // and the step remain.
  EXPECT_EQ(outer.Errs()[1]->Field(), "PutLogEventsInput.LogEvents[2].Message");
  EXPECT_EQ(outer.Errs()[1]->Text(),
            "ParamRequiredError: missing required field, PutLogEventsInput.LogEvents[2].Message.");
  EXPECT_EQ(outer.Errs()[2]->Field(), "PutLogEventsInput.Groups[0].Items[1].Leaf");
  EXPECT_EQ(outer.Text(),
            "InvalidParameter: 3 validation error(s) found.\n"
            "- minimum field size of 1, PutLogEventsInput.LogEvents.\n"
            "- missing required field, PutLogEventsInput.LogEvents[2].Message.\n"
            "- missing required field, PutLogEventsInput.Groups[0].Items[1].Leaf.\n");
}

// An empty collector has Len 0, which callers use to return no error at all.
TEST(ErrInvalidParams, CausesAndKinds) {
  ErrInvalidParams invalid("R");
  EXPECT_EQ(invalid.Len(), 0);
  auto required = NewErrParamRequired("A");
  auto minLen = NewErrParamMinLen("B", 3);
  auto minValue = NewErrParamMinValue("C", 1.0);
  EXPECT_EQ(minLen->MinLen(), 3);
  EXPECT_EQ(minValue->MinValue(), 1.0);
  EXPECT_EQ(minValue->Message(), "minimum field value of 1, C.");
  invalid.Add(required);
  invalid.Add(minLen);
  invalid.Add(minValue);
  // Single rules carry no cause of their own.
  for (const auto& e : invalid.Errs()) EXPECT_FALSE(e->OrigErr());

  const auto errs = invalid.OrigErrs();
  ASSERT_EQ(errs.size(), 3u);
  // OrigErrs hands back the same objects that were added, in the order they were added.
  EXPECT_EQ(errs[0].As<ErrParamRequired>(), required.get());
  EXPECT_EQ(errs[1].As<ErrParamMinLen>(), minLen.get());
  EXPECT_EQ(errs[2].As<ErrInvalidParam>()->Code(), "ParamMinValueError");

  const auto orig = invalid.OrigErr();
  const auto* b = orig.As<kvoerr::BatchedErrors>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code(), "InvalidParameter");
  EXPECT_EQ(b->Message(), "3 validation error(s) found.");
  // The batch from OrigErr holds the same causes as OrigErrs.
  EXPECT_EQ(b->OrigErrs(), errs);
}

TEST(ErrInvalidParam, FieldWithoutContext) {
  auto e = NewErrParamRequired("Name");
  EXPECT_EQ(e->Field(), "Name");
  // With no context the nested step becomes the first part of the path.
  e->AddNestedContext("List[0]");
  EXPECT_EQ(e->Field(), "List[0].Name");
}

}  // namespace
}  // namespace kvo::request
