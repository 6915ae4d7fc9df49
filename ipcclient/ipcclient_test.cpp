/*
 * Tests the IPC client against a local stub server that records each request and can be scripted
 * per method and path. A twin client aimed at an unused port exercises failed sends. Each case
 * resets the stub, scripts an answer or keeps normal handling, and calls one operation. It then
 * checks the value, the error text, the single request the stub saw and the error lines the logger
 * captured. Oversized answers come from a raw server that writes bytes as given, and a scripted
 * transport checks that requests pass through the transport supplied.
 */
#include "ipcclient/ipcclient.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "commons/http/raw_server.h"
#include "commons/http/scripted_transport.h"
#include "commons/testkit/sockets.h"
#include "ipcsdk/config/config.h"
#include "logging/testkit/log_capture.h"
#include "tools/corestub/testkit.h"

namespace ipcclient {
namespace {

using corestub::ScriptedReply;
using corestub::testkit::FindHeader;
using corestub::testkit::LocalStub;
using logging::testkit::LogCapture;

// A name with colons, which the stub receives unencoded in the path, as ExpectOneRequest checks.
const std::string kFn = "krn:kvo:tessel:::function:Router";
const std::string kFnPath = "/2016-11-01/functions/" + kFn;
const std::string kWorkPath = kFnPath + "/work";

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& b) {
  return {b.begin(), b.end()};
}

// What the stub answers instead of its normal handling.
struct Reply {
  int status;
  std::string reason = "";
  corestub::HeaderList headers = {};
  std::string body = "";
  bool truncate = false;
};

class IpcClientTest : public ::testing::Test {
 protected:
  // Without a reply the stub keeps its own handling. For a POSTed work item, that queues an
  // invocation with an id the stub chooses.
  void Script(const std::string& method, const std::string& path,
              const std::optional<Reply>& reply) {
    if (!reply) return;
    stub->Script(ScriptedReply{.method = method,
                               .path = path,
                               .status = reply->status,
                               .reason = reply->reason,
                               .headers = reply->headers,
                               .body = reply->body,
                               .truncate = reply->truncate});
  }
  // Picks the client whose server is down when down is set.
  std::shared_ptr<Client> For(bool down) { return down ? downIpc : ipc; }
  std::string DownUrl(const std::string& path) const { return downBase + path; }
  // Keeps only error-level lines, each prefixed "[ERROR]-", so the operations' debug lines do not
  // count.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines()) {
      if (l.starts_with("[ERROR]-")) out.push_back(l);
    }
    return out;
  }
  // The one request the stub saw, with exactly these header names.
  void ExpectOneRequest(const std::string& method, const std::string& target,
                        std::set<std::string> names) {
    // Exactly one request, so a retried or missing send fails here.
    auto reqs = stub->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, method);
    EXPECT_EQ(reqs[0].target, target);
    std::set<std::string> got;
    for (const auto& [n, v] : reqs[0].headers) got.insert(n);
    // Host is expected as well, on top of the operation's own names.
    names.insert("Host");
    EXPECT_EQ(got, names);
    // Compared with the fixture's token, which a test may change before calling.
    EXPECT_EQ(FindHeader(reqs[0].headers, "Authorization"), token);
  }

  LocalStub stub;
  LogCapture logs{ipcsdk::config::LoggerName()};
  std::string token = "token-1";
  // Built without a transport, so it uses DefaultTransport().
  std::shared_ptr<Client> ipc = NewClient(stub.BaseUrl(), token);
  // Nothing listens on this port, so every call through downIpc fails to connect.
  std::string downBase = "http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort());
  std::shared_ptr<Client> downIpc = NewClient(downBase, token);
};

