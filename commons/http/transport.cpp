#include "commons/http/transport.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commons/http/http.h"
#include "commons/text/strings.h"

namespace commons::http {
namespace {

// CURL and CURLM are the same type to the compiler, hence one deleter each.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The calling thread's transfer handle (its connections stay open between
// requests) and the multi handle that lets a transfer be watched for
// cancellation.
struct ThreadTransfer {
  EasyPtr easy{curl_easy_init()};
  MultiPtr multi{curl_multi_init()};
};

ThreadTransfer& ThreadState() {
  thread_local ThreadTransfer state;
  return state;
}

struct Received {
  HTTPResponse response;
  std::string body;
  bool headComplete = false;
  size_t maxBody = 0;
  bool tooLarge = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Received*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx or a proxy's answer) starts the head over.
    t->response = HTTPResponse{};
    t->headComplete = false;
    const size_t sp = line.find(' ');
    t->response.proto = std::string(line.substr(0, sp));
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (status.starts_with(' ')) status.remove_prefix(1);
    t->response.status = std::string(status);
    int code = 0;
    for (size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
      code = code * 10 + (status[i] - '0');
    }
    t->response.statusCode = code;
    return size * n;
  }
  if (line.empty()) {
    t->headComplete = t->response.statusCode >= 200;
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.header.Add(line.substr(0, colon), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Received*>(user);
  if (t->body.size() + size * n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, size * n);
  return size * n;
}

bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {}
  errors::Result<std::shared_ptr<HTTPResponse>> RoundTrip(HTTPRequest& req) override;

 private:
  TransportOptions options_;
};

errors::Error NetFailure(CURL* h, CURLcode rc, const char* errbuf) {
  const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return errors::Error(
          std::make_shared<NetError>("dial", static_cast<int>(osErrno), text, false));
    case CURLE_OPERATION_TIMEDOUT:
      return errors::Error(
          std::make_shared<NetError>("read", static_cast<int>(osErrno), text, true));
    case CURLE_SEND_ERROR:
      return errors::Error(
          std::make_shared<NetError>("write", static_cast<int>(osErrno), text, osErrno == EINTR));
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return errors::Error(
          std::make_shared<NetError>("read", static_cast<int>(osErrno), text, osErrno == EINTR));
    default:
      return errors::New(text);
  }
}

errors::Result<std::shared_ptr<HTTPResponse>> CurlTransport::RoundTrip(HTTPRequest& req) {
  Init();
  if (req.cancel && req.cancel->Raised()) {
    return {nullptr, errors::Error(std::make_shared<CanceledError>(true))};
  }
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return {nullptr, errors::New("unsupported protocol scheme " + text::Quote(req.url.scheme))};
  }
  if (req.url.host.empty()) return {nullptr, errors::New("no Host in request URL")};

  std::string body;
  const bool hasBody = req.body && req.body != NoBody();
  if (hasBody) {
    auto all = ReadAll(*req.body);
    if (all.err) return {nullptr, all.err};
    body = std::move(all.value);
  }

