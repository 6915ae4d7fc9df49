#include "commons/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "commons/http/direct.h"
#include "commons/text/strings.h"

namespace commons::http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header that would split the request (line breaks, NUL) is refused
// before anything is sent.
bool ValidHeader(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (!IsTokenChar(c)) return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "Post", "Get": the method as transport errors name it.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

errors::Error TransferError(Stage stage, const Request& r, std::string_view detail) {
  std::string text = MethodWord(r.method) + " \"" + r.url + "\": ";
  text += detail;
  return errors::Error(std::make_shared<TransportError>(stage, std::move(text)));
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;

// The calling thread's transfer handle, which keeps that thread's open
// connections between requests, and what was set on it: a request sets only
// what can differ from the one before.
struct ThreadTransfer {
  CurlPtr handle{curl_easy_init()};
  bool configured = false;
  std::string caFile;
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
  Response response;
  bool headComplete = false;  // a final (non-1xx) response head has ended
  int requests = 0;           // times the library was about to send the request
};

// The library sends a request again, on a new connection, when a reused one
// ends without an answer, though the server may have acted on it. Called
// before each time the request goes out: the second time is refused.
int OnPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  return ++t->requests == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx) starts the head over.
    t->response.headers.Clear();
    t->headComplete = false;
    const size_t sp = line.find(' ');
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (status.starts_with(' ')) status.remove_prefix(1);
    t->response.status = status;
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
  t->response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * n);
  return size * n;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (commons::text::EqualFoldASCII(h.name, name)) return true;
  }
  return false;
}

// Exactly the given headers; the transfer library's own defaults are
// switched off by naming them without a value.
SlistPtr BuildHeaders(const std::vector<Header>& headers) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& h : headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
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
  if (rc != CURLUE_OK) {
    error = curl_url_strerror(rc);
    return false;
  }
  char* h = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_HOST, &h, 0);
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
void SetMethodAndBody(CURL* h, const Request& r) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (r.method == "GET") return;
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
  if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
}

// The options every request of a handle shares.
void Configure(CURL* h, const std::string& caFile) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as given: no merging of "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrerequest);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

void Headers::Add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& h : list_) {
    if (commons::text::EqualFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

bool IsReadError(const errors::Error& err) {
  const auto* t = err.As<TransportError>();
  return t && t->stage() == Stage::kRead;
}

bool IsBuildError(const errors::Error& err) {
  const auto* t = err.As<TransportError>();
  return t && t->stage() == Stage::kBuild;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.remove_suffix(1);
  if (commons::text::EqualFoldASCII(host, "localhost")) return true;
  if (host.size() > 10 &&
      commons::text::EqualFoldASCII(host.substr(host.size() - 10), ".localhost"))
    return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

errors::Result<Response> Client::Do(const Request& r) const {
  Init();
  for (const auto& h : r.headers) {
    if (!ValidHeader(h))
      return {{}, TransferError(Stage::kBuild, r, "invalid header field \"" + h.name + "\"")};
  }
  if (options_.directLoopback) {
    if (auto target = direct::ParseTarget(r.url)) {
      direct::Outcome o = direct::Exchange(*target, r, options_.timeout);
      if (!o.failed) return {std::move(o.response), {}};
      if (*o.failed != Stage::kRead) return {{}, TransferError(*o.failed, r, o.detail)};
      return {std::move(o.response),
              errors::Error(std::make_shared<TransportError>(Stage::kRead, std::move(o.detail)))};
    }
  }
  ThreadTransfer& state = ThreadState();
  CURL* h = state.handle.get();
  if (!h) return {{}, TransferError(Stage::kBuild, r, "cannot make a transfer handle")};
  if (const std::string_view origin = Origin(r.url); origin != state.origin) {
    std::string host, urlError;
    if (!UrlHost(r.url, host, urlError)) return {{}, TransferError(Stage::kBuild, r, urlError)};
    state.origin = origin;
    state.loopback = IsLoopbackHost(host);
  }
  if (!state.configured || state.caFile != options_.caFile) {
    Configure(h, options_.caFile);
    state.configured = true;
    state.caFile = options_.caFile;
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  SlistPtr headers = BuildHeaders(r.headers);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // The authorization token must never pass through a proxy on its way to
  // a local service, whatever the environment names; other hosts follow it.
  curl_easy_setopt(h, CURLOPT_PROXY, state.loopback ? "" : nullptr);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  SetMethodAndBody(h, r);

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_OK) return {std::move(t.response), {}};
  if (rc == CURLE_URL_MALFORMAT)
    return {{}, TransferError(Stage::kBuild, r, errbuf[0] ? errbuf : "malformed URL")};
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.requests > 1) {
    return {{}, TransferError(Stage::kSend, r, "No answer on a reused connection; not sent again")};
  }
  const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (!t.headComplete) return {{}, TransferError(Stage::kSend, r, detail)};
  // The head arrived, the body did not come whole.
  std::string text = rc == CURLE_PARTIAL_FILE ? "unexpected EOF" : detail;
  return {std::move(t.response),
          errors::Error(std::make_shared<TransportError>(Stage::kRead, std::move(text)))};
}

const Client& DefaultClient() {
  static const Client* client = new Client();
  return *client;
}

}  // namespace commons::http