TEST_F(IpcClientTest, PostWorkItem) {
  struct Case {
    const char* name;
    std::string type;
    std::optional<Reply> reply;
    bool down;
    std::string wantErr;  // empty: success
    std::string wantId;   // "*": the stub's own id
  };
  // Statuses are checked only for the exact types "Event" (202) and "RequestResponse" (200). Lower
  // case or empty types accept even 404 or 500 and return the id header. The status text is passed
  // on as received.
  const Case cases[] = {
      {"event 202", "Event", std::nullopt, false, "", "*"},
      {"event 200", "Event", Reply{200}, false, "[" + kFn + "]: response status code: 200 OK", ""},
      {"request-response 200", "RequestResponse", std::nullopt, false, "", "*"},
      {"request-response 202", "RequestResponse", Reply{202}, false,
       "[" + kFn + "]: response status code: 202 Accepted", ""},
      {"other case, any status", "event", Reply{500, "", {{"X-Uvq-InvocationId", "id-500"}}}, false,
       "", "id-500"},
      {"empty type, any status", "", Reply{404, "", {{"X-Uvq-InvocationId", "id-404"}}}, false, "",
       "id-404"},
      {"reason as received", "Event", Reply{503, "Busy Right Now"}, false,
       "[" + kFn + "]: response status code: 503 Busy Right Now", ""},
      // The body of an answer is not read, so one cut short changes nothing.
      {"event, body cut", "Event", Reply{202, "", {{"X-Uvq-InvocationId", "id-cut"}}, "0123", true},
       false, "", "id-cut"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's requests and scripts so that each case sees one request.
    stub->Reset();
    Script("POST", kFnPath, c.reply);
    // The 7-byte payload is checked as the body size the stub received.
    auto r = ipc->PostWorkItem(kFn, "Y29udGV4dA==", c.type, Bytes("payload"));
    EXPECT_EQ(r.err ? r.err.Text() : "", c.wantErr) << c.name;
    // "*" compares with the id of the single invocation the stub queued.
    if (c.wantId == "*") {
      ASSERT_EQ(stub->Invocations().size(), 1u) << c.name;
      EXPECT_EQ(r.value, stub->Invocations()[0].invocationId) << c.name;
    } else {
      EXPECT_EQ(r.value, c.wantId) << c.name;
    }
    ExpectOneRequest(
        "POST", kFnPath,
        {"X-Uvq-Client-Context", "X-Uvq-Invocation-Type", "Authorization", "Content-Length"});
    auto req = stub->Requests()[0];
    EXPECT_EQ(FindHeader(req.headers, "X-Uvq-Invocation-Type"), c.type) << c.name;
    EXPECT_EQ(FindHeader(req.headers, "X-Uvq-Client-Context"), "Y29udGV4dA==");
    EXPECT_EQ(req.bodySize, 7u);
  }
  // Wrong statuses return errors but log nothing.
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(IpcClientTest, PostWorkItemSendsEmptyHeadersAndLogsAFailedSend) {
  // An empty token still sends an Authorization header, with an empty value, and an empty payload
  // sends Content-Length 0.
  auto empty = NewClient(stub.BaseUrl(), "");
  // Cleared so that ExpectOneRequest expects the empty Authorization value.
  token = "";
  auto r = empty->PostWorkItem(kFn, "", "Event", {});
  ASSERT_FALSE(r.err) << r.err.Text();
  ExpectOneRequest(
      "POST", kFnPath,
      {"X-Uvq-Client-Context", "X-Uvq-Invocation-Type", "Authorization", "Content-Length"});
  EXPECT_EQ(FindHeader(stub->Requests()[0].headers, "X-Uvq-Client-Context"), "");
  EXPECT_EQ(FindHeader(stub->Requests()[0].headers, "Content-Length"), "0");

  auto down = downIpc->PostWorkItem(kFn, "", "Event", Bytes("x"));
  ASSERT_TRUE(down.err);
  // A failed send's error begins with the method and the quoted URL. The rest depends on the
  // system, so only the start is checked.
  EXPECT_TRUE(down.err.Text().starts_with("Post \"" + DownUrl(kFnPath) + "\": "))
      << down.err.Text();
  // No id is given when the send fails.
  EXPECT_TRUE(down.value.empty());
  EXPECT_EQ(ErrorLines(),
            std::vector<std::string>{"[ERROR]-[" + kFn +
                                     "]: Failed to post work item: " + down.err.Text()});
}

TEST_F(IpcClientTest, GetWorkResult) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    bool down;
    std::string wantErr;
    std::string wantPayload;
    std::string wantFunctionError;
    std::string wantLog;  // after "[ERROR]-"; "*" stands for the error text
  };
  // The prefix of each expected error line, naming the function and invocation id-7.
  const std::string who = "[" + kFn + "]: [id-7] ";
  const Case cases[] = {
      {"result", Reply{200, "", {}, "the result"}, false, "", "the result", "", ""},
      {"function error", Reply{200, "", {{"X-Uvq-Function-Error", "Unhandled"}}, "trace"}, false,
       "", "trace", "Unhandled", ""},
      {"not found", Reply{404}, false, "[" + kFn + "]: response status code: 404 Not Found", "", "",
       ""},
      {"status first", Reply{500, "", {}, "abcd", true}, false,
       "[" + kFn + "]: response status code: 500 Internal Server Error", "", "", ""},
      {"body cut", Reply{200, "", {{"X-Uvq-Function-Error", "Unhandled"}}, "0123456789", true},
       false, "unexpected EOF", "", "Unhandled",
       who + "Failed to read response body: unexpected EOF"},
      {"server down", std::nullopt, true, "*", "", "", who + "Failed to get work result: *"},
  };
  for (const auto& c : cases) {
    stub->Reset();
    // Counted before the call so that only the lines this case adds are compared.
    const size_t linesBefore = ErrorLines().size();
    Script("GET", kFnPath, c.reply);
    auto r = For(c.down)->GetWorkResult(kFn, "id-7");
    std::string wantErr = c.wantErr;
    // The down server's error text is not fixed. Its start is checked, and the actual text becomes
    // the expectation, including in the log line.
    if (wantErr == "*") {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_TRUE(r.err.Text().starts_with("Get \"" + DownUrl(kFnPath) + "\": ")) << r.err.Text();
      wantErr = r.err.Text();
    }
    EXPECT_EQ(r.err ? r.err.Text() : "", wantErr) << c.name;
    EXPECT_EQ(Text(r.value.payload), c.wantPayload) << c.name;
    EXPECT_EQ(r.value.functionError, c.wantFunctionError) << c.name;
    auto lines = ErrorLines();
    std::vector<std::string> newLines(lines.begin() + static_cast<long>(linesBefore), lines.end());
    if (c.wantLog.empty()) {
      EXPECT_TRUE(newLines.empty()) << c.name;
    } else {
      std::string want = "[ERROR]-" + c.wantLog;
      // The trailing "*" is replaced by the error text itself.
      if (want.ends_with('*')) want = want.substr(0, want.size() - 1) + wantErr;
      EXPECT_EQ(newLines, std::vector<std::string>{want}) << c.name;
    }
    // The down client never reaches the stub, so there is no request to check.
    if (!c.down) {
      ExpectOneRequest("GET", kFnPath, {"X-Uvq-InvocationId", "Authorization"});
      EXPECT_EQ(FindHeader(stub->Requests()[0].headers, "X-Uvq-InvocationId"), "id-7");
    }
  }
}

