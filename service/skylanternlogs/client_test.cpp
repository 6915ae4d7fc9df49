/*
 * Tests the log service client against a scripted HTTP transport and, in one test, a local stub
 * server. A Provider supplies the configuration, a fixed set of core handlers and the endpoint.
 * Fixture wires the transport into the provider's HTTP client, builds a client, queues replies
 * with Reply and reads back what was sent with Seen. As the tests use them, replies are taken in
 * the order they were pushed, one per request sent. The tests cover client metadata and handler
 * lists, each operation's request shape, the JSON on the wire, error replies, discarded bodies and
 * page walks.
 */
#include <gtest/gtest.h>

#include "commons/http/scripted_transport.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/discard.h"
#include "private/protocol/jsonrpc/jsonrpc.h"
#include "service/skylanternlogs/service.h"
#include "tools/corestub/testkit.h"

namespace kvo::service::skylanternlogs {
namespace {

// The session's part: configuration, the core handlers, an explicit endpoint.
class Provider final : public client::ConfigProvider {
 public:
  // Retries are off, so a failed reply ends its request instead of being retried against the next
  // scripted reply.
  explicit Provider(std::string endpoint) : endpoint(std::move(endpoint)) {
    // With unsigned credentials, the Authorization header a test sets is sent exactly as set.
    cfg.Credentials = credentials::UnsignedCredentials();
    cfg.Region = "local";
    cfg.MaxRetries = 0;
    // Only these core handlers come from the provider. The client adds its protocol and signing
    // handlers to copies of these lists, as MetadataAndHandlers checks.
    handlers.Validate.PushBackNamed(corehandlers::ValidateEndpointHandler());
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    handlers.Build.PushBackNamed(corehandlers::SDKVersionUserAgentHandler());
    handlers.Sign.PushBackNamed(corehandlers::BuildContentLengthHandler());
    handlers.Send.PushBackNamed(corehandlers::ValidateReqSigHandler());
    handlers.Send.PushBackNamed(corehandlers::SendHandler());
    handlers.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler());
    handlers.AfterRetry.PushBackNamed(corehandlers::AfterRetryHandler());
  }
  client::Config ClientConfig(const std::string& service,
                              std::span<const kvo::Config* const> cfgs) override {
    // Records each service name asked for, so a test can count how many clients were built.
    asked.push_back(service);
    // Merges the passed configs over cfg into a new shared Config on each call.
    auto merged = std::make_shared<kvo::Config>(cfg.Copy(cfgs));
    return {merged, handlers, endpoint, cfg.Region.value_or(""), ""};
  }

