/*
 * Tests decoding group model records from JSON: the exact error texts for wrong kinds and refused
 * typed values, integer limits, null handling, case-insensitive member matching, and how repeated
 * members merge. Most cases are tables run in a loop that report the failing JSON.
 */
#include "group/model/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace group::model {
namespace {

// Decodes into a fresh T and returns the error text, empty on success, so the tables can compare
// errors as strings.
template <class T>
std::string DecodeError(std::string_view json) {
  T out;
  const commons::errors::Error err = DecodeJson(json, out);
  return err ? err.Text() : "";
}

TEST(DecodeTest, ValuesOfTheWrongKindNameTheirKindFieldAndType) {
  // A wrong kind names only the kind, e.g. number, while an integer that does not parse quotes its
  // text, e.g. number 1.5. 1.0 and 1e3 are refused even though they are whole, because the reader
  // stops at the dot or the e.
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"Executable": 5})",
       "json: cannot unmarshal number into field Executable of type string"},
      {R"({"Executable": true})",
       "json: cannot unmarshal bool into field Executable of type string"},
      {R"({"Executable": ["a"]})",
       "json: cannot unmarshal array into field Executable of type string"},
      {R"({"Pinned": 1})", "json: cannot unmarshal number into field Pinned of type bool"},
      {R"({"Pinned": "true"})", "json: cannot unmarshal string into field Pinned of type bool"},
      {R"({"Pinned": {}})", "json: cannot unmarshal object into field Pinned of type bool"},
      {R"({"Priority": "1"})", "json: cannot unmarshal string into field Priority of type int64"},
      {R"({"Priority": 1.5})",
       "json: cannot unmarshal number 1.5 into field Priority of type int64"},
      {R"({"Priority": 1e3})",
       "json: cannot unmarshal number 1e3 into field Priority of type int64"},
      {R"({"Priority": 1.0})",
       "json: cannot unmarshal number 1.0 into field Priority of type int64"},
      {R"({"Timeout": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Timeout of type int64"},
      {R"({"MemorySize": -9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field MemorySize of type int64"},
      {R"({"ExecArgs": "a"})",
       "json: cannot unmarshal string into field ExecArgs of type list of string"},
      {R"({"ExecArgs": ["a", 1]})",
       "json: cannot unmarshal number into field ExecArgs of type string"},
      {R"({"Environment": []})",
       "json: cannot unmarshal array into field Environment of type model.Env"},
      {R"({"Environment": {"Variables": ["A"]}})",
       "json: cannot unmarshal array into field Environment.Variables of type map of string to "
       "string"},
      {R"({"Environment": {"Variables": {"A": "1", "B": 2}}})",
       "json: cannot unmarshal number into field Environment.Variables.B of type string"},
      {R"({"Environment": {"ResourceAccessPolicies": [{"Permission": false}]}})",
       "json: cannot unmarshal bool into field Environment.ResourceAccessPolicies.Permission of "
       "type string"},
      {R"({"Environment": {"ResourceAccessPolicies": {}}})",
       "json: cannot unmarshal object into field Environment.ResourceAccessPolicies of type list "
       "of model.ResourceAccessDefinition"},
      {"[]",
       "json: cannot unmarshal array into value of type model.FunctionDeploymentConfiguration"},
      {R"("x")",
       "json: cannot unmarshal string into value of type model.FunctionDeploymentConfiguration"},
  };
  // Paths carry no list index, so a bad second ExecArgs item reports field ExecArgs of type
  // string. A wrong top-level kind says "value" instead of a field.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError<FunctionDeploymentConfiguration>(c.json), c.error) << c.json;
  }
}

TEST(DecodeTest, IntegersMustFitTheirField) {
  TarnboxMetadataDefinition meta;
  // The largest uint64 fits LastModifiedTime; one more, in the table below, does not.
  ASSERT_FALSE(DecodeJson(
      R"({"LastModifiedTime": 18446744073709551615, "ContentLength": 0, "ContentMD5": "x"})",
      meta));
  EXPECT_EQ(meta.LastModifiedTime, 18446744073709551615u);

  FunctionDeploymentConfiguration deployment;
  // INT64_MIN fits, and -0 is accepted for the signed CodeSize while the same text is refused for
  // the unsigned ContentLength below.
  ASSERT_FALSE(DecodeJson(R"({"Priority": -9223372036854775808, "CodeSize": -0})", deployment));
  EXPECT_EQ(deployment.Priority, INT64_MIN);

  // 1e400 is refused as text rather than as an overflow, because the reader stops at the e.
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"ContentLength": -1})",
       "json: cannot unmarshal number -1 into field ContentLength of type uint64"},
      {R"({"ContentLength": -0})",
       "json: cannot unmarshal number -0 into field ContentLength of type uint64"},
      {R"({"LastModifiedTime": 18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field LastModifiedTime of type "
       "uint64"},
      {R"({"LastModifiedTime": 1e400})",
       "json: cannot unmarshal number 1e400 into field LastModifiedTime of type uint64"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError<TarnboxMetadataDefinition>(c.json), c.error);
}