TEST_F(IpcClientTest, GetWorkItem) {
  struct Case {
    const char* name;
    std::function<void(corestub::Server&)> setup;
    bool down;
    std::string wantErr;
    WorkItem want;
  };
  // EnqueueWork gives the stub an item to hand out with an id of its own. That is why "*" only
  // asks for a non-empty id.
  const Case cases[] = {
      {"queued item",
       [](corestub::Server& s) { s.EnqueueWork(kFn, "for a device", "eyJjdXN0b20iOnt9fQ=="); },
       false,
       "",
       {"*", "eyJjdXN0b20iOnt9fQ==", Bytes("for a device")}},
      {"no client context",
       [](corestub::Server& s) { s.EnqueueWork(kFn, "p", ""); },
       false,
       "",
       {"*", "", Bytes("p")}},
      {"empty body",
       [](corestub::Server& s) { s.EnqueueWork(kFn, "", ""); },
       false,
       "",
       {"*", "", {}}},
      {"unavailable",
       [](corestub::Server& s) { s.Script({.method = "GET", .path = kWorkPath, .status = 503}); },
       false,
       "[" + kFn + "]: response status code: 503 Service Unavailable",
       {}},
      // A message cut short is an error, never a smaller message.
      {"body cut",
       [](corestub::Server& s) {
         // The cut body fails the read with "unexpected EOF". GetWorkItem logs nothing for it, as
         // the empty error lines after the loop show.
         s.Script({.method = "GET",
                   .path = kWorkPath,
                   .headers = {{"X-Uvq-InvocationId", "i"}},
                   .body = "0123456789",
                   .truncate = true});
       },
       false,
       "unexpected EOF",
       {}},
  };
  for (const auto& c : cases) {
    stub->Reset();
    c.setup(*stub);
    auto r = ipc->GetWorkItem(kFn);
    EXPECT_EQ(r.err ? r.err.Text() : "", c.wantErr) << c.name;
    // "*" only requires that some id was given.
    if (c.want.invocationId == "*") {
      EXPECT_FALSE(r.value.invocationId.empty()) << c.name;
    } else {
      EXPECT_EQ(r.value.invocationId, c.want.invocationId) << c.name;
    }
    EXPECT_EQ(r.value.clientContext, c.want.clientContext) << c.name;
    EXPECT_EQ(r.value.payload, c.want.payload) << c.name;
    ExpectOneRequest("GET", kWorkPath, {"Authorization"});
  }
  // Neither error statuses nor cut bodies add error lines here.
  EXPECT_TRUE(ErrorLines().empty());

  auto down = downIpc->GetWorkItem(kFn);
  ASSERT_TRUE(down.err);
  EXPECT_TRUE(down.err.Text().starts_with("Get \"" + DownUrl(kWorkPath) + "\": "))
      << down.err.Text();
  // Only the failed send logs a line.
  EXPECT_EQ(ErrorLines(),
            std::vector<std::string>{"[ERROR]-[" + kFn +
                                     "]: Failed to get work item: " + down.err.Text()});
}

