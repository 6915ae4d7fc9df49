/*
 * Checks UnmarshalXML end to end through two record types. Their member tags exercise each reader:
 * nested structures; integer, boolean, double and timestamp scalars; wrapped and flattened lists
 * and maps; a renamed element; and a field found as an attribute. Decode tokenizes a string and
 * unmarshals it, using the wrapper name OpResult unless told otherwise. The tests cover where
 * fields are found, what empty or absent elements leave behind, which inputs each scalar parser
 * refuses, that a refused value keeps earlier fields, and that a malformed document decodes
 * nothing.
 */
#include "private/protocol/xml/xmlutil/unmarshal.h"

#include <gtest/gtest.h>

namespace kvo::protocol::xmlutil {
namespace {

using record::make_type;
using record::member;

// A nested record with a string and a timestamp, used both as a single structure field and as the
// member type of a flattened list.
struct Creds : record::Record {
  std::optional<std::string> AccessKeyId;
  std::optional<record::Timestamp> Expiration;
  static const record::Type& StaticType() {
    static const record::Type t =
        make_type<Creds>("Creds", record::Tags{{"type", "structure"}},
                         {member<&Creds::AccessKeyId>("AccessKeyId", {{"type", "string"}}),
                          member<&Creds::Expiration>("Expiration", {{"type", "timestamp"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// Text is read from an element named "text" through locationName. Id has locationName ":id", the
// key form findElem uses for an unprefixed attribute named id.
struct Out : record::Record {
  std::shared_ptr<Creds> Credentials;
  std::optional<int64_t> Size;
  std::optional<bool> Flag;
  std::optional<double> Ratio;
  std::optional<std::string> Text;
  std::optional<std::vector<std::optional<std::string>>> Wrapped;
  std::optional<std::vector<std::shared_ptr<Creds>>> Flat;
  std::optional<std::map<std::string, std::optional<std::string>>> Map;
  std::optional<std::map<std::string, std::optional<std::string>>> FlatMap;
  std::optional<std::string> Id;
  std::optional<uint64_t> Unsigned;
  static const record::Type& StaticType() {
    static const record::Type t = make_type<Out>(
        "Out", record::Tags{{"type", "structure"}},
        {
            member<&Out::Credentials>("Credentials", {{"type", "structure"}}),
            member<&Out::Size>("Size", {{"type", "integer"}}),
            member<&Out::Flag>("Flag", {{"type", "boolean"}}),
            member<&Out::Ratio>("Ratio", {{"type", "double"}}),
            member<&Out::Text>("Text", {{"type", "string"}, {"locationName", "text"}}),
            member<&Out::Wrapped>("Wrapped", {{"type", "list"}, {"locationNameList", "item"}}),
            member<&Out::Flat>(
                "Flat", {{"type", "list"}, {"flattened", "true"}, {"locationNameList", "Entry"}}),
            member<&Out::Map>("Map", {{"type", "map"}}),
            member<&Out::FlatMap>("FlatMap", {{"type", "map"},
                                              {"flattened", "true"},
                                              {"locationNameKey", "K"},
                                              {"locationNameValue", "V"}}),
            member<&Out::Id>("Id", {{"type", "string"}, {"locationName", ":id"}}),
            member<&Out::Unsigned>("Unsigned", {{"type", "long"}}),
        });
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// Top-level elements that contain a child named after the wrapper are read through that child.
commons::errors::Error Decode(Out& out, const std::string& doc,
                              std::string_view wrapper = "OpResult") {
  Tokenizer tok(doc);
  return UnmarshalXML(out, tok, wrapper);
}

TEST(UnmarshalXML, FillsFromTheWrapper) {
  Out out;
  // Size is negative, Flag is "True" with a capital, Ratio is in exponent form, and the text keeps
  // its surrounding spaces. Unknown matches no field and is skipped.
  ASSERT_FALSE(Decode(out, R"(<?xml version="1.0"?>
<OpResponse xmlns="urn:svc"><OpResult>
  <Credentials><AccessKeyId>AK</AccessKeyId><Expiration>2026-12-13T01:02:03.5Z</Expiration></Credentials>
  <Size>-42</Size><Flag>True</Flag><Ratio>1.5e3</Ratio><text> spaced </text>
  <Wrapped><item>a</item><item>b</item></Wrapped>
  <Entry><AccessKeyId>one</AccessKeyId></Entry><Entry><AccessKeyId>two</AccessKeyId></Entry>
  <Map><entry><key>k1</key><value>v1</value></entry><entry><key>k2</key><value>v2</value></entry></Map>
  <FlatMap><K>a</K><V>1</V></FlatMap><FlatMap><K>b</K><V>2</V></FlatMap>
  <Unknown>ignored</Unknown>
</OpResult></OpResponse>)"));
  ASSERT_TRUE(out.Credentials);
  EXPECT_EQ(out.Credentials->AccessKeyId, "AK");
  EXPECT_EQ(out.Credentials->Expiration,
            record::Timestamp(std::chrono::seconds(1797123723) + std::chrono::milliseconds(500)));
  EXPECT_EQ(out.Size, -42);
  EXPECT_EQ(out.Flag, true);
  EXPECT_EQ(out.Ratio, 1500.0);
  EXPECT_EQ(out.Text, " spaced ");
  EXPECT_EQ(out.Wrapped, (std::vector<std::optional<std::string>>{"a", "b"}));
  ASSERT_TRUE(out.Flat);
  ASSERT_EQ(out.Flat->size(), 2u);
  // Flat's Entry elements stand directly in OpResult, one member each.
  EXPECT_EQ((*out.Flat)[1]->AccessKeyId, "two");
  EXPECT_EQ(out.Map,
            (std::map<std::string, std::optional<std::string>>{{"k1", "v1"}, {"k2", "v2"}}));
  // FlatMap repeats, and each element holds one pair under the K and V names from its tags.
  EXPECT_EQ(out.FlatMap,
            (std::map<std::string, std::optional<std::string>>{{"a", "1"}, {"b", "2"}}));
}

TEST(UnmarshalXML, NoElementsLeaveTheRecordUntouched) {
  // An empty string, a prolog with only a comment, and bare whitespace all give a tree without
  // elements. So no field is touched and no error comes back.
  for (const char* doc : {"", "<?xml version=\"1.0\"?><!-- only a comment -->", "  \n"}) {
    Out out;
    out.Text = "kept";
    EXPECT_FALSE(Decode(out, doc)) << doc;
    EXPECT_EQ(out.Text, "kept");
    EXPECT_FALSE(out.Credentials);
  }
}

// A reply of plain text holds no element and so fills nothing, without an
// error; text before the first element does not hide it.
TEST(UnmarshalXML, TextOutsideElementsIsNoError) {
  for (const char* doc :
       {"Service Unavailable", "<?xml version=\"1.0\"?>\nService Unavailable\n"}) {
    Out out;
    out.Text = "kept";
    EXPECT_FALSE(Decode(out, doc)) << doc;
    EXPECT_EQ(out.Text, "kept");
  }
  Out out;
  const auto err =
      Decode(out, "Note &amp; more\n<OpResponse><OpResult><Size>3</Size></OpResult></OpResponse>");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Size, 3);
}

TEST(UnmarshalXML, RootDecodedWithoutWrapperAndEmptyShapes) {
  Out out;
  // Root has no OpResult child, so Root itself is read.
  ASSERT_FALSE(Decode(out,
                      "<Root><Size>1</Size><Size>2</Size><Wrapped/><Map/><text></text>"
                      "<Credentials><AccessKeyId>a</AccessKeyId></Credentials>"
                      "<Credentials><Expiration>2006-01-02T15:04:05Z</Expiration></Credentials>"
                      "</Root>"));
  EXPECT_EQ(out.Size, 2);     // the later element wins
  EXPECT_FALSE(out.Wrapped);  // a wrapped list without members stays absent
  ASSERT_TRUE(out.Map);       // a map element always gives a map
  EXPECT_TRUE(out.Map->empty());
  EXPECT_EQ(out.Text, "");       // present and empty
  ASSERT_TRUE(out.Credentials);  // both elements merge into one record
  EXPECT_EQ(out.Credentials->AccessKeyId, "a");
  EXPECT_TRUE(out.Credentials->Expiration);
}

TEST(UnmarshalXML, TimestampsOfAnyFourDigitYear) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
  };
  // Years 0001 through 9999 all convert. The expected values are seconds since 1970, negative
  // before it, and the last case carries nine fraction digits that floor removes.
  for (const Case& c : std::vector<Case>{{"0001-01-01T00:00:00Z", -62135596800},
                                         {"0260-01-02T15:04:05Z", -53962275355},
                                         {"9999-12-31T23:59:59.999999999Z", 253402300799}}) {
    Out out;
    ASSERT_FALSE(Decode(out, std::string("<R><Credentials><Expiration>") + c.text +
                                 "</Expiration></Credentials></R>"))
        << c.text;
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*out.Credentials->Expiration)
                  .time_since_epoch()
                  .count(),
              c.unixSeconds)
        << c.text;
  }
}

TEST(UnmarshalXML, AttributeSearch) {
  Out out;
  // An empty wrapper name matches no child, so Root itself is read. Id has no element, so it comes
  // from the id attribute on Size, Root's last child.
  ASSERT_FALSE(Decode(out, "<Root><Size id=\"x\">3</Size></Root>", ""));
  EXPECT_EQ(out.Id, "x");  // found on the last child's start tag
  EXPECT_EQ(out.Size, 3);
}

TEST(UnmarshalXML, ScalarErrorsKeepEarlierFields) {
  // Each entry fails in one reader: a leading space, twenty digits, empty text, "yes", overflow to
  // infinity, "x", a missing Z, February 30, ten fraction digits, and a field of type long.
  for (const char* bad :
       {"<Size> 1</Size>", "<Size>99999999999999999999</Size>", "<Size></Size>", "<Flag>yes</Flag>",
        "<Ratio>1e999</Ratio>", "<Ratio>x</Ratio>",
        "<Credentials><Expiration>2006-01-02T15:04:05</Expiration></Credentials>",
        "<Credentials><Expiration>2006-02-30T15:04:05Z</Expiration></Credentials>",
        "<Credentials><Expiration>2006-01-02T15:04:05.1234567891Z</Expiration></Credentials>",
        "<Unsigned>1</Unsigned>"}) {
    Out out;
    out.Size = 7;
    // Credentials comes before the bad element, so it is already filled when the error comes.
    std::string doc =
        std::string("<R><Credentials><AccessKeyId>t</AccessKeyId></Credentials>") + bad + "</R>";
    auto err = Decode(out, doc);
    EXPECT_TRUE(err) << bad;
    ASSERT_TRUE(out.Credentials) << bad;
    EXPECT_EQ(out.Credentials->AccessKeyId, "t") << bad;
    // A refused Size keeps its earlier value 7, since scalars are written only on success.
    if (std::string_view(bad).starts_with("<Size")) {
      EXPECT_EQ(out.Size, 7) << bad;
    }
  }
}

TEST(UnmarshalXML, EveryTopLevelElementIsDecoded) {
  struct Case {
    const char* name;
    std::string doc;
    std::optional<int64_t> size;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"wrapper in the first, none in the second",
       "<OpResponse><OpResult><Size>1</Size></OpResult></OpResponse><Extra><text>t</text></Extra>",
       1, "t"},
      {"same name twice, the later wins", "<R><Size>1</Size></R><R><Size>2</Size></R>", 2,
       std::nullopt},
      {"trailing text", "<?xml version=\"1.0\"?>\n<R><Size>1</Size></R>\nService Unavailable", 1,
       std::nullopt},
      {"comment between", "<R><Size>1</Size></R><!-- c --><S><text>x</text></S>", 1, "x"},
  };
  for (const auto& c : cases) {
    Out out;
    auto err = Decode(out, c.doc);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(out.Size, c.size) << c.name;
    EXPECT_EQ(out.Text, c.text) << c.name;
  }

  // Malformed content after the first element fails the whole reply, as a
  // malformed first element does: nothing is decoded.
  Out out;
  // The second R is never closed, so the tokenizer fails before any field is written. Size stays
  // absent even though the first R was complete.
  auto err = Decode(out, "<R><Size>1</Size></R><R><Size>2</Size>");
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<SyntaxError>(), nullptr);
  EXPECT_FALSE(out.Size);
}

TEST(UnmarshalXML, ErrorTextsQuoteAShortPrefix) {
  const std::string junk(1 << 20, 'z');
  for (const std::string& field :
       {"<Size>" + junk + "</Size>", "<Size>1" + std::string(1 << 20, '0') + "</Size>",
        "<Flag>" + junk + "</Flag>", "<Ratio>" + junk + "</Ratio>",
        "<Credentials><Expiration>" + junk + "</Expiration></Credentials>"}) {
    Out out;
    auto err = Decode(out, "<R>" + field + "</R>");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("parsing \"", 0), 0u) << err.Text().substr(0, 200);
    EXPECT_LE(err.Text().size(), 256u) << err.Text().substr(0, 200);
  }
}

TEST(UnmarshalXML, MalformedReplyIsAnError) {
  Out out;
  // The only element is never closed.
  auto err = Decode(out, "<R><Size>1</Size>");
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<SyntaxError>(), nullptr);
  EXPECT_FALSE(out.Size);  // nothing of the tree is decoded
}

}  // namespace
}  // namespace kvo::protocol::xmlutil
