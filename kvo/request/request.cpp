/*
 * Runs one service call through its handler lists. New assembles the Request with its HTTP request
 * and an empty body. Build runs the Validate and Build lists once; Sign builds if needed and then
 * runs the Sign list. Send loops over sign, send, reply validation and decoding until success, a
 * final failure or the end of the context. Between attempts it copies the HTTP request, hands out
 * a fresh OffsetReader over the shared Body from BodyStart and closes the failed reply's body;
 * Error and Retryable, as the retry lists leave them, decide whether another round starts.
 */
#include "kvo/request/request.h"

#include <cstdio>
#include <cstdlib>

#include "commons/http/transport.h"
#include "commons/sync/mutex.h"
#include "commons/text/format.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/types.h"

namespace kvo::request {

using commons::errors::Error;
using commons::http::Whence;

// The body reader of one attempt. The transport may still hold the previous
// attempt's reader while the next attempt starts; once closed it reads
// nothing, so it cannot take bytes from the shared Body.
class Request::OffsetReader final : public commons::http::ReadSeekCloser {
 public:
  OffsetReader(std::shared_ptr<commons::http::ReadSeeker> buf, int64_t offset)
      : buf_(std::move(buf)) {
    // Positions the shared Body at offset only once, here; later reads go on from wherever the
    // shared reader stands at that time.
    buf_->Seek(offset, Whence::kStart);
  }
  // Holding mu_ keeps a Close from the send loop from interleaving with a transport read; after
  // Close every read gives zero bytes and no error.
  commons::errors::Result<size_t> Read(std::span<char> b) override {
    commons::sync::MutexLock lock(mu_);
    if (closed_) return {0, {}};
    return buf_->Read(b);
  }
  // Seek does not look at closed_, so a closed reader can still move the shared Body's position.
  commons::errors::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    commons::sync::MutexLock lock(mu_);
    return buf_->Seek(offset, whence);
  }
  // Only flips closed_ and never fails; the shared Body itself stays open because the next
  // attempt's reader reads from it.
  commons::errors::Error Close() override {
    commons::sync::MutexLock lock(mu_);
    closed_ = true;
    return {};
  }