// An answer is held whole: past kMaxAnswerBody it fails the operations that
// read it, however the server frames it, instead of growing the process;
// an invocation needs only the head of its answer.
TEST_F(IpcClientTest, AnswersPastTheLimitFailTheOperationsThatReadThem) {
  using commons::http::BodyTooLargeError;
  using commons::http::RawServer;
  // A head without its closing blank line, so that each framing below can complete it.
  auto head = [](const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nX-Uvq-InvocationId: id-big\r\n" +
           "X-Uvq-Function-Error: Unhandled\r\n";
  };
  // Chunked framing gives no total up front. Chunks of 0x4000 = 16384 bytes keep arriving, so the
  // limit can only be met while reading.
  auto endless = [&](const std::string& status) {
    return RawServer::Reply{head(status) + "Transfer-Encoding: chunked\r\n\r\n", false,
                            "4000\r\n" + std::string(16384, 'c') + "\r\n", 16 * kMaxAnswerBody};
  };
  // Sends only the head, with a Content-Length one byte over the limit. No body bytes follow, so a
  // too-large error can only come from the announced length.
  auto announced = [&](const std::string& status) {
    return RawServer::Reply{head(status) + "Content-Length: " + std::to_string(kMaxAnswerBody + 1) +
                            "\r\n\r\n"};
  };
  const std::string tooLargeText =
      "response body larger than " + std::to_string(kMaxAnswerBody) + " bytes";
  using Answer = std::function<RawServer::Reply(const std::string&)>;
  // Every operation is checked against both framings.
  for (const Answer& answer : {Answer(endless), Answer(announced)}) {
    {
      // Each raw server is given a single reply, so every call gets a fresh server.
      RawServer server({answer("200 OK")});
      auto item = NewClient(server.Url(""), token)->GetWorkItem(kFn);
      ASSERT_TRUE(item.err);
      const auto* tooLarge = item.err.As<BodyTooLargeError>();
      ASSERT_NE(tooLarge, nullptr) << item.err.Text();
      EXPECT_EQ(tooLarge->Limit(), kMaxAnswerBody);
      EXPECT_TRUE(item.value.payload.empty());
      // The id header was sent, but the item is filled only after its body is read, so the id
      // stays empty.
      EXPECT_TRUE(item.value.invocationId.empty());
    }
    {
      RawServer server({answer("200 OK")});
      auto result = NewClient(server.Url(""), token)->GetWorkResult(kFn, "id-7");
      ASSERT_NE(result.err.As<BodyTooLargeError>(), nullptr) << result.err.Text();
      EXPECT_TRUE(result.value.payload.empty());
      // The function error comes from the head, which is taken before the body fails.
      EXPECT_EQ(result.value.functionError, "Unhandled");
      ASSERT_FALSE(ErrorLines().empty());
      // GetWorkResult logs the body failure with the transport's too-large text.
      EXPECT_EQ(ErrorLines().back(),
                "[ERROR]-[" + kFn + "]: [id-7] Failed to read response body: " + tooLargeText);
    }
    {
      RawServer server({answer("202 Accepted")});
      // Posting reads only the head, so an oversized body does not fail it.
      auto id = NewClient(server.Url(""), token)->PostWorkItem(kFn, "", "Event", Bytes("p"));
      ASSERT_FALSE(id.err) << id.err.Text();
      EXPECT_EQ(id.value, "id-big");
    }
  }

  // The largest answer taken.
  stub->EnqueueWork(kFn, std::string(kMaxAnswerBody, 'p'), "");
  auto largest = ipc->GetWorkItem(kFn);
  ASSERT_FALSE(largest.err) << largest.err.Text();
  // A body of exactly kMaxAnswerBody bytes is accepted, so the limit is inclusive.
  EXPECT_EQ(largest.value.payload.size(), kMaxAnswerBody);
}