  kvo::Config cfg;
  request::Handlers handlers;
  std::string endpoint;
  std::vector<std::string> asked;
};

// Here the host is only part of a URL; the scripted transport answers the requests.
constexpr const char* kEndpoint = "http://127.0.0.1:9/2016-11-01/skylantern/logs";

struct Fixture {
  std::shared_ptr<commons::http::ScriptedTransport> transport =
      std::make_shared<commons::http::ScriptedTransport>();
  Provider provider{kEndpoint};
  std::shared_ptr<SkylanternLogs> client;
  Fixture() {
    // This must be set before New, because ClientConfig copies cfg when the client is built.
    provider.cfg.HTTPClient = std::make_shared<commons::http::HTTPClient>(transport);
    client = New(provider);
  }
  // Queues one reply. Headers are added rather than set, so a name may repeat.
  void Reply(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    commons::http::HeaderMap header;
    for (auto& [k, v] : headers) header.Add(k, v);
    transport->Push(transport->Reply(status, std::move(body), std::move(header)));
  }
  std::vector<commons::http::ScriptedTransport::Exchange> Seen() const {
    return transport->Exchanges();
  }
};

// A minimal valid PutLogEvents input; its JSON form is kGoldenBody.
std::shared_ptr<PutLogEventsInput> Batch() {
  auto in = std::make_shared<PutLogEventsInput>();
  auto e = std::make_shared<InputLogEvent>();
  e->Message = "hello";
  e->Timestamp = 123;
  in->LogEvents = {{e}};
  in->LogGroupName = "/g";
  in->LogStreamName = "s";
  return in;
}

// The exact bytes PutLogEvents sends for Batch(). The Content-Length checks use its size.
constexpr std::string_view kGoldenBody =
    R"({"logEvents":[{"message":"hello","timestamp":123}],"logGroupName":"/g","logStreamName":"s"})";

std::string Last(const request::HandlerList& l) {
  // An empty list yields "" rather than calling back() on nothing.
  return l.Names().empty() ? "" : l.Names().back();
}

TEST(Client, MetadataAndHandlers) {
  Fixture f;
  // Added after the fixture built f.client, so only the new client c picks it up.
  f.provider.handlers.Build.PushBackNamed({"kvosdk.jsonrpc.Build", [](request::Request&) {}});
  auto c = New(f.provider);
  // Two clients were built: the fixture's and c.
  EXPECT_EQ(f.provider.asked, (std::vector<std::string>{"logs", "logs"}));
  const client::ClientInfo& info = c->Client->ClientInfo;
  EXPECT_EQ(info.ServiceName, "logs");
  EXPECT_EQ(info.APIVersion, "2014-03-28");
  EXPECT_EQ(info.JSONVersion, "1.1");
  EXPECT_EQ(info.TargetPrefix, "Logs_20140328");
  EXPECT_EQ(info.Endpoint, kEndpoint);
  EXPECT_EQ(info.SigningRegion, "local");
  EXPECT_EQ(info.SigningName, "");

  const request::Handlers& h = c->Client->Handlers;
  EXPECT_EQ(h.Sign.Names(),
            (std::vector<std::string>{"core.BuildContentLengthHandler", "v4.SignRequestHandler"}));
  // A name already there from the provider is not replaced: both run.
  EXPECT_EQ(h.Build.Names(),
            (std::vector<std::string>{"core.SDKVersionUserAgentHandler", "kvosdk.jsonrpc.Build",
                                      "kvosdk.jsonrpc.Build"}));
  // The protocol's unmarshal handlers are appended after the provider's.
  EXPECT_EQ(Last(h.Unmarshal), "kvosdk.jsonrpc.Unmarshal");
  EXPECT_EQ(Last(h.UnmarshalMeta), "kvosdk.jsonrpc.UnmarshalMeta");
  EXPECT_EQ(Last(h.UnmarshalError), "kvosdk.jsonrpc.UnmarshalError");
  EXPECT_EQ(c->MaxRetries(), 0);

  // Lists of their own: the provider's and the other client's stay as they were.
  EXPECT_EQ(f.provider.handlers.Sign.Len(), 1);
  // Pushing onto c's list must leave the fixture's client unchanged.
  c->Client->Handlers.Complete.PushBack([](request::Request&) {});
  EXPECT_EQ(f.client->Client->Handlers.Complete.Len(), 0);
}

// The documented operations: name, whether the reply is dropped, page tokens.
struct OpRow {
  std::string_view name;
  bool discard;
  std::string_view input_token, output_token;
  std::function<std::shared_ptr<request::Request>(SkylanternLogs&)> make;
};

// #N gives the operation name as text, and N##Request names the client method, e.g.
// PutLogEventsRequest. A null input is passed on purpose.
#define OP(N, D, IN, OUT)                                                            \
  OpRow {                                                                            \
#N, D, IN, OUT, [](SkylanternLogs & c) { return c.N##Request(nullptr).Request; } \
  }

const std::vector<OpRow>& Ops() {
  static const std::vector<OpRow> ops = {
      OP(CancelExportTask, true, "", ""),
      OP(CreateExportTask, false, "", ""),
      OP(CreateLogGroup, true, "", ""),
      OP(CreateLogStream, true, "", ""),
      OP(DeleteDestination, true, "", ""),
      OP(DeleteLogGroup, true, "", ""),
      OP(DeleteLogStream, true, "", ""),
      OP(DeleteMetricFilter, true, "", ""),
      OP(DeleteRetentionPolicy, true, "", ""),
      OP(DeleteSubscriptionFilter, true, "", ""),
      OP(DescribeDestinations, false, "nextToken", "nextToken"),
      OP(DescribeExportTasks, false, "", ""),
      OP(DescribeLogGroups, false, "nextToken", "nextToken"),
      OP(DescribeLogStreams, false, "nextToken", "nextToken"),
      OP(DescribeMetricFilters, false, "nextToken", "nextToken"),
      OP(DescribeSubscriptionFilters, false, "nextToken", "nextToken"),
      OP(FilterLogEvents, false, "nextToken", "nextToken"),
      OP(GetLogEvents, false, "nextToken", "nextForwardToken"),
      OP(ListTagsLogGroup, false, "", ""),
      OP(PutDestination, false, "", ""),
      OP(PutDestinationPolicy, true, "", ""),
      OP(PutLogEvents, false, "", ""),
      OP(PutMetricFilter, true, "", ""),
      OP(PutRetentionPolicy, true, "", ""),
      OP(PutSubscriptionFilter, true, "", ""),
      OP(TagLogGroup, true, "", ""),
      OP(TestMetricFilter, false, "", ""),
      OP(UntagLogGroup, true, "", ""),
  };
  return ops;
}
#undef OP

TEST(Operations, RequestsAsDocumented) {
  Fixture f;
  for (const OpRow& op : Ops()) {
    SCOPED_TRACE(op.name);
    auto r = op.make(*f.client);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Error);
    EXPECT_EQ(r->Operation->Name, op.name);
    EXPECT_EQ(r->HTTPRequest->method, "POST");
    // Every operation posts to the endpoint path with a trailing slash added.
    EXPECT_EQ(r->HTTPRequest->url.String(), std::string(kEndpoint) + "/");
    if (op.input_token.empty()) {
      EXPECT_EQ(r->Operation->Paginator, nullptr);
    } else {
      ASSERT_NE(r->Operation->Paginator, nullptr);
      EXPECT_EQ(r->Operation->Paginator->InputTokens,
                std::vector<std::string>{std::string(op.input_token)});
      EXPECT_EQ(r->Operation->Paginator->OutputTokens,
                std::vector<std::string>{std::string(op.output_token)});
      // Paged operations share the "limit" field and have no truncation flag.
      EXPECT_EQ(r->Operation->Paginator->LimitToken, "limit");
      EXPECT_EQ(r->Operation->Paginator->TruncationToken, "");
    }
    // An absent input becomes an empty one; the output starts empty.
    ASSERT_TRUE(r->Params);
    EXPECT_EQ(r->Params->type().name(), std::string(op.name) + "Input");
    EXPECT_EQ(kvoutil::Prettify(*r->Params), "{\n\n}");
    EXPECT_EQ(r->Data->type().name(), std::string(op.name) + "Output");

    std::vector<std::string> unmarshal = r->Handlers.Unmarshal.Names();
    // Operations with discarded replies end with the discard handler and drop the JSON
    // unmarshaller entirely, so their bodies are never parsed.
    EXPECT_EQ(unmarshal.back(),
              op.discard ? "kvosdk.shared.UnmarshalDiscardBody" : "kvosdk.jsonrpc.Unmarshal");
    EXPECT_EQ(std::count(unmarshal.begin(), unmarshal.end(), "kvosdk.jsonrpc.Unmarshal"),
              op.discard ? 0 : 1);
    // Only the protocol step: validation would refuse the empty input.
    r->Handlers.Build.Run(*r);
    // The target header is the prefix, a dot, then the operation name.
    EXPECT_EQ(r->HTTPRequest->header.Get("X-Uvq-Target"), "Logs_20140328." + std::string(op.name));
  }
  // The per-request handler changes left the client's own Unmarshal list as it was.
  EXPECT_EQ(Last(f.client->Client->Handlers.Unmarshal), "kvosdk.jsonrpc.Unmarshal");
}

