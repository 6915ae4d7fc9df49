/*
 * Exercises the corestub HTTP server end to end over real sockets. Coverage runs through the
 * long-poll work queue, invocation answers by type, the log service, the /_stub/ control
 * interface, scripted and optional stalls and their release, malformed input, record limits, lean
 * modes and the built program. Tests use either LocalStub, whose operator-> reaches the running
 * Server, or a Server built from Options with port 0 whose Start returns a falsy error on success.
 * Call sends one request and reads the whole answer, while raw Dial and Exchange give byte-level
 * control for pipelining, half-closing and pending requests. Tests wait on the server's Counters
 * through WaitUntil instead of sleeping, so each step begins only once the stub has reached the
 * state under test.
 */
#include "tools/corestub/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "commons/http/transport.h"
#include "commons/testkit/child.h"
#include "commons/testkit/sockets.h"
#include "tools/corestub/testkit.h"

namespace corestub {
namespace {

using commons::testkit::Child;
using commons::testkit::Dial;
using commons::testkit::Fd;
using nlohmann::json;
using testkit::LocalStub;
using namespace std::chrono_literals;

// Function name used inside request paths; tests that queue items under other names check that
// nothing crosses over to this one.
const std::string kFn = "krn:kvo:tessel:::function:Gateway";
// Work path of kFn: a GET takes the next queued item (or is held until one exists) and a POST
// delivers a result for an invocation id.
const std::string kWork = "/2016-11-01/functions/" + kFn + "/work";

using Header = std::pair<std::string, std::string>;

// An answer of the stub, body read whole.
struct Answer {
  // Stays zero when the round trip failed, because Call then returns a default Answer.
  int statusCode = 0;
  // Status line after the version, for example "202 Accepted", so tests check the reason phrase as
  // well as the code.
  std::string status;
  commons::http::HeaderMap headers;
  std::string body;
};

// Sends one request through the default HTTP client and reads the body to the end. A transport or
// read error is a non-fatal test failure; the default Answer is then returned, so the caller's own
// checks fail on empty values instead of touching a missing response.
Answer Call(const std::string& method, const std::string& url, const std::string& body = "",
            const std::vector<Header>& headers = {}) {
  commons::http::HTTPRequest req;
  req.method = method;
  req.url = commons::http::ParseURL(url).value;
  for (const auto& [name, value] : headers) req.header.SetAsGiven(name, value);
  // A reader is attached even for an empty body, so every request goes out with a body source.
  req.body = std::make_shared<commons::http::BytesReader>(body);
  auto r = commons::http::DefaultHTTPClient()->RoundTrip(req);
  EXPECT_FALSE(r.err) << r.err.Text();
  if (r.err) return {};
  auto all = commons::http::ReadAll(*r.value->body);
  EXPECT_FALSE(all.err) << all.err.Text();
  return {r.value->statusCode, r.value->status, r.value->header, all.value};
}

// Raw bytes in, everything the stub sends until it closes.
std::string Exchange(int port, const std::string& bytes) {
  // EXPECT rather than ASSERT: a helper returning a value cannot use ASSERT, so a failed dial is
  // reported and the exchange goes on.
  const Fd fd = Dial(static_cast<uint16_t>(port), 10s);
  EXPECT_TRUE(fd);
  EXPECT_TRUE(commons::testkit::WriteAll(fd.get(), bytes));
  // Returns only when the stub closes its side, so callers send requests the stub answers and then
  // closes on, such as malformed or HTTP/1.0 ones.
  return commons::testkit::ReadAll(fd.get());
}

// Proves a GET on the work path is parked until an item arrives and that the parked GET does not
// block other connections.
TEST(CoreStub, WorkItemGetWaitsWithoutHoldingUpOthers) {
  LocalStub stub;
  // Call blocks until the stub answers, so the GET runs on its own thread while the main thread
  // acts.
  std::thread poller([&] {
    auto r = Call("GET", stub.BaseUrl() + kWork);
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.body, "late item");
    EXPECT_EQ(r.headers.Get("X-Uvq-Client-Context"), "e30=");
    EXPECT_FALSE(r.headers.Get("X-Uvq-InvocationId").empty());
  });
  // The item must be queued only after the GET is parked; otherwise the GET would find it queued
  // and the held path would go untested.
  ASSERT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().waiting == 1; }, 5s));
  // Another connection is served while the GET is held.
  auto inv = Call("POST", stub.BaseUrl() + "/2016-11-01/functions/other", "x",
                  {{"X-Uvq-Invocation-Type", "Event"}});
  // The Event invocation is answered while the poller is still parked.
  EXPECT_EQ(inv.status, "202 Accepted");
  // The client context given here comes back verbatim in the parked GET's X-Uvq-Client-Context
  // header.
  stub->EnqueueWork(kFn, "late item", "e30=");
  poller.join();
  // Counts items handed to pollers, here the single late item.
  EXPECT_EQ(stub->GetCounters().workItemsServed, 1u);
}

