/*
 * Tests the JSON-RPC handlers against two small records, In and Out, whose fields carry location
 * names. NewRequest assembles a request from a target prefix, a version, an input and an output.
 * SentBody reads back what Build attached, and Reply installs a response whose ReplyBody remembers
 * being closed or fails its reads. The tests check the body and headers Build produces, that every
 * reading path closes the body, and how error replies map to code, message, status and request
 * identifier. They also check that oversized or deeply nested replies give short decoding errors.
 */
#include "private/protocol/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include "kvo/kvoerr/kvoerr.h"

namespace kvo::protocol::jsonrpc {
namespace {

using record::member;
using record::Tags;

struct In : record::Record {
  std::optional<std::string> Name;
  // An int32 field, which the writer-failure test expects the JSON writer to refuse.
  std::optional<int32_t> Refused;
  static const record::Type& StaticType() {
    // Built once; the fields appear in JSON as "name" and "refused".
    static const record::Type t =
        record::make_type<In>("In", Tags{{"type", "structure"}},
                              {member<&In::Name>("Name", {{"locationName", "name"}}),
                               member<&In::Refused>("Refused", {{"locationName", "refused"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

struct Out : record::Record {
  std::optional<std::string> NextToken;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<Out>(
        "Out", Tags{{"type", "structure"}},
        {member<&Out::NextToken>("NextToken", {{"locationName", "nextToken"}})});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

std::shared_ptr<request::Request> NewRequest(std::string prefix, std::string version,
                                             std::shared_ptr<record::Record> params,
                                             std::shared_ptr<record::Record> data = nullptr) {
  client::ClientInfo info;
  info.Endpoint = "http://127.0.0.1:1";
  info.TargetPrefix = std::move(prefix);
  info.JSONVersion = std::move(version);
  auto op = std::make_shared<request::Operation>();
  // This name follows the prefix in the target header.
  op->Name = "PutLogEvents";
  op->HTTPMethod = "POST";
  op->HTTPPath = "/";
  return request::New(kvo::Config{}, info, request::Handlers{}, nullptr, op, std::move(params),
                      std::move(data));
}

// The bytes the request will send; a new request sends none.
std::string SentBody(const request::Request& r) {
  // Build attaches a byte buffer, so no body, or a body of any other kind, reads as empty.
  auto* b = dynamic_cast<commons::http::BytesReader*>(r.Body.get());
  return b == nullptr ? std::string() : std::string(b->Bytes());
}

TEST(Build, BodyAndProtocolHeaders) {
  auto in = std::make_shared<In>();
  in->Name = "n";
  auto r = NewRequest("Logs_20140328", "1.1", in);
  // A preset value, to show that Build appends rather than replaces.
  r->HTTPRequest->header.Add("X-Uvq-Target", "preset");
  BuildHandler().Fn(*r);
  ASSERT_FALSE(r->Error);
  // Only Name is set, so the absent Refused is left out of the body.
  EXPECT_EQ(SentBody(*r), R"({"name":"n"})");
  // Added beside what was there, not in its place.
  EXPECT_EQ(*r->HTTPRequest->header.Values("X-Uvq-Target"),
            (std::vector<std::string>{"preset", "Logs_20140328.PutLogEvents"}));
  EXPECT_EQ(r->HTTPRequest->header.Get("Content-Type"), "application/x-uvq-json-1.1");
  EXPECT_EQ(BuildHandler().Name, "kvosdk.jsonrpc.Build");
}

TEST(Build, EmptyBodies) {
  struct Case {
    const char* name;
    std::string prefix, version;
    std::shared_ptr<record::Record> params;
    std::string body;
    bool target, content_type;
  };
  // With no prefix and nothing to send, no body is set, while a prefix forces "{}". An input with
  // every field absent writes "{}", just like no input. An empty version drops Content-Type.
  const Case cases[] = {
      {"no input, prefix", "P", "1.1", nullptr, "{}", true, true},
      {"no input, no prefix", "", "1.1", nullptr, "", false, true},
      {"all absent, prefix", "P", "1.1", std::make_shared<In>(), "{}", true, true},
      {"all absent, no prefix", "", "1.1", std::make_shared<In>(), "", false, true},
      {"no version", "P", "", nullptr, "{}", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest(c.prefix, c.version, c.params);
    Build(*r);
    ASSERT_FALSE(r->Error);
    EXPECT_EQ(SentBody(*r), c.body);
    EXPECT_EQ(r->HTTPRequest->header.Has("X-Uvq-Target"), c.target);
    EXPECT_EQ(r->HTTPRequest->header.Has("Content-Type"), c.content_type);
  }
}

TEST(Build, WriterFailureLeavesNoBodyOrHeaders) {
  auto in = std::make_shared<In>();
  // Setting Refused makes the writer fail.
  in->Refused = 1;
  auto r = NewRequest("P", "1.1", in);
  Build(*r);
  ASSERT_TRUE(r->Error);
  const auto* e = r->Error.As<kvoerr::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "SerializationError");
  EXPECT_EQ(e->Message(), "failed encoding JSON RPC request");
  EXPECT_EQ(e->OrigErr().Text(), "unsupported JSON value 1 (*int32)");
  EXPECT_EQ(SentBody(*r), "");
  // Neither header was added, because Build returned on the writer's error.
  EXPECT_TRUE(r->HTTPRequest->header.empty());
}

// A reply body that remembers being closed.
class ReplyBody final : public commons::http::ReadCloser {
 public:
  // With fail set, every read returns an error.
  explicit ReplyBody(std::string data, bool fail = false) : data_(std::move(data)), fail_(fail) {}
  commons::errors::Result<size_t> Read(std::span<char> buf) override {
    if (fail_) return {0, commons::errors::New("connection reset")};
    // Copies what fits from the read position; once all data is delivered, reads return 0.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  commons::errors::Error Close() override {
    // Records the call so each test can check that the handler closed the body.
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

std::shared_ptr<ReplyBody> Reply(request::Request& r, int status, std::string body,
                                 bool fail = false) {
  r.HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
  r.HTTPResponse->statusCode = status;
  // For example, 503 gives "503 Service Unavailable", which an empty error body reports as its
  // message.
  r.HTTPResponse->status = std::to_string(status) + " " + commons::http::StatusText(status);
  auto b = std::make_shared<ReplyBody>(std::move(body), fail);
  r.HTTPResponse->body = b;
  return b;
}

TEST(Unmarshal, FillsTheOutputAndClosesTheBody) {
  struct Case {
    const char* body;
    bool with_output;
    std::optional<std::string> token;
    const char* cause;  // prefix of the decoder's error, "" for none
  };
  // The rows are a normal reply with an extra member, an empty body (no error), text that is not
  // JSON, an array at the top, and a request with no output record, whose body is never read.
  const Case cases[] = {
      {R"({"nextToken":"t","other":1})", true, "t", ""},
      {"", true, std::nullopt, ""},
      {"<html>", true, std::nullopt, "[json.exception.parse_error"},
      {"[]", true, std::nullopt, "JSON value is not a structure"},
      {"not even read", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = std::make_shared<Out>();
    auto r = NewRequest("P", "1.1", nullptr, c.with_output ? out : nullptr);
    auto body = Reply(*r, 200, c.body);
    UnmarshalHandler().Fn(*r);
    // The body is closed on success, on failure and when it is never read.
    EXPECT_TRUE(body->closed);
    EXPECT_EQ(out->NextToken, c.token);
    if (std::string_view(c.cause).empty()) {
      EXPECT_FALSE(r->Error) << r->Error.Text();
      continue;
    }
    ASSERT_TRUE(r->Error);
    const auto* e = r->Error.As<kvoerr::Error>();
    EXPECT_EQ(e->Code(), "SerializationError");
    EXPECT_EQ(e->Message(), "failed decoding JSON RPC response");
    // rfind at position 0 tests whether the cause starts with the expected prefix.
    EXPECT_EQ(e->OrigErr().Text().rfind(c.cause, 0), 0u) << e->OrigErr().Text();
  }
  auto r = NewRequest("P", "1.1", nullptr, std::make_shared<Out>());
  // A failing read also gives SerializationError, and the body is still closed.
  auto body = Reply(*r, 200, "", /*fail=*/true);
  Unmarshal(*r);
  EXPECT_EQ(kvoerr::CodeOf(r->Error), "SerializationError");
  EXPECT_TRUE(body->closed);
}

TEST(UnmarshalError, ServiceErrors) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
    std::string request_id;
  };
  // Each row shows a different mapping: the code after '#' is kept, a plain code is kept whole,
  // only the first '#' splits, and a missing __type or message gives an empty one. Case-folded
  // keys and the later of duplicates win, while null members and nested extras are ignored. A null
  // document gives empty fields, and an empty body gives SerializationError with the status line
  // and no identifier.
  const Case cases[] = {
      {400, R"({"__type":"kvo.logs#ThrottlingException","message":"slow down"})",
       "ThrottlingException", "slow down", "rid"},
      {400, R"({"__type":"Plain","message":"m"})", "Plain", "m", "rid"},
      {400, R"({"__type":"a#b#c"})", "b#c", "", "rid"},
      {400, R"({"message":"no type"})", "", "no type", "rid"},
      {400, R"({"Message":"case","MESSAGE":"later"})", "", "later", "rid"},
      {400, R"({"message":"exact","Message":"later wins"})", "", "later wins", "rid"},
      {400, R"({"message":null,"__type":"x","extra":{"a":[1,{"b":2}]}})", "x", "", "rid"},
      {500, "null", "", "", "rid"},
      {503, "", "SerializationError", "503 Service Unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = NewRequest("P", "1.1", nullptr);
    r->RequestID = "rid";
    auto body = Reply(*r, c.status, c.body);
    UnmarshalErrorHandler().Fn(*r);
    EXPECT_TRUE(body->closed);
    ASSERT_TRUE(r->Error);
    const auto* f = r->Error.As<kvoerr::RequestFailure>();
    ASSERT_NE(f, nullptr) << r->Error.Text();
    EXPECT_EQ(f->Code(), c.code);
    EXPECT_EQ(f->Message(), c.message);
    EXPECT_EQ(f->StatusCode(), c.status);
    EXPECT_EQ(f->RequestID(), c.request_id);
    // A service error carries no underlying cause.
    EXPECT_FALSE(f->OrigErr());
  }
}

TEST(UnmarshalError, UndecodableBodies) {
  struct Case {
    const char* body;
    bool read_fails;
    const char* message;
  };
  // The rows are text that is not JSON, a number for message, an array for __type, a string or an
  // array at the top, trailing text under strict parsing, and a failing read.
  const Case cases[] = {
      {"<html>oops</html>", false, "failed decoding JSON RPC error response"},
      {R"({"message":5})", false, "failed decoding JSON RPC error response"},
      {R"({"__type":["x"]})", false, "failed decoding JSON RPC error response"},
      {R"("text")", false, "failed decoding JSON RPC error response"},
      {"[]", false, "failed decoding JSON RPC error response"},
      {R"({"message":"m"} trailing)", false, "failed decoding JSON RPC error response"},
      {"", true, "failed reading JSON RPC error response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = NewRequest("P", "1.1", nullptr);
    auto body = Reply(*r, 400, c.body, c.read_fails);
    UnmarshalError(*r);
    EXPECT_TRUE(body->closed);
    ASSERT_TRUE(r->Error);
    // A plain error: no status code, no request identifier.
    EXPECT_EQ(r->Error.As<kvoerr::RequestFailure>(), nullptr);
    const auto* e = r->Error.As<kvoerr::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "SerializationError");
    EXPECT_EQ(e->Message(), c.message);
    // The parser's or reader's error is kept as the cause.
    EXPECT_TRUE(e->OrigErr());
  }
}

// A hostile log service answers with a document nested 100,000 levels deep
// or with megabytes where a short value belongs: the handlers fail it as any
// undecodable reply, with an error text of a few lines.
TEST(UnmarshalHandlers, HostileRepliesGiveShortDecodingErrors) {
  // 100,000 levels of arrays.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string longText(1 << 20, 'x');
  std::string wide = "[0";
  for (int i = 0; i < 200000; ++i) wide += ",0";
  wide += "]";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      {"deep reply", 200, deep, "failed decoding JSON RPC response",
       "JSON nested deeper than 256 levels"},
      {"deep member", 200, R"({"nextToken":"t","x":)" + deep + "}",
       "failed decoding JSON RPC response", "JSON nested deeper than 256 levels"},
      {"wide reply", 200, wide, "failed decoding JSON RPC response",
       "JSON value is not a structure ([0,0,"},
      {"unterminated text", 200, R"({"nextToken":")" + longText,
       "failed decoding JSON RPC response", "[json.exception.parse_error"},
      {"deep error reply", 400, R"({"__type":"T","extra":)" + deep + "}",
       "failed decoding JSON RPC error response", "JSON nested deeper than 256 levels"},
      {"unterminated error text", 400, R"({"message":")" + longText,
       "failed decoding JSON RPC error response", "[json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest("P", "1.1", nullptr, std::make_shared<Out>());
    auto body = Reply(*r, c.status, c.body);
    (c.status == 200 ? UnmarshalHandler() : UnmarshalErrorHandler()).Fn(*r);
    EXPECT_TRUE(body->closed);
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(r->Error.As<kvoerr::RequestFailure>(), nullptr);
    const auto* e = r->Error.As<kvoerr::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "SerializationError");
    EXPECT_EQ(e->Message(), c.message);
    EXPECT_EQ(e->OrigErr().Text().rfind(c.cause, 0), 0u) << e->OrigErr().Text().substr(0, 300);
    // The bound covers the whole wrapped error text, not only its cause.
    EXPECT_LE(r->Error.Text().size(), 1024u) << r->Error.Text().substr(0, 300);
  }
}

TEST(UnmarshalMeta, RecordsTheRequestIdentifier) {
  auto r = NewRequest("P", "1.1", nullptr, std::make_shared<Out>());
  // The status and empty body do not matter here; only the header is read.
  Reply(*r, 400, "");
  // The next check shows that rest::UnmarshalMeta takes the request identifier from this header.
  r->HTTPResponse->header.Set("X-Uvqn-Requestid", "abc");
  UnmarshalMetaHandler().Fn(*r);
  EXPECT_EQ(r->RequestID, "abc");
  EXPECT_EQ(UnmarshalMetaHandler().Name, "kvosdk.jsonrpc.UnmarshalMeta");
  EXPECT_EQ(UnmarshalHandler().Name, "kvosdk.jsonrpc.Unmarshal");
  EXPECT_EQ(UnmarshalErrorHandler().Name, "kvosdk.jsonrpc.UnmarshalError");
}

}  // namespace
}  // namespace kvo::protocol::jsonrpc