TEST(PutLogEvents, OnTheWireAndBack) {
  Fixture f;
  // The unknown key "x" must not make the reply fail. The header gives the request id that is
  // checked below.
  f.Reply(
      200,
      R"({"nextSequenceToken":"t","rejectedLogEventsInfo":{"tooNewLogEventStartIndex":3},"x":1})",
      {{"X-Uvqn-Requestid", "rid-1"}});
  auto [req, out] = f.client->PutLogEventsRequest(Batch());
  req->HTTPRequest->header.Set("Authorization", "token");
  // Send returns an empty error on success.
  ASSERT_FALSE(req->Send());
  ASSERT_EQ(f.Seen().size(), 1u);
  const auto seen = f.Seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.url, "http://127.0.0.1:9/2016-11-01/skylantern/logs/");
  EXPECT_EQ(seen.body, kGoldenBody);
  EXPECT_EQ(seen.header.Get("X-Uvq-Target"), "Logs_20140328.PutLogEvents");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/x-uvq-json-1.1");
  EXPECT_EQ(seen.header.Get("Authorization"), "token");  // unsigned: left as set
  // Content-Length equals the byte count of the golden body.
  EXPECT_EQ(seen.header.Get("Content-Length"), std::to_string(kGoldenBody.size()));
  EXPECT_EQ(req->RequestID, "rid-1");
  EXPECT_EQ(out->NextSequenceToken, "t");
  ASSERT_TRUE(out->RejectedLogEventsInfo);
  EXPECT_EQ(out->RejectedLogEventsInfo->TooNewLogEventStartIndex, 3);
  // A field absent from the reply stays unset.
  EXPECT_FALSE(out->RejectedLogEventsInfo->TooOldLogEventEndIndex.has_value());
}

