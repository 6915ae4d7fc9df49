/*
 * Checks the generated Validate methods against kChecks. Each row names a record, lists its checks
 * as "field:kind" words, and may name a nested list as "field:ElementType". The helpers build
 * three versions of each record: empty, fully valid, and broken with present values below each
 * minimum. MakeValid and SetValid recurse into list elements that are records. The tests compare
 * the ErrInvalidParams item messages, in order, with the expected ones, then cover nested element
 * paths and hand-picked cases.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "service/skylanternlogs/tables_test.h"

namespace kvo::service::skylanternlogs {
namespace {

using record::Kind;
using testing::CheckRow;
using testing::kChecks;
using testing::TypeNamed;

struct Check {
  std::string field;
  char kind;  // 'P', 'L' or 'V'
};

std::vector<Check> ChecksOf(const CheckRow& row) {
  std::vector<Check> out;
  // Words are split on whitespace, for example "Limit:V LogGroupName:P" gives {Limit,'V'} and
  // {LogGroupName,'P'}.
  std::istringstream words{std::string(row.checks)};
  for (std::string w; words >> w;) {
    size_t colon = w.find(':');
    out.push_back({w.substr(0, colon), w[colon + 1]});
  }
  return out;
}

const CheckRow* RowOf(std::string_view record) {
  for (const CheckRow& c : kChecks) {
    // The first row for the record wins; nullptr means the record has no checks.
    if (c.record == record) return &c;
  }
  return nullptr;
}

// Declared ahead because SetValid and MakeValid call each other for lists of records.
void MakeValid(record::Record& r);

// A value that satisfies every check on the field.
void SetValid(record::Record& r, const std::string& field) {
  record::Ref v = *r.field(field);
  switch (v.kind()) {
    case Kind::String:
      // "x" and 1 are the smallest values meeting a size or value minimum of 1.
      v.as<std::optional<std::string>>() = "x";
      break;
    case Kind::Int64:
      v.as<std::optional<int64_t>>() = 1;
      break;
    case Kind::Map:
      // One entry satisfies a map's size minimum.
      v.put("k").as<std::optional<std::string>>() = "v";
      break;
    case Kind::List: {
      record::Ref e = v.append();
      // A record element is made valid by its own kChecks row; other elements get the string "x".
      if (e.kind() == Kind::Struct) {
        MakeValid(e.ensure_record());
      } else {
        e.as<std::optional<std::string>>() = "x";
      }
      break;
    }
    default:
      // FAIL records the failure and returns from this helper only; the calling test goes on.
      FAIL() << "no valid value for " << field;
  }
}

// The least present value that breaks the field's minimum.
void SetBelowMinimum(record::Record& r, const std::string& field) {
  record::Ref v = *r.field(field);
  if (v.kind() == Kind::Int64) {
    v.as<std::optional<int64_t>>() = 0;
  } else {
    // This leaves the value present but empty, such as "" or an empty list or map. That breaks a
    // size minimum without counting as missing.
    v.clear();
    v.make_present();
  }
}

void MakeValid(record::Record& r) {
  const CheckRow* row = RowOf(r.type().name());
  // The ASSERT returns from MakeValid only, so a record with no row is left as it is.
  ASSERT_NE(row, nullptr) << r.type().name();
  for (const Check& c : ChecksOf(*row)) SetValid(r, c.field);
}

std::vector<std::string> Items(const commons::errors::Error& err) {
  std::vector<std::string> out;
  // Any other kind of error yields no items, so an empty result does not by itself prove there was
  // no error.
  if (const auto* invalid = err.As<request::ErrInvalidParams>()) {
    for (const auto& e : invalid->Errs()) out.push_back(e->Message());
  }
  return out;
}

commons::errors::Error Validate(const record::Record& r) {
  // The reference cast throws std::bad_cast for a record that is not a Validator.
  return dynamic_cast<const request::Validator&>(r).Validate();
}

std::string Item(char kind, std::string_view path) {
  switch (kind) {
    case 'P':
      return "missing required field, " + std::string(path) + ".";
    case 'L':
      return "minimum field size of 1, " + std::string(path) + ".";
    // 'V' and any other letter fall through to the value-minimum message.
    default:
      return "minimum field value of 1, " + std::string(path) + ".";
  }
}

TEST(Validate, EveryRecordAsDocumented) {
  for (const CheckRow& row : kChecks) {
    SCOPED_TRACE(row.record);
    const record::Type* type = TypeNamed(row.record);
    ASSERT_NE(type, nullptr);
    std::vector<Check> checks = ChecksOf(row);
    std::string prefix = std::string(row.record) + ".";

    // Nothing set: one item per required field, in field order.
    std::vector<std::string> want;
    for (const Check& c : checks) {
      // On an empty record only required fields are reported; size and value checks pass absent
      // values.
      if (c.kind == 'P') want.push_back(Item('P', prefix + c.field));
    }
    auto empty = type->make();
    EXPECT_EQ(Items(Validate(*empty)), want);
    // The error must be set exactly when items are expected, which covers errors that are not
    // ErrInvalidParams.
    EXPECT_EQ(static_cast<bool>(Validate(*empty)), !want.empty());

    // Every field valid: no error at all.
    auto valid = type->make();
    MakeValid(*valid);
    commons::errors::Error err = Validate(*valid);
    EXPECT_FALSE(err) << err.Text();

    // Every minimum broken by a present value: one item each, in order.
    auto low = type->make();
    MakeValid(*low);
    want.clear();
    for (const Check& c : checks) {
      // All size and value minimums are broken at once, and the items must follow the row's check
      // order.
      if (c.kind == 'L' || c.kind == 'V') {
        SetBelowMinimum(*low, c.field);
        want.push_back(Item(c.kind, prefix + c.field));
      }
    }
    EXPECT_EQ(Items(Validate(*low)), want);
  }
}

TEST(Validate, ElementsOfTheNestedListsAfterTheRecordsOwnItems) {
  for (const CheckRow& row : kChecks) {
    if (row.nested.empty()) continue;
    SCOPED_TRACE(row.record);
    std::string field(row.nested.substr(0, row.nested.find(':')));
    std::string_view element_type = row.nested.substr(row.nested.find(':') + 1);
    auto r = TypeNamed(row.record)->make();
    MakeValid(*r);
    record::Ref list = *r->field(field);
    // This is the number of elements MakeValid put in, one for a list.
    size_t valid = list.size();
    // With one valid element, index 0 is valid, 1 is absent and 2 is empty, so `bad` is
    // "Field[2].".
    list.append();                  // absent: skipped but counted
    list.append().ensure_record();  // nothing set
    std::string bad = field + "[" + std::to_string(valid + 1) + "].";
    // An own item too: it comes first.
    std::string first_check;
    for (const Check& c : ChecksOf(row)) {
      // The first required field other than the list is cleared, so the record reports an item of
      // its own.
      if (c.kind == 'P' && c.field != field && first_check.empty()) first_check = c.field;
    }
    r->field(first_check)->clear();

    std::vector<std::string> want{Item('P', std::string(row.record) + "." + first_check)};
    // Each required field of the element type is reported under the element's path.
    for (const Check& c : ChecksOf(*RowOf(element_type))) {
      if (c.kind == 'P') {
        want.push_back(Item('P', std::string(row.record) + "." + bad + c.field));
      }
    }
    EXPECT_EQ(Items(Validate(*r)), want);
  }
}

std::shared_ptr<InputLogEvent> Event(std::optional<std::string> m, std::optional<int64_t> t) {
  auto e = std::make_shared<InputLogEvent>();
  e->Message = std::move(m);
  e->Timestamp = t;
  return e;
}

TEST(Validate, PutLogEventsCases) {
  PutLogEventsInput in;
  // The text starts with a count line, then one "- " line per item.
  EXPECT_EQ(Validate(in).Text(),
            "InvalidParameter: 3 validation error(s) found.\n"
            "- missing required field, PutLogEventsInput.LogEvents.\n"
            "- missing required field, PutLogEventsInput.LogGroupName.\n"
            "- missing required field, PutLogEventsInput.LogStreamName.\n");

  in.LogGroupName = "g";
  in.LogStreamName = "s";
  // The second event has a present but empty Message, which breaks its size minimum, and no
  // Timestamp, which is missing.
  in.LogEvents = {{Event("ok", 1), Event("", std::nullopt)}};
  EXPECT_EQ(Validate(in).Text(),
            "InvalidParameter: 2 validation error(s) found.\n"
            "- minimum field size of 1, PutLogEventsInput.LogEvents[1].Message.\n"
            "- missing required field, PutLogEventsInput.LogEvents[1].Timestamp.\n");

  // Zero and negative timestamps pass, because Timestamp is only required.
  in.LogEvents = {{Event("ok", 0), Event("neg", -5)}};
  EXPECT_FALSE(Validate(in));
  // An empty but present token breaks its size minimum.
  in.SequenceToken = "";
  EXPECT_EQ(Items(Validate(in)),
            std::vector<std::string>{"minimum field size of 1, PutLogEventsInput.SequenceToken."});
}

TEST(Validate, OtherDocumentedCases) {
  DescribeLogStreamsInput d;
  // Limit 0 is present and below 1. Its item comes before the missing LogGroupName, following the
  // row's check order rather than the kind.
  d.Limit = 0;
  EXPECT_EQ(
      Items(Validate(d)),
      (std::vector<std::string>{"minimum field value of 1, DescribeLogStreamsInput.Limit.",
                                "missing required field, DescribeLogStreamsInput.LogGroupName."}));

  PutMetricFilterInput p;
  p.FilterName = "f";
  // Empty strings pass here because none of these fields carries a size minimum. Only the missing
  // MetricValue of element 1 is reported.
  p.FilterPattern = "";
  p.LogGroupName = "g";
  auto good = std::make_shared<MetricTransformation>();
  good->MetricName = good->MetricNamespace = good->MetricValue = "";
  auto bad = std::make_shared<MetricTransformation>(*good);
  bad->MetricValue.reset();
  p.MetricTransformations = {{good, bad}};
  EXPECT_EQ(
      Items(Validate(p)),
      std::vector<std::string>{
          "missing required field, PutMetricFilterInput.MetricTransformations[1].MetricValue."});

  DescribeExportTasksInput x;
  // An unknown enum value does not fail validation.
  x.StatusCode = "NoSuchStatus";
  EXPECT_FALSE(Validate(x));

  UntagLogGroupInput u;
  u.LogGroupName = "g";
  // emplace makes Tags present but empty, which breaks its size minimum.
  u.Tags.emplace();
  TagLogGroupInput t;
  t.LogGroupName = "g";
  t.Tags.emplace();
  EXPECT_EQ(Items(Validate(u)),
            std::vector<std::string>{"minimum field size of 1, UntagLogGroupInput.Tags."});
  EXPECT_EQ(Items(Validate(t)),
            std::vector<std::string>{"minimum field size of 1, TagLogGroupInput.Tags."});
}

}  // namespace
}  // namespace kvo::service::skylanternlogs