// Items queued before any GET come out first in, first out per function, and an item queued for
// another function is never served on kFn's path.
TEST(CoreStub, ItemsQueueInOrderAndFunctionsAreApart) {
  LocalStub stub;
  // EnqueueWork returns the invocation id that the serving GET carries in X-Uvq-InvocationId.
  const std::string a = stub->EnqueueWork(kFn, "first", "");
  const std::string b = stub->EnqueueWork(kFn, "second", "");
  stub->EnqueueWork("another", "not mine", "");
  auto r1 = Call("GET", stub.BaseUrl() + kWork);
  auto r2 = Call("GET", stub.BaseUrl() + kWork);
  EXPECT_EQ(r1.body, "first");
  EXPECT_EQ(r1.headers.Get("X-Uvq-InvocationId"), a);
  // An empty context leaves the header out altogether (Values gives nullptr) rather than sending
  // it empty.
  EXPECT_EQ(r1.headers.Values("X-Uvq-Client-Context"), nullptr) << "no context, no header";
  EXPECT_EQ(r2.body, "second");
  EXPECT_EQ(r2.headers.Get("X-Uvq-InvocationId"), b);
  EXPECT_NE(a, b);
}

// A parked GET whose client disconnects must leave the waiting list; otherwise the next item could
// go to the dead connection and be lost.
TEST(CoreStub, HeldGetOfAClosedConnectionLosesNoItem) {
  LocalStub stub;
  const int port = stub->Port();
  std::thread gone([&] {
    const Fd fd = Dial(static_cast<uint16_t>(port), 10s);
    // A raw request lets the test close the socket itself: the Fd closes it when the thread's
    // lambda returns.
    commons::testkit::WriteAll(fd.get(), "GET " + kWork + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits inside the thread so that the GET is parked before the Fd goes out of scope and
    // closes.
    stub->WaitUntil([&] { return stub->GetCounters().waiting == 1; }, 5s);
  });
  gone.join();
  // The waiting count returning to zero shows the stub noticed the close before the item is
  // queued.
  ASSERT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().waiting == 0; }, 5s));
  stub->EnqueueWork(kFn, "kept", "");
  // The item queued after the close reaches the live client rather than vanishing.
  EXPECT_EQ(Call("GET", stub.BaseUrl() + kWork).body, "kept");
}

// With several loops a held GET and the request that queues its item
// usually arrive on different loops; each item still goes out once.
TEST(CoreStub, SeveralLoopsShareOnePortAndOneQueue) {
  Options options;
  options.port = 0;
  // Four loops share the listening port, so pollers and the control requests are spread across
  // loops.
  options.threads = 4;
  Server stub(options);
  ASSERT_FALSE(stub.Start());
  const std::string base = stub.BaseUrl();
  // Eight pollers are all parked before any item exists, so every item is handed across to a held
  // GET.
  constexpr int kPollers = 8;
  std::vector<std::string> got(kPollers);
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([&, i] { got[i] = Call("GET", base + kWork).body; });
  }
  // Only once all eight are parked are items queued, through the control endpoint rather than the
  // direct method.
  ASSERT_TRUE(stub.WaitUntil([&] { return stub.GetCounters().waiting == kPollers; }, 5s));
  for (int i = 0; i < kPollers; ++i) {
    // Each queued item must go to exactly one held GET, whichever loop holds it.
    auto r = Call(
        "POST", base + "/_stub/work",
        json{{"function", kFn}, {"payload", "item " + std::to_string(i)}, {"clientContext", ""}}
            .dump());
    EXPECT_EQ(r.status, "200 OK");
  }
  for (auto& t : pollers) t.join();
  // Which poller gets which item depends on scheduling, so the bodies are sorted before comparing;
  // single-digit suffixes make lexical order match 0..7, proving each item went out once.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kPollers; ++i) EXPECT_EQ(got[i], "item " + std::to_string(i));
  const Counters c = stub.GetCounters();
  EXPECT_EQ(c.workItemsServed, static_cast<uint64_t>(kPollers));
  // No poller is left parked after all eight items are served.
  EXPECT_EQ(c.waiting, 0u);
  // Invocations on any loop land in the one record and counter.
  for (int i = 0; i < 20; ++i) {
    Call("POST", base + "/2016-11-01/functions/other", "x", {{"X-Uvq-Invocation-Type", "Event"}});
  }
  // The counter and the record both reach 20, though the calls may land on any of the four loops.
  EXPECT_EQ(stub.GetCounters().invocations, 20u);
  EXPECT_EQ(stub.Invocations().size(), 20u);
}

