/*
 * Checks the XML error decoders against a case table: namespaced roots, missing or repeated
 * elements, text split by child elements or CDATA, and unread trailing bytes. The table also has
 * bodies that are empty, not XML, of another root or cut short. A last test checks that a huge
 * foreign root name yields an error of bounded length.
 */
#include "private/protocol/query/xml_errors.h"

#include <gtest/gtest.h>

namespace kvo::protocol::query {
namespace {

TEST(ErrorResponse, Decoding) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    xmlErrorResponse want;
  };
  // Each want lists Code, Message and RequestID in that order. In "full" the Type element is
  // ignored and the <b> child's text is lost, which leaves two spaces in Message.
  const std::vector<Case> cases = {
      {"full",
       R"(<?xml version="1.0"?><ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>
<Message>not <b>you</b> here</Message></Error><RequestId>R</RequestId></ErrorResponse>)",
       true,
       {"AccessDenied", "not  here", "R"}},
      {"default namespace",
       R"(<ErrorResponse xmlns="urn:x"><Error><Code>C</Code></Error></ErrorResponse>)",
       true,
       {"C", "", ""}},
      {"no Error element",
       "<ErrorResponse><RequestId>R</RequestId></ErrorResponse>",
       true,
       {"", "", "R"}},
      {"later occurrence wins",
       "<ErrorResponse><Error><Code>A</Code><Code>B</Code></Error></ErrorResponse>",
       true,
       {"B", "", ""}},
      {"cdata joined",
       "<ErrorResponse><Error><Message>a<![CDATA[<b>]]>c</Message></Error></ErrorResponse>",
       true,
       {"", "a<b>c", ""}},
      {"trailing junk unread",
       "<ErrorResponse><Error><Code>C</Code></Error></ErrorResponse>junk<",
       true,
       {"C", "", ""}},
      {"nested Code not on path",
       "<ErrorResponse><Code>X</Code><Error><Detail><Code>Y</Code></Detail></Error></"
       "ErrorResponse>",
       true,
       {"", "", ""}},
      {"empty body", "", false, {}},
      {"plain text", "Bad Gateway", false, {}},
      {"html", "<html><body>oops</body></html>", false, {}},
      {"truncated", "<ErrorResponse><Error><Code>C</Code>", false, {}},
  };
  // A fresh record per case: the failing cases expect every field empty, which holds only because
  // a failed decode does not write to the output.
  for (const auto& c : cases) {
    xmlErrorResponse got;
    auto err = decodeErrorResponse(c.body, got);
    // An Error converts to true when it holds a failure, so !err means the decode succeeded.
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    EXPECT_EQ(got.Code, c.want.Code) << c.name;
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
    EXPECT_EQ(got.RequestID, c.want.RequestID) << c.name;
  }
  // A self-closing root succeeds, an unclosed root fails at end of input, and a different root
  // fails the name check.
  EXPECT_FALSE(decodeServiceUnavailable("<ServiceUnavailableException/>"));
  EXPECT_TRUE(decodeServiceUnavailable("<ServiceUnavailableException>"));
  EXPECT_TRUE(decodeServiceUnavailable("<ErrorResponse/>"));
}

TEST(ErrorResponse, ForeignDocumentGivesAShortError) {
  xmlErrorResponse got;
  // The root's local name is 1 << 20 = 1,048,576 'h' characters.
  auto err = decodeErrorResponse("<" + std::string(1 << 20, 'h') + "/>", got);
  ASSERT_TRUE(err);
  // rfind with start 0 returns 0 only when the text begins with the given prefix, so this is a
  // starts-with test.
  EXPECT_EQ(err.Text().rfind("expected element <ErrorResponse> but have <hhh", 0), 0u)
      << err.Text().substr(0, 200);
  // Only a shortened copy of the name is quoted, so the message stays within 256 bytes despite the
  // megabyte name.
  EXPECT_LE(err.Text().size(), 256u);
}

}  // namespace
}  // namespace kvo::protocol::query
