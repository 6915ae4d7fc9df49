/*
 * Tests the invocation client against a local stub server, checking both what Invoke returns and
 * the HTTP requests the stub recorded. An "Event" call must make exactly one POST. Every other
 * type makes a POST and then a GET carrying the id the stub gave the invocation. Failures of
 * either request reach the caller with an empty payload.
 */
#include "tessel/tessel.h"

#include <gtest/gtest.h>

#include "ipcsdk/config/config.h"
#include "tools/corestub/testkit.h"

namespace tessel {
namespace {

using corestub::testkit::FindHeader;
using corestub::testkit::LocalStub;

const std::string kRouter = "krn:kvo:tessel:::function:DWRouter";
// The request path the stub sees for kRouter; the scripted replies below match on it.
const std::string kPath = "/2016-11-01/functions/" + kRouter;

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class InvokeTest : public ::testing::Test {
 protected:
  LocalStub stub;
  // Each test gets a fresh stub, and the client under test reaches it with the token "tok".
  std::shared_ptr<Client> tessel = NewClient(ipcclient::NewClient(stub.BaseUrl(), "tok"));
};

TEST_F(InvokeTest, EventHandsOverWithoutFetchingAResult) {
  auto r = tessel->Invoke({.ClientContext = "Y2M=",
                           .FunctionName = kRouter,
                           .InvocationType = "Event",
                           .Payload = Bytes("device message")});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.value.FunctionError.empty());
  EXPECT_TRUE(r.value.Payload.empty());
  auto reqs = stub->Requests();
  // A second request here would mean an Event call went on to fetch a result.
  ASSERT_EQ(reqs.size(), 1u) << "no second request";
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(FindHeader(reqs[0].headers, "X-Uvq-Invocation-Type"), "Event");
  auto inv = stub->Invocations();
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].payload, "device message");
  EXPECT_EQ(inv[0].clientContext, "Y2M=");
}

TEST_F(InvokeTest, RequestResponseFetchesTheResult) {
  struct Case {
    const char* name;
    std::string type;        // as given
    std::string postedType;  // as posted
    std::optional<corestub::ProgrammedResult> result;
    InvokeOutput want;
  };
  // The expected outputs show that with no programmed result the stub answers with the posted
  // "ping" payload, while a programmed result sets both payload and function error.
  const Case cases[] = {
      {"empty type", "", "RequestResponse", std::nullopt, {"", Bytes("ping")}},
      {"request-response",
       "RequestResponse",
       "RequestResponse",
       corestub::ProgrammedResult{"pong", ""},
       {"", Bytes("pong")}},
      {"function error is no failure",
       "RequestResponse",
       "RequestResponse",
       corestub::ProgrammedResult{"stack", "Unhandled"},
       {"Unhandled", Bytes("stack")}},
      {"other type posted unchanged", "event", "event", std::nullopt, {"", Bytes("ping")}},
  };
  for (const auto& c : cases) {
    // Clears recorded requests and programmed results, so each case sees only its own two
    // requests.
    stub->Reset();
    if (c.result) stub->SetResult(kRouter, *c.result);
    auto r = tessel->Invoke(
        {.FunctionName = kRouter, .InvocationType = c.type, .Payload = Bytes("ping")});
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.value.FunctionError, c.want.FunctionError) << c.name;
    EXPECT_EQ(r.value.Payload, c.want.Payload) << c.name;
    auto reqs = stub->Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(FindHeader(reqs[0].headers, "X-Uvq-Invocation-Type"), c.postedType) << c.name;
    EXPECT_EQ(reqs[1].method, "GET") << c.name;
    // The GET must carry the id the stub assigned to the posted invocation, which proves the
    // post's value is passed on to the fetch.
    EXPECT_EQ(FindHeader(reqs[1].headers, "X-Uvq-InvocationId"),
              stub->Invocations()[0].invocationId)
        << c.name;
  }
}

TEST_F(InvokeTest, FailuresReachTheCaller) {
  struct Case {
    const char* name;
    std::string type;
    corestub::ScriptedReply reply;
    std::string wantErr;
  };
  // The first two cases script the POST itself, so they fail before any fetch. The third lets the
  // POST through and fails the GET. Every expected text puts the function name in brackets ahead
  // of the status.
  const Case cases[] = {
      {"event answered 200",
       "Event",
       {.method = "POST", .path = kPath, .status = 200},
       "[" + kRouter + "]: response status code: 200 OK"},
      {"empty type answered 202",
       "",
       {.method = "POST", .path = kPath, .status = 202},
       "[" + kRouter + "]: response status code: 202 Accepted"},
      {"result missing",
       "RequestResponse",
       {.method = "GET", .path = kPath, .status = 404},
       "[" + kRouter + "]: response status code: 404 Not Found"},
  };
  for (const auto& c : cases) {
    stub->Reset();
    stub->Script(c.reply);
    auto r = tessel->Invoke({.FunctionName = kRouter, .InvocationType = c.type});
    EXPECT_EQ(r.err.Text(), c.wantErr) << c.name;
    EXPECT_TRUE(r.value.Payload.empty()) << c.name;
  }
}

// Init already makes the default client, and later calls must keep returning that same object.
TEST(DefaultClient, IsMadeOnce) {
  Init();
  EXPECT_EQ(&DefaultClient(), &DefaultClient());
}

}  // namespace
}  // namespace tessel