  ThreadTransfer& state = ThreadState();
  CURL* h = state.easy.get();
  if (!h || !state.multi) return {nullptr, errors::New("cannot make a transfer handle")};
  curl_easy_reset(h);

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  const std::string host = req.host.empty() ? req.url.host : req.host;
  add("Host: " + host);
  const bool ownEncoding = req.header.Has("Accept-Encoding");
  for (const auto& [name, values] : req.header) {
    // The transfer library writes the length of the body it sends.
    if (text::EqualFoldASCII(name, "Content-Length") || text::EqualFoldASCII(name, "Host"))
      continue;
    for (const auto& v : values) {
      if (!ValidHeader(name, v)) {
        curl_slist_free_all(list);
        return {nullptr, errors::New("invalid header field " + text::Quote(name))};
      }
      add(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req.header.Has(name)) add(std::string(name) + ":");
  }
  SlistPtr headers(list);

  const std::string url = req.url.String();
  char errbuf[CURL_ERROR_SIZE] = {};
  Received got;
  got.maxBody = options_.maxBodyBytes;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Loopback never goes through a proxy, whatever the environment names.
  if (IsLoopbackHost(req.url.Hostname())) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!ownEncoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!options_.caPem.empty()) {
    curl_blob blob{const_cast<char*>(options_.caPem.data()), options_.caPem.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!options_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || hasBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  if (!req.cancel) {
    rc = curl_easy_perform(h);
  } else {
    CURLM* m = state.multi.get();
    curl_multi_add_handle(m, h);
    int running = 1;
    while (running) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (!running) break;
      if (req.cancel->Raised()) {
        canceled = true;
        break;
      }
      // Short polls keep a cancellation prompt.
      curl_multi_poll(m, nullptr, 0, 20, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
    if (!canceled && running) rc = CURLE_FAILED_INIT;
    long connectUs = 0;
    if (canceled) curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_multi_remove_handle(m, h);
    if (canceled) {
      return {nullptr, errors::Error(std::make_shared<CanceledError>(connectUs == 0))};
    }
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (got.tooLarge) {
    return {nullptr, errors::New("response body larger than " +
                                 std::to_string(options_.maxBodyBytes) + " bytes")};
  }
  if (rc != CURLE_OK) return {nullptr, NetFailure(h, rc, errbuf)};

  auto resp = std::make_shared<HTTPResponse>(std::move(got.response));
  if (!ownEncoding && text::EqualFoldASCII(resp->header.Get("Content-Encoding"), "gzip")) {
    // Decoded on the way in: the encoding and the encoded length no longer apply.
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->uncompressed = true;
    resp->contentLength = -1;
  } else if (const std::string cl = resp->header.Get("Content-Length"); !cl.empty()) {
    resp->contentLength = static_cast<int64_t>(got.body.size());
  }
  resp->body = std::make_shared<BytesReader>(std::move(got.body));
  return {resp, {}};
}

// "Post", "Get": the method as the errors name it.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The location resolved against the URL it was given for.
errors::Result<URL> Resolve(const URL& base, const std::string& location) {
  auto ref = ParseURL(location);
  if (ref.err) return ref;
  URL out = ref.value;
  if (!out.scheme.empty()) return {out, {}};
  out.scheme = base.scheme;
  if (!out.host.empty() || location.starts_with("//")) return {out, {}};
  out.host = base.host;
  out.user = base.user;
  if (out.path.empty()) {
    out.path = base.path;
    out.rawPath = base.rawPath;
    if (out.rawQuery.empty() && !out.forceQuery) out.rawQuery = base.rawQuery;
  } else if (!out.path.starts_with('/')) {
    const size_t slash = base.path.rfind('/');
    out.path =
        (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + out.path;
    out.rawPath.clear();
  }
  return {out, {}};
}

}  // namespace

bool URLError::IsTemporary() const {
  const auto* t = inner_.As<Temporary>();
  return t && t->IsTemporary();
}

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

const std::shared_ptr<Transport>& DefaultTransport() {
  static const auto* t = new std::shared_ptr<Transport>(NewTransport());
  return *t;
}

const std::shared_ptr<Transport>& HTTPClient::transport() const {
  return transport_ ? transport_ : DefaultTransport();
}

errors::Result<std::shared_ptr<HTTPResponse>> HTTPClient::RoundTrip(HTTPRequest& req) {
  auto got = transport()->RoundTrip(req);
  if (got.err) {
    return {nullptr, errors::Error(std::make_shared<URLError>(MethodWord(req.method),
                                                              req.url.String(), got.err))};
  }
  return got;
}

errors::Result<std::shared_ptr<HTTPResponse>> HTTPClient::Do(HTTPRequest& req) {
  HTTPRequest cur = req;
  // Where a body starts, so that 307 and 308 can send it again.
  std::optional<int64_t> bodyStart;
  auto* seeker = dynamic_cast<Seeker*>(cur.body.get());
  if (seeker && cur.body != NoBody()) {
    auto pos = seeker->Seek(0, Whence::kCurrent);
    if (!pos.err) bodyStart = pos.value;
  }
  const std::string op = MethodWord(req.method);
  auto fail = [&](const URL& where,
                  errors::Error inner) -> errors::Result<std::shared_ptr<HTTPResponse>> {
    return {nullptr,
            errors::Error(std::make_shared<URLError>(op, where.String(), std::move(inner)))};
  };
  for (int redirects = 0;; ++redirects) {
    auto got = transport()->RoundTrip(cur);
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

    if (!text::EqualFoldASCII(next.value.Hostname(), cur.url.Hostname())) {
      // Credentials are for the host they were given to.
      for (const char* name :
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Uvq-Security-Token"}) {
        cur.header.Del(name);
      }
    }
    cur.url = std::move(next.value);
    cur.host.clear();
    if (keepMethod) {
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
  static const auto* c = new std::shared_ptr<HTTPClient>(std::make_shared<HTTPClient>());
  return *c;
}

}  // namespace commons::http
