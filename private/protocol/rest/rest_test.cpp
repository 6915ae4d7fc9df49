/*
 * Exercises the REST helpers: an EscapePath table, ParseHeaderTime's accepted and refused forms,
 * and UnmarshalMeta. The UnmarshalMeta tests fill an Out record with one field per binding through
 * a Reply fixture, which builds a 200 response whose Data is that record. They cover the
 * identifier fallback, conversion of each supported kind and empty or absent headers. They also
 * cover how the first bad header stops the walk, how errors quote long values, JSON null and an
 * unsupported kind.
 */
#include "private/protocol/rest/rest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/text/strings.h"
#include "kvo/kvoerr/kvoerr.h"

namespace kvo::protocol::rest {
namespace {

using namespace std::chrono_literals;
using record::member;
using record::Tags;

TEST(EscapePath, Table) {
  struct Case {
    std::string_view in;
    bool sep;
    std::string_view want;
  };
  // "%41" becomes "%2541" because "%" itself is escaped, and reserved punctuation is escaped even
  // when "/" is kept.
  const Case cases[] = {
      {"a b/c~", false, "a%20b/c~"},
      {"a b/c~", true, "a%20b%2Fc~"},
      {"%41", false, "%2541"},
      {"\xc3\xa9", false, "%C3%A9"},
      {"", true, ""},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"!*'();:@&=+$,?#[]", false, "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D"},
      {std::string_view("\x00\x7f\xff", 3), false, "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePath(c.in, c.sep), c.want) << c.in;
}

// An output record with one field bound to each place the reply offers.
struct Out : record::Record {
  std::optional<std::string> Text;
  std::optional<bool> Flag;
  std::optional<int64_t> Count;
  std::optional<double> Ratio;
  std::optional<record::Timestamp> When;
  std::optional<record::Bytes> Blob;
  // A null pointer stands for an absent JSON document.
  record::JSONValue Doc;
  std::optional<std::map<std::string, std::optional<std::string>>> Meta;
  // No locationName, so the prefix is empty and every reply header is gathered.
  std::optional<std::map<std::string, std::optional<std::string>>> All;
  std::optional<int64_t> Status;
  std::optional<std::string> StatusText;  // wrong kind for a status code
  std::optional<std::string> Body;        // not bound: left alone
  std::optional<std::string> Named;       // header named after the field
  static const record::Type& StaticType() {
    // Body has no location, so it is skipped; Named has no locationName, so its header is the
    // field name.
    static const record::Type t = record::make_type<Out>(
        "Out", Tags{{"type", "structure"}},
        {
            member<&Out::Text>("Text", {{"location", "header"}, {"locationName", "X-Text"}}),
            member<&Out::Flag>("Flag", {{"location", "header"}, {"locationName", "X-Flag"}}),
            member<&Out::Count>("Count", {{"location", "header"}, {"locationName", "X-Count"}}),
            member<&Out::Ratio>("Ratio", {{"location", "header"}, {"locationName", "X-Ratio"}}),
            member<&Out::When>("When", {{"location", "header"}, {"locationName", "X-When"}}),
            member<&Out::Blob>("Blob", {{"location", "header"}, {"locationName", "X-Blob"}}),
            member<&Out::Doc>(
                "Doc", {{"location", "header"}, {"locationName", "X-Doc"}, {"type", "jsonvalue"}}),
            member<&Out::Meta>("Meta", {{"location", "headers"}, {"locationName", "x-meta-"}}),
            member<&Out::All>("All", {{"location", "headers"}}),
            member<&Out::Status>("Status", {{"location", "statusCode"}}),
            member<&Out::StatusText>("StatusText", {{"location", "statusCode"}}),
            member<&Out::Body>("Body", {{"locationName", "body"}}),
            member<&Out::Named>("Named", {{"location", "header"}}),
        });
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

struct Reply {
  // Data points at `out`, so a test reads the unmarshalled fields straight from `out`.
  std::shared_ptr<request::Request> req = std::make_shared<request::Request>();
  std::shared_ptr<Out> out = std::make_shared<Out>();
  Reply() {
    req->HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
    req->HTTPResponse->statusCode = 200;
    req->Data = out;
  }
  // Returns the fixture so calls chain; Add appends a value rather than replacing one.
  Reply& H(std::string_view k, std::string v) {
    req->HTTPResponse->header.Add(k, std::move(v));
    return *this;
  }
};

TEST(UnmarshalMeta, RequestIdentifier) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // The first header wins, an empty first one falls back to the second, and names match in any
  // case. With neither header, the result is empty.
  const Case cases[] = {
      {{{"X-Uvqn-Requestid", "a"}, {"X-Uvq-Request-Id", "b"}}, "a"},
      {{{"x-uvqn-requestid", ""}, {"x-uvq-request-id", "b"}}, "b"},
      {{{"X-UVQN-REQUESTID", "c"}}, "c"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Reply rep;
    // Preset so the cases show the earlier identifier is always replaced, even by an empty one.
    rep.req->RequestID = "from an earlier attempt";
    for (const auto& [k, v] : c.headers) rep.H(k, v);
    UnmarshalMeta(*rep.req);
    EXPECT_EQ(rep.req->RequestID, c.want);
    EXPECT_FALSE(rep.req->Error);
  }
}

TEST(UnmarshalMeta, BindsHeadersAndStatus) {
  Reply rep;
  nlohmann::json doc = {{"k", "v"}};
  rep.H("X-Text", "t")
      .H("X-Flag", "True")
      .H("X-Count", "-12")
      .H("X-Ratio", "2.5")
      .H("X-When", "Tue, 4 Jul 2017 09:05:01 GMT")
      .H("X-Blob", "aGk=")
      .H("X-Doc", commons::text::Base64Encode(doc.dump()))
      .H("X-META-OWNER-NAME", "ops")
      .H("Named", "n");
  rep.req->HTTPResponse->statusCode = 201;
  rep.out->Body = "kept";
  UnmarshalMeta(*rep.req);
  ASSERT_FALSE(rep.req->Error) << rep.req->Error.Text();
  const Out& o = *rep.out;
  EXPECT_EQ(o.Text, "t");
  EXPECT_EQ(o.Flag, true);
  EXPECT_EQ(o.Count, -12);
  EXPECT_EQ(o.Ratio, 2.5);
  // 4 Jul 2017 is day 17351 since 1970, and 17351 × 86400 + 32701 seconds = 1499159101.
  EXPECT_EQ(o.When, record::Timestamp{1499159101s});
  // "aGk=" is base64 for the two bytes of "hi".
  EXPECT_EQ(o.Blob, (record::Bytes{'h', 'i'}));
  ASSERT_TRUE(o.Doc);
  EXPECT_EQ(*o.Doc, doc);
  // X-META-OWNER-NAME is canonicalized to X-Meta-Owner-Name, then the seven-character prefix is
  // cut off.
  EXPECT_EQ(o.Meta, (std::map<std::string, std::optional<std::string>>{{"Owner-Name", "ops"}}));
  // The empty prefix gathers every header under its canonical name.
  ASSERT_TRUE(o.All.has_value());
  // Nine headers were added above, and each is stored under its canonical name.
  EXPECT_EQ(o.All->size(), 9u);
  EXPECT_EQ(o.All->at("X-Meta-Owner-Name"), "ops");
  EXPECT_EQ(o.Status, 201);
  // The statusCode binding fills only Int64 fields, so the string field stays absent.
  EXPECT_FALSE(o.StatusText.has_value());
  EXPECT_EQ(o.Body, "kept");
  EXPECT_EQ(o.Named, "n");
}

TEST(UnmarshalMeta, AbsentHeaders) {
  Reply rep;
  rep.out->Text = "had a value";
  rep.out->Count = 3;
  UnmarshalMeta(*rep.req);
  ASSERT_FALSE(rep.req->Error);
  // An empty header empties a string that held a value but leaves a number alone.
  EXPECT_EQ(rep.out->Text, "");  // a text holding a value is emptied
  EXPECT_EQ(rep.out->Count, 3);  // other kinds are left alone
  EXPECT_FALSE(rep.out->Flag.has_value());
  EXPECT_FALSE(rep.out->Doc);
  // No matching header still leaves a present, empty map.
  ASSERT_TRUE(rep.out->Meta.has_value());
  EXPECT_TRUE(rep.out->Meta->empty());

  Reply unset;
  // With no value to begin with, the string stays absent.
  UnmarshalMeta(*unset.req);
  EXPECT_FALSE(unset.out->Text.has_value());
}

TEST(UnmarshalMeta, BadHeaderStopsTheWalk) {
  struct Case {
    std::string header, value;
  };
  // Each value fails differently: not a bool, trailing text, an int64 overflow, not a number, not
  // GMT, 31 Jun, bad base64, a JSON array and bad base64 for JSON.
  const Case cases[] = {
      {"X-Flag", "yes"},
      {"X-Count", "12x"},
      {"X-Count", "99999999999999999999"},
      {"X-Ratio", "two"},
      {"X-When", "Tue, 4 Jul 2017 09:05:01 +0000"},
      {"X-When", "Tue, 31 Jun 2017 09:05:01 GMT"},
      {"X-Blob", "***"},
      {"X-Doc", commons::text::Base64Encode(std::string_view("[1]"))},
      {"X-Doc", "not base64!"},
      // Near the largest header line the transfer library takes.
      {"X-Doc", commons::text::Base64Encode(std::string(35000, '[') + std::string(35000, ']'))},
      {"X-Doc", commons::text::Base64Encode("[" + std::string(70000, '1') + "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    Reply rep;
    rep.H("X-Uvqn-Requestid", "rid").H(c.header, c.value).H("Named", "after");
    // Preset so the X-Flag case can show that a failed conversion leaves the old value in place.
    rep.out->Flag = false;
    UnmarshalMeta(*rep.req);
    ASSERT_TRUE(rep.req->Error);
    const auto* e = rep.req->Error.As<kvoerr::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "SerializationError");
    EXPECT_EQ(e->Message(), "failed to decode REST response");
    EXPECT_TRUE(e->OrigErr());
    EXPECT_LE(e->OrigErr().Text().size(), 512u) << e->OrigErr().Text().substr(0, 200);
    // The identifier is read before the field walk, so it survives the error.
    EXPECT_EQ(rep.req->RequestID, "rid");
    if (c.header == "X-Flag") {
      EXPECT_EQ(rep.out->Flag, false);
    }
    // Status and Named are declared after every header field under test, so the stopped walk never
    // reaches them.
    EXPECT_FALSE(rep.out->Status.has_value());  // later fields stay untouched
    EXPECT_FALSE(rep.out->Named.has_value());
  }
}

// An error quotes the start of a bad header value, never the whole of it,
// and cuts no character in two.
TEST(UnmarshalMeta, BadHeaderValueIsCutInTheError) {
  std::string accented;
  for (int i = 0; i < 4000; ++i) accented += "\xc3\xa9";  // é
  struct Case {
    std::string header, value, start;
  };
  // Each value is 8000 bytes. The error must begin with the given start, show "..." before the
  // closing quote and stay within 160 bytes. The accented case checks the cut falls between
  // two-byte characters, keeping the text valid UTF-8.
  const Case cases[] = {
      {"X-Flag", "y" + std::string(8000, 'x'), "parsing bool \"yxxx"},
      {"X-Count", std::string(8000, '1') + "x", "parsing int \"1111"},
      {"X-Count", std::string(8000, '9'), "parsing int \"9999"},
      {"X-Ratio", std::string(8000, '1') + "x", "parsing float \"1111"},
      {"X-Ratio", "1e" + std::string(8000, '9'), "parsing float \"1e99"},
      {"X-When", "Tue, 4 Jul 2017 09:05:01 GMT" + std::string(8000, 'x'), "parsing time \"Tue, 4"},
      {"X-Blob", std::string(8000, '*'), "illegal base64 data in \"****"},
      {"X-Doc", std::string(8000, '!'), "illegal base64 data in \"!!!!"},
      {"X-Count", accented, "parsing int \"\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value.substr(0, 20));
    Reply rep;
    rep.H(c.header, c.value);
    UnmarshalMeta(*rep.req);
    ASSERT_TRUE(rep.req->Error);
    const std::string text = rep.req->Error.As<kvoerr::Error>()->OrigErr().Text();
    const std::string shown = text.substr(0, 200);
    EXPECT_TRUE(text.starts_with(c.start)) << shown;
    EXPECT_NE(text.find("...\""), std::string::npos) << shown;
    EXPECT_LE(text.size(), 160u) << shown;
    EXPECT_TRUE(commons::text::ValidUTF8(text)) << shown;
  }
}

TEST(UnmarshalMeta, JSONNullMakesTheFieldAbsent) {
  Reply rep;
  // The field starts as an empty object so that clearing it is visible.
  rep.out->Doc = std::make_shared<nlohmann::json>(nlohmann::json::object());
  rep.H("X-Doc", commons::text::Base64Encode(std::string_view("null")));
  UnmarshalMeta(*rep.req);
  EXPECT_FALSE(rep.req->Error);
  EXPECT_FALSE(rep.out->Doc);
}

TEST(UnmarshalMeta, UnsupportedKindIsAnError) {
  struct Odd : record::Record {
    // A 32-bit integer has no case in the header conversion switch.
    std::optional<int32_t> Small;
    static const record::Type& StaticType() {
      static const record::Type t = record::make_type<Odd>(
          "Odd", std::nullopt,
          {member<&Odd::Small>("Small", {{"location", "header"}, {"locationName", "X-S"}})});
      return t;
    }
    const record::Type& type() const override { return StaticType(); }
  };
  request::Request r;
  r.HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
  r.HTTPResponse->header.Set("X-S", "1");
  auto out = std::make_shared<Odd>();
  r.Data = out;
  UnmarshalMeta(r);
  ASSERT_TRUE(r.Error);
  // "<nil>" because Small was never set.
  EXPECT_EQ(r.Error.As<kvoerr::Error>()->OrigErr().Text(),
            "Unsupported value for param <nil> (*int32)");
}

TEST(ParseHeaderTime, Forms) {
  struct Good {
    const char* text;
    std::chrono::seconds sinceEpoch;
  };
  // The 1969 case is one second before the epoch, and 29 Feb 2012 takes a one-digit hour.
  for (const Good& g : std::vector<Good>{
           {"Mon, 2 Jan 2006 15:04:05 GMT", 1136214245s},
           {"Sun, 31 Dec 1969 23:59:59 GMT", -1s},
           {"Wed, 29 Feb 2012 0:00:00 GMT", 1330473600s},
           // Every four-digit year, far beyond what nanoseconds since 1970 hold.
           {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799s},
           {"Sat, 12 Apr 2262 00:00:00 GMT", 9223372800s},
           {"Tue, 21 Sep 1677 00:12:45 GMT", -9223372035s},
           {"Wed, 1 Jan 1000 00:00:00 GMT", -30610224000s},
           {"Sat, 1 Jan 0000 00:00:00 GMT", -62167219200s},
       }) {
    auto t = ParseHeaderTime(g.text);
    ASSERT_FALSE(t.err) << g.text << ": " << t.err.Text();
    EXPECT_EQ(t.value, record::Timestamp{g.sinceEpoch}) << g.text;
  }
  // Refused in turn: missing GMT, missing comma, two-digit year, one-digit minute, hour 24,
  // unknown month, trailing space, fraction, unknown weekday, three-digit day, five-digit year and
  // three-digit year.
  for (const char* bad : {"", "Mon, 2 Jan 2006 15:04:05", "Mon 2 Jan 2006 15:04:05 GMT",
                          "Mon, 2 Jan 06 15:04:05 GMT", "Mon, 2 Jan 2006 15:4:05 GMT",
                          "Mon, 2 Jan 2006 24:00:00 GMT", "Mon, 2 Foo 2006 15:04:05 GMT",
                          "Mon, 2 Jan 2006 15:04:05 GMT ", "Mon, 2 Jan 2006 15:04:05.5 GMT",
                          "Xyz, 2 Jan 2006 15:04:05 GMT", "Mon, 123 Jan 2006 15:04:05 GMT",
                          "Fri, 31 Dec 10000 23:59:59 GMT", "Sat, 1 Jan 999 00:00:00 GMT"}) {
    EXPECT_TRUE(ParseHeaderTime(bad).err) << bad;
  }
}

}  // namespace
}  // namespace kvo::protocol::rest
