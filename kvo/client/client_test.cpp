/*
 * Tests client construction, the default retry policy and the debug dumps. New's tests check which
 * retryer is chosen, that a non-retryer is reported and replaced, and at which levels the dump
 * handlers bracket Send. The retry tests build bare requests with a chosen status, error code and
 * retry count. The dump tests send one request through a scripted transport and compare the logged
 * lines with fixed texts. They also check that redaction changes only the log and never what
 * reaches the transport.
 */
#include "kvo/client/client.h"

#include <gtest/gtest.h>

#include "commons/http/scripted_transport.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/line_logger.h"

namespace kvo::client {
namespace {

using kvo::request::Request;
using namespace std::chrono_literals;

// Derives from kvo::RequestRetryer but not from request::Retryer, so New's cast fails and the
// warning path runs.
class NotARetryer final : public kvo::RequestRetryer {};

class FixedRetryer final : public kvo::request::Retryer {
 public:
  int MaxRetries() const override { return 7; }
  std::chrono::nanoseconds RetryRules(Request&) const override { return 1ms; }
  bool ShouldRetry(Request&) const override { return true; }
};

ClientInfo Info() {
  ClientInfo info;
  info.ServiceName = "logs";
  info.Endpoint = "https://logs.test";
  return info;
}

TEST(New, RetryerFromConfiguration) {
  struct Case {
    std::optional<int> maxRetries;
    int want;
  };
  // Unset and -1 both give 3, while 0 stays 0, so a client with no retries can be configured.
  for (const Case c : {Case{std::nullopt, 3}, Case{-1, 3}, Case{0, 0}, Case{5, 5}}) {
    kvo::Config cfg;
    cfg.MaxRetries = c.maxRetries;
    auto cl = New(cfg, Info(), {});
    ASSERT_NE(std::dynamic_pointer_cast<DefaultRetryer>(cl->Retryer), nullptr);
    EXPECT_EQ(cl->MaxRetries(), c.want) << c.maxRetries.value_or(-99);
  }
  kvo::Config own;
  auto fixed = std::make_shared<FixedRetryer>();
  own.Retryer = fixed;
  own.MaxRetries = 1;
  // A retryer of one's own is kept as the same object, and MaxRetries 1 does not replace it.
  EXPECT_EQ(New(own, Info(), {})->Retryer, fixed);
}

TEST(New, NonRetryerIsReportedOnceAndReplaced) {
  auto log = std::make_shared<kvo::LineLogger>();
  kvo::Config cfg;
  cfg.Retryer = std::make_shared<NotARetryer>();
  cfg.Logger = log;
  auto cl = New(cfg, Info(), {});
  EXPECT_EQ(cl->MaxRetries(), 3);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0],
            "WARNING: kvo::client::(anonymous namespace)::NotARetryer does not implement "
            "request.Retryer; using DefaultRetryer instead");

  // With no logger there is nothing to warn through, yet the retryer is still replaced.
  kvo::Config quiet;
  quiet.Retryer = std::make_shared<NotARetryer>();
  EXPECT_EQ(New(quiet, Info(), {})->MaxRetries(), 3);
}

TEST(New, DebugHandlersFromLevelDebugOn) {
  struct Case {
    std::optional<kvo::LogLevelType> level;
    bool want;
  };
  // Only LevelDebug and LevelDebugHTTPBody add the dump handlers; unset, off and the raw value do
  // not.
  for (const Case c : {Case{std::nullopt, false}, Case{kvo::LevelOff, false},
                       Case{kvo::LogLevelType{0x0FFF}, false}, Case{kvo::LevelDebug, true},
                       Case{kvo::LevelDebugHTTPBody, true}}) {
    kvo::Config cfg;
    cfg.LogLevel = c.level;
    kvo::request::Handlers h;
    h.Send.PushBackNamed({"core.SendHandler", [](Request&) {}});
    std::vector<std::string> seenByOption;
    // The option records the Send names it sees, which shows that options run after the dump
    // handlers are added.
    auto cl =
        New(cfg, Info(), h, {[&](Client& self) { seenByOption = self.Handlers.Send.Names(); }});
    const auto names = cl->Handlers.Send.Names();
    const std::vector<std::string> want =
        c.want ? std::vector<std::string>{"kvosdk.client.LogRequest", "core.SendHandler",
                                          "kvosdk.client.LogResponse"}
               : std::vector<std::string>{"core.SendHandler"};
    EXPECT_EQ(names, want) << (c.level ? c.level->value : 0);
    EXPECT_EQ(seenByOption, want);
    // The session's lists stay as they were.
    EXPECT_EQ(h.Send.Names(), std::vector<std::string>{"core.SendHandler"});
  }
}