TEST(DecodeTest, TypedValuesRefuseWithTheirOwnTextAndStopAtOnce) {
  // Typed values refuse with their own texts, which carry no json prefix or field path. Space
  // takes every kind, so a quoted number, a negative, null and an array all reach its pattern; 0
  // and numbers that are too large get texts of their own.
  struct {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({"Level": "info"})", "Invalid log level: info"},
      {R"({"Type": "filesystem"})", "Invalid type: filesystem"},
      {R"({"Component": "tessel"})", "Invalid component type: tessel"},
      {R"({"Retention": "-1s"})", "'Retention' should be larger than 0"},
      {R"({"Retention": "5d"})", R"(time: unknown unit "d" in duration "5d")"},
      {R"({"Space": "128"})", R"(The format of the 'Space' needs to satisfy regex: ^(\d+)$)"},
      {R"({"Space": -5})", R"(The format of the 'Space' needs to satisfy regex: ^(\d+)$)"},
      {R"({"Space": null})", R"(The format of the 'Space' needs to satisfy regex: ^(\d+)$)"},
      {R"({"Space": [1]})", R"(The format of the 'Space' needs to satisfy regex: ^(\d+)$)"},
      {R"({"Space": 0})", "'Space' needs to be >=1"},
      {R"({"Space": 99999999999999999999})",
       R"(parsing "99999999999999999999": value out of range)"},
      {R"({"Space": 9007199254740992})", R"(parsing "9007199254740992": value out of range)"},
      // Texts of the wrong kind are remembered only; a refusal found later still wins.
      {R"({"Type": 5, "Level": "info"})", "Invalid log level: info"},
      {R"({"Level": "info", "Type": 5})", "Invalid log level: info"},
      {R"({"Level": 3})", "json: cannot unmarshal number into field Level of type model.LogLevel"},
      {R"({"Retention": 60})",
       "json: cannot unmarshal number into field Retention of type model.Retention"},
      {R"({"Type": {}, "Component": true})",
       "json: cannot unmarshal object into field Type of type model.StorageType"},
  };
  // A wrong-kind Type is only recorded, so a later refused Level still decides the result, and a
  // Level refused first stops decoding before Type. Of two mismatches only the first, Type, is
  // reported.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError<LoggingConfigDefinition>(c.json), c.error) << c.json;
  }
}

TEST(DecodeTest, LoggingEntryDecodesEveryTypedValue) {
  LoggingConfigDefinition entry;
  // All five typed values decode from one entry. The test expects Space 128 to read back as
  // 131072, and an entry without Space to keep 0.
  ASSERT_FALSE(DecodeJson(
      R"({"Type":"FileSystem","Component":"Tessel","Level":"WARN","Retention":"720h","Space":128})",
      entry));
  EXPECT_EQ(entry.Type, "FileSystem");
  EXPECT_EQ(entry.Component, "Tessel");
  EXPECT_EQ(entry.Level, LogLevel::kWarn);
  EXPECT_EQ(entry.Retention.value(), std::chrono::hours(720));
  EXPECT_EQ(entry.Space.value(), 131072);

  LoggingConfigDefinition withoutSpace;
  ASSERT_FALSE(DecodeJson(R"({"Type":"FileSystem"})", withoutSpace));
  EXPECT_EQ(withoutSpace.Space.value(), 0);
}

TEST(DecodeTest, NullLeavesAFieldAsItIs) {
  FunctionDeploymentConfiguration deployment;
  // Every field is set, then named again with null; each keeps its first value, including a whole
  // nested record.
  ASSERT_FALSE(DecodeJson(
      R"({"Executable":"x","Pinned":true,"Timeout":3,"ExecArgs":["a"],
          "Environment":{"Variables":{"A":"1"}},
          "Executable":null,"Pinned":null,"Timeout":null,"ExecArgs":null,
          "Environment":null})",
      deployment));
  EXPECT_EQ(deployment.Executable, "x");
  EXPECT_TRUE(deployment.Pinned);
  EXPECT_EQ(deployment.Timeout, 3);
  EXPECT_EQ(deployment.ExecArgs, std::vector<std::string>{"a"});
  EXPECT_EQ(deployment.Environment.Variables.at("A"), "1");

  LoggingConfigDefinition entry;
  // A null after a valid Level keeps INFO, and a null Type is no mismatch.
  ASSERT_FALSE(DecodeJson(R"({"Level":"INFO","Level":null,"Type":null})", entry));
  EXPECT_EQ(entry.Level, LogLevel::kInfo);

  // A map entry given as null is an empty text.
  Env env;
  ASSERT_FALSE(DecodeJson(R"({"Variables":{"A":null}})", env));
  EXPECT_EQ(env.Variables, (std::map<std::string, std::string>{{"A", ""}}));
}

