/*
 * Tests ParseRequest against a table of complete, partial and malformed requests under small
 * limits, then checks header trimming and case-insensitive lookup, byte-at-a-time feeding and two
 * requests in one buffer. Every call passes a scan offset that the caller keeps between calls on
 * the same buffer.
 */
#include "tools/corestub/request.h"

#include <gtest/gtest.h>

namespace corestub {
namespace {

// One table row: method, target, body and keepAlive are checked only when want is kDone, and
// keepAlive defaults to true, so only the rows that expect the connection to close set it.
struct Case {
  const char* name;
  std::string input;
  ParseStatus want;
  std::string method{}, target{}, body{};
  bool keepAlive = true;
};

// A row that is not kDone checks only the status, so the partial and refused inputs never need the
// expected fields filled in.
TEST(ParseRequest, Table) {
  const Case cases[] = {
      {"get", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::kDone, "GET", "/a", ""},
      {"post with body",
       "POST /2016-11-01/functions/krn:a::b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       ParseStatus::kDone, "POST", "/2016-11-01/functions/krn:a::b", "abc"},
      {"close", "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", ParseStatus::kDone,
       "GET", "/", "", false},
      {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", ParseStatus::kDone, "GET", "/", "",
       false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ParseStatus::kDone,
       "GET", "/", ""},
      {"body not yet whole", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
       ParseStatus::kIncomplete},
      {"head not yet whole", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::kIncomplete},
      {"no version", "GET /\r\n\r\n", ParseStatus::kBad},
      {"other protocol", "GET / SPDY/3\r\n\r\n", ParseStatus::kBad},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", ParseStatus::kBad},
      {"space in header name", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", ParseStatus::kBad},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::kBad},
      {"length with junk", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", ParseStatus::kBad},
      {"lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       ParseStatus::kBad},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       ParseStatus::kBad},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       ParseStatus::kBodyTooLarge},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::kUnsupported},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       ParseStatus::kHeadersTooLarge},
  };
  // Small limits make the size rows cheap: a 300-byte header value passes 256 and gives
  // kHeadersTooLarge, and Content-Length 101 passes 100 and gives kBodyTooLarge even though no
  // body bytes follow.
  const Limits limits{.maxHeaderBytes = 256, .maxBodyBytes = 100};
  for (const auto& c : cases) {
    Request r;
    // Each row is a new buffer, so its scan offset starts at zero.
    size_t scan = 0;
    ParseResult res = ParseRequest(c.input, limits, scan, r);
    EXPECT_EQ(res.status, c.want) << c.name;
    if (c.want != ParseStatus::kDone) continue;
    // A finished request must consume exactly its own bytes; none of these inputs has anything
    // after it.
    EXPECT_EQ(res.consumed, c.input.size()) << c.name;
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.keepAlive, c.keepAlive) << c.name;
  }
}

TEST(ParseRequest, HeadersKeepEmptyValuesAndFoldNames) {
  Request r;
  size_t scan = 0;
  // The empty Authorization value must survive, and "  id 1 \t" must come back trimmed to "id 1".
  const std::string in = "GET / HTTP/1.1\r\nAuthorization:\r\nX-Uvq-InvocationId:  id 1 \t\r\n\r\n";
  // {} gives the default Limits, which these small requests stay within.
  ASSERT_EQ(ParseRequest(in, {}, scan, r).status, ParseStatus::kDone);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Authorization", ""}));
  // The header is stored as "X-Uvq-InvocationId" and looked up in lower case, so Header must
  // compare names without regard to case.
  ASSERT_NE(r.Header("x-uvq-invocationid"), nullptr);
  EXPECT_EQ(*r.Header("x-uvq-invocationid"), "id 1");
  EXPECT_EQ(r.Header("Accept"), nullptr);
}

// Fed one byte at a time, then two requests back to back.
TEST(ParseRequest, PiecesAndBackToBack) {
  const std::string one = "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  std::string buf;
  size_t scan = 0;
  Request r;
  // The buffer grows by one byte per call while scan keeps its value, so every call before the
  // last byte must say kIncomplete and only the last may say kDone.
  for (size_t i = 0; i < one.size(); ++i) {
    buf += one[i];
    ParseResult res = ParseRequest(buf, {}, scan, r);
    ASSERT_EQ(res.status, i + 1 == one.size() ? ParseStatus::kDone : ParseStatus::kIncomplete) << i;
  }
  EXPECT_EQ(r.body, "body");

  // Two requests in one buffer: the first call must stop at the end of the first request and
  // report only its bytes as consumed.
  buf = one + "GET /y HTTP/1.1\r\n\r\n";
  scan = 0;
  ParseResult first = ParseRequest(buf, {}, scan, r);
  ASSERT_EQ(first.status, ParseStatus::kDone);
  // scan is not reset after this erase, so the second call expects the offset left by the finished
  // first call to fit the shortened buffer.
  buf.erase(0, first.consumed);
  ASSERT_EQ(ParseRequest(buf, {}, scan, r).status, ParseStatus::kDone);
  EXPECT_EQ(r.target, "/y");
}

}  // namespace
}  // namespace corestub