// A status of 0 leaves no response and an empty code leaves no error, so each case sets only what
// it tests.
std::shared_ptr<Request> RequestWith(int status, const std::string& code, int retryCount) {
  auto r = std::make_shared<Request>();
  if (status) {
    r->HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
    r->HTTPResponse->statusCode = status;
  }
  if (!code.empty()) r->Error = kvoerr::New(code, "m");
  r->RetryCount = retryCount;
  return r;
}

TEST(DefaultRetryer, DelaysStayWithinTheirBoundsAndSpreadOverThem) {
  struct Case {
    int status;
    std::string code;
    int retryCount;
    int64_t loMs, hiMs;
  };
  // The bounds follow 2^min(count, cap) × (base + 0..base-1) ms. A 500 without a code is not
  // throttled, so count 2 gives 4 × 30..59 = 120..236. Count 20 caps at 13 for plain requests
  // (8192 × 30..59) and at 8 for a 503 (256 × 500..999).
  const Case cases[] = {
      {400, "ValidationError", 0, 30, 59}, {503, "", 0, 500, 999},
      {0, "Throttling", 0, 500, 999},      {500, "", 2, 120, 236},
      {400, "", 20, 245'760, 483'328},     {503, "", 20, 128'000, 255'744},
  };
  DefaultRetryer retryer(3);
  for (const auto& c : cases) {
    auto r = RequestWith(c.status, c.code, c.retryCount);
    int64_t seenLo = INT64_MAX, seenHi = 0;
    for (int i = 0; i < 2000; ++i) {
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(retryer.RetryRules(*r)).count();
      ASSERT_GE(ms, c.loMs) << c.status << " " << c.retryCount;
      ASSERT_LE(ms, c.hiMs) << c.status << " " << c.retryCount;
      seenLo = std::min(seenLo, ms);
      seenHi = std::max(seenHi, ms);
    }
    // The jitter covers its range: both ends' quarters are reached.
    const int64_t quarter = (c.hiMs - c.loMs) / 4;
    EXPECT_LE(seenLo, c.loMs + quarter) << c.status << " " << c.retryCount;
    EXPECT_GE(seenHi, c.hiMs - quarter) << c.status << " " << c.retryCount;
  }
}

TEST(DefaultRetryer, ShouldRetry) {
  struct Case {
    std::string name;
    int status;
    std::string code;
    std::optional<bool> retryable;
    bool want;
  };
  // An explicit Retryable beats the status. A 429 without an error code is not retried, since by
  // status only 502 to 504 count as throttling.
  const Case cases[] = {
      {"own verdict wins over 503", 503, "", false, false},
      {"own verdict true", 200, "", true, true},
      {"500", 500, "", std::nullopt, true},
      {"429 without a code", 429, "", std::nullopt, false},
      {"retryable code", 400, "RequestTimeout", std::nullopt, true},
      {"throttle code", 400, "Throttling", std::nullopt, true},
      {"404", 404, "NotFound", std::nullopt, false},
  };
  DefaultRetryer retryer(3);
  for (const auto& c : cases) {
    auto r = RequestWith(c.status, c.code, 0);
    r->Retryable = c.retryable;
    EXPECT_EQ(retryer.ShouldRetry(*r), c.want) << c.name;
  }
}

// The debug dumps of one exchange, with the secrets of both directions.
struct DumpRun {
  // Log lines in the order they were written.
  std::vector<std::string> lines;
  // What reached the transport.
  std::vector<commons::http::ScriptedTransport::Exchange> sent;
  // The response body as read by the decode handler.
  std::string decoded;
};