TEST(DecodeTest, MembersMatchKeysExactlyOrWithoutRegardToCase) {
  // Exact keys, any ASCII case and the Kelvin sign match. An underscore, a trailing space, a
  // missing letter or another non-ASCII letter match nothing and are ignored without error, as are
  // members nested in an unknown one.
  struct {
    const char* json;
    const char* thingKrn;
  } cases[] = {
      {R"({"ThingKrn":"a"})", "a"},
      {R"({"thingkrn":"a"})", "a"},
      {R"({"THINGKRN":"a"})", "a"},
      {"{\"THING\xE2\x84\xAARN\":\"a\"}", "a"},  // KELVIN SIGN folds to k
      {R"({"Thing_Krn":"a"})", ""},
      {R"({"ThingKrn ":"a"})", ""},
      {R"({"ThingKr":"a"})", ""},
      {"{\"THING\xC3\x9ARN\":\"a\"}", ""},
      {R"({"thingkrn":"a","ThingKrn":"b","THINGKRN":"c"})", "c"},  // the last one wins
      {R"({"ThingKrn":"a","thingkrn":"b"})", "b"},
      {R"({"CertKrn":"c","Other":{"ThingKrn":"x"}})", ""},
  };
  // Each case gets a fresh record, so an empty expectation means no member matched.
  for (const auto& c : cases) {
    ShadowDefinition shadow;
    ASSERT_FALSE(DecodeJson(c.json, shadow)) << c.json;
    EXPECT_EQ(shadow.ThingKrn, c.thingKrn) << c.json;
  }
  ResourceDataDefinition data;
  ASSERT_FALSE(DecodeJson("{\"\xC5\xBFOURCEPATH\":\"/src\"}", data));  // LONG S folds to s
  EXPECT_EQ(data.SourcePath, "/src");
}

TEST(DecodeTest, AMemberSeenAgainDecodesOverTheFirst) {
  TesselDefinition tessel;
  // The lower-case member folds to the same field and decodes over the first: Timeout 3 becomes 5,
  // ExecArgs a,b becomes c, and Variables A:1,B:2 with B:3,C:4 gives A:1,B:3,C:4, while Executable
  // x stays.
  ASSERT_FALSE(DecodeJson(
      R"({"DeploymentConfiguration":{"Executable":"x","Timeout":3,"ExecArgs":["a","b"],
                                     "Environment":{"Variables":{"A":"1","B":"2"}}},
          "deploymentconfiguration":{"Timeout":5,"ExecArgs":["c"],
                                     "Environment":{"Variables":{"B":"3","C":"4"}}}})",
      tessel));
  const FunctionDeploymentConfiguration& d = tessel.FunctionDeploymentConfiguration;
  EXPECT_EQ(d.Executable, "x") << "a record keeps what the later member does not name";
  EXPECT_EQ(d.Timeout, 5);
  EXPECT_EQ(d.ExecArgs, std::vector<std::string>{"c"}) << "a list is replaced";
  EXPECT_EQ(d.Environment.Variables,
            (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}, {"C", "4"}}))
      << "a map gains and overwrites keys";
}

TEST(DecodeTest, EqualFoldKey) {
  EXPECT_TRUE(EqualFoldKey("GROUPDEFINITIONS", "GroupDefinitions"));
  EXPECT_TRUE(EqualFoldKey("groupdefinitions", "GroupDefinitions"));
  // A name one letter short or long fails, and so do an empty name and a three-byte sequence cut
  // to two bytes.
  EXPECT_FALSE(EqualFoldKey("GroupDefinition", "GroupDefinitions"));
  EXPECT_FALSE(EqualFoldKey("GroupDefinitionsX", "GroupDefinitions"));
  EXPECT_FALSE(EqualFoldKey("", "Krn"));
  EXPECT_TRUE(EqualFoldKey("\xE2\x84\xAArn", "Krn"));
  EXPECT_FALSE(EqualFoldKey("\xE2\x84", "Krn"));
}

}  // namespace
}  // namespace group::model
