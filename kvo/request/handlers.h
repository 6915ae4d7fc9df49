#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::request {

class Request;

// A handler reports failure by setting the request's Error.
using HandlerFn = std::function<void(Request&)>;

inline constexpr std::string_view kAnonymousHandler = "__anonymous";

struct NamedHandler {
  std::string Name;
  HandlerFn Fn;
};

struct HandlerListRunItem {
  int Index = 0;
  const NamedHandler& Handler;
  kvo::request::Request& Request;
};

// One stage of the pipeline: named handlers in running order. No lock: a
// client's lists are filled before any request exists, a request's lists
// are touched only by the thread that sends it.
class HandlerList {
 public:
  int Len() const { return static_cast<int>(list_.size()); }
  void PushBack(HandlerFn fn);
  void PushBackNamed(NamedHandler h);
  void PushFront(HandlerFn fn);
  void PushFrontNamed(NamedHandler h);
  // Removes every entry of h's name; the function plays no part.
  void Remove(const NamedHandler& h) { RemoveByName(h.Name); }
  void RemoveByName(std::string_view name);
  // Gives every entry of that name h's function; false when there is none.
  bool SwapNamed(const NamedHandler& h);
  // SwapNamed, or PushBackNamed when no entry has the name.
  void SetBackNamed(NamedHandler h);
  // Removes all entries; the after-each test stays.
  void Clear() { list_.clear(); }
  // Runs the entries as they stood when the run began: entries a handler
  // adds to this list during the run wait for the next run.
  void Run(Request& r) const;

  const std::vector<NamedHandler>& Items() const { return list_; }
  std::vector<std::string> Names() const;

  // Run after each handler; false stops the list. Absent: all run.
  std::function<bool(const HandlerListRunItem&)> AfterEachFn;

 private:
  std::vector<NamedHandler> list_;
};

// Goes on while the request has no error.
bool HandlerListStopOnError(const HandlerListRunItem& item);

// The eleven stages of a client or request, in running order.
struct Handlers {
  HandlerList Validate;
  HandlerList Build;
  HandlerList Sign;
  HandlerList Send;
  HandlerList ValidateResponse;
  HandlerList Unmarshal;
  HandlerList UnmarshalMeta;
  HandlerList UnmarshalError;
  HandlerList Retry;
  HandlerList AfterRetry;
  HandlerList Complete;

  // Lists of their own with the same entries and after-each tests.
  Handlers Copy() const { return *this; }
  void Clear();
};

}  // namespace kvo::request