 private:
  const std::shared_ptr<commons::http::ReadSeeker> buf_;
  commons::sync::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

namespace {

void DebugLogReqError(const Request& r, std::string_view stage, bool retrying, const Error& err) {
  // Writes a line only when the level includes LevelDebugRequestErrors and a logger is set; an
  // absent Operation prints as an empty name.
  if (!r.Config.LogLevelValue().Matches(LevelDebugRequestErrors) || !r.Config.Logger) return;
  r.Config.Logger->Log({commons::text::Format("DEBUG: %s %s/%s failed, %s, error %v", stage,
                                              r.ClientInfo.ServiceName,
                                              r.Operation ? r.Operation->Name : std::string(),
                                              retrying ? "will retry" : "not retrying", err)});
}

// Whether the failure is a cancellation, which ends the send loop at once.
// Decided by the error kinds, never by their texts.
bool IsCancellation(const Error& err) {
  const auto* k = err.As<kvoerr::Error>();
  // A kvoerr error coded RequestCanceled is a cancellation outright; otherwise its original error
  // is examined, or err itself when it has none.
  if (k && k->Code() == "RequestCanceled") return true;
  Error cause = k ? k->OrigErr() : err;
  if (!cause) cause = err;
  // A cause that reports itself temporary is never taken as a cancellation.
  if (const auto* t = cause.As<commons::http::Temporary>(); t && t->IsTemporary()) return false;
  // A URL error is unwrapped one level so a CanceledError inside it is found; err itself is also
  // tested, in case it is the CanceledError.
  if (const auto* u = cause.As<commons::http::URLError>()) cause = u->Inner();
  return cause.As<commons::http::CanceledError>() != nullptr ||
         err.As<commons::http::CanceledError>() != nullptr;
}

std::shared_ptr<commons::http::HTTPRequest> CopyHTTPRequest(
    const commons::http::HTTPRequest& r, std::shared_ptr<commons::http::ReadCloser> body) {
  // Copies every field of r and swaps in body; the header is then rebuilt name by name, keeping
  // every value of a repeated header in order.
  auto out = std::make_shared<commons::http::HTTPRequest>(r);
  out->body = std::move(body);
  commons::http::HeaderMap header;
  for (const auto& [name, values] : r.header) {
    for (const auto& v : values) header.Add(name, v);
  }
  out->header = std::move(header);
  return out;
}

// The body length, nullopt when it cannot be known without reading.
commons::errors::Result<std::optional<int64_t>> ComputeBodyLength(commons::http::ReadSeeker& body) {
  // A ReaderSeekerCloser that cannot seek yields an unknown length with no error, which leaves the
  // choice of body to the caller's method check.
  if (auto* w = dynamic_cast<kvo::ReaderSeekerCloser*>(&body); w && !w->CanSeek()) {
    return {std::nullopt, {}};
  }
  auto fail = [](const Error& e) -> commons::errors::Result<std::optional<int64_t>> {
    return {std::nullopt,
            kvoerr::New("SerializationError", "failed to compute request body size", e)};
  };
  // Measures from the current position to the end, then seeks back so the position is unchanged;
  // e.g. 10 bytes at position 3 gives 10 - 3 = 7. Any seek failure becomes a SerializationError
  // with that failure as cause.
  auto cur = body.Seek(0, Whence::kCurrent);
  if (cur.err) return fail(cur.err);
  auto end = body.Seek(0, Whence::kEnd);
  if (end.err) return fail(end.err);
  auto back = body.Seek(cur.value, Whence::kStart);
  if (back.err) return fail(back.err);
  return {end.value - cur.value, {}};
}

}  // namespace

std::shared_ptr<Request> New(kvo::Config cfg, kvo::client::ClientInfo info,
                             request::Handlers handlers, std::shared_ptr<request::Retryer> retryer,
                             std::shared_ptr<request::Operation> operation,
                             std::shared_ptr<record::Record> params,
                             std::shared_ptr<record::Record> data) {
  // A null operation becomes an empty one, so the method falls back to POST and the path is empty.
  if (!operation) operation = std::make_shared<request::Operation>();
  auto r = std::make_shared<Request>();
  auto http = std::make_shared<commons::http::HTTPRequest>();
  http->method = operation->HTTPMethod.empty() ? "POST" : operation->HTTPMethod;
  // A parse failure leaves the URL default and stores InvalidEndpointURL in Error, which later
  // stops Build after the Validate list.
  auto url = commons::http::ParseURL(info.Endpoint + operation->HTTPPath);
  if (url.err) {
    r->Error = kvoerr::New("InvalidEndpointURL", "invalid endpoint uri", url.err);
  } else {
    http->url = std::move(url.value);
  }
  r->Config = std::move(cfg);
  r->ClientInfo = std::move(info);
  r->Handlers = handlers.Copy();
  r->Retryer = std::move(retryer);
  r->Time = Clock::now();
  r->Operation = std::move(operation);
  r->HTTPRequest = std::move(http);
  r->Params = std::move(params);
  r->Data = std::move(data);
  // Must follow the HTTPRequest assignment, since ResetBody writes its body; the empty buffer
  // measures 0 bytes, so the request starts with NoBody.
  r->SetBufferBody({});
  return r;
}

Error Request::Build() {
  // Once built, later calls only return the current Error and run no list.
  if (built_) return Error;
  Handlers.Validate.Run(*this);
  // Error is checked after the list has run, so an Error already set, such as InvalidEndpointURL
  // from New, still lets the Validate list run and then stops before the Build list.
  if (Error) {
    DebugLogReqError(*this, "Validate Request", false, Error);
    return Error;
  }
  Handlers.Build.Run(*this);
  if (Error) {
    DebugLogReqError(*this, "Build Request", false, Error);
    return Error;
  }
  // Only full success marks the request built; after a failure the next call runs both lists
  // again.
  built_ = true;
  return Error;
}

Error Request::Sign() {
  // Build's outcome is read through Error, so a Validate failure is logged a second time here
  // under "Build Request".
  Build();
  if (Error) {
    DebugLogReqError(*this, "Build Request", false, Error);
    return Error;
  }
  // Runs on every call, so each attempt of the send loop is signed afresh.
  Handlers.Sign.Run(*this);
  return Error;
}

Error Request::Send() {
  struct Complete {
    Request& r;
    // The destructor runs the Complete list once on whichever return leaves Send.
    ~Complete() { r.Handlers.Complete.Run(r); }
  } complete{*this};

  // After a failed stage: the retry lists decide whether the loop goes on.
  auto retryAfter = [this](std::string_view stage) {
    // Saves the failure because the retry lists decide by Error: still set afterwards ends the
    // loop, cleared starts another round; both log lines report the saved error.
    const commons::errors::Error last = Error;
    Handlers.Retry.Run(*this);
    Handlers.AfterRetry.Run(*this);
    if (Error) {
      DebugLogReqError(*this, stage, false, last);
      return false;
    }
    DebugLogReqError(*this, stage, true, last);
    return true;
  };

  for (;;) {
    // Retryable true, left by the previous round, marks a repeat: the HTTP request is copied
    // without body, the body is re-read from BodyStart and the failed reply's body is closed
    // before the next attempt goes out.
    if (Retryable.value_or(false)) {
      if (Config.LogLevelValue().Matches(LevelDebugRetries) && Config.Logger) {
        Config.Logger->Log({commons::text::Format(
            "DEBUG: Retrying Request %s/%s, attempt %d", ClientInfo.ServiceName,
            Operation ? Operation->Name : std::string(), RetryCount)});
      }
      HTTPRequest = CopyHTTPRequest(*HTTPRequest, nullptr);
      ResetBody();
      if (HTTPResponse && HTTPResponse->body) HTTPResponse->body->Close();
    }

    // A signing failure, or a Build failure seen through Sign, ends the loop without the retry
    // lists.
    if (Sign()) return Error;

    // Clears the previous verdict so this attempt's handlers decide retryability afresh.
    Retryable.reset();
    Handlers.Send.Run(*this);
    if (Error) {
      // A cancellation ends the loop without running the retry lists.
      if (IsCancellation(Error)) return Error;
      if (!retryAfter("Send Request")) return Error;
      continue;
    }
    // Checked only after an error-free send, so a context that ended while the reply was read
    // fails the request before any decoding.
    if (endedWithContext()) return Error;

    Handlers.UnmarshalMeta.Run(*this);
    Handlers.ValidateResponse.Run(*this);
    if (Error) {
      // An error reply is decoded before the context check, so a context that ended during that
      // decoding yields RequestCanceled instead of a retry.
      Handlers.UnmarshalError.Run(*this);
      if (endedWithContext()) return Error;
      if (!retryAfter("Validate Response")) return Error;
      continue;
    }

    Handlers.Unmarshal.Run(*this);
    // The context is checked before Error, so its end outranks both success and a decoding
    // failure.
    if (endedWithContext()) return Error;
    if (Error) {
      if (!retryAfter("Unmarshal Response")) return Error;
      continue;
    }
    return {};
  }
}

bool Request::endedWithContext() {
  // The context bounds the whole exchange, reading and decoding the reply
  // included: a reply that is whole only after it ended is not taken.
  const commons::errors::Error ended = Context()->Err();
  if (!ended) return false;
  if (HTTPResponse && HTTPResponse->body) HTTPResponse->body->Close();
  // Replaces any earlier Error with the context's error as cause; Retryable false keeps WillRetry
  // from reporting a retry.
  Error = kvoerr::New("RequestCanceled", "request context canceled", ended);
  Retryable = false;
  return true;
}

void Request::ResetBody() {
  // Closes the previous attempt's reader first, so a transport still holding it reads nothing more
  // from the shared Body.
  if (safeBody_) safeBody_->Close();
  if (!Body) {
    safeBody_.reset();
    HTTPRequest->body = commons::http::NoBody();
    return;
  }
  // The new reader seeks to BodyStart before measuring, so the length counts from there; e.g. 10
  // bytes with BodyStart 3 gives 7.
  safeBody_ = std::make_shared<OffsetReader>(Body, BodyStart);
  auto length = ComputeBodyLength(*Body);
  // On a measuring failure the HTTP request keeps whatever body it had.
  if (length.err) {
    Error = length.err;
    return;
  }
  // Known zero sends NoBody, a known positive length sends the reader; an unknown length sends
  // NoBody only for a GET, HEAD or DELETE operation, and an empty method counts as one that
  // carries a body.
  if (length.value && *length.value == 0) {
    HTTPRequest->body = commons::http::NoBody();
  } else if (length.value) {
    HTTPRequest->body = safeBody_;
  } else {
    const std::string m = Operation ? Operation->HTTPMethod : std::string();
    const bool bodiless = m == "GET" || m == "HEAD" || m == "DELETE";
    HTTPRequest->body = bodiless ? commons::http::NoBody() : safeBody_;
  }
}

void Request::SetBufferBody(std::string body) {
  SetReaderBody(std::make_shared<commons::http::BytesReader>(std::move(body)));
}

void Request::SetReaderBody(std::shared_ptr<commons::http::ReadSeeker> body) {
  // Replacing Body also rebuilds the HTTP request's body at once, closing the reader handed out
  // before.
  Body = std::move(body);
  ResetBody();
}

Error Request::SendWithin(std::chrono::nanoseconds limit) {
  // The limit starts from the default context, replacing any context set earlier; cancel
  // afterwards ends it even after an early success, so Context()->Err() reports canceled later.
  const kvo::CancelableContext bounded = kvo::WithTimeout(kvo::DefaultContext(), limit);
  SetContext(bounded.ctx);
  commons::errors::Error err = Send();
  bounded.cancel();
  return err;
}

void Request::SetContext(std::shared_ptr<kvo::Context> ctx) {
  // A null context aborts the process after one line on stderr instead of returning.
  if (!ctx) {
    std::fputs("context cannot be nil\n", stderr);
    std::abort();
  }
  context_ = std::move(ctx);
  // Sets cancel on a copy, so holders of the previous HTTPRequest pointer keep their old cancel.
  auto copy = std::make_shared<commons::http::HTTPRequest>(*HTTPRequest);
  copy->cancel = context_->Done();
  HTTPRequest = std::move(copy);
}

const std::shared_ptr<kvo::Context>& Request::Context() const {
  return context_ ? context_ : DefaultContext();
}

void Request::ApplyOptions(std::span<const Option> opts) {
  for (const auto& o : opts) {
    // Empty option functions are skipped.
    if (o) o(*this);
  }
}

bool Request::WillRetry() const {
  // An absent Retryable counts as false; e.g. with MaxRetries 2, RetryCount 2 gives false even
  // when Retryable is true.
  return Error && Retryable.value_or(false) && RetryCount < MaxRetries();
}

int Request::MaxRetries() const {
  return Retryer ? Retryer->MaxRetries() : 0;
}

std::chrono::nanoseconds Request::RetryRules() {
  return Retryer ? Retryer->RetryRules(*this) : std::chrono::nanoseconds::zero();
}

bool Request::ShouldRetry() {
  return Retryer && Retryer->ShouldRetry(*this);
}

HandlerFn MakeAddToUserAgentHandler(std::string name, std::string version,
                                    std::vector<std::string> extra) {
  // Built once when the handler is made; e.g. "n", "1" and {"x", "y"} give "n/1 (x; y)", and no
  // extras give "n/1".
  std::string ua = name + "/" + version;
  if (!extra.empty()) {
    ua += " (";
    for (size_t i = 0; i < extra.size(); ++i) {
      if (i > 0) ua += "; ";
      ua += extra[i];
    }
    ua += ")";
  }
  return [ua](Request& r) { AddToUserAgent(r, ua); };
}

void AddToUserAgent(Request& r, std::string_view s) {
  std::string value = r.HTTPRequest->header.Get("User-Agent");
  // Appends after one space to an existing value, e.g. "a/1" then "b/2" gives "a/1 b/2"; an empty
  // header just takes s.
  value = value.empty() ? std::string(s) : value + " " + std::string(s);
  r.HTTPRequest->header.Set("User-Agent", std::move(value));
}

commons::errors::Result<std::string> ReadResponseBody(Request& r) {
  if (!r.HTTPResponse || !r.HTTPResponse->body) return {"", {}};
  auto body = r.HTTPResponse->body;
  auto read = commons::http::ReadAll(*body);
  // Closes even when reading failed; a read error is returned with whatever ReadAll produced.
  body->Close();
  return read;
}

}  // namespace kvo::request