// An Event is answered 202; a RequestResponse is answered 200 with an id whose result a later GET
// fetches once, by default echoing the payload.
TEST(CoreStub, InvocationsAreAnsweredByType) {
  LocalStub stub;
  const std::string path = stub.BaseUrl() + "/2016-11-01/functions/" + kFn;
  auto event = Call("POST", path, "p1",
                    {{"X-Uvq-Invocation-Type", "Event"}, {"X-Uvq-Client-Context", "cc"}});
  EXPECT_EQ(event.status, "202 Accepted");
  auto rr = Call("POST", path, "p2", {{"X-Uvq-Invocation-Type", "RequestResponse"}});
  EXPECT_EQ(rr.status, "200 OK");
  // The id comes from the 200 answer and keys the later result fetch.
  const std::string id = rr.headers.Get("X-Uvq-InvocationId");
  auto echoed = Call("GET", path, "", {{"X-Uvq-InvocationId", id}});
  EXPECT_EQ(echoed.body, "p2");
  EXPECT_EQ(echoed.headers.Values("X-Uvq-Function-Error"), nullptr);
  // The first fetch consumed the result, so the same id now gives 404.
  EXPECT_EQ(Call("GET", path, "", {{"X-Uvq-InvocationId", id}}).statusCode, 404) << "fetched once";

  // Programs the body and function error that later RequestResponse results of kFn carry; the
  // fetch then shows the error in X-Uvq-Function-Error.
  stub->SetResult(kFn, {"programmed", "Unhandled"});
  auto rr2 = Call("POST", path, "p3", {{"X-Uvq-Invocation-Type", "RequestResponse"}});
  auto programmed =
      Call("GET", path, "", {{"X-Uvq-InvocationId", rr2.headers.Get("X-Uvq-InvocationId")}});
  EXPECT_EQ(programmed.body, "programmed");
  EXPECT_EQ(programmed.headers.Get("X-Uvq-Function-Error"), "Unhandled");

  // All three invocations are recorded in arrival order; index 0 is the Event, with its type,
  // context and payload.
  auto inv = stub->Invocations();
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[0].function, kFn);
  EXPECT_EQ(inv[0].invocationType, "Event");
  EXPECT_EQ(inv[0].clientContext, "cc");
  EXPECT_EQ(inv[0].payload, "p1");
  // The per-function counter counts both invocation types: one Event and two RequestResponse.
  EXPECT_EQ(stub->GetCounters().invocationsByFunction.at(kFn), 3u);
}

// A POST on the work path is a result; with X-Uvq-Function-Error it is recorded as a handler error
// instead of a work result, and both are answered 200.
TEST(CoreStub, WorkResultsHandlerErrorsAndLogsAreRecorded) {
  LocalStub stub;
  EXPECT_EQ(Call("POST", stub.BaseUrl() + kWork, "result", {{"X-Uvq-InvocationId", "i1"}}).status,
            "200 OK");
  EXPECT_EQ(Call("POST", stub.BaseUrl() + kWork, "{\"errorMessage\":\"x\"}",
                 {{"X-Uvq-InvocationId", "i2"}, {"X-Uvq-Function-Error", "Handled"}})
                .status,
            "200 OK");
  // Only the post without a function error, i1, is a work result.
  ASSERT_EQ(stub->WorkResults().size(), 1u);
  EXPECT_EQ(stub->WorkResults()[0].body, "result");
  EXPECT_EQ(stub->WorkResults()[0].invocationId, "i1");
  ASSERT_EQ(stub->HandlerErrors().size(), 1u);
  EXPECT_EQ(stub->HandlerErrors()[0].functionError, "Handled");
}

