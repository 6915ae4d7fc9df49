/*
 * Drives Request::Send end to end through a scripted HTTP transport, a fake clock for retry delays
 * and a line logger, with handler lists close to a session's defaults. Harness counts each list's
 * runs through a counter pushed to the front of every list, and Make builds a request through a
 * client with a chosen retry limit, endpoint and method. The tests compare list runs, the
 * exchanges the transport saw, recorded sleeps, closed bodies and log lines with what the send
 * loop should do for transport errors, error replies, decoding failures, body rewinds, unknown
 * lengths and contexts that end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "commons/http/scripted_transport.h"
#include "commons/testkit/fake_clock.h"
#include "kvo/client/client.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/line_logger.h"
#include "kvo/request/request.h"
#include "kvo/types.h"

namespace kvo::request {
namespace {

using commons::errors::Error;
using commons::http::ScriptedTransport;
using namespace std::chrono_literals;

// The session's default lists, with a counter at the front of every list
// and an optional failure in the Sign list.
struct Harness {
  // The counts below show that the last pushed entry keeps answering every later attempt.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::map<std::string, int> runs;
  commons::testkit::FakeClock clock;  // the retry delays sleep on it
  Error signError;
  std::shared_ptr<kvo::LineLogger> log = std::make_shared<kvo::LineLogger>();
  kvo::Config cfg;
  Handlers handlers;

  Harness() {
    cfg.HTTPClient = std::make_shared<commons::http::HTTPClient>(transport);
    cfg.Credentials = credentials::UnsignedCredentials();
    cfg.Region = "test-region-1";
    cfg.Logger = log;
    // Retry delays go to the fake clock, which records them instead of waiting, so the number of
    // sleeps can be compared with RetryCount.
    cfg.SleepDelay = clock.Sleeper();

    // Validate and Build stop at the first handler that sets an error.
    handlers.Validate.AfterEachFn = HandlerListStopOnError;
    handlers.Build.AfterEachFn = HandlerListStopOnError;
    handlers.Validate.PushBackNamed(corehandlers::ValidateEndpointHandler());
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    handlers.Build.PushBackNamed(corehandlers::SDKVersionUserAgentHandler());
    handlers.Sign.PushBackNamed(corehandlers::BuildContentLengthHandler());
    // Runs after the content length is built and sets the injected error on every attempt, so
    // signing can be made to fail.
    handlers.Sign.PushBackNamed({"test.Sign", [this](Request& r) {
                                   if (signError) r.Error = signError;
                                 }});
    handlers.Send.PushBackNamed(corehandlers::ValidateReqSigHandler());
    handlers.Send.PushBackNamed(corehandlers::SendHandler());
    handlers.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler());
    handlers.AfterRetry.PushBackNamed(corehandlers::AfterRetryHandler());
    const std::pair<const char*, HandlerList*> lists[] = {
        {"Validate", &handlers.Validate},
        {"Build", &handlers.Build},
        {"Sign", &handlers.Sign},
        {"Send", &handlers.Send},
        {"ValidateResponse", &handlers.ValidateResponse},
        {"Unmarshal", &handlers.Unmarshal},
        {"UnmarshalMeta", &handlers.UnmarshalMeta},
        {"UnmarshalError", &handlers.UnmarshalError},
        {"Retry", &handlers.Retry},
        {"AfterRetry", &handlers.AfterRetry},
        {"Complete", &handlers.Complete},
    };
    // Counters go to the front so each run of a list is counted even when a later handler in it
    // fails and stops the list.
    for (const auto& [name, list] : lists) {
      list->PushFrontNamed({std::string("test.count.") + name,
                            [this, n = std::string(name)](Request&) { ++runs[n]; }});
    }
  }

  std::shared_ptr<Request> Make(std::optional<int> maxRetries,
                                std::string endpoint = "https://logs.test",
                                std::string method = "POST") {
    // Copied at Make time, so changes made to h.cfg before Make, such as LogLevel, reach the
    // request.
    kvo::Config c = cfg;
    // An absent value leaves the client's default, which the table expects to allow three retries.
    c.MaxRetries = maxRetries;
    client::ClientInfo info;
    info.ServiceName = "logs";
    info.Endpoint = std::move(endpoint);
    auto cl = client::New(c, info, handlers);
    auto op = std::make_shared<Operation>();
    op->Name = "PutLogEvents";
    op->HTTPMethod = std::move(method);
    op->HTTPPath = "/";
    return cl->NewRequest(op, nullptr, nullptr);
  }
};

TEST(SendLoop, AttemptsListRunsAndFinalError) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> script;
    std::optional<int> maxRetries;
    std::string endpoint;
    int sends, signs, validates, unmarshals, unmarshalErrors;
    std::string code;  // empty: success
    int retryCount;
  };
  auto transportError = [](Harness& h) {
    h.transport->Push(ScriptedTransport::Fail(commons::errors::New("connection refused")));
  };
  const std::string ok = "https://logs.test";
  // Traced: "transport error, two retries" gives three sends and three signs, one Validate because
  // Build succeeds once, and RetryCount 2 with two sleeps. "500 then 200" decodes the 500 once as
  // an error and the 200 once, ending with no error and RetryCount 1. A 400 is not retried while
  // 500 and 503 are, and a bad or missing endpoint sends nothing.
  const Case cases[] = {
      {"transport error, no retries", transportError, 0, ok, 1, 1, 1, 0, 0, "RequestError", 0},
      {"transport error, two retries", transportError, 2, ok, 3, 3, 1, 0, 0, "RequestError", 2},
      {"transport error, default retries", transportError, std::nullopt, ok, 4, 4, 1, 0, 0,
       "RequestError", 3},
      {"500 always, two retries", [](Harness& h) { h.transport->Push(h.transport->Reply(500)); }, 2,
       ok, 3, 3, 1, 0, 3, "UnknownError", 2},
      {"500 without retries", [](Harness& h) { h.transport->Push(h.transport->Reply(500)); }, 0, ok,
       1, 1, 1, 0, 1, "UnknownError", 0},
      {"500 then 200",
       [](Harness& h) {
         h.transport->Push(h.transport->Reply(500));
         h.transport->Push(h.transport->Reply(200, "{}"));
       },
       3, ok, 2, 2, 1, 1, 1, "", 1},
      {"400 is not retried", [](Harness& h) { h.transport->Push(h.transport->Reply(400)); }, 3, ok,
       1, 1, 1, 0, 1, "UnknownError", 0},
      {"503 is retried", [](Harness& h) { h.transport->Push(h.transport->Reply(503)); }, 1, ok, 2,
       2, 1, 0, 2, "UnknownError", 1},
      {"sign failure is returned at once",
       [](Harness& h) {
         h.signError = kvoerr::New("SignatureFailure", "no credentials");
         h.transport->Push(h.transport->Reply(200));
       },
       3, ok, 0, 1, 1, 0, 0, "SignatureFailure", 0},
      {"unparsable endpoint", [](Harness& h) { h.transport->Push(h.transport->Reply(200)); }, 3,
       "http://[::1", 0, 0, 1, 0, 0, "InvalidEndpointURL", 0},
      {"missing endpoint", [](Harness& h) { h.transport->Push(h.transport->Reply(200)); }, 3, "", 0,
       0, 1, 0, 0, "MissingEndpoint", 0},
  };
  for (const auto& c : cases) {
    // A fresh Harness per case keeps counters, scripts and sleeps apart.
    Harness h;
    c.script(h);
    auto r = h.Make(c.maxRetries, c.endpoint);
    const Error err = r->Send();
    EXPECT_EQ(kvoerr::CodeOf(err), c.code) << c.name << ": " << err.Text();
    // The returned error is also the one left in r->Error.
    EXPECT_TRUE(err == r->Error) << c.name;
    EXPECT_EQ(static_cast<int>(h.transport->Exchanges().size()), c.sends) << c.name;
    EXPECT_EQ(h.runs["Send"], c.sends) << c.name;
    EXPECT_EQ(h.runs["Sign"], c.signs) << c.name;
    EXPECT_EQ(h.runs["Validate"], c.validates) << c.name;
    const bool invalid = c.code == "InvalidEndpointURL" || c.code == "MissingEndpoint";
    // Build's list runs once, as Build is skipped once it has succeeded, and not at all when the
    // endpoint check already failed in Validate.
    EXPECT_EQ(h.runs["Build"], invalid ? 0 : 1) << c.name;
    EXPECT_EQ(h.runs["Unmarshal"], c.unmarshals) << c.name;
    EXPECT_EQ(h.runs["UnmarshalError"], c.unmarshalErrors) << c.name;
    EXPECT_EQ(h.runs["Complete"], 1) << c.name;
    EXPECT_EQ(r->RetryCount, c.retryCount) << c.name;
    // One recorded sleep per retry.
    EXPECT_EQ(static_cast<int>(h.clock.sleeps().size()), c.retryCount) << c.name;
    // Every answer that arrived is decoded for its metadata.
    EXPECT_EQ(h.runs["UnmarshalMeta"], c.code == "RequestError" ? 0 : c.sends) << c.name;
  }
}

TEST(SendLoop, DecodingFailuresAreRetriedByTheirCause) {
  struct Case {
    std::string name;
    Error cause;
    int sends;
    std::string code;
  };
  // A decoding failure over a timeout is retried and the second decode succeeds; over a plain
  // error it is final and keeps SerializationError.
  const Case cases[] = {
      {"timeout while reading", kvoerr::New("RequestTimeout", "read timed out"), 2, ""},
      {"malformed reply", commons::errors::New("unexpected end of JSON input"), 1,
       "SerializationError"},
  };
  for (const auto& c : cases) {
    Harness h;
    // One reply with an unfinished JSON body serves both attempts; the appended handler fails only
    // the first decode.
    h.transport->Push(h.transport->Reply(200, "{"));
    int decodes = 0;
    h.handlers.Unmarshal.PushBackNamed({"test.Decode", [&](Request& r) {
                                          if (decodes++ == 0) {
                                            r.Error = kvoerr::New("SerializationError",
                                                                  "failed decoding", c.cause);
                                          }
                                        }});
    auto r = h.Make(3);
    EXPECT_EQ(kvoerr::CodeOf(r->Send()), c.code) << c.name;
    EXPECT_EQ(static_cast<int>(h.transport->Exchanges().size()), c.sends) << c.name;
    EXPECT_EQ(h.runs["Unmarshal"], c.sends) << c.name;
  }
}

// A reply body that notes its close in the test's list of events.
class NotingBody final : public commons::http::ReadCloser {
 public:
  // Serves four bytes and logs "close N" for the attempt that made it, so the order of attempts
  // and closes can be checked.
  NotingBody(int attempt, std::vector<std::string>* events)
      : attempt_(attempt), events_(events), data_("oops") {}
  commons::errors::Result<size_t> Read(std::span<char> b) override { return data_.Read(b); }
  commons::errors::Error Close() override {
    events_->push_back("close " + std::to_string(attempt_));
    return {};
  }

 private:
  int attempt_;
  std::vector<std::string>* events_;
  commons::http::BytesReader data_;
};

TEST(SendLoop, FailedAttemptsResponseBodiesAreClosedBeforeTheNext) {
  Harness h;
  std::vector<std::string> events;  // the test's thread only: the loop runs on it
  int attempts = 0;
  // Every attempt gets a 500 with its own noted body; with two retries that is three attempts.
  h.transport->Push([&](commons::http::HTTPRequest&)
                        -> commons::errors::Result<std::shared_ptr<commons::http::HTTPResponse>> {
    ++attempts;
    events.push_back("attempt " + std::to_string(attempts));
    auto resp = std::make_shared<commons::http::HTTPResponse>();
    resp->statusCode = 500;
    resp->status = "500 Internal Server Error";
    resp->body = std::make_shared<NotingBody>(attempts, &events);
    resp->contentLength = 4;
    return {resp, {}};
  });
  auto r = h.Make(2);
  EXPECT_TRUE(r->Send());
  ASSERT_EQ(attempts, 3);
  // Each failed attempt's body is closed once, and before the next attempt
  // goes out; what becomes of the last one is not the loop's concern.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(events.begin(), events.begin() + 5),
      (std::vector<std::string>{"attempt 1", "close 1", "attempt 2", "close 2", "attempt 3"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "close 1"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "close 2"), 1);
}

TEST(SendLoop, DelaysFollowTheRetryCount) {
  Harness h;
  h.transport->Push(ScriptedTransport::Fail(commons::errors::New("refused")));
  auto r = h.Make(4);
  r->Send();
  const auto sleeps = h.clock.sleeps();
  ASSERT_EQ(sleeps.size(), 4u);
  for (size_t k = 0; k < sleeps.size(); ++k) {
    // The bounds double with each retry: 30 to 59 ms for the first sleep, then 60 to 118, 120 to
    // 236 and 240 to 472 ms for the fourth.
    const auto lo = std::chrono::milliseconds(30 << k);
    const auto hi = std::chrono::milliseconds(59 << k);
    EXPECT_GE(sleeps[k], lo) << k;
    EXPECT_LE(sleeps[k], hi) << k;
  }
}

TEST(SendLoop, EveryAttemptSendsTheBodyFromBodyStart) {
  Harness h;
  h.transport->Push(h.transport->Reply(500));
  h.transport->Push(h.transport->Reply(200));
  auto r = h.Make(3);
  // A seekable 10-byte body moved to offset 3 before Send, so both attempts must send the 7 bytes
  // from there.
  r->SetReaderBody(std::make_shared<commons::http::FileLike>("0123456789"));
  r->Body->Seek(3, commons::http::Whence::kStart);
  ASSERT_FALSE(r->Send());
  // The test expects BodyStart to hold offset 3 once Send returns.
  EXPECT_EQ(r->BodyStart, 3);
  const auto ex = h.transport->Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].body, "3456789");
  EXPECT_EQ(ex[1].body, "3456789");
  EXPECT_EQ(ex[0].header.Get("Content-Length"), "7");
  EXPECT_EQ(ex[1].header.Get("Content-Length"), "7");
  // The first attempt's reader gives nothing once the next attempt began.
  ASSERT_NE(ex[0].bodyReader, nullptr);
  ASSERT_NE(ex[0].bodyReader, ex[1].bodyReader);
  // Rewinding the shared Body gives the old reader bytes it could read, so a zero result shows it
  // was closed, not exhausted.
  r->Body->Seek(3, commons::http::Whence::kStart);
  char buf[4];
  EXPECT_EQ(ex[0].bodyReader->Read(buf).value, 0u);
}

// A reader without seeking that gives one byte and then nothing more.
class Unseekable final : public commons::http::Reader {
 public:
  commons::errors::Result<size_t> Read(std::span<char> b) override {
    if (sent_ || b.empty()) return {0, {}};
    sent_ = true;
    b[0] = 'z';
    return {1, {}};
  }

 private:
  bool sent_ = false;
};

TEST(SendLoop, NoBodyMarker) {
  struct Case {
    std::string name, method;
    bool unknownLength;
    bool wantBody;
  };
  // An empty POST sends no body; with an unknown length only POST sends one, GET and DELETE do
  // not, and no case sets Content-Length.
  const Case cases[] = {
      {"empty POST", "POST", false, false},
      {"unknown length GET", "GET", true, false},
      {"unknown length POST", "POST", true, true},
      {"unknown length DELETE", "DELETE", true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.transport->Push(h.transport->Reply(200));
    auto r = h.Make(0, "https://logs.test", c.method);
    // Wrapped so the body cannot seek, which leaves its length unknown.
    if (c.unknownLength) r->SetReaderBody(kvo::ReadSeekCloser(std::make_shared<Unseekable>()));
    ASSERT_FALSE(r->Send()) << c.name;
    const auto ex = h.transport->Exchanges();
    ASSERT_EQ(ex.size(), 1u) << c.name;
    EXPECT_EQ(ex[0].hasBody, c.wantBody) << c.name;
    EXPECT_EQ(ex[0].method, c.method) << c.name;
    EXPECT_FALSE(ex[0].header.Has("Content-Length")) << c.name;
  }
}

TEST(SendLoop, CancelledContextStopsWithoutRetry) {
  Harness h;
  h.transport->Push(ScriptedTransport::Fail(
      commons::errors::Error(std::make_shared<commons::http::CanceledError>(false))));
  auto r = h.Make(3);
  auto [ctx, cancel] = kvo::WithCancel(kvo::DefaultContext());
  r->SetContext(ctx);
  // Canceled before Send starts, so the first attempt fails and the loop ends without running the
  // AfterRetry list.
  cancel();
  const Error err = r->Send();
  EXPECT_EQ(kvoerr::CodeOf(err), "RequestCanceled");
  EXPECT_EQ(err.As<kvoerr::Error>()->Message(), "request context canceled");
  EXPECT_TRUE(err.As<kvoerr::Error>()->OrigErr() == kvo::ErrContextCanceled());
  EXPECT_EQ(h.runs["Send"], 1);
  EXPECT_EQ(h.runs["AfterRetry"], 0);
  EXPECT_EQ(h.runs["Complete"], 1);
}

// The context bounds reading and decoding the reply too: a reply that is
// whole, or decoded, only after the context ended is not taken, an error
// reply no more than a success, and the request is not tried again.
TEST(SendLoop, ReplyFinishedAfterTheContextEndedIsNotTaken) {
  struct Case {
    std::string name;
    int status;
    bool endWhileReading;  // else while decoding
    int unmarshals, unmarshalErrors;
  };
  const Case cases[] = {
      {"success reply read after the end", 200, true, 0, 0},
      {"error reply read after the end", 500, true, 0, 0},
      {"success reply decoded after the end", 200, false, 1, 0},
      {"error reply decoded after the end", 400, false, 0, 1},
      {"retryable error reply decoded after the end", 500, false, 0, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    const kvo::CancelableContext ended = kvo::WithCancel(kvo::DefaultContext());
    const auto& cancel = ended.cancel;
    auto reply = h.transport->Reply(c.status, "{}");
    // Ending while reading cancels inside the transport call, so the reply arrives whole after the
    // end; ending while decoding cancels from a handler appended to both decode lists.
    h.transport->Push([&, reply](commons::http::HTTPRequest& req) {
      if (c.endWhileReading) cancel();
      return reply(req);
    });
    // Only one of the two lists runs per case: Unmarshal for a 200, UnmarshalError for a 400 or
    // 500.
    for (HandlerList* decode : {&h.handlers.Unmarshal, &h.handlers.UnmarshalError}) {
      decode->PushBackNamed({"test.SlowDecode", [&](Request&) {
                               if (!c.endWhileReading) cancel();
                             }});
    }
    auto r = h.Make(3);
    r->SetContext(ended.ctx);
    const Error err = r->Send();
    EXPECT_EQ(kvoerr::CodeOf(err), "RequestCanceled") << c.name;
    ASSERT_TRUE(err.As<kvoerr::Error>()) << c.name;
    EXPECT_TRUE(err.As<kvoerr::Error>()->OrigErr() == kvo::ErrContextCanceled()) << c.name;
    // Retryable false rather than absent shows that the cancellation settled the verdict.
    EXPECT_EQ(r->Retryable, std::optional<bool>(false)) << c.name;
    EXPECT_EQ(h.runs["Send"], 1) << c.name;
    EXPECT_EQ(h.runs["AfterRetry"], 0) << c.name;
    EXPECT_EQ(h.runs["Unmarshal"], c.unmarshals) << c.name;
    EXPECT_EQ(h.runs["UnmarshalError"], c.unmarshalErrors) << c.name;
    EXPECT_EQ(h.runs["Complete"], 1) << c.name;
    // The abandoned reply's body was closed.
    EXPECT_GE(h.transport->BodiesClosed(), 1) << c.name;
  }
}

// The limit ends a send that hangs, and is let go when the send returns.
TEST(SendLoop, SendWithinBoundsTheSendAndReleasesTheLimit) {
  {
    Harness h;
    h.transport->Push(h.transport->Reply(200, "{}"));
    auto r = h.Make(3);
    // A quick success returns no error, and the limit's context has been canceled by the time
    // SendWithin returns.
    ASSERT_FALSE(r->SendWithin(1h));
    EXPECT_TRUE(r->Context()->Err() == kvo::ErrContextCanceled());
  }
  Harness h;
  // This reply waits for the HTTP request's cancel signal, so only the 50 ms limit ends the send,
  // and the cause is the deadline, not a cancel.
  h.transport->Push([](commons::http::HTTPRequest& req) {
    if (req.cancel) req.cancel->Wait();
    return ScriptedTransport::Fail(
        commons::errors::Error(std::make_shared<commons::http::CanceledError>(true)))(req);
  });
  auto r = h.Make(3);
  const Error err = r->SendWithin(50ms);
  EXPECT_EQ(kvoerr::CodeOf(err), "RequestCanceled");
  ASSERT_TRUE(err.As<kvoerr::Error>());
  EXPECT_TRUE(err.As<kvoerr::Error>()->OrigErr() == kvo::ErrContextDeadlineExceeded());
  EXPECT_EQ(h.runs["Send"], 1);
}

TEST(SendLoop, TransportCancellationIsNotRetried) {
  // Canceled through the HTTP request alone, the context still running.
  Harness h;
  h.transport->Push(ScriptedTransport::Fail(
      commons::errors::Error(std::make_shared<commons::http::CanceledError>(true))));
  auto r = h.Make(3);
  const Error err = r->Send();
  // With the context still running the failure stays RequestError, yet the Retry list never runs,
  // so the cancellation check ended the loop.
  EXPECT_EQ(kvoerr::CodeOf(err), "RequestError");
  EXPECT_EQ(h.runs["Send"], 1);
  EXPECT_EQ(h.runs["Retry"], 0);
}

TEST(SendLoop, DebugLines) {
  {
    Harness h;
    // LevelOff set before Make, which copies cfg, silences every line.
    h.cfg.LogLevel = kvo::LevelOff;
    h.transport->Push(ScriptedTransport::Fail(commons::errors::New("refused")));
    h.Make(1)->Send();
    EXPECT_TRUE(h.log->lines.empty());
  }
  {
    Harness h;
    h.cfg.LogLevel = kvo::LevelDebugRequestErrors | kvo::LevelDebugRetries;
    h.transport->Push(ScriptedTransport::Fail(commons::errors::New("refused")));
    auto r = h.Make(1);
    r->Send();
    // The request and response dumps are lines of their own; keep the loop's.
    std::vector<std::string> loop;
    for (const auto& l : h.log->lines) {
      if (!l.starts_with("DEBUG: Request ") && !l.starts_with("DEBUG: Response "))
        loop.push_back(l);
    }
    // One retry yields a will-retry line, a retrying line for attempt 1 and a not-retrying line
    // for the final failure.
    const std::string text =
        "RequestError: send request failed\ncaused by: Post \"https://logs.test/\": refused";
    EXPECT_EQ(loop, (std::vector<std::string>{
                        "DEBUG: Send Request logs/PutLogEvents failed, will retry, error " + text,
                        "DEBUG: Retrying Request logs/PutLogEvents, attempt 1",
                        "DEBUG: Send Request logs/PutLogEvents failed, not retrying, error " + text,
                    }));
  }
  {
    Harness h;
    h.cfg.LogLevel = kvo::LevelDebugRequestErrors;
    h.transport->Push(h.transport->Reply(200));
    // An empty endpoint fails in Validate, and Sign then logs the same error again under "Build
    // Request", giving two lines.
    auto r = h.Make(1, "");
    r->Send();
    const std::string err =
        "MissingEndpoint: 'Endpoint' configuration is required for this service";
    std::vector<std::string> loop;
    for (const auto& l : h.log->lines) {
      if (l.find(" failed, ") != std::string::npos) loop.push_back(l);
    }
    EXPECT_EQ(loop,
              (std::vector<std::string>{
                  "DEBUG: Validate Request logs/PutLogEvents failed, not retrying, error " + err,
                  "DEBUG: Build Request logs/PutLogEvents failed, not retrying, error " + err,
              }));
  }
}

TEST(UserAgent, AddAndMake) {
  Request r;
  // A bare Request needs only an HTTPRequest for the User-Agent helpers.
  r.HTTPRequest = std::make_shared<commons::http::HTTPRequest>();
  AddToUserAgent(r, "a/1");
  EXPECT_EQ(r.HTTPRequest->header.Get("User-Agent"), "a/1");
  AddToUserAgent(r, "b/2");
  EXPECT_EQ(r.HTTPRequest->header.Get("User-Agent"), "a/1 b/2");

  Request m;
  m.HTTPRequest = std::make_shared<commons::http::HTTPRequest>();
  MakeAddToUserAgentHandler("n", "1", {"x", "y"})(m);
  EXPECT_EQ(m.HTTPRequest->header.Get("User-Agent"), "n/1 (x; y)");
  Request plain;
  plain.HTTPRequest = std::make_shared<commons::http::HTTPRequest>();
  MakeAddToUserAgentHandler("n", "1")(plain);
  EXPECT_EQ(plain.HTTPRequest->header.Get("User-Agent"), "n/1");
}

TEST(Request, WillRetryAndFilledRecords) {
  Harness h;
  auto r = h.Make(2);
  EXPECT_FALSE(r->ParamsFilled());
  EXPECT_FALSE(r->DataFilled());
  EXPECT_EQ(r->HTTPRequest->method, "POST");
  EXPECT_EQ(r->HTTPRequest->url.String(), "https://logs.test/");
  r->Error = kvoerr::New("RequestError", "x");
  // An absent Retryable counts as false; once true, a retry is allowed until RetryCount reaches
  // MaxRetries 2.
  EXPECT_FALSE(r->WillRetry()) << "no verdict yet";
  r->Retryable = true;
  EXPECT_TRUE(r->WillRetry());
  r->RetryCount = 2;
  EXPECT_FALSE(r->WillRetry());
  // An empty method on the operation still gives a POST request.
  auto empty = h.Make(0, "https://logs.test", "");
  EXPECT_EQ(empty->HTTPRequest->method, "POST");
}

}  // namespace
}  // namespace kvo::request
