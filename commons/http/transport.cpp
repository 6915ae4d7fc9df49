/*
 * LayerTransport checks a request, derives limits from its deadline and the options, and hands the
 * body bytes to exchange::Perform. It wraps the outcome as a response whose body is held whole in
 * memory, or as a CutBody when a read failed. HTTPClient works above any transport: RoundTrip
 * sends once within the client's timeout, and Do follows redirects, resolving each Location,
 * dropping credentials across origins and rewinding a seekable body for 307 and 308. Errors from
 * both are wrapped in a URLError that names the method and the URL.
 */
#include "commons/http/transport.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "commons/http/exchange.h"
#include "commons/text/strings.h"

namespace commons::http {
namespace {

class LayerTransport final : public Transport {
 public:
  explicit LayerTransport(TransportOptions options) : options_(std::move(options)) {}
  errors::Result<std::shared_ptr<HTTPResponse>> RoundTrip(HTTPRequest& req) override;
  const TransportOptions& options() const { return options_; }

 private:
  TransportOptions options_;
};

// Each kind becomes its own error type; any other kind becomes an InvalidRequestError when it
// arose while building the request, else a plain error. The detail is moved out, so f is spent
// afterwards.
errors::Error ToError(exchange::Failure& f) {
  using Kind = exchange::Failure::Kind;
  switch (f.kind) {
    case Kind::kNet:
      return errors::Error(
          std::make_shared<NetError>(f.op, f.sysErrno, std::move(f.detail), f.temporary));
    case Kind::kCanceled:
      return errors::Error(std::make_shared<CanceledError>(f.waitingForConnection));
    case Kind::kTooLarge:
      return errors::Error(std::make_shared<BodyTooLargeError>(f.limit));
    default:
      if (f.stage == exchange::Stage::kBuild) {
        return errors::Error(std::make_shared<InvalidRequestError>(std::move(f.detail)));
      }
      return errors::New(std::move(f.detail));
  }
}

errors::Result<std::shared_ptr<HTTPResponse>> LayerTransport::RoundTrip(HTTPRequest& req) {
  if (req.cancel && req.cancel->Raised()) {
    return {nullptr, errors::Error(std::make_shared<CanceledError>(true))};
  }
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return {nullptr, errors::New("unsupported protocol scheme " + text::Quote(req.url.scheme))};
  }
  if (req.url.host.empty()) return {nullptr, errors::New("no Host in request URL")};
  exchange::Limits limits;
  if (req.deadline) {
    // Rounded up, so 0.4 ms left becomes a 1 ms limit; only a deadline already reached fails here.
    limits.timeout = std::chrono::ceil<std::chrono::milliseconds>(*req.deadline -
                                                                  std::chrono::steady_clock::now());
    if (limits.timeout.count() <= 0) {
      return {nullptr, errors::Error(std::make_shared<NetError>(
                           "dial", 0, "Timed out before the request was sent", true))};
    }
  }
  limits.gzip = options_.askForGzip && !req.header.Has("Accept-Encoding");
  // The request's limit can only lower the transport's: 1000 against 5000 gives 1000, and 0 or
  // less means 5000.
  limits.maxBody = req.maxBodyBytes > 0 ? std::min(req.maxBodyBytes, options_.maxBodyBytes)
                                        : options_.maxBodyBytes;
  limits.cutErrorBodies = req.cutErrorBodies;

  // An in-memory body is sent from where it lies; any other is read first.
  std::string readBody;
  std::string_view body;
  // The reader is moved to its end, so it looks consumed as if read; Do can still rewind it with
  // Seek.
  if (auto* bytes = dynamic_cast<BytesReader*>(req.body.get())) {
    body = bytes->Unread();
    bytes->Seek(0, Whence::kEnd);
  } else if (req.body && req.body != NoBody()) {
    auto all = ReadAll(*req.body);
    if (all.err) return {nullptr, all.err};
    readBody = std::move(all.value);
    body = readBody;
  }
  exchange::Outcome o = exchange::Perform(req, body, options_, limits);
  // Failures before the read stage give no response; a read failure keeps the status and headers
  // that arrived.
  if (o.failed && o.failed->stage != exchange::Stage::kRead) return {nullptr, ToError(*o.failed)};
  // An oversized body whose status the limits allow to be cut is not a failure: the received bytes
  // become the whole body.
  const bool cut = o.failed && o.failed->kind == exchange::Failure::Kind::kTooLarge &&
                   limits.CutsBodyOf(o.response.statusCode);
  if (cut) o.failed.reset();