// The log service takes PutLogEvents in the JSON-RPC form the client sends,
// at the endpoint with and without the operation's "/" path, and keeps its
// events; anything else is refused with a JSON-RPC error.
TEST(CoreStub, LogService) {
  LocalStub stub;
  // A PutLogEvents call needs both this target and this content type; the failing cases below drop
  // or change one of them.
  const std::vector<Header> rpc = {{"X-Uvq-Target", "Logs_20140328.PutLogEvents"},
                                   {"Content-Type", "application/x-uvq-json-1.1"}};
  const std::string body =
      R"({"logEvents":[{"message":"a","timestamp":5},{"message":"b","timestamp":6}],)"
      R"("logGroupName":"/G/n","logStreamName":"s"})";
  // Cases: accepted with and without the trailing slash; refused for a missing target, another
  // operation, the wrong content type, and a message holding a byte that is not valid UTF-8; and
  // 404 for a longer path, so the endpoint is not matched by prefix.
  struct Case {
    std::string path;
    std::vector<Header> headers;
    std::string body;
    std::string status;
  } cases[] = {
      {"/2016-11-01/skylantern/logs/", rpc, body, "200 OK"},
      {"/2016-11-01/skylantern/logs", rpc, body, "200 OK"},
      {"/2016-11-01/skylantern/logs/", {rpc[1]}, body, "400 Bad Request"},
      {"/2016-11-01/skylantern/logs/",
       {{"X-Uvq-Target", "Logs_20140328.GetLogEvents"}, rpc[1]},
       body,
       "400 Bad Request"},
      {"/2016-11-01/skylantern/logs/",
       {rpc[0], {"Content-Type", "application/json"}},
       body,
       "400 Bad Request"},
      {"/2016-11-01/skylantern/logs/", rpc, "{\"logEvents\":[{\"message\":\"\xff\"}]}",
       "400 Bad Request"},
      {"/2016-11-01/skylantern/logsx", rpc, body, "404 Not Found"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", stub.BaseUrl() + c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // Only an accepted call has a body worth checking, the empty JSON object.
    if (c.status == "200 OK") {
      EXPECT_EQ(r.body, "{}");
    }
  }
  auto batches = stub->LogBatches();
  // Two batches, one per accepted case; refused calls keep nothing.
  ASSERT_EQ(batches.size(), 2u);
  // The raw body is kept beside the parsed events, and each event carries its batch's group and
  // stream names.
  EXPECT_EQ(batches[0].body, body);
  ASSERT_EQ(batches[0].events.size(), 2u);
  EXPECT_EQ(batches[0].events[1].message, "b");
  EXPECT_EQ(batches[0].events[1].timestamp, 6);
  EXPECT_EQ(batches[0].events[1].logGroupName, "/G/n");
  EXPECT_EQ(batches[0].events[1].logStreamName, "s");
}

TEST(CoreStub, ControlInterface) {
  LocalStub stub;
  const std::string c = stub.BaseUrl() + "/_stub/";
  // Queues an item through the control endpoint, whose JSON answer holds the same invocation id
  // the GET later carries.
  auto queued =
      Call("POST", c + "work",
           json{{"function", kFn}, {"payload", "hello"}, {"clientContext", "e30="}}.dump());
  ASSERT_EQ(queued.statusCode, 200) << queued.body;
  const std::string id = json::parse(queued.body).at("invocationId");
  auto item = Call("GET", stub.BaseUrl() + kWork);
  EXPECT_EQ(item.body, "hello");
  EXPECT_EQ(item.headers.Get("X-Uvq-InvocationId"), id);

  // payloadBase64 carries bytes that are not text; the item body is the decoded bytes, NUL
  // included, hence the length-3 string.
  Call("POST", c + "work", json{{"function", kFn}, {"payloadBase64", "AAH/"}}.dump());
  EXPECT_EQ(Call("GET", stub.BaseUrl() + kWork).body, std::string("\x00\x01\xff", 3));

  // A scripted answer for one method and path; its status and reason make the status line.
  Call("POST", c + "script",
       json{{"method", "GET"}, {"path", "/x"}, {"status", 418}, {"reason", "Teapot"}}.dump());
  EXPECT_EQ(Call("GET", stub.BaseUrl() + "/x").status, "418 Teapot");

  // The payload holds a non-UTF-8 byte, so the received report gives it in base64.
  Call("POST", stub.BaseUrl() + "/2016-11-01/functions/" + kFn, std::string("a\xff", 2),
       {{"X-Uvq-Invocation-Type", "Event"}});
  json got = json::parse(Call("GET", c + "received").body);
  ASSERT_EQ(got["invocations"].size(), 1u);
  EXPECT_EQ(got["invocations"][0]["payloadBase64"], "Yf8=");
  EXPECT_EQ(got["invocations"][0]["invocationType"], "Event");
  // Lean: the sizes of the bodies, not their bytes.
  json lean = json::parse(Call("GET", c + "received?lean").body);
  ASSERT_EQ(lean["invocations"].size(), 1u);
  EXPECT_EQ(lean["invocations"][0]["payloadSize"], 2);
  EXPECT_FALSE(lean["invocations"][0].contains("payloadBase64"));
  EXPECT_EQ(lean["invocations"][0]["clientContext"], got["invocations"][0]["clientContext"]);
  json counters = json::parse(Call("GET", c + "counters").body);
  EXPECT_EQ(counters["invocationsByFunction"][kFn], 1);
  // Two items were served: "hello" and the binary one.
  EXPECT_EQ(counters["workItemsServed"], 2);

  // Refused with 400: text that is not JSON, JSON that is not an object, and a function that is
  // not a string.
  for (const char* bad : {"not json", "[1]", "{\"function\": 5}"}) {
    EXPECT_EQ(Call("POST", c + "work", bad).statusCode, 400) << bad;
  }
  // A script lacking its path and status is refused.
  EXPECT_EQ(Call("POST", c + "script", "{\"method\":\"GET\"}").statusCode, 400);
  // An unknown control path gives 404.
  EXPECT_EQ(Call("GET", c + "nothing").statusCode, 404);

  // Reset clears the counters and the records alike.
  EXPECT_EQ(Call("POST", c + "reset").statusCode, 200);
  EXPECT_EQ(json::parse(Call("GET", c + "counters").body)["invocations"], 0);
  EXPECT_TRUE(stub->Invocations().empty());
}

// The log path with its trailing slash, used by the stall tests.
const std::string kLogs = "/2016-11-01/skylantern/logs/";

// A valid PutLogEvents call with an empty object body, used to show that log requests are answered
// again.
Answer PutLogEvents(const std::string& base) {
  return Call("POST", base + kLogs, "{}",
              {{"X-Uvq-Target", "Logs_20140328.PutLogEvents"},
               {"Content-Type", "application/x-uvq-json-1.1"}});
}

// Sends two log requests on one connection and checks that neither is
// answered while the stub serves others; the connection is then closed.
void ExpectStalled(Server& s) {
  const Fd fd = Dial(static_cast<uint16_t>(s.Port()), 10s);
  ASSERT_TRUE(fd);
  // Two pipelined log requests lacking X-Uvq-Target; only the first is stalled, and the second
  // waits behind it because one connection is answered in order.
  const std::string req = "POST " + kLogs + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  const std::string twice = req + req;
  // Read before sending: the stub may stall the request at once.
  const uint64_t before = s.GetCounters().stalled;
  ASSERT_TRUE(commons::testkit::WriteAll(fd.get(), twice));
  // Exactly one stall is counted: the request behind it is never reached.
  EXPECT_TRUE(s.WaitUntil([&] { return s.GetCounters().stalled == before + 1; }, 5s));
  // The control request, on a fresh connection, is answered while the stall holds, and its JSON
  // matches the in-process counter.
  EXPECT_EQ(json::parse(Call("GET", s.BaseUrl() + "/_stub/counters").body)["stalled"], before + 1);
  // Polls the stalled socket for 300 ms; zero ready descriptors means neither request got any
  // bytes back. The Fd closes the connection on return.
  pollfd p{fd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "a stalled request was answered";
}

// A scripted stall matches one method and path and is consumed by the first request it stalls.
TEST(CoreStub, ScriptedStallNeverAnswersAndHoldsUpNoOne) {
  LocalStub stub;
  ASSERT_EQ(Call("POST", stub.BaseUrl() + "/_stub/script",
                 json{{"method", "POST"}, {"path", kLogs}, {"stall", true}}.dump())
                .statusCode,
            200);
  // stall must be a JSON boolean; 1 is refused, and the refused script adds nothing, as the 200
  // after ExpectStalled shows.
  EXPECT_EQ(Call("POST", stub.BaseUrl() + "/_stub/script",
                 json{{"method", "POST"}, {"path", kLogs}, {"stall", 1}}.dump())
                .statusCode,
            400);
  ExpectStalled(*stub);
  // The script was used up.
  EXPECT_EQ(PutLogEvents(stub.BaseUrl()).statusCode, 200);
}

// With stallLogs every log request is stalled, not just one, so stalling twice in a row must work,
// and invocations are answered as usual.
TEST(CoreStub, StallLogsStallsTheLogServiceOnly) {
  Options o;
  o.port = 0;
  o.stallLogs = true;
  Server s(o);
  ASSERT_FALSE(s.Start());
  ExpectStalled(s);
  ExpectStalled(s);
  EXPECT_EQ(Call("POST", s.BaseUrl() + "/2016-11-01/functions/f", "ev",
                 {{"X-Uvq-Invocation-Type", "Event"}})
                .statusCode,
            202);
}

// What a kept-alive connection gets: `count` answers, each its head and the
// body its Content-Length announces; fewer when the connection ends first.
std::vector<std::string> ReadAnswers(int fd, size_t count) {
  // Parses answers out of a byte buffer, reading more from the socket only when no whole answer is
  // buffered.
  std::vector<std::string> answers;
  std::string in;
  char buf[4096];
  while (answers.size() < count) {
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      // The header is matched with this exact spelling and case.
      const size_t at = in.find("Content-Length: ");
      // Size is the head, its blank line and any body; with the head ending at 100 and
      // Content-Length: 4, that is 100 + 4 + 4 = 108. A Content-Length found past the head belongs
      // to a later answer and is ignored.
      const size_t size = head + 4 + (at < head ? std::stoul(in.substr(at + 16)) : 0);
      // A whole answer is cut off and the loop retries before reading, since pipelined answers can
      // arrive in one read.
      if (in.size() >= size) {
        answers.push_back(in.substr(0, size));
        in.erase(0, size);
        continue;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream or an error stops early; callers compare the count they got.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return answers;
}

// The search pattern begins with CRLF, so a name matches only at the start of a header line,
// case-sensitively.
std::string HeaderOf(const std::string& answer, const std::string& name) {
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // Skips the CRLF and ": " around the name: for an 18-character name found at 40, the value
  // starts at 40 + 18 + 4 = 62.
  const size_t from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// A release answers every stalled request as it would have been answered
// without its script, in the order they came, whatever loop each is on: an
// invocation is recorded then, once. One whose client left is neither
// answered nor recorded; a connection goes on with what its client sent
// behind the stalled request; a released GET of a work path waits for its
// item as any other.
TEST(CoreStub, ReleaseAnswersStalledRequestsInTheOrderTheyCame) {
  Options o;
  o.port = 0;
  // Four loops, so the stalled connections sit on different loops and release must still keep
  // their arrival order.
  o.threads = 4;
  Server s(o);
  ASSERT_FALSE(s.Start());
  const std::string base = s.BaseUrl();
  const std::string fn = "/2016-11-01/functions/f";
  // Builds a raw Event request whose Content-Length matches the payload.
  auto event = [&](const std::string& payload) {
    return "POST " + fn +
           " HTTP/1.1\r\nHost: x\r\nX-Uvq-Invocation-Type: Event\r\nContent-Length: " +
           std::to_string(payload.size()) + "\r\n\r\n" + payload;
  };
  // Stalls the next four POSTs to fn, which are consumed by p0, p1, left and p2.
  ASSERT_EQ(Call("POST", base + "/_stub/script",
                 json{{"method", "POST"}, {"path", fn}, {"stall", true}, {"times", 4}}.dump())
                .statusCode,
            200);
  // Also stalls one GET of the work path, the fifth connection.
  ASSERT_EQ(Call("POST", base + "/_stub/script",
                 json{{"method", "GET"}, {"path", kWork}, {"stall", true}}.dump())
                .statusCode,
            200);
  // The second connection pipelines "behind" after p1; it is not stalled, because its connection
  // waits on p1 and reads it only later.
  const std::string sent[] = {event("p0"), event("p1") + event("behind"), event("left"),
                              event("p2"), "GET " + kWork + " HTTP/1.1\r\nHost: x\r\n\r\n"};
  std::vector<Fd> conns;
  for (const auto& bytes : sent) {
    conns.push_back(Dial(static_cast<uint16_t>(s.Port()), 10s));
    ASSERT_TRUE(conns.back());
    // Each is sent once the one before is stalled: they come in this order.
    const uint64_t before = s.GetCounters().stalled;
    ASSERT_TRUE(commons::testkit::WriteAll(conns.back().get(), bytes));
    // Waiting for each stall before the next connection makes the arrival order certain despite
    // several loops.
    ASSERT_TRUE(s.WaitUntil([&] { return s.GetCounters().stalled == before + 1; }, 5s));
  }
  // Closes the "left" connection, so the stalled count now drops from five to four.
  conns[2] = Fd();
  ASSERT_TRUE(s.WaitUntil([&] { return s.GetCounters().stalledNow == 4; }, 5s));
  // Stalled invocations are recorded only when answered, so nothing is recorded yet.
  EXPECT_TRUE(s.Invocations().empty()) << "recorded before it was answered";

  const Answer released = Call("POST", base + "/_stub/release");
  EXPECT_EQ(released.statusCode, 200);
  EXPECT_EQ(json::parse(released.body), (json{{"released", 4}}));
  std::vector<std::string> ids;
  // Answers expected per connection: one for p0, two for p1 and behind, one for p2, giving ids in
  // the order p0, p1, behind, p2.
  for (const auto& [conn, count] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{3, 1}}) {
    const auto answers = ReadAnswers(conns[conn].get(), count);
    ASSERT_EQ(answers.size(), static_cast<size_t>(count)) << "connection " << conn;
    for (const auto& a : answers) {
      EXPECT_TRUE(a.starts_with("HTTP/1.1 202 Accepted\r\n")) << a;
      ids.push_back(HeaderOf(a, "X-Uvq-InvocationId"));
    }
  }
  // Answered in the order p0, p1, behind, p2; recorded as they came, the
  // request sent behind a stalled one after every released one.
  const auto inv = s.Invocations();
  ASSERT_EQ(inv.size(), 4u);
  // Released invocations are recorded at release in arrival order; "behind" is read only after
  // p1's answer, so it is recorded last. Hence ids[3] and ids[2] swap places here.
  const std::pair<std::string, std::string> recorded[] = {
      {"p0", ids[0]}, {"p1", ids[1]}, {"p2", ids[3]}, {"behind", ids[2]}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(inv[i].payload, recorded[i].first) << i;
    EXPECT_EQ(inv[i].invocationId, recorded[i].second) << i;
  }
  EXPECT_NE(ids[0], ids[1]);

  // The released GET parks like any other and waits for an item.
  ASSERT_TRUE(s.WaitUntil([&] { return s.GetCounters().waiting == 1; }, 5s));
  const std::string item = s.EnqueueWork(kFn, "item", "");
  const auto work = ReadAnswers(conns[4].get(), 1);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(work[0].starts_with("HTTP/1.1 200 OK\r\n")) << work[0];
  EXPECT_EQ(HeaderOf(work[0], "X-Uvq-InvocationId"), item);
  EXPECT_TRUE(work[0].ends_with("\r\n\r\nitem")) << work[0];

  // Nothing is left to release, so the count is zero.
  EXPECT_EQ(json::parse(Call("POST", base + "/_stub/release").body), (json{{"released", 0}}));
  const Counters c = s.GetCounters();
  // Five requests were ever stalled, "left" included; it was neither answered nor recorded,
  // leaving four invocations.
  EXPECT_EQ(c.stalled, 5u);
  EXPECT_EQ(c.stalledNow, 0u);
  EXPECT_EQ(c.invocations, 4u);
}

// A release ends the stall: the stalls still scripted are dropped, and what
// comes next is answered as usual.
TEST(CoreStub, ReleaseEndsTheStall) {
  Options o;
  o.port = 0;
  Server s(o);
  ASSERT_FALSE(s.Start());
  const std::string base = s.BaseUrl();
  const std::string fn = "/2016-11-01/functions/f";
  // Ten stalls are scripted but only one request arrives; the remaining nine should not outlive
  // the release.
  ASSERT_EQ(Call("POST", base + "/_stub/script",
                 json{{"method", "POST"}, {"path", fn}, {"stall", true}, {"times", 10}}.dump())
                .statusCode,
            200);
  Fd stalled = Dial(static_cast<uint16_t>(s.Port()), 10s);
  ASSERT_TRUE(stalled);
  const std::string event =
      "POST " + fn + " HTTP/1.1\r\nHost: x\r\nX-Uvq-Invocation-Type: Event\r\nContent-Length: 1\r\n\r\nx";
  ASSERT_TRUE(commons::testkit::WriteAll(stalled.get(), event));
  ASSERT_TRUE(s.WaitUntil([&] { return s.GetCounters().stalledNow == 1; }, 5s));
  // Release answers the one stalled request and drops the nine stalls still scripted.
  EXPECT_EQ(json::parse(Call("POST", base + "/_stub/release").body), (json{{"released", 1}}));
  EXPECT_EQ(ReadAnswers(stalled.get(), 1).size(), 1u);
  const Answer next = Call("POST", base + fn, "y", {{"X-Uvq-Invocation-Type", "Event"}});
  // The stalled counter stays at one, confirming the next request was not stalled.
  EXPECT_EQ(next.statusCode, 202) << "not stalled";
  EXPECT_EQ(s.GetCounters().stalled, 1u);
}

// A batch the log service stalled is taken when released.
TEST(CoreStub, ReleasedLogBatchIsTaken) {
  Options o;
  o.port = 0;
  o.stallLogs = true;
  Server s(o);
  ASSERT_FALSE(s.Start());
  const Fd fd = Dial(static_cast<uint16_t>(s.Port()), 10s);
  ASSERT_TRUE(fd);
  const std::string body =
      R"({"logEvents":[{"message":"late","timestamp":5}],"logGroupName":"g","logStreamName":"s"})";
  // A valid PutLogEvents request, stalled by the stallLogs option.
  ASSERT_TRUE(commons::testkit::WriteAll(
      fd.get(), "POST " + kLogs +
                    " HTTP/1.1\r\nHost: x\r\nX-Uvq-Target: Logs_20140328.PutLogEvents\r\n"
                    "Content-Type: application/x-uvq-json-1.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(s.WaitUntil([&] { return s.GetCounters().stalledNow == 1; }, 5s));
  // A stalled batch is not recorded before it is answered.
  EXPECT_TRUE(s.LogBatches().empty());
  // The direct method returns how many requests it answered.
  EXPECT_EQ(s.Release(), 1u);
  const auto answers = ReadAnswers(fd.get(), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
  // The batch is taken at release, events parsed as usual.
  ASSERT_EQ(s.LogBatches().size(), 1u);
  ASSERT_EQ(s.LogBatches()[0].events.size(), 1u);
  EXPECT_EQ(s.LogBatches()[0].events[0].message, "late");
}

TEST(CoreStub, MalformedRequestsAreRefusedAndTheStubGoesOn) {
  LocalStub stub;
  // Each case on its own connection: a bad request line, chunked encoding, a Content-Length too
  // large to read, a head over the size limit with no end, an unknown path, and a method the work
  // path lacks. HTTP/1.0 requests still get HTTP/1.1 status lines.
  const std::pair<std::string, std::string> cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /nowhere HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"DELETE " + kWork + " HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  // Only the status line is compared; the stub closes after each refusal, so Exchange returns.
  for (const auto& [in, want] : cases) {
    EXPECT_TRUE(Exchange(stub->Port(), in).starts_with(want)) << in.substr(0, 40);
  }
  // After every refusal the stub still serves a normal GET.
  stub->EnqueueWork(kFn, "still serving", "");
  EXPECT_EQ(Call("GET", stub.BaseUrl() + kWork).body, "still serving");
}

TEST(CoreStub, KeepBoundsTheRecordsNotTheCounters) {
  Options o;
  o.port = 0;
  // Keeps only the two newest records of each kind; counters still count everything.
  o.keep = 2;
  Server s(o);
  ASSERT_FALSE(s.Start());
  for (int i = 0; i < 5; ++i) {
    Call("POST", s.BaseUrl() + "/2016-11-01/functions/f", std::to_string(i),
         {{"X-Uvq-Invocation-Type", "Event"}});
  }
  auto inv = s.Invocations();
  ASSERT_EQ(inv.size(), 2u);
  // The oldest three of the five invocations were dropped.
  EXPECT_EQ(inv[0].payload, "3");
  EXPECT_EQ(inv[1].payload, "4");
  EXPECT_EQ(s.GetCounters().invocations, 5u);
}

// A lean stub answers as always and counts everything, but keeps nothing to
// read back; a request-response result is an answer, not a record, and stays.
TEST(CoreStub, LeanCountsButRecordsNothing) {
  Options o;
  o.port = 0;
  // Lean mode answers normally and counts, but its record accessors stay empty.
  o.lean = true;
  Server s(o);
  ASSERT_FALSE(s.Start());
  const std::string fn = s.BaseUrl() + "/2016-11-01/functions/f";
  EXPECT_EQ(Call("POST", fn, "ev", {{"X-Uvq-Invocation-Type", "Event"}}).statusCode, 202);
  auto rr = Call("POST", fn, "echo me", {{"X-Uvq-Invocation-Type", "RequestResponse"}});
  ASSERT_EQ(rr.statusCode, 200);
  // A RequestResponse result is still fetchable, because it is an answer, not a record.
  auto result = Call("GET", fn, "", {{"X-Uvq-InvocationId", rr.headers.Get("X-Uvq-InvocationId")}});
  EXPECT_EQ(result.body, "echo me");

  const std::string id = s.EnqueueWork(kFn, "item", "");
  auto item = Call("GET", s.BaseUrl() + kWork);
  EXPECT_EQ(item.body, "item");
  EXPECT_EQ(Call("POST", s.BaseUrl() + kWork, "done", {{"X-Uvq-InvocationId", id}}).statusCode,
            200);
  EXPECT_EQ(Call("POST", s.BaseUrl() + kWork, "{}",
                 {{"X-Uvq-InvocationId", id}, {"X-Uvq-Function-Error", "Handled"}})
                .statusCode,
            200);
  // A log batch with no events is accepted and counted.
  EXPECT_EQ(Call("POST", s.BaseUrl() + "/2016-11-01/skylantern/logs", "{}",
                 {{"X-Uvq-Target", "Logs_20140328.PutLogEvents"},
                  {"Content-Type", "application/x-uvq-json-1.1"}})
                .body,
            "{}");

  const Counters c = s.GetCounters();
  EXPECT_EQ(c.invocations, 2u);
  EXPECT_EQ(c.invocationsByFunction.at("f"), 2u);
  EXPECT_EQ(c.workItemsServed, 1u);
  EXPECT_EQ(c.workResults, 1u);
  EXPECT_EQ(c.handlerErrors, 1u);
  EXPECT_EQ(c.logBatches, 1u);
  // Seven HTTP requests: two invocations, the result fetch, the item GET, the result post, the
  // handler error and the log batch; EnqueueWork is a direct call, not a request.
  EXPECT_EQ(c.requests, 7u);
  EXPECT_TRUE(s.Invocations().empty());
  EXPECT_TRUE(s.WorkResults().empty());
  EXPECT_TRUE(s.HandlerErrors().empty());
  EXPECT_TRUE(s.LogBatches().empty());
  EXPECT_TRUE(s.Requests().empty());
}

// Requests that arrive in one segment with the end of the stream right
// behind them are all answered before the stub closes its side.
TEST(CoreStub, PipelinedRequestsBeforeTheEndAreAnswered) {
  LocalStub stub;
  stub->EnqueueWork(kFn, "one", "");
  // The item is queued first, so this GET is answered at once instead of parking.
  const std::string get = "GET " + kWork + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const Fd fd = Dial(static_cast<uint16_t>(stub->Port()), 10s);
  ASSERT_TRUE(fd);
  // The second request asks to close, so the stub closes once it has answered it and ReadAll can
  // return.
  const std::string both = get +
                           "POST /2016-11-01/functions/f HTTP/1.1\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n";
  ASSERT_TRUE(commons::testkit::WriteAll(fd.get(), both));
  // Half-closes the writing side, so the stub sees the end of the stream right behind both
  // requests.
  shutdown(fd.get(), SHUT_WR);
  const std::string out = commons::testkit::ReadAll(fd.get());
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("\r\n\r\none"), std::string::npos) << out;
  // Searching from offset 10 skips the first status line and finds the second answer.
  EXPECT_NE(out.find("HTTP/1.1 200 OK", 10), std::string::npos) << out;
}

}  // namespace
}  // namespace corestub

namespace corestub {
namespace {

// Lean about logs alone: invocations are still recorded, log batches only
// counted, and a batch with the wrong target is still refused.
TEST(CoreStub, LeanLogsCountsBatchesAndRecordsTheRest) {
  Options o;
  o.port = 0;
  // Lean applies to logs alone here.
  o.leanLogs = true;
  Server s(o);
  ASSERT_FALSE(s.Start());
  Call("POST", s.BaseUrl() + "/2016-11-01/functions/f", "ev", {{"X-Uvq-Invocation-Type", "Event"}});
  EXPECT_EQ(PutLogEvents(s.BaseUrl()).body, "{}");
  // A batch with another target is refused and not counted, leaving the batch count at one.
  EXPECT_EQ(Call("POST", s.BaseUrl() + kLogs, "{}",
                 {{"X-Uvq-Target", "Logs_20140328.Other"},
                  {"Content-Type", "application/x-uvq-json-1.1"}})
                .statusCode,
            400);
  EXPECT_EQ(s.GetCounters().logBatches, 1u);
  EXPECT_TRUE(s.LogBatches().empty());
  EXPECT_EQ(s.Invocations().size(), 1u);
}

// The program as the README runs it: a free port, the control interface, a clean stop.
TEST(CoreStubProgram, RunsServesAndStops) {
  // Port 0 lets the program pick a free port, which it prints on its first line.
  Child prog({CORESTUB_BIN, "--port", "0", "--keep", "5"}, {});
  // Waits for the first full line, which holds the base URL.
  ASSERT_TRUE(prog.WaitForOutput("\n", 10s)) << prog.Output();
  const std::string out = prog.Output();
  const std::string prefix = "corestub listening on ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  // The base URL lies between the prefix and the first newline.
  const std::string base = out.substr(prefix.size(), out.find('\n') - prefix.size());
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  auto queued = Call("POST", base + "/_stub/work", R"({"function":"f","payload":"hi"})");
  EXPECT_EQ(queued.statusCode, 200);
  EXPECT_EQ(Call("GET", base + "/2016-11-01/functions/f/work").body, "hi");
  EXPECT_EQ(json::parse(Call("GET", base + "/_stub/counters").body)["workItemsServed"], 1);

  // SIGTERM must stop the program with exit status 0.
  prog.Signal(SIGTERM);
  auto status = prog.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(CoreStubProgram, RefusesBadOptions) {
  // A port above 65535, a port that is not numeric, and an unknown flag each exit with status 2
  // and print the usage text.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--port", "70000"}, {"--port", "x"}, {"--bogus"}}) {
    // The binary path goes first as argv[0], followed by the case's options.
    std::vector<std::string> argv{CORESTUB_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child prog(argv, {});
    auto status = prog.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << args[0];
    EXPECT_NE(prog.Output().find("usage: corestub"), std::string::npos);
  }
}

}  // namespace
}  // namespace corestub
