/*
 * Checks each generated log-service record against the tables in tables_test.h. It compares the
 * record's name, its one-tag descriptor, and each field's order, wire name, tags and storage
 * shape. It also checks which records implement request::Validator and how records print as text.
 * Expect turns a table kind into the descriptor `type` tag and shape name a field must carry. The
 * field test filters kFields by record name, keeping table order, and compares the result index by
 * index with the type's fields.
 */
#include <gtest/gtest.h>

#include <set>

#include "kvo/kvoutil/kvoutil.h"
#include "service/skylanternlogs/tables_test.h"

namespace kvo::service::skylanternlogs {
namespace {

using testing::CheckRow;
using testing::FieldRow;
using testing::kChecks;
using testing::kFields;
using testing::kTypes;

// The descriptor `type` and the storage shape each kind calls for.
std::pair<std::string, std::string> Expect(std::string_view kind) {
  if (kind == "text") return {"string", "*string"};
  if (kind == "long") return {"long", "*int64"};
  if (kind == "integer") return {"integer", "*int64"};
  if (kind == "boolean") return {"boolean", "*bool"};
  if (kind == "double") return {"double", "*float64"};
  if (kind == "map:text") return {"map", "map[string]*string"};
  // This row must come before the general "list:" prefix. Without it, "list:text" would yield
  // "[]*text" instead of "[]*string".
  if (kind == "list:text") return {"list", "[]*string"};
  // The element name is taken as written, for example "list:InputLogEvent" gives {"list",
  // "[]*InputLogEvent"}.
  if (kind.starts_with("list:")) return {"list", "[]*" + std::string(kind.substr(5))};
  if (kind.starts_with("rec:")) return {"structure", "*" + std::string(kind.substr(4))};
  // An unknown kind gives "?" for both values, so neither comparison can pass and the row shows up
  // as a failure.
  return {"?", "?"};
}

TEST(Records, EveryFieldAsDocumented) {
  for (const auto& entry : kTypes) {
    SCOPED_TRACE(entry.name);
    const record::Type& t = entry.type();
    EXPECT_EQ(t.name(), entry.name);
    ASSERT_TRUE(t.has_descriptor());
    EXPECT_EQ(t.descriptor().all().size(), 1u);
    EXPECT_EQ(t.descriptor().get("type"), "structure");

    // Rows are kept in kFields order, so the table must list each record's fields in declaration
    // order for the index-wise comparison below.
    std::vector<const FieldRow*> rows;
    for (const FieldRow& row : kFields) {
      if (row.record == entry.name) rows.push_back(&row);
    }
    ASSERT_EQ(t.fields().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const FieldRow& row = *rows[i];
      const record::Field& f = t.fields()[i];
      SCOPED_TRACE(row.field);
      EXPECT_EQ(f.name, row.field);  // declaration order
      EXPECT_TRUE(f.exported());
      EXPECT_EQ(f.tag("locationName"), row.wire);
      auto [type, shape] = Expect(row.kind);
      EXPECT_EQ(f.tag("type"), type);
      EXPECT_EQ(record::shape_name(*f.shape), shape);
      std::string_view c = row.constraints;
      // A field without the constraint is expected to have an empty tag, not "false".
      EXPECT_EQ(f.tag("required"), c.find("required") != c.npos ? "true" : "");
      // Only a minimum of 1 is recognised, for example constraints "required min=1" expect
      // required "true" and min "1".
      EXPECT_EQ(f.tag("min"), c.find("min=1") != c.npos ? "1" : "");
      size_t e = c.find("enum=");
      // The enum tag must equal everything after "enum=", so an enum constraint has to be the last
      // thing in its row.
      EXPECT_EQ(f.tag("enum"), e == c.npos ? "" : c.substr(e + 5));
      // Any tag key other than these five fails the test, so a new tag needs a new check here.
      for (const auto& [key, value] : f.tags.all()) {
        EXPECT_TRUE(key == "locationName" || key == "type" || key == "required" || key == "min" ||
                    key == "enum")
            << key;
      }
    }
  }
}

TEST(Records, ExactlyTheDocumentedOnesValidate) {
  std::set<std::string_view> validating;
  for (const CheckRow& c : kChecks) validating.insert(c.record);
  // The set collapses repeated record names, leaving 30 distinct validating records.
  EXPECT_EQ(validating.size(), 30u);
  size_t inputs = 0;
  for (const auto& entry : kTypes) {
    std::shared_ptr<record::Record> r = entry.type().make();
    // A record validates exactly when its object derives from request::Validator.
    bool validates = dynamic_cast<request::Validator*>(r.get()) != nullptr;
    EXPECT_EQ(validates, validating.count(entry.name) == 1) << entry.name;
    if (entry.name.ends_with("Input")) {
      ++inputs;
      EXPECT_TRUE(validates) << entry.name;
    }
  }
  // All 28 inputs validate, so 2 of the 30 validating records are not inputs.
  EXPECT_EQ(inputs, 28u);
  EXPECT_EQ(std::size(kTypes), 71u);
}

TEST(Records, TextForms) {
  for (const auto& entry : kTypes) {
    // Every record with nothing in it prints braces around an empty line.
    EXPECT_EQ(kvoutil::Prettify(*entry.type().make()), "{\n\n}") << entry.name;
  }

  PutLogEventsInput in;
  auto e = std::make_shared<InputLogEvent>();
  e->Message = "hello";
  e->Timestamp = 123;
  // The list holds one shared event, printed as a nested record inside the brackets.
  in.LogEvents = {{e}};
  in.LogGroupName = "/g";
  in.LogStreamName = "s";
  // Absent fields such as SequenceToken are left out. A nested record inside a list is indented
  // two levels deeper than its list field.
  EXPECT_EQ(in.String(),
            "{\n"
            "  LogEvents: [{\n"
            "      Message: \"hello\",\n"
            "      Timestamp: 123\n"
            "    }],\n"
            "  LogGroupName: \"/g\",\n"
            "  LogStreamName: \"s\"\n"
            "}");
  EXPECT_EQ(in.GoString(), in.String());

  PutLogEventsOutput out;
  // Only the one set field of the nested record is printed.
  out.RejectedLogEventsInfo = std::make_shared<RejectedLogEventsInfo>();
  out.RejectedLogEventsInfo->TooOldLogEventEndIndex = 4;
  EXPECT_EQ(out.String(),
            "{\n"
            "  RejectedLogEventsInfo: {\n"
            "    TooOldLogEventEndIndex: 4\n"
            "  }\n"
            "}");
  // %v and %#v of the formatted printing use the same text.
  EXPECT_EQ(commons::text::Format("%v|%#v", out, out), out.String() + "|" + out.String());
}

}  // namespace
}  // namespace kvo::service::skylanternlogs
