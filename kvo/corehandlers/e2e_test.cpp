// One request through the whole pipeline and the real HTTP layer to the
// loopback stand-in of the core runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "commons/testkit/scoped_env.h"
#include "commons/testkit/sockets.h"
#include "kvo/client/client.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "tools/corestub/testkit.h"

namespace kvo::corehandlers {
namespace {

using corestub::testkit::FindHeader;
using corestub::testkit::LocalStub;
using kvo::request::Request;
using namespace std::chrono_literals;

const std::string kLogsPath = "/2016-11-01/skylantern/logs";

// Validate and Build stop at their first error. Sign only sets Content-Length, and the signature
// check in Send does nothing here because every request uses unsigned credentials.
request::Handlers SessionLists() {
  request::Handlers h;
  h.Validate.AfterEachFn = request::HandlerListStopOnError;
  h.Build.AfterEachFn = request::HandlerListStopOnError;
  h.Validate.PushBackNamed(ValidateEndpointHandler());
  h.Validate.PushBackNamed(ValidateParametersHandler());
  h.Build.PushBackNamed(SDKVersionUserAgentHandler());
  h.Sign.PushBackNamed(BuildContentLengthHandler());
  h.Send.PushBackNamed(ValidateReqSigHandler());
  h.Send.PushBackNamed(SendHandler());
  h.ValidateResponse.PushBackNamed(ValidateResponseHandler());
  h.AfterRetry.PushBackNamed(AfterRetryHandler());
  return h;
}

class Pipeline : public ::testing::Test {
 protected:
  std::shared_ptr<Request> Make(int maxRetries, const std::string& method,
                                const std::string& path) {
    kvo::Config cfg;
    cfg.Credentials = credentials::UnsignedCredentials();
    cfg.Region = "local";
    cfg.MaxRetries = maxRetries;
    client::ClientInfo info;
    info.ServiceName = "logs";
    info.Endpoint = stub.BaseUrl();
    auto cl = client::New(cfg, info, SessionLists());
    auto op = std::make_shared<request::Operation>();
    op->Name = "PutLogEvents";
    op->HTTPMethod = method;
    op->HTTPPath = path;
    auto r = cl->NewRequest(op, nullptr, nullptr);
    // What the stand-in's log service asks of a PutLogEvents call.
    r->HTTPRequest->header.Set("X-Uvq-Target", "Logs_20140328.PutLogEvents");
    r->HTTPRequest->header.Set("Content-Type", "application/x-uvq-json-1.1");
    return r;
  }
  // Counts every recorded request to path, retries included.
  size_t RequestsTo(const std::string& path) {
    size_t n = 0;
    for (const auto& r : stub->Requests()) n += r.target == path;
    return n;
  }
  LocalStub stub;
};

TEST_F(Pipeline, HeadersAsSent) {
  auto r = Make(0, "POST", kLogsPath);
  r->SetBufferBody("{\"logEvents\":[]}");
  r->HTTPRequest->header.Set("Authorization", "container-token");
  ASSERT_FALSE(r->Send()) << r->Error.Text();
  EXPECT_EQ(r->HTTPResponse->statusCode, 200);
  const auto batches = stub->LogBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].body, "{\"logEvents\":[]}");
  const auto& h = batches[0].headers;
  // Host is the base URL without its scheme, that is host:port.
  EXPECT_EQ(FindHeader(h, "Host"), stub.BaseUrl().substr(std::string("http://").size()));
  EXPECT_EQ(FindHeader(h, "Authorization"), "container-token");
  EXPECT_EQ(FindHeader(h, "Content-Type"), "application/x-uvq-json-1.1");
  // 16 is the byte length of the JSON body set above.
  EXPECT_EQ(FindHeader(h, "Content-Length"), "16");
  // The runtime text and fixed platform match SDKVersionUserAgentHandler's extras.
  EXPECT_EQ(FindHeader(h, "User-Agent"), "kvo-sdk/1.10.7 (" + RuntimeVersion() + "; linux; amd64)");
}

