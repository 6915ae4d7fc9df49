/*
 * Checks BuildJSON's output byte for byte on the test records. It covers key order and naming,
 * which absent values drop out, escaping, numbers, times, base64 and idempotency tokens. It also
 * covers payload records, and the error and partial text for kinds the writer refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "commons/text/strings.h"
#include "private/protocol/json/jsonutil/jsonutil.h"
#include "private/protocol/json/jsonutil/records_test.h"

namespace kvo::protocol::jsonutil {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Kinds;
using testing::MakeEvent;
using testing::Put;
using testing::WithPayload;

// Builds r, fails the test on any error, and returns the text for exact comparison.
std::string Body(const record::Record& r) {
  auto got = BuildJSON(&r);
  EXPECT_FALSE(got.err) << got.err.Text();
  return got.value;
}

TEST(BuildJSON, PutLogEventsShape) {
  Put p;
  p.LogEvents = {{MakeEvent("hello", 123)}};
  p.LogGroupName = "g";
  p.LogStreamName = "s";
  // SequenceToken is unset and drops out, and every key comes from locationName.
  EXPECT_EQ(
      Body(p),
      R"({"logEvents":[{"message":"hello","timestamp":123}],"logGroupName":"g","logStreamName":"s"})");
}

TEST(BuildJSON, AbsentValues) {
  // A record with every member unset gives an empty object, while a null record gives no bytes at
  // all.
  EXPECT_EQ(Body(Put{}), "{}");
  auto none = BuildJSON(static_cast<const record::Record*>(nullptr));
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value, "");
}

TEST(BuildJSON, Members) {
  struct Case {
    const char* name;
    std::function<void(Kinds&)> set;
    const char* want;
  };
  const Case cases[] = {
      {"empty list and map",
       [](Kinds& k) {
         // A present but empty list and map are written, unlike unset ones.
         k.L.emplace();
         k.M.emplace();
       },
       R"({"l":[],"m":{}})"},
      {"absent list element",
       [](Kinds& k) {
         // A null record element is dropped from the list.
         k.L = {{MakeEvent("a", 1), nullptr, MakeEvent("c", 3)}};
       },
       R"({"l":[{"message":"a","timestamp":1},{"message":"c","timestamp":3}]})"},
      {"leading absent elements",
       [](Kinds& k) {
         k.LI = {{std::nullopt, std::nullopt, 7}};
       },
       R"({"li":[7]})"},
      {"absent map value",
       [](Kinds& k) {
         k.M = {{{"k", std::nullopt}, {"j", "v"}}};
       },
       R"({"m":{"j":"v"}})"},
      {"map key order",
       [](Kinds& k) {
         // The expected order is uppercase before lowercase, a prefix before the longer key, and
         // the key starting with a byte above 0x7F last, after z.
         k.M = {{{"b", "1"}, {"a", "2"}, {"B", "3"}, {"ab", "4"}, {"\xc3\xa9", "5"}, {"z", "6"}}};
       },
       "{\"m\":{\"B\":\"3\",\"a\":\"2\",\"ab\":\"4\",\"b\":\"1\",\"z\":\"6\",\"\xc3\xa9\":\"5\"}}"},
      {"map of records",
       [](Kinds& k) {
         k.ME = {{{"x", MakeEvent("m", 2)}, {"y", nullptr}}};
       },
       R"({"me":{"x":{"message":"m","timestamp":2}}})"},
      {"nested record, all absent", [](Kinds& k) { k.E = std::make_shared<Event>(); },
       R"({"e":{}})"},
      {"escapes", [](Kinds& k) { k.S = std::string("\"\\\t\x01\x7f\xc3\xa9/\b\f\r\n\x1f", 13); },
       "{\"s\":\"\\\"\\\\\\t\\u0001\x7f\xc3\xa9/\\b\\f\\r\\n\\u001f\"}"},
      {"invalid utf-8 passes", [](Kinds& k) { k.S = "\xff\xfe"; }, "{\"s\":\"\xff\xfe\"}"},
      {"integers", [](Kinds& k) { k.I = -42; }, R"({"i":-42})"},
      {"zero", [](Kinds& k) { k.I = 0; }, R"({"i":0})"},
      {"int64 extremes",
       [](Kinds& k) {
         // INT64_MIN needs the full 20 characters.
         k.LI = {{INT64_MIN, INT64_MAX}};
       },
       R"({"li":[-9223372036854775808,9223372036854775807]})"},
      {"bool", [](Kinds& k) { k.B = false; }, R"({"b":false})"},
      {"time drops the fraction", [](Kinds& k) { k.T = record::Timestamp{1999ms}; }, R"({"t":1})"},
      {"time before 1970 rounds down", [](Kinds& k) { k.T = record::Timestamp{-500ms}; },
       R"({"t":-1})"},
      {"empty bytes", [](Kinds& k) { k.Blob.emplace(); }, R"({"blob":""})"},
      {"bytes",
       [](Kinds& k) {
         // Standard base64 with = padding.
         k.Blob = record::Bytes{'h', 'e', 'l', 'l', 'o'};
       },
       R"({"blob":"aGVsbG8="})"},
      {"absent bytes in a list",
       [](Kinds& k) {
         // An absent element of a bytes list is dropped.
         k.BL = {{std::nullopt, record::Bytes{1}}};
       },
       R"({"bl":["AQ=="]})"},
      {"kept out of the body",
       [](Kinds& k) {
         // All three members are set, yet none is written.
         k.Hdr = "h";
         k.Skip = "s";
         k.Ign = "i";
       },
       "{}"},
      {"other json values do not hide", [](Kinds& k) { k.Other = "o"; }, R"({"other":"o"})"},
      {"name as key", [](Kinds& k) { k.NoLoc = "n"; }, R"({"NoLoc":"n"})"},
      {"dynamic document",
       [](Kinds& k) {
         // The document's object keys come out sorted, and null members stay.
         k.Doc = std::make_shared<nlohmann::json>(
             nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":null})"));
       },
       R"({"doc":{"a":null,"b":[1,2.5,"x"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kinds k;
    c.set(k);
    EXPECT_EQ(Body(k), c.want);
  }
}

TEST(BuildJSON, LargeBytesMatchTheOneStepEncoding) {
  // The sizes straddle the 1024-byte switch to slicing and the 3072-byte slice length.
  for (size_t n : {1023u, 1024u, 3071u, 3072u, 3073u, 10000u}) {
    Kinds k;
    k.Blob.emplace(n);
    for (size_t i = 0; i < n; ++i) (*k.Blob)[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(Body(k), "{\"blob\":\"" + commons::text::Base64Encode(*k.Blob) + "\"}") << n;
  }
}

TEST(BuildJSON, IdempotencyTokensFillMarkedTextsWithoutValue) {
  testing::Tokened t;
  std::string a = Body(t), b = Body(t);
  // {"tok":"<36>","plain":"<36>"}
  ASSERT_EQ(a.size(), std::string(R"({"tok":"","plain":""})").size() + 2 * 36) << a;
  // The token starts at byte 8 and ends at byte 44, so its version character is a[22].
  EXPECT_EQ(a.substr(0, 8), R"({"tok":")");
  EXPECT_EQ(a.substr(44, 10), R"(","plain":)");
  EXPECT_EQ(a[8 + 14], '4');
  // Two builds of the same record give different tokens.
  EXPECT_NE(a, b);
  // The record itself is not changed.
  EXPECT_FALSE(t.Tok.has_value());
  EXPECT_EQ(t.Plain, "");
  // A present empty optional text is written as it is.
  t.Tok = "";
  t.Plain = "p";
  EXPECT_EQ(Body(t), R"({"tok":"","plain":"p"})");
}

TEST(BuildJSON, Payload) {
  WithPayload w;
  w.Other = "ignored";
  // With the payload member unset nothing is written; Other is never written, because only Body
  // stands for the record.
  auto none = BuildJSON(&w);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value, "");
  w.Body = MakeEvent("x", 5);
  // The member's record is written as the whole body, with no body key around it.
  EXPECT_EQ(Body(w), R"({"message":"x","timestamp":5})");
}

TEST(BuildJSON, RefusedKindsFailTheWholeBody) {
  struct Case {
    const char* name;
    std::function<void(Kinds&)> set;
    const char* text;
    const char* partial;
  };
  const Case cases[] = {
      {"int32",
       [](Kinds& k) {
         // Fields before the refused one are still written, and the partial text ends right after
         // the refused field's key.
         k.S = "a";
         k.NoLoc = "n";
         k.Small = 5;
       },
       "unsupported JSON value 5 (*int32)", R"({"s":"a","NoLoc":"n","small":)"},
      {"uint64", [](Kinds& k) { k.U = 7; }, "unsupported JSON value 7 (*uint64)", R"({"u":)"},
      {"float32", [](Kinds& k) { k.F = 1.5f; }, "unsupported JSON value 1.5 (*float32)",
       R"({"f":)"},
      {"int32 in a list", [](Kinds& k) { k.LSmall = {{1}}; }, "unsupported JSON value 1 (*int32)",
       R"({"lsmall":[)"},
      {"float in a map",
       [](Kinds& k) {
         k.MF = {{{"k", 2.0f}}};
       },
       "unsupported JSON value 2 (*float32)", R"({"mf":{"k":)"},
      {"NaN", [](Kinds& k) { k.D = std::nan(""); }, "json: unsupported value: NaN", R"({"d":)"},
      {"+Inf", [](Kinds& k) { k.D = HUGE_VAL; }, "json: unsupported value: +Inf", R"({"d":)"},
      {"-Inf", [](Kinds& k) { k.D = -HUGE_VAL; }, "json: unsupported value: -Inf", R"({"d":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kinds k;
    c.set(k);
    // Doc comes last in the record, so an earlier error stops the walk before reaching it.
    k.Doc = std::make_shared<nlohmann::json>(nlohmann::json::object());  // never reached
    auto got = BuildJSON(&k);
    ASSERT_TRUE(got.err);
    // Refused kinds name the value and its shape, while non-finite doubles fail in the number
    // writer.
    EXPECT_EQ(got.err.Text(), c.text);
    EXPECT_EQ(got.value, c.partial);
  }
}

TEST(BuildJSON, NonFiniteNumberInADocument) {
  Kinds k;
  k.Doc = std::make_shared<nlohmann::json>(nlohmann::json{{"x", -HUGE_VAL}});
  auto got = BuildJSON(&k);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "json: unsupported value: -Inf");
  // The error inside the document leaves the text cut off right after the key x.
  EXPECT_EQ(got.value, R"({"doc":{"x":)");
}

}  // namespace
}  // namespace kvo::protocol::jsonutil
