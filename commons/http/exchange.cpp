#include "commons/http/exchange.h"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "commons/http/direct.h"
#include "commons/text/strings.h"

namespace commons::http::exchange {
namespace {

// CURL and CURLM are the same type to the compiler, hence a deleter each.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The calling thread's transfer handle, which keeps that thread's open
// connections between requests, the multi handle that lets a transfer be
// watched for cancellation, and what was set on the handle: a request sets
// only what can differ from the one before.
struct ThreadTransfer {
  EasyPtr easy{curl_easy_init()};
  MultiPtr multi;
  bool configured = false;
  std::string caFile;
  std::string caPem;
  std::string origin;  // scheme and authority of the last URL
  bool loopback = false;
};

ThreadTransfer& ThreadState() {
  thread_local ThreadTransfer state;
  return state;
}

// "http://host:port" of "http://host:port/path".
std::string_view Origin(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

// What the callbacks of one transfer fill in.
struct Transfer {
  Outcome out;
  bool headComplete = false;  // a final (non-1xx) response head has ended
  int requests = 0;           // times the library was about to send the request
  Limits limits;
  bool tooLarge = false;
  bool headRequest = false;  // the answer has no body, whatever its head says
};

// The body is to be read up to the limit when it passes it.
bool CutAtLimit(const Transfer& t) {
  return t.limits.CutsBodyOf(t.out.response.statusCode);
}

// The final head announces a body longer than the limit.
bool AnnouncedTooLarge(const Transfer& t) {
  const HTTPResponse& r = t.out.response;
  if (t.headRequest || r.statusCode == 204 || r.statusCode == 304) return false;
  if (CutAtLimit(t)) return false;
  const std::vector<std::string>* values = r.header.Values("Content-Length");
  if (!values || values->empty()) return false;
  const std::string* cl = &values->front();
  size_t length = 0;
  const auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
  // Too large to count is too large; a malformed value is the library's to refuse.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == cl->data() + cl->size() && length > t.limits.maxBody;
}

// The library sends a request again, on a new connection, when a reused one
// ends without an answer, though the server may have acted on it. Called
// before each time the request goes out: the second time is refused.
int OnPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  return ++t->requests == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  HTTPResponse& r = t->out.response;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx or a proxy's answer) starts the head over.
    r.header.Clear();
    t->headComplete = false;
    const size_t sp = line.find(' ');
    r.proto = line.substr(0, sp);
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (status.starts_with(' ')) status.remove_prefix(1);
    r.status = status;
    int code = 0;
    for (size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
      code = code * 10 + (status[i] - '0');
    }
    r.statusCode = code;
    return size * n;
  }
  if (line.empty()) {
    t->headComplete = r.statusCode >= 200;
    if (t->headComplete && AnnouncedTooLarge(*t)) {
      t->tooLarge = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return size * n;
  }
  AddHeaderLine(line, r.header);
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string& body = t->out.body;
  const size_t room = t->limits.maxBody - std::min(t->limits.maxBody, body.size());
  if (size * n > room) {
    if (CutAtLimit(*t)) body.append(data, room);
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  body.append(data, size * n);
  return size * n;
}

// A header that would split the request (line breaks, NUL) is refused
// before anything is sent.
bool ValidHeader(const WireHeader& h) {
  if (h.name.empty() || !IsTokenName(h.name)) return false;
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool HasHeader(const std::vector<WireHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) return true;
  }
  return false;
}

// Exactly the given headers; the transfer library's own defaults are
// switched off by naming them without a value.
SlistPtr BuildHeaders(const std::vector<WireHeader>& headers) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& h : headers) {
    std::string line(h.name);
    if (h.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += h.value;
    }
    add(line);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!HasHeader(headers, name)) add(std::string(name) + ":");
  }
  return SlistPtr(list);
}