  auto resp = std::make_shared<HTTPResponse>(std::move(o.response));
  if (o.decoded) {
    // Decoded on the way in: the encoding and the encoded length no longer apply.
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->uncompressed = true;
  } else if (resp->header.Has("Content-Length") && !o.failed && !cut) {
    resp->contentLength = static_cast<int64_t>(o.body.size());
  }
  if (o.failed) {
    resp->body = std::make_shared<CutBody>(std::move(o.body), ToError(*o.failed));
  } else {
    resp->body = std::make_shared<BytesReader>(std::move(o.body));
  }
  return {resp, {}};
}

// The port a URL reaches, its scheme's default when it names none.
std::string EffectivePort(const URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  // Only https maps to 443; any other scheme gets 80.
  return text::EqualFoldASCII(u.scheme, "https") ? "443" : "80";
}

bool SameOrigin(const URL& a, const URL& b) {
  return text::EqualFoldASCII(a.scheme, b.scheme) &&
         text::EqualFoldASCII(a.Hostname(), b.Hostname()) && EffectivePort(a) == EffectivePort(b);
}

// Now plus the limit, or the request's own deadline when that comes first.
std::optional<std::chrono::steady_clock::time_point> Deadline(const HTTPRequest& req,
                                                              std::chrono::milliseconds limit) {
  // A limit of zero or less leaves the request's deadline, possibly none; otherwise a limit of 30
  // s against a deadline 10 s away keeps the deadline.
  if (limit.count() <= 0) return req.deadline;
  const auto end = std::chrono::steady_clock::now() + limit;
  return req.deadline && *req.deadline < end ? req.deadline : end;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The location resolved against the URL it was given for.
errors::Result<URL> Resolve(const URL& base, const std::string& location) {
  // An absolute location is taken as is; a scheme-relative one ("//host/x") takes only the base
  // scheme.
  auto ref = ParseURL(location);
  if (ref.err) return ref;
  URL out = ref.value;
  if (!out.scheme.empty()) return {out, {}};
  out.scheme = base.scheme;
  if (!out.host.empty() || location.starts_with("//")) return {out, {}};
  out.host = base.host;
  out.user = base.user;
  // An empty path, as in "?q", keeps the base path and, unless the location sets or forces a
  // query, the base query too.
  if (out.path.empty()) {
    out.path = base.path;
    out.rawPath = base.rawPath;
    if (out.rawQuery.empty() && !out.forceQuery) out.rawQuery = base.rawQuery;
  } else if (!out.path.starts_with('/')) {
    // A relative path replaces the base's last segment: base /a/b with location c gives /a/c, with
    // dot segments kept as written.
    const size_t slash = base.path.rfind('/');
    out.path =
        (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + out.path;
    out.rawPath.clear();
  }
  return {out, {}};
}

// The failure of a body the transport could not take whole, when the
// client hands on only whole ones; closes that body.
errors::Error CutShort(const HTTPClient& client, HTTPResponse& resp) {
  // Cut bodies reach the caller as responses unless wholeBodiesOnly is set.
  if (!client.wholeBodiesOnly) return {};
  const auto* cut = dynamic_cast<const CutBody*>(resp.body.get());
  if (!cut) return {};
  errors::Error failure = cut->Failure();
  resp.body->Close();
  return failure;
}

}  // namespace

bool URLError::IsTemporary() const {
  const auto* t = inner_.As<Temporary>();
  return t && t->IsTemporary();
}

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<LayerTransport>(std::move(options));
}

const std::shared_ptr<Transport>& DefaultTransport() {
  // Made on first use and never freed, so the reference stays valid until exit.
  static const auto* t = new std::shared_ptr<Transport>(NewTransport());
  return *t;
}

std::optional<TransportOptions> StandardTransportOptions(const Transport& t) {
  if (const auto* layer = dynamic_cast<const LayerTransport*>(&t)) return layer->options();
  return std::nullopt;
}

const std::shared_ptr<Transport>& HTTPClient::transport() const {
  return transport_ ? transport_ : DefaultTransport();
}

errors::Result<std::shared_ptr<HTTPResponse>> HTTPClient::RoundTrip(HTTPRequest& req) {
  // A copy carries the tighter deadline, so the caller's request keeps its own.
  std::optional<HTTPRequest> bounded;
  if (timeout.count() > 0) {
    bounded = req;
    bounded->deadline = Deadline(req, timeout);
  }
  auto got = transport()->RoundTrip(bounded ? *bounded : req);
  // A successful exchange still fails here when its body was cut and the client wants whole bodies
  // only.
  if (!got.err) got.err = CutShort(*this, *got.value);
  if (got.err) {
    return {nullptr, errors::Error(std::make_shared<URLError>(exchange::MethodWord(req.method),
                                                              req.url.String(), got.err))};
  }
  return got;
}

errors::Result<std::shared_ptr<HTTPResponse>> HTTPClient::Do(HTTPRequest& req) {
  HTTPRequest cur = req;
  cur.deadline = Deadline(req, timeout);
  // Where a body starts, so that 307 and 308 can send it again.
  std::optional<int64_t> bodyStart;
  auto* seeker = dynamic_cast<Seeker*>(cur.body.get());
  // The current position, not 0, is kept, so a body partly read before Do is resent from that
  // point.
  if (seeker && cur.body != NoBody()) {
    auto pos = seeker->Seek(0, Whence::kCurrent);
    if (!pos.err) bodyStart = pos.value;
  }
  const std::string op = exchange::MethodWord(req.method);
  auto fail = [&](const URL& where,
                  errors::Error inner) -> errors::Result<std::shared_ptr<HTTPResponse>> {
    return {nullptr,
            errors::Error(std::make_shared<URLError>(op, where.String(), std::move(inner)))};
  };
  // redirects counts hops followed: with maxRedirects 10, the eleventh redirect answer in a row
  // fails.
  for (int redirects = 0;; ++redirects) {
    auto got = transport()->RoundTrip(cur);
    if (!got.err) got.err = CutShort(*this, *got.value);
    if (got.err) return fail(cur.url, got.err);
    std::shared_ptr<HTTPResponse> resp = got.value;
    if (!IsRedirect(resp->statusCode)) return {resp, {}};

    const std::string location = resp->header.Get("Location");
    if (location.empty()) {
      if (resp->body) resp->body->Close();
      return fail(cur.url, errors::Error(std::make_shared<MissingLocationError>(resp->statusCode)));
    }
    const bool keepMethod = resp->statusCode == 307 || resp->statusCode == 308;
    const bool hasBody = cur.body && cur.body != NoBody();
    // A body that cannot be sent again ends the walk with this answer.
    if (keepMethod && hasBody && !bodyStart) return {resp, {}};
    if (redirects >= maxRedirects) {
      if (resp->body) resp->body->Close();
      return fail(cur.url,
                  errors::New("stopped after " + std::to_string(maxRedirects) + " redirects"));
    }
    auto next = Resolve(cur.url, location);
    if (next.err) return fail(cur.url, next.err);
    if (next.value.scheme != "http" && next.value.scheme != "https") {
      return fail(next.value,
                  errors::New("unsupported protocol scheme " + text::Quote(next.value.scheme)));
    }
    if (resp->body) resp->body->Close();

    // Headers removed at one origin change stay removed for the rest of the walk.
    if (!SameOrigin(next.value, cur.url)) {
      // Credentials are for the origin they were given to: another port
      // on the same host may be another service.
      for (const char* name :
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Uvq-Security-Token"}) {
        cur.header.Del(name);
      }
    }
    cur.url = std::move(next.value);
    cur.host.clear();
    if (keepMethod) {
      // The previous send left the body consumed; it is rewound to where it started.
      if (hasBody) seeker->Seek(*bodyStart, Whence::kStart);
    } else if (cur.method != "GET" && cur.method != "HEAD") {
      cur.method = "GET";
      cur.body = NoBody();
      cur.contentLength = 0;
      cur.header.Del("Content-Length");
      cur.header.Del("Content-Type");
    }
  }
}

const std::shared_ptr<HTTPClient>& DefaultHTTPClient() {
  // A client built without a transport uses DefaultTransport through transport().
  static const auto* c = new std::shared_ptr<HTTPClient>(std::make_shared<HTTPClient>());
  return *c;
}

}  // namespace commons::http
