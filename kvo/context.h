#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/errors/errors.h"
#include "commons/sync/signal.h"

namespace kvo {

// A cancellation context: the operations a request watches while it sends
// and waits between attempts.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::optional<std::chrono::system_clock::time_point> Deadline() const = 0;
  // Raised when the context ends; nullptr for a context that never ends.
  virtual std::shared_ptr<const commons::sync::Signal> Done() const = 0;
  // Why it ended; absent while it runs.
  virtual commons::errors::Error Err() const = 0;
  // The value stored under key, empty when there is none.
  virtual std::any Value(const std::string& key) const = 0;
};

// The context that never ends, has no deadline and holds no values.
const std::shared_ptr<Context>& DefaultContext();

// The error values of ended contexts ("context canceled", "context deadline
// exceeded"); the same values each time.
const commons::errors::Error& ErrContextCanceled();
const commons::errors::Error& ErrContextDeadlineExceeded();

// A context that ends when cancel() is called or when the parent (if it is
// one of these) ends.
struct CancelableContext {
  std::shared_ptr<Context> ctx;
  std::function<void()> cancel;
};
CancelableContext WithCancel(const std::shared_ptr<Context>& parent);
// As WithCancel, ending by itself after the timeout with the deadline error.
CancelableContext WithTimeout(const std::shared_ptr<Context>& parent,
                              std::chrono::nanoseconds timeout);
// A context that holds one value over its parent.
std::shared_ptr<Context> WithValue(std::shared_ptr<Context> parent, std::string key,
                                   std::any value);

// Waits the duration, or less when the context ends first: then its Err.
commons::errors::Error SleepWithContext(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace kvo
