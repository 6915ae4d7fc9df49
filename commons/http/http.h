#pragma once

#include <functional>
#include <string_view>

// What every HTTP exchange of the process relies on: the transfer library
// set up once, the loopback test, and work a thread overlaps with waiting.
// Requests, answers, the transports and the client are in transport.h.
namespace commons::http {

// Initialises the transfer library once and makes writes to closed sockets
// fail instead of killing the process (SIGPIPE ignored when it had its
// default action). The gateway calls it at start-up before any thread
// starts; a transport calls it on first use as well.
void Init();

// True for "localhost" names and loopback address literals (127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

// Work the calling thread must do soon, but not before its next request:
// the direct loopback path runs it as soon as that request is written, so it
// overlaps the server's turn instead of adding to the round trip; work no
// request took runs when the scope ends. The work must not throw.
class WhileAwaitingAnswer {
 public:
  explicit WhileAwaitingAnswer(std::function<void()> work);
  ~WhileAwaitingAnswer();
  WhileAwaitingAnswer(const WhileAwaitingAnswer&) = delete;
  WhileAwaitingAnswer& operator=(const WhileAwaitingAnswer&) = delete;

  // Runs the calling thread's innermost waiting work, if any: for transports,
  // once a request is written.
  static void RunNow();

 private:
  std::function<void()> work_;
  WhileAwaitingAnswer* outer_;
};

}  // namespace commons::http
