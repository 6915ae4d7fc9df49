/*
 * Tests for the four query handlers. Each test makes a request with NewRequest and, where a reply
 * is needed, installs a canned one with Reply. It then runs one handler, either directly or
 * through its NamedHandler, and checks the HTTP fields, the output record or the error. Body
 * stands in for the reply stream and records whether a handler read it and closed it. The Build
 * tests read back what was sent with SentBody. The error table checks the code, message, status
 * and request id for each kind of reply.
 */
#include "private/protocol/query/query.h"

#include <gtest/gtest.h>

#include "commons/http/stream.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"

namespace kvo::protocol::query {
namespace {

using record::make_type;
using record::member;

// This is the input record for Build. Unsupported holds a uint64, a kind the flattener has no text
// for, so setting it makes Build fail.
struct Input : record::Record {
  std::optional<int64_t> DurationSeconds;
  std::optional<std::string> RoleKrn;
  std::optional<std::string> RoleSessionName;
  std::optional<uint64_t> Unsupported;
  static const record::Type& StaticType() {
    static const record::Type t =
        make_type<Input>("Input", record::Tags{{"type", "structure"}},
                         {member<&Input::DurationSeconds>("DurationSeconds", {{"type", "integer"}}),
                          member<&Input::RoleKrn>("RoleKrn", {{"type", "string"}}),
                          member<&Input::RoleSessionName>("RoleSessionName", {{"type", "string"}}),
                          member<&Input::Unsupported>("Unsupported", {{"type", "long"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// This is the output record that Unmarshal fills from the result element's Name and Size children.
struct Output : record::Record {
  std::optional<std::string> Name;
  std::optional<int64_t> Size;
  static const record::Type& StaticType() {
    static const record::Type t =
        make_type<Output>("Output", record::Tags{{"type", "structure"}},
                          {member<&Output::Name>("Name", {{"type", "string"}}),
                           member<&Output::Size>("Size", {{"type", "integer"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// A reply body that remembers whether it was read and closed.
class Body final : public commons::http::ReadCloser {
 public:
  explicit Body(std::string data) : inner_(std::move(data)) {}
  // Marks the body as read on any Read call, even one that returns nothing, so a test can tell
  // whether a handler touched it.
  commons::errors::Result<size_t> Read(std::span<char> buf) override {
    read = true;
    return inner_.Read(buf);
  }
  // Records the close and always reports success.
  commons::errors::Error Close() override {
    closed = true;
    return {};
  }
  bool read = false;
  bool closed = false;

 private:
  commons::http::BytesReader inner_;
};

// The operation name and APIVersion set here become the Action and Version parameters, and the
// operation name also gives the AssumeRoleResult element that Unmarshal looks for. Either record
// may be null.
std::shared_ptr<kvo::request::Request> NewRequest(std::shared_ptr<record::Record> in,
                                                  std::shared_ptr<record::Record> out) {
  kvo::client::ClientInfo info;
  info.ServiceName = "tkr";
  info.APIVersion = "2011-06-15";
  info.Endpoint = "https://tkr.example.test";
  auto op = std::make_shared<kvo::request::Operation>();
  op->Name = "AssumeRole";
  op->HTTPMethod = "POST";
  op->HTTPPath = "/";
  return kvo::request::New({}, info, {}, nullptr, op, std::move(in), std::move(out));
}

// Replaces any earlier HTTPResponse on the request and returns the body, so the test can inspect
// read and closed afterwards.
std::shared_ptr<Body> Reply(kvo::request::Request& r, int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto b = std::make_shared<Body>(std::move(body));
  r.HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
  r.HTTPResponse->statusCode = status;
  for (const auto& [k, v] : headers) r.HTTPResponse->header.Add(k, v);
  r.HTTPResponse->body = b;
  return b;
}

// Reads back the body that Build stored with SetBufferBody.
std::string SentBody(kvo::request::Request& r) {
  auto all = commons::http::ReadAll(*r.HTTPRequest->body);
  return all.value;
}

TEST(QueryBuild, FormBody) {
  auto in = std::make_shared<Input>();
  in->DurationSeconds = 900;
  in->RoleKrn = "krn:kvo:iam::123456789012:role/ops";
  in->RoleSessionName = "ops agent";
  auto r = NewRequest(in, nullptr);
  BuildHandler().Fn(*r);
  ASSERT_FALSE(r->Error);
  EXPECT_EQ(BuildHandler().Name, "kvosdk.query.Build");
  EXPECT_EQ(r->HTTPRequest->method, "POST");
  EXPECT_EQ(r->HTTPRequest->header.Get("Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
  // Parameters appear in key order. Colons and slashes are percent-encoded, and the space in the
  // session name becomes a plus.
  EXPECT_EQ(SentBody(*r),
            "Action=AssumeRole&DurationSeconds=900"
            "&RoleKrn=krn%3Akvo%3Aiam%3A%3A123456789012%3Arole%2Fops"
            "&RoleSessionName=ops+agent&Version=2011-06-15");

  // A null input still sends the two fixed parameters.
  auto bare = NewRequest(nullptr, nullptr);
  Build(*bare);
  EXPECT_EQ(SentBody(*bare), "Action=AssumeRole&Version=2011-06-15");
}

TEST(QueryBuild, PresignedGoesInTheQuery) {
  auto in = std::make_shared<Input>();
  in->RoleKrn = "a b";
  auto r = NewRequest(in, nullptr);
  r->ExpireTime = std::chrono::minutes(15);
  // A preset query, used to show that the presigned query replaces it rather than appending to it.
  r->HTTPRequest->url.rawQuery = "old=1";
  Build(*r);
  ASSERT_FALSE(r->Error);
  EXPECT_EQ(r->HTTPRequest->method, "GET");
  EXPECT_EQ(r->HTTPRequest->url.rawQuery, "Action=AssumeRole&RoleKrn=a+b&Version=2011-06-15");
  EXPECT_FALSE(r->HTTPRequest->header.Has("Content-Type"));
}

TEST(QueryBuild, FlatteningFailure) {
  auto in = std::make_shared<Input>();
  in->Unsupported = 1;
  auto r = NewRequest(in, nullptr);
  // The preset PUT method, together with the absent Content-Type, shows that Build stops before
  // changing anything.
  r->HTTPRequest->method = "PUT";
  Build(*r);
  ASSERT_TRUE(r->Error);
  const auto* e = r->Error.As<kvo::kvoerr::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "SerializationError");
  EXPECT_EQ(e->Message(), "failed encoding Query request");
  EXPECT_TRUE(e->OrigErr());
  EXPECT_EQ(r->HTTPRequest->method, "PUT");
  EXPECT_FALSE(r->HTTPRequest->header.Has("Content-Type"));
}

TEST(QueryUnmarshal, FillsFromTheResultElement) {
  auto out = std::make_shared<Output>();
  auto r = NewRequest(nullptr, out);
  // The ResponseMetadata sibling of the result element is ignored; only fields inside
  // AssumeRoleResult are filled.
  auto body = Reply(*r, 200,
                    "<AssumeRoleResponse xmlns=\"urn:x\"><AssumeRoleResult><Name>n</Name>"
                    "<Size>3</Size></AssumeRoleResult><ResponseMetadata><RequestId>x</RequestId>"
                    "</ResponseMetadata></AssumeRoleResponse>");
  UnmarshalHandler().Fn(*r);
  ASSERT_FALSE(r->Error) << r->Error.Text();
  EXPECT_EQ(out->Name, "n");
  EXPECT_EQ(out->Size, 3);
  EXPECT_TRUE(body->closed);

  auto empty = std::make_shared<Output>();
  auto r2 = NewRequest(nullptr, empty);
  // An empty body decodes without error and leaves the output untouched.
  Reply(*r2, 200, "");
  Unmarshal(*r2);
  EXPECT_FALSE(r2->Error);
  EXPECT_FALSE(empty->Name);

  // With no output record, Unmarshal closes the body without reading it.
  auto r3 = NewRequest(nullptr, nullptr);
  auto unread = Reply(*r3, 200, "<x/>");
  Unmarshal(*r3);
  EXPECT_FALSE(unread->read);
  EXPECT_TRUE(unread->closed);

  auto bad = std::make_shared<Output>();
  auto r4 = NewRequest(nullptr, bad);
  // Size is an integer field, so the text "many" fails the decode, and the body is still closed.
  auto badBody = Reply(*r4, 200, "<R><Size>many</Size></R>");
  Unmarshal(*r4);
  ASSERT_TRUE(r4->Error);
  EXPECT_EQ(kvo::kvoerr::CodeOf(r4->Error), "SerializationError");
  EXPECT_EQ(r4->Error.As<kvo::kvoerr::Error>()->Message(), "failed decoding Query response");
  EXPECT_TRUE(badBody->closed);
}

// What follows the response element (another element, text) is read too;
// the result is still taken from the response.
TEST(QueryUnmarshal, ContentAfterTheResponse) {
  const std::string response =
      "<AssumeRoleResponse><AssumeRoleResult><Name>n</Name></AssumeRoleResult>"
      "</AssumeRoleResponse>";
  for (const std::string& body : {response + "\n<Extra><Size>4</Size></Extra>",
                                  response + "\ntrailing text\n", response + "<!-- done -->\n"}) {
    auto out = std::make_shared<Output>();
    auto r = NewRequest(nullptr, out);
    Reply(*r, 200, body);
    UnmarshalHandler().Fn(*r);
    ASSERT_FALSE(r->Error) << body << ": " << r->Error.Text();
    EXPECT_EQ(out->Name, "n") << body;
  }
}

TEST(QueryUnmarshalMeta, RequestIdHeader) {
  auto r = NewRequest(nullptr, nullptr);
  r->RequestID = "earlier";
  // The header lookup ignores case, so the lower-case name matches.
  Reply(*r, 200, "", {{"x-uvqn-requestid", "H"}});
  UnmarshalMetaHandler().Fn(*r);
  EXPECT_EQ(r->RequestID, "H");
  // A reply without the header resets RequestID to empty rather than keeping the earlier value.
  Reply(*r, 200, "", {{"X-Uvq-Request-Id", "other"}});
  UnmarshalMeta(*r);
  EXPECT_EQ(r->RequestID, "");
}

TEST(QueryUnmarshalError, Replies) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool failure;  // a request failure with status and request id
    const char* code;
    const char* message;
    const char* requestID;
  };
  // The first four bodies decode to a request failure carrying the status and an id taken from the
  // body, or otherwise from the header. The rest decode neither way and yield a SerializationError
  // that wraps the decode error.
  const std::vector<Case> cases = {
      {"error response", 403,
       "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not you</Message></Error>"
       "<RequestId>R</RequestId></ErrorResponse>",
       true, "AccessDenied", "not you", "R"},
      {"no request id in the body", 403,
       "<ErrorResponse xmlns=\"urn:x\"><Error><Code>AccessDenied</Code></Error></ErrorResponse>",
       true, "AccessDenied", "", "H"},
      {"no Error element", 400, "<ErrorResponse/>", true, "", "", "H"},
      {"service unavailable", 503, "<ServiceUnavailableException/>", true,
       "ServiceUnavailableException", "service is unavailable", "H"},
      {"empty", 500, "", false, "SerializationError", "failed to decode query XML error response",
       ""},
      {"plain text", 502, "Bad Gateway", false, "SerializationError",
       "failed to decode query XML error response", ""},
      {"html", 502, "<html><body>x</body></html>", false, "SerializationError",
       "failed to decode query XML error response", ""},
      {"truncated", 400, "<ErrorResponse><Error><Code>X</Code>", false, "SerializationError",
       "failed to decode query XML error response", ""},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(nullptr, nullptr);
    auto body = Reply(*r, c.status, c.body, {{"X-Uvqn-Requestid", "H"}});
    // UnmarshalMeta runs first so that the header id "H" is there to fall back on.
    UnmarshalMeta(*r);
    UnmarshalErrorHandler().Fn(*r);
    ASSERT_TRUE(r->Error) << c.name;
    const auto* e = r->Error.As<kvo::kvoerr::Error>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code(), c.code) << c.name;
    EXPECT_EQ(e->Message(), c.message) << c.name;
    const auto* f = r->Error.As<kvo::kvoerr::RequestFailure>();
    EXPECT_EQ(f != nullptr, c.failure) << c.name;
    if (f) {
      EXPECT_EQ(f->StatusCode(), c.status) << c.name;
      EXPECT_EQ(f->RequestID(), c.requestID) << c.name;
      EXPECT_FALSE(e->OrigErr()) << c.name;
    } else {
      EXPECT_TRUE(e->OrigErr()) << c.name;
    }
    // Every path, including the failed decodes, leaves the body closed.
    EXPECT_TRUE(body->closed) << c.name;
  }
}

}  // namespace
}  // namespace kvo::protocol::query
