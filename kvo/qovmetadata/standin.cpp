/*
 * Serves scripted HTTP replies for tests and gives clients the settings to reach them. The server
 * hands each request to Answer. Answer drops the query, takes the reply queued by On for that path
 * under mu_, and writes a raw HTTP/1.1 answer that closes the connection, or stalls the connection
 * for a hanging reply. The free helpers do several small jobs: build a client config around the
 * core handlers, format an AssumeRole body, pad a document, dig a body-too-large error out of
 * wrapped errors, and hold decoding until a request's context ends.
 */
#include "kvo/qovmetadata/standin.h"

#include "commons/http/message.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"

namespace kvo::qovmetadata::testing {

// server_ is declared after mu_ and replies_, so both exist before the server can call Answer
// through this lambda.
StandIn::StandIn()
    : server_([this](const Seen& request) -> std::optional<commons::http::RawServer::Reply> {
        return Answer(request);
      }) {}

std::string StandIn::URL() const {
  return server_.Url("");
}

void StandIn::On(const std::string& path, Reply reply) {
  commons::sync::MutexLock lock(mu_);
  // operator[] creates the queue on the first call for a path, and each call appends, so replies
  // go out in the order they were queued.
  replies_[path].push_back(std::move(reply));
}

commons::http::RawServer::Reply StandIn::Answer(const Seen& request) {
  // find gives npos when there is no '?', and substr(0, npos) keeps the whole target; "/token?x=1"
  // becomes "/token".
  const std::string path = request.target.substr(0, request.target.find('?'));
  Reply reply(404, "not found");
  {
    commons::sync::MutexLock lock(mu_);
    auto it = replies_.find(path);
    if (it != replies_.end() && !it->second.empty()) {
      reply = it->second.front();
      // The front is copied and is popped only while others wait behind it. With [500, 200]
      // queued, the first request gets 500 and every later one gets 200.
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  commons::http::RawServer::Reply answer;
  // The lock is already released here, so a stalled connection does not keep later requests from
  // being answered.
  if (reply.hang) {
    answer.stall = true;
    return answer;
  }
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + commons::http::StatusText(reply.status) +
      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + reply.body;
  answer.bytes = std::move(out);
  answer.close = true;
  return answer;
}

// Only Validate stops on error, so a failed endpoint check keeps the parameter check from running.
// The other lists have no after-each test and run every handler even after Error is set.
kvo::request::Handlers CoreHandlers() {
  namespace core = kvo::corehandlers;
  kvo::request::Handlers h;
  h.Validate.PushBackNamed(core::ValidateEndpointHandler());
  h.Validate.PushBackNamed(core::ValidateParametersHandler());
  h.Validate.AfterEachFn = kvo::request::HandlerListStopOnError;
  h.Build.PushBackNamed(core::SDKVersionUserAgentHandler());
  h.Sign.PushBackNamed(core::BuildContentLengthHandler());
  h.Send.PushBackNamed(core::ValidateReqSigHandler());
  h.Send.PushBackNamed(core::SendHandler());
  h.ValidateResponse.PushBackNamed(core::ValidateResponseHandler());
  h.AfterRetry.PushBackNamed(core::AfterRetryHandler());
  return h;
}

kvo::client::Config SessionAt::ClientConfig(const std::string&,
                                            std::span<const kvo::Config* const>) {
  auto cfg = std::make_shared<kvo::Config>();
  cfg->Credentials = kvo::credentials::NewStaticCredentials("AKID", "SECRET", "");
  cfg->Region = "region-1";
  // A no-op sleep makes retries follow one another without delay.
  cfg->SleepDelay = [](std::chrono::nanoseconds) {};
  return {cfg, CoreHandlers(), endpoint_, "", ""};
}

std::string AssumeRoleReply(const std::string& id, const std::string& secret,
                            const std::string& token, const std::string& expiration) {
  // The values go in unescaped, so they should hold no XML markup characters.
  return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + id +
         "</AccessKeyId><SecretAccessKey>" + secret + "</SecretAccessKey><SessionToken>" + token +
         "</SessionToken><Expiration>" + expiration +
         "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
}

std::string Padded(const std::string& doc, size_t size) {
  // size must be at least doc.size(). Otherwise the unsigned difference wraps around. A 10-byte
  // doc with size 16 gets 6 spaces.
  return doc + std::string(size - doc.size(), ' ');
}

const commons::http::BodyTooLargeError* BodyTooLarge(const commons::errors::Error& err) {
  // Unwraps a URLError to its inner error and a kvo error to its original error. The walk stops at
  // an empty error or at any other kind of error.
  for (commons::errors::Error e = err; e;) {
    if (const auto* found = e.As<commons::http::BodyTooLargeError>()) return found;
    if (const auto* u = e.As<commons::http::URLError>()) {
      e = u->Inner();
    } else if (const auto* k = e.As<kvo::kvoerr::Error>()) {
      e = k->OrigErr();
    } else {
      break;
    }
  }
  return nullptr;
}

std::shared_ptr<std::atomic<int>> DecodeUntilTheContextEnds(kvo::request::Handlers& h) {
  auto begun = std::make_shared<std::atomic<int>>(0);
  // The counter is bumped before the wait, so a test can see that decoding began while it is still
  // blocked. A context with no Done signal does not block.
  auto wait = [begun](kvo::request::Request& r) {
    ++*begun;
    if (const auto done = r.Context()->Done()) done->Wait();
  };
  // Pushed to the front so the wait comes before any decoder already in these lists.
  h.Unmarshal.PushFront(wait);
  h.UnmarshalError.PushFront(wait);
  return begun;
}

}  // namespace kvo::qovmetadata::testing