// The host of the URL as the transfer library will read it.
bool UrlHost(const std::string& url, std::string& host, std::string& error) {
  UrlPtr u(curl_url());
  if (!u) {
    error = "out of memory";
    return false;
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  char* h = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &h, 0);
  if (rc != CURLUE_OK) {
    error = curl_url_strerror(rc);
    return false;
  }
  host = h;
  curl_free(h);
  return true;
}

// Starts from a plain GET each time, since the handle keeps what the
// request before it set.
void SetMethodAndBody(CURL* h, const std::string& method, std::string_view body) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method == "GET" && body.empty()) return;
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// The options every request of a handle shares.
void Configure(ThreadTransfer& state, const TransportOptions& o) {
  CURL* h = state.easy.get();
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as given: no merging of "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrerequest);
  if (!o.caPem.empty()) {
    curl_blob blob{const_cast<char*>(o.caPem.data()), o.caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!o.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, std::string(o.caFile).c_str());
  }
  state.configured = true;
  state.caFile = o.caFile;
  state.caPem = o.caPem;
}

// Runs the transfer, through the multi handle when it can be canceled; true
// when the cancel signal ended it.
bool Run(ThreadTransfer& state, const sync::Signal* cancel, CURLcode& rc) {
  CURL* h = state.easy.get();
  if (!cancel) {
    rc = curl_easy_perform(h);
    return false;
  }
  if (!state.multi) state.multi.reset(curl_multi_init());
  CURLM* m = state.multi.get();
  if (!m) {
    rc = CURLE_OUT_OF_MEMORY;
    return false;
  }
  curl_multi_add_handle(m, h);
  int running = 1;
  bool canceled = false;
  while (running) {
    if (curl_multi_perform(m, &running) != CURLM_OK || !running) break;
    if (cancel->Raised()) {
      canceled = true;
      break;
    }
    // Short polls keep a cancellation prompt.
    curl_multi_poll(m, nullptr, 0, 20, nullptr);
  }
  rc = running ? CURLE_FAILED_INIT : CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  curl_multi_remove_handle(m, h);
  return canceled;
}

// The library's failure codes in the terms of Failure.
Failure Classify(CURL* h, CURLcode rc, const Transfer& t, const char* errbuf) {
  const Stage stage = t.headComplete ? Stage::kRead : Stage::kSend;
  if (t.tooLarge) {
    return TooLarge(Stage::kRead, t.limits.maxBody);
  }
  if (rc == CURLE_URL_MALFORMAT) return Other(Stage::kBuild, errbuf[0] ? errbuf : "malformed URL");
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.requests > 1) {
    return NetFailure(Stage::kSend, "read", 0, "No answer on a reused connection; not sent again");
  }
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // The head arrived, the body did not come whole.
  if (stage == Stage::kRead && rc == CURLE_PARTIAL_FILE) text = "unexpected EOF";
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  const int err = static_cast<int>(osErrno);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure(stage, "dial", err, std::move(text));
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure(stage, "read", err, std::move(text), true);
    case CURLE_SEND_ERROR:
      return NetFailure(stage, "write", err, std::move(text), err == EINTR);
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return NetFailure(stage, "read", err, std::move(text), err == EINTR);
    default:
      return Other(stage, std::move(text));
  }
}