TEST(PutLogEvents, RefusedInputIsNeverSent) {
  Fixture f;
  // A null input becomes an empty record, which fails validation before anything is sent.
  auto [req, out] = f.client->PutLogEventsRequest(nullptr);
  ASSERT_TRUE(req->Params);
  commons::errors::Error err = req->Send();
  EXPECT_EQ(kvoerr::CodeOf(err), "InvalidParameter");
  EXPECT_TRUE(f.Seen().empty());

  auto result = f.client->PutLogEvents(nullptr);
  EXPECT_EQ(kvoerr::CodeOf(result.err), "InvalidParameter");
  // Even on failure the output record is handed back.
  ASSERT_TRUE(result.value);
  EXPECT_TRUE(f.Seen().empty());
}

TEST(PutLogEvents, ServiceErrorReply) {
  Fixture f;
  // The code is the part of __type after '#': "kvo.logs#ThrottlingException" gives
  // "ThrottlingException".
  f.Reply(400, R"({"__type":"kvo.logs#ThrottlingException","message":"slow down"})",
          {{"X-Uvqn-Requestid", "rid-2"}});
  auto result = f.client->PutLogEvents(Batch());
  ASSERT_TRUE(result.err);
  const auto* failure = result.err.As<kvoerr::RequestFailure>();
  ASSERT_NE(failure, nullptr) << result.err.Text();
  EXPECT_EQ(failure->Code(), "ThrottlingException");
  EXPECT_EQ(failure->Message(), "slow down");
  EXPECT_EQ(failure->StatusCode(), 400);
  EXPECT_EQ(failure->RequestID(), "rid-2");
  ASSERT_TRUE(result.value);
  // On error the output stays an empty record.
  EXPECT_EQ(result.value->String(), "{\n\n}");
}