// One scripted 200 reply and MaxRetries 0 allow a single attempt. The sign handler adds
// Content-Length 5 for the five-byte body, and the decode handler records the response body it
// reads through the dump tee.
DumpRun RunWithDumps(kvo::LogLevelType level) {
  auto transport = std::make_shared<commons::http::ScriptedTransport>();
  commons::http::HeaderMap replyHeader;
  replyHeader.Set("Content-Type", "application/x-json-1.1");
  replyHeader.Set("X-Uvq-Security-Token", "reply-session-token");
  transport->Push(transport->Reply(200, "{\"ok\":1}", replyHeader));
  auto log = std::make_shared<kvo::LineLogger>();
  kvo::Config cfg;
  cfg.LogLevel = level;
  cfg.Logger = log;
  cfg.HTTPClient = std::make_shared<commons::http::HTTPClient>(transport);
  cfg.MaxRetries = 0;
  kvo::request::Handlers h;
  h.Sign.PushBackNamed(corehandlers::BuildContentLengthHandler());
  h.Send.PushBackNamed(corehandlers::SendHandler());
  DumpRun out;
  h.Unmarshal.PushBackNamed({"test.Decode", [&out](Request& r) {
                               out.decoded = commons::http::ReadAll(*r.HTTPResponse->body).value;
                             }});
  auto cl = New(cfg, Info(), h);
  auto op = std::make_shared<kvo::request::Operation>();
  op->Name = "PutLogEvents";
  op->HTTPPath = "/";
  auto r = cl->NewRequest(op, nullptr, nullptr);
  r->SetBufferBody("hello");
  // Both headers are in kRedactedHeaders, so their values must show as <redacted> in the dump.
  r->HTTPRequest->header.Set("Authorization", "container-secret");
  r->HTTPRequest->header.Set("X-Uvq-Security-Token", "session-secret");
  EXPECT_FALSE(r->Send());
  out.lines = log->lines;
  out.sent = transport->Exchanges();
  return out;
}

// The request dump up to the blank line that ends its head. Each test appends the body, if any,
// and the closing rule.
const std::string kRequestDump =
    "DEBUG: Request logs/PutLogEvents Details:\n"
    "---[ REQUEST POST-SIGN ]-----------------------------\n"
    "POST / HTTP/1.1\r\n"
    "Host: logs.test\r\n"
    "Authorization: <redacted>\r\n"
    "Content-Length: 5\r\n"
    "X-Uvq-Security-Token: <redacted>\r\n"
    "\r\n";
// The response head closes with a newline and 53 hyphens from the format. The body is not part of
// it but is logged as its own line.
const std::string kResponseDump =
    "DEBUG: Response logs/PutLogEvents Details:\n"
    "---[ RESPONSE ]--------------------------------------\n"
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/x-json-1.1\r\n"
    "X-Uvq-Security-Token: <redacted>\r\n"
    "Content-Length: 8\r\n"
    "\r\n"
    "\n-----------------------------------------------------";

TEST(DebugDumps, SecretsAreRedactedAndBodiesFollowTheHead) {
  const DumpRun run = RunWithDumps(kvo::LevelDebugHTTPBody);
  // Three lines: the request with its body, the response head, then the response body.
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0],
            kRequestDump + "hello\n-----------------------------------------------------");
  EXPECT_EQ(run.lines[1], kResponseDump);
  EXPECT_EQ(run.lines[2], "{\"ok\":1}");
  for (const auto& l : run.lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("reply-session-token"), std::string::npos) << l;
  }
  // Only the dump is redacted: the wire carries the values, and the body
  // read for the dump is sent and decoded whole.
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(run.sent[0].header.Get("Authorization"), "container-secret");
  EXPECT_EQ(run.sent[0].header.Get("X-Uvq-Security-Token"), "session-secret");
  EXPECT_EQ(run.sent[0].body, "hello");
  EXPECT_EQ(run.decoded, "{\"ok\":1}");
}

TEST(DebugDumps, HeadsOnlyWithoutTheBodyFlag) {
  // At LevelDebug the request dump has no body and the response body is not logged, yet decoding
  // still receives the body whole.
  const DumpRun run = RunWithDumps(kvo::LevelDebug);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], kRequestDump + "\n-----------------------------------------------------");
  EXPECT_EQ(run.lines[1], kResponseDump);
  EXPECT_EQ(run.decoded, "{\"ok\":1}");
}

}  // namespace
}  // namespace kvo::client