Outcome LibraryExchange(const HTTPRequest& r, const std::vector<WireHeader>& wire,
                        std::string_view body, const TransportOptions& o, const Limits& limits) {
  ThreadTransfer& state = ThreadState();
  CURL* h = state.easy.get();
  if (!h) return Failed(Other(Stage::kBuild, "cannot make a transfer handle"));
  const std::string url = r.url.String();
  if (const std::string_view origin = Origin(url); origin != state.origin) {
    std::string host, urlError;
    if (!UrlHost(url, host, urlError)) return Failed(Other(Stage::kBuild, urlError));
    state.origin = origin;
    state.loopback = IsLoopbackHost(host);
  }
  if (!state.configured || state.caFile != o.caFile || state.caPem != o.caPem) Configure(state, o);

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.limits = limits;
  t.headRequest = r.method == "HEAD";
  SlistPtr headers = BuildHeaders(wire);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // The authorization token must never pass through a proxy on its way to
  // a local service, whatever the environment names; other hosts follow it.
  curl_easy_setopt(h, CURLOPT_PROXY, state.loopback ? "" : nullptr);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, limits.gzip ? "gzip" : nullptr);
  SetMethodAndBody(h, r.method, body);

  CURLcode rc = CURLE_OK;
  const bool canceled = Run(state, r.cancel.get(), rc);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (canceled) {
    curl_off_t connectUs = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
    t.out.failed = Canceled(connectUs == 0);
  } else if (rc != CURLE_OK || t.tooLarge) {
    t.out.failed = Classify(h, rc, t, errbuf);
  }
  if (t.out.failed && t.out.failed->stage != Stage::kRead) {
    t.out.response = HTTPResponse{};
    t.out.body.clear();
  }
  t.out.decoded =
      limits.gzip && text::EqualFoldASCII(t.out.response.header.Get("Content-Encoding"), "gzip");
  return std::move(t.out);
}

}  // namespace

Failure NetFailure(Stage stage, std::string op, int sysErrno, std::string detail, bool temporary) {
  Failure f = Other(stage, std::move(detail));
  f.kind = Failure::Kind::kNet;
  f.op = std::move(op);
  f.sysErrno = sysErrno;
  f.temporary = temporary;
  return f;
}

Failure TimedOut(Stage stage, std::chrono::milliseconds limit, size_t received) {
  return NetFailure(stage, "read", 0,
                    "Operation timed out after " + std::to_string(limit.count()) +
                        " milliseconds with " + std::to_string(received) + " bytes received",
                    true);
}

Failure Other(Stage stage, std::string detail) {
  Failure f;
  f.stage = stage;
  f.detail = std::move(detail);
  return f;
}

Failure Canceled(bool waitingForConnection) {
  Failure f;
  f.kind = Failure::Kind::kCanceled;
  f.waitingForConnection = waitingForConnection;
  return f;
}

Failure TooLarge(Stage stage, size_t maxBody) {
  Failure f = Other(stage, BodyTooLargeError(maxBody).Text());
  f.kind = Failure::Kind::kTooLarge;
  f.limit = maxBody;
  return f;
}

Outcome Failed(Failure failure) {
  Outcome o;
  o.failed = std::move(failure);
  return o;
}

void AddHeaderLine(std::string_view line, HeaderMap& header) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  header.Add(line.substr(0, colon), std::string(text::Trim(line.substr(colon + 1), text::kBlanks)));
}

std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

Outcome Perform(const HTTPRequest& r, std::string_view body, const TransportOptions& o,
                const Limits& limits) {
  Init();
  std::vector<WireHeader> wire;
  wire.reserve(r.header.All().size() + 1);
  wire.push_back({"Host", r.host.empty() ? r.url.host : r.host});
  for (const auto& [name, values] : r.header) {
    // The length of the body actually sent is written by the exchange.
    if ((name.size() == 14 && text::EqualFoldASCII(name, "Content-Length")) ||
        (name.size() == 4 && text::EqualFoldASCII(name, "Host"))) {
      continue;
    }
    for (const auto& v : values) wire.push_back({name, v});
  }
  for (const auto& h : wire) {
    if (!ValidHeader(h))
      return Failed(Other(Stage::kBuild, "invalid header field \"" + std::string(h.name) + "\""));
  }
  if (o.directLoopback) {
    if (auto target = direct::ParseTarget(r.url)) {
      return direct::Exchange(*target, r.method, wire, body, limits, r.cancel.get());
    }
  }
  return LibraryExchange(r, wire, body, o, limits);
}

}  // namespace commons::http::exchange
