/*
 * Sets up the transfer library and SIGPIPE once per process, tells loopback hosts apart, and keeps
 * a per-thread chain of waiting work. Each WhileAwaitingAnswer links to the one it hides through
 * outer_; RunNow takes only the innermost's work, and a destructor runs whatever work was not
 * taken.
 */
#include "commons/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <signal.h>

#include <mutex>
#include <string>

#include "commons/text/strings.h"

namespace commons::http {
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    struct sigaction current {};
    // Only the default action is replaced, so a handler the program set stays in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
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

namespace {
thread_local WhileAwaitingAnswer* t_awaiting = nullptr;
}  // namespace

WhileAwaitingAnswer::WhileAwaitingAnswer(std::function<void()> work)
    : work_(std::move(work)), outer_(t_awaiting) {
  t_awaiting = this;
}

WhileAwaitingAnswer::~WhileAwaitingAnswer() {
  // The outer scope is restored before the work runs, so any request the work makes sees that
  // scope's work instead.
  t_awaiting = outer_;
  if (work_) work_();
}

void WhileAwaitingAnswer::RunNow() {
  if (!t_awaiting || !t_awaiting->work_) return;
  // Taken first: the work may make a request of its own.
  std::function<void()> work = std::move(t_awaiting->work_);
  t_awaiting->work_ = nullptr;
  work();
}

}  // namespace commons::http