TEST(Operations, DiscardedReplyAndContextOptions) {
  Fixture f;
  // CreateLogGroup discards its body, so the non-JSON reply is accepted. The second reply goes to
  // the next request sent.
  f.Reply(200, "not JSON at all");
  f.Reply(200, R"({"nextSequenceToken":"n"})");
  auto in = std::make_shared<CreateLogGroupInput>();
  in->LogGroupName = "g";
  request::Option tag = [](request::Request& r) { r.HTTPRequest->header.Set("X-Test", "1"); };
  // A single option, passed as a pointer and a count, sets a header before sending.
  auto created = f.client->CreateLogGroupWithContext(kvo::DefaultContext(), in, {&tag, 1});
  EXPECT_FALSE(created.err) << created.err.Text();
  EXPECT_EQ(f.Seen().at(0).header.Get("X-Test"), "1");
  EXPECT_EQ(f.Seen().at(0).body, R"({"logGroupName":"g"})");
  auto put = f.client->PutLogEvents(Batch());
  ASSERT_FALSE(put.err);
  EXPECT_EQ(put.value->NextSequenceToken, "n");
}

// Page walks: the pages handed over with their last-page flags.
struct Walked {
  std::vector<std::pair<std::string, bool>> pages;
  commons::errors::Error err;
};

// stop_after 0 never stops the walk. Otherwise the callback returns false once that many pages
// have been seen. Each page's group names are joined, with "?" for a group that has none.
Walked WalkGroups(Fixture& f, std::shared_ptr<DescribeLogGroupsInput> in, size_t stop_after = 0) {
  Walked w;
  w.err = f.client->DescribeLogGroupsPages(
      std::move(in), [&](DescribeLogGroupsOutput& page, bool last) {
        std::string names;
        for (const auto& g : page.LogGroups.value_or(std::vector<std::shared_ptr<LogGroup>>{})) {
          names += g->LogGroupName.value_or("?");
        }
        w.pages.emplace_back(names, last);
        // Example: with stop_after 1, the first page makes size 1, 1 < 1 is false, and the walk is
        // told to stop.
        return stop_after == 0 || w.pages.size() < stop_after;
      });
  return w;
}

using Pages = std::vector<std::pair<std::string, bool>>;

TEST(Pages, TwoPages) {
  Fixture f;
  f.Reply(200, R"({"logGroups":[{"logGroupName":"a"}],"nextToken":"T"})");
  f.Reply(200, R"({"logGroups":[{"logGroupName":"b"}]})");
  auto in = std::make_shared<DescribeLogGroupsInput>();
  // The limit is sent on every page; the token is added only from the second page on.
  in->Limit = 5;
  Walked w = WalkGroups(f, in);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.pages, (Pages{{"a", false}, {"b", true}}));
  ASSERT_EQ(f.Seen().size(), 2u);
  EXPECT_EQ(f.Seen()[0].body, R"({"limit":5})");
  EXPECT_EQ(f.Seen()[1].body, R"({"limit":5,"nextToken":"T"})");
  EXPECT_FALSE(in->NextToken.has_value());  // the caller's record is not touched
}

TEST(Pages, StoppingOnTheFirstPageStillSendsTheSecondRequest) {
  Fixture f;
  f.Reply(200, R"({"logGroups":[{"logGroupName":"a"}],"nextToken":"T"})");
  // An empty 500 body yields the SerializationError code asserted below.
  f.Reply(500, "");
  // The callback stops after page one, yet both scripted replies are consumed.
  Walked w = WalkGroups(f, nullptr, /*stop_after=*/1);
  EXPECT_EQ(w.pages, (Pages{{"a", false}}));
  EXPECT_EQ(f.Seen().size(), 2u);
  // ... and that request's failure is the walk's result.
  EXPECT_EQ(kvoerr::CodeOf(w.err), "SerializationError");
}

TEST(Pages, OnePageWithoutTokenAndFailures) {
  Fixture f;
  // An empty list gives one page with no names. It is marked last because the reply has no token.
  f.Reply(200, R"({"logGroups":[]})");
  Walked w = WalkGroups(f, nullptr);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.pages, (Pages{{"", true}}));
  // A null input is sent as an empty object.
  EXPECT_EQ(f.Seen().at(0).body, "{}");

  Fixture g;
  g.Reply(200, R"({"logGroups":[{"logGroupName":"a"}],"nextToken":"T"})");
  g.Reply(400, R"({"__type":"Denied","message":"no"})");
  Walked failed = WalkGroups(g, nullptr);
  EXPECT_EQ(failed.pages, (Pages{{"a", false}}));
  // A __type with no '#' is used whole as the code.
  EXPECT_EQ(kvoerr::CodeOf(failed.err), "Denied");
  // An absent input sends only the token on later pages.
  EXPECT_EQ(g.Seen().at(1).body, R"({"nextToken":"T"})");
}