// The name goes into the path unchecked, so an empty one gives two slashes in a row.
TEST_F(IpcClientTest, EmptyFunctionNameDoublesTheSlash) {
  stub->EnqueueWork("", "x", "");
  auto r = ipc->GetWorkItem("");
  ASSERT_FALSE(r.err) << r.err.Text();
  ExpectOneRequest("GET", "/2016-11-01/functions//work", {"Authorization"});
}

TEST_F(IpcClientTest, PostWorkResult) {
  // The stub records a work result with its id and body.
  ASSERT_FALSE(ipc->PostWorkResult(kFn, "id-1", Bytes("done")));
  ExpectOneRequest("POST", kWorkPath, {"X-Uvq-InvocationId", "Authorization", "Content-Length"});
  ASSERT_EQ(stub->WorkResults().size(), 1u);
  EXPECT_EQ(stub->WorkResults()[0].invocationId, "id-1");
  EXPECT_EQ(stub->WorkResults()[0].body, "done");

  stub->Reset();
  // An empty result still carries Content-Length 0.
  ASSERT_FALSE(ipc->PostWorkResult(kFn, "id-2", {}));
  EXPECT_EQ(FindHeader(stub->Requests()[0].headers, "Content-Length"), "0");

  // The stub is not reset again, so this scripted 500 answers the next POST on the work path.
  Script("POST", kWorkPath, Reply{500});
  EXPECT_EQ(ipc->PostWorkResult(kFn, "id-3", Bytes("x")).Text(),
            "[" + kFn + "]: response status code: 500 Internal Server Error");
  EXPECT_TRUE(ErrorLines().empty());

  Error down = downIpc->PostWorkResult(kFn, "id-4", Bytes("x"));
  ASSERT_TRUE(down);
  // The failed send is the only logged line, and it includes the invocation id.
  EXPECT_EQ(ErrorLines(),
            std::vector<std::string>{"[ERROR]-[" + kFn +
                                     "]: [id-4] Failed to post work result: " + down.Text()});
}