TEST_F(Pipeline, ExactlyOneAttemptWithoutRetries) {
  corestub::ScriptedReply s;
  s.method = "POST";
  s.path = kLogsPath;
  s.status = 500;
  // Ten scripted 500s outlast both requests' attempts, 1 + 3 in all.
  s.times = 10;
  stub->Script(s);
  auto r = Make(0, "POST", kLogsPath);
  r->SetBufferBody("{}");
  const auto err = r->Send();
  EXPECT_EQ(kvoerr::CodeOf(err), "UnknownError");
  EXPECT_EQ(r->HTTPResponse->statusCode, 500);
  // MaxRetries 0 gives one attempt, and ValidateResponse turns the 500 into UnknownError.
  EXPECT_EQ(RequestsTo(kLogsPath), 1u);

  auto retried = Make(2, "POST", kLogsPath);
  retried->SetBufferBody("{}");
  retried->Send();
  EXPECT_EQ(retried->RetryCount, 2);
  // Two retries make three attempts, so 1 + 3 = 4 requests in all.
  EXPECT_EQ(RequestsTo(kLogsPath), 4u);
}

TEST_F(Pipeline, CancellationReturnsPromptly) {
  // Held open by the stand-in until a work item is queued, which never is.
  auto r = Make(3, "GET", "/2016-11-01/functions/fn/work");
  auto [ctx, cancel] = kvo::WithCancel(kvo::DefaultContext());
  r->SetContext(ctx);
  // Cancels while Send waits on the held-open request.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto err = r->Send();
  const auto took = std::chrono::steady_clock::now() - start;
  t.join();
  EXPECT_EQ(kvoerr::CodeOf(err), "RequestCanceled");
  // The context's end surfaces as RequestCanceled, which is not retried here, so RetryCount stays
  // 0 although MaxRetries is 3.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(r->RetryCount, 0);
}

// A stalled exchange ends when its context's deadline passes, and when the
// parent of a context with a deadline far off is cancelled while it waits.
TEST_F(Pipeline, ADeadlineOrAParentsEndStopsAStalledExchange) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancelParent;
  };
  // The first case ends by the timer's deadline. The second has a deadline far off and ends only
  // through the parent's done signal.
  const Case cases[] = {
      {"deadline", 200ms, false},
      {"parent cancelled", 1h, true},
  };
  for (const auto& c : cases) {
    // Fresh counters per case, so the wait below sees this case's request alone.
    stub->Reset();
    const auto start = std::chrono::steady_clock::now();
    auto parent = kvo::WithCancel(kvo::DefaultContext());
    auto bounded = kvo::WithTimeout(parent.ctx, c.timeout);
    auto r = Make(3, "GET", "/2016-11-01/functions/fn/work");
    r->SetContext(bounded.ctx);
    std::thread canceller([&] {
      if (!c.cancelParent) return;
      // Once the stand-in holds the request open.
      EXPECT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().waiting == 1; }, 30s));
      parent.cancel();
    });
    const auto err = r->Send();
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    // Both ends reach the send error path as the context's Err, which it wraps as RequestCanceled.
    EXPECT_EQ(kvoerr::CodeOf(err), "RequestCanceled") << c.name << ": " << err.Text();
    EXPECT_EQ(r->RetryCount, 0) << c.name;
    if (!c.cancelParent) {
      // Only the deadline case has a floor: it cannot end before its 200ms.
      EXPECT_GE(took, c.timeout) << c.name;
    }
    // Prompt, with room for a loaded machine.
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST_F(Pipeline, EnvironmentProxyIsNotUsedForLoopback) {
  // The proxy is on an unused port, so a send routed through it would fail to connect.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort());
  const auto err = [&] {
    commons::testkit::ScopedEnv env({{"http_proxy", proxy}, {"HTTP_PROXY", proxy}});
    auto r = Make(0, "POST", kLogsPath);
    r->SetBufferBody("{}");
    return r->Send();
  }();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(stub->LogBatches().size(), 1u);
}

}  // namespace
}  // namespace kvo::corehandlers
