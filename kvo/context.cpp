#include "kvo/context.h"

#include <mutex>
#include <thread>
#include <vector>

namespace kvo {
namespace {

class ContextError final : public commons::errors::Detail {
 public:
  explicit ContextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class Background final : public Context {
 public:
  std::optional<std::chrono::system_clock::time_point> Deadline() const override { return {}; }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return nullptr; }
  commons::errors::Error Err() const override { return {}; }
  std::any Value(const std::string&) const override { return {}; }
};

// Ends once, with the first reason given; its children end with it.
class CancelCtx final : public Context, public std::enable_shared_from_this<CancelCtx> {
 public:
  CancelCtx(std::shared_ptr<Context> parent,
            std::optional<std::chrono::system_clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  std::optional<std::chrono::system_clock::time_point> Deadline() const override {
    if (deadline_) return deadline_;
    return parent_->Deadline();
  }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return done_; }
  commons::errors::Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::any Value(const std::string& key) const override { return parent_->Value(key); }

  void End(const commons::errors::Error& why) {
    std::vector<std::weak_ptr<CancelCtx>> children;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = why;
      children.swap(children_);
    }
    done_->Raise();
    for (auto& w : children) {
      if (auto c = w.lock()) c->End(why);
    }
  }

  // Ends right away when this context has already ended.
  void Adopt(const std::shared_ptr<CancelCtx>& child) {
    commons::errors::Error ended;
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        children_.push_back(child);
        return;
      }
      ended = err_;
    }
    child->End(ended);
  }

 private:
  std::shared_ptr<Context> parent_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::shared_ptr<commons::sync::Signal> done_ = std::make_shared<commons::sync::Signal>();
  mutable std::mutex mu_;
  commons::errors::Error err_;                      // guarded by mu_
  std::vector<std::weak_ptr<CancelCtx>> children_;  // guarded by mu_
};

class ValueCtx final : public Context {
 public:
  ValueCtx(std::shared_ptr<Context> parent, std::string key, std::any value)
      : parent_(std::move(parent)), key_(std::move(key)), value_(std::move(value)) {}
  std::optional<std::chrono::system_clock::time_point> Deadline() const override {
    return parent_->Deadline();
  }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return parent_->Done(); }
  commons::errors::Error Err() const override { return parent_->Err(); }
  std::any Value(const std::string& key) const override {
    return key == key_ ? value_ : parent_->Value(key);
  }

 private:
  std::shared_ptr<Context> parent_;
  std::string key_;
  std::any value_;
};

std::shared_ptr<CancelCtx> NewChild(const std::shared_ptr<Context>& parent,
                                    std::optional<std::chrono::system_clock::time_point> deadline) {
  auto p = parent ? parent : DefaultContext();
  auto child = std::make_shared<CancelCtx>(p, deadline);
  if (auto pc = std::dynamic_pointer_cast<CancelCtx>(p)) {
    pc->Adopt(child);
  } else if (auto done = p->Done()) {
    // A foreign parent that can end: watch it without keeping the child alive.
    std::weak_ptr<CancelCtx> weak = child;
    std::thread([done, weak, p] {
      while (!done->WaitFor(std::chrono::milliseconds(50))) {
        auto c = weak.lock();
        if (!c || c->Err()) return;
      }
      if (auto c = weak.lock()) c->End(p->Err());
    }).detach();
  }
  return child;
}

}  // namespace

const std::shared_ptr<Context>& DefaultContext() {
  static const auto* ctx = new std::shared_ptr<Context>(std::make_shared<Background>());
  return *ctx;
}

const commons::errors::Error& ErrContextCanceled() {
  static const auto* err =
      new commons::errors::Error(std::make_shared<ContextError>("context canceled"));
  return *err;
}

const commons::errors::Error& ErrContextDeadlineExceeded() {
  static const auto* err =
      new commons::errors::Error(std::make_shared<ContextError>("context deadline exceeded"));
  return *err;
}

CancelableContext WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = NewChild(parent, std::nullopt);
  std::weak_ptr<CancelCtx> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->End(ErrContextCanceled());
          }};
}

CancelableContext WithTimeout(const std::shared_ptr<Context>& parent,
                              std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  auto child = NewChild(parent, deadline);
  std::weak_ptr<CancelCtx> weak = child;
  auto done = child->Done();
  std::thread([done, weak, timeout] {
    if (done->WaitFor(timeout)) return;
    if (auto c = weak.lock()) c->End(ErrContextDeadlineExceeded());
  }).detach();
  return {child, [weak] {
            if (auto c = weak.lock()) c->End(ErrContextCanceled());
          }};
}

std::shared_ptr<Context> WithValue(std::shared_ptr<Context> parent, std::string key,
                                   std::any value) {
  if (!parent) parent = DefaultContext();
  return std::make_shared<ValueCtx>(std::move(parent), std::move(key), std::move(value));
}

commons::errors::Error SleepWithContext(const Context& ctx, std::chrono::nanoseconds d) {
  auto done = ctx.Done();
  if (!done) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return {};
  }
  if (d <= std::chrono::nanoseconds::zero()) return {};
  if (done->WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace kvo