TEST_F(IpcClientTest, PostHandlerErr) {
  // The message holds characters that HTML-safe JSON escaping rewrites.
  const Error handlerErr = commons::errors::New("bad <thing> & \"co\"");
  ASSERT_FALSE(ipc->PostHandlerErr(kFn, "id-1", handlerErr));
  ExpectOneRequest(
      "POST", kWorkPath,
      {"X-Uvq-InvocationId", "X-Uvq-Function-Error", "Authorization", "Content-Length"});
  ASSERT_EQ(stub->HandlerErrors().size(), 1u);
  const corestub::WorkAnswer got = stub->HandlerErrors()[0];
  EXPECT_EQ(got.invocationId, "id-1");
  EXPECT_EQ(got.functionError, "Handled");
  EXPECT_EQ(got.body, R"({"errorMessage":"bad \u003cthing\u003e \u0026 \"co\""})");
  // The Handled header makes the stub record a handler error instead of a work result.
  EXPECT_TRUE(stub->WorkResults().empty());

  Script("POST", kWorkPath, Reply{500});
  EXPECT_EQ(ipc->PostHandlerErr(kFn, "id-2", handlerErr).Text(),
            "[" + kFn + "]: [id-2] response status code: 500");
  EXPECT_TRUE(ErrorLines().empty());

  Error down = downIpc->PostHandlerErr(kFn, "id-3", handlerErr);
  ASSERT_TRUE(down);
  // A request that cannot be made at all has its own line.
  Error unbuildable = NewClient(stub.BaseUrl(), "a\nb")->PostHandlerErr(kFn, "id-4", handlerErr);
  ASSERT_TRUE(unbuildable);
  // A line feed in the token makes the request unbuildable, which logs "Failed to post handle
  // err". A failed send to the down server logs "Failed to post work result".
  EXPECT_EQ(ErrorLines(),
            (std::vector<std::string>{
                "[ERROR]-[" + kFn + "]: [id-3] Failed to post work result: " + down.Text(),
                "[ERROR]-[" + kFn + "]: [id-4] Failed to post handle err: " + unbuildable.Text()}));
}

TEST_F(IpcClientTest, EveryRequestGoesThroughTheTransportGiven) {
  // Replies are used in the order pushed: the first answers GetWorkItem and the second answers
  // PostWorkResult.
  auto transport = std::make_shared<commons::http::ScriptedTransport>();
  commons::http::HeaderMap itemHeader;
  itemHeader.Set("X-Uvq-InvocationId", "i");
  transport->Push(transport->Reply(200, "x", itemHeader));
  transport->Push(transport->Reply(200));
  auto scripted = NewClient(stub.BaseUrl(), token, transport);
  auto item = scripted->GetWorkItem(kFn);
  ASSERT_FALSE(item.err) << item.err.Text();
  EXPECT_EQ(item.value.invocationId, "i");
  EXPECT_EQ(Text(item.value.payload), "x");
  EXPECT_FALSE(scripted->PostWorkResult(kFn, "i", {}));
  std::vector<std::string> seen;
  for (const auto& ex : transport->Exchanges()) seen.push_back(ex.method + " " + ex.url);
  // URLs are still built from the stub's base, yet the stub sees no request because the transport
  // answers by itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET " + stub.BaseUrl() + kWorkPath,
                                            "POST " + stub.BaseUrl() + kWorkPath}));
  EXPECT_TRUE(stub->Requests().empty());
  // Every answer's body is closed, read or not.
  EXPECT_EQ(transport->BodiesClosed(), 2);
}

}  // namespace
}  // namespace ipcclient