// A stream read to its end hands back the same forward token; the walk
// follows it until the callback stops it, after one further request.
TEST(Pages, ForwardTokensAndARepeatedToken) {
  Fixture f;
  // F1, then F2 three times. A repeated token does not end the walk; only the callback does.
  f.Reply(200, R"({"events":[],"nextForwardToken":"F1","nextBackwardToken":"B"})");
  f.Reply(200, R"({"events":[],"nextForwardToken":"F2"})");
  f.Reply(200, R"({"events":[],"nextForwardToken":"F2"})");
  f.Reply(200, R"({"events":[],"nextForwardToken":"F2"})");
  auto in = std::make_shared<GetLogEventsInput>();
  in->LogGroupName = "g";
  in->LogStreamName = "s";
  in->NextToken = "start";
  std::vector<bool> lasts;
  commons::errors::Error err =
      f.client->GetLogEventsPagesWithContext(kvo::DefaultContext(), in,
                                             [&](GetLogEventsOutput&, bool last) {
                                               lasts.push_back(last);
                                               // The third callback returns false, yet a fourth
                                               // request goes out, as in the stopping test above.
                                               return lasts.size() < 3;
                                             },
                                             {});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(lasts, (std::vector<bool>{false, false, false}));
  ASSERT_EQ(f.Seen().size(), 4u);
  // Pulls out the value after "nextToken":" in a sent body. 13 is the length of that key text,
  // including its quotes and the colon.
  auto token = [&](size_t i) {
    const std::string b = f.Seen()[i].body;
    size_t at = b.find("\"nextToken\":\"");
    return at == std::string::npos ? std::string()
                                   : b.substr(at + 13, b.find('"', at + 13) - at - 13);
  };
  EXPECT_EQ(token(0), "start");
  EXPECT_EQ(token(1), "F1");
  EXPECT_EQ(token(2), "F2");
  EXPECT_EQ(token(3), "F2");
  // The caller's input keeps its own starting token.
  EXPECT_EQ(in->NextToken, "start");
}

TEST(EndToEnd, PutLogEventsReachesTheLocalLogService) {
  corestub::testkit::LocalStub stub;
  // A scripted answer keeps this test about the request itself.
  stub->Script({.method = "POST", .path = "/2016-11-01/skylantern/logs/", .body = "{}"});
  // The same provider shape with no HTTP client set, so requests go over real HTTP to the stub's
  // URL.
  Provider provider(stub.BaseUrl() + "/2016-11-01/skylantern/logs");
  auto c = New(provider);
  auto [req, out] = c->PutLogEventsRequest(Batch());
  req->HTTPRequest->header.Set("Authorization", "container-token");
  commons::errors::Error err = req->Send();
  ASSERT_FALSE(err) << err.Text();

  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/2016-11-01/skylantern/logs/");
  using corestub::testkit::FindHeader;
  EXPECT_EQ(FindHeader(r.headers, "X-Uvq-Target"), "Logs_20140328.PutLogEvents");
  EXPECT_EQ(FindHeader(r.headers, "Content-Type"), "application/x-uvq-json-1.1");
  EXPECT_EQ(FindHeader(r.headers, "Authorization"), "container-token");
  auto agent = FindHeader(r.headers, "User-Agent");
  ASSERT_TRUE(agent.has_value());
  // rfind at 0 tests for a prefix, so only the start of the user agent is pinned.
  EXPECT_EQ(agent->rfind("kvo-sdk/1.10.7 (", 0), 0u) << *agent;
  // The stub reports only the body's size, which must match the golden body's.
  EXPECT_EQ(r.bodySize, kGoldenBody.size());
}

}  // namespace
}  // namespace kvo::service::skylanternlogs
