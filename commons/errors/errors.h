#pragma once

#include <memory>
#include <string>
#include <utility>

namespace commons::errors {

// What a failure carries. Kinds with more to say (a retry history, a wrapped
// transport error) derive from it and are reached through Error::As<T>().
class Detail {
 public:
  virtual ~Detail() = default;
  virtual std::string Text() const = 0;
};

// The gateway's error value: absent on success, otherwise a failure whose
// message text is part of the behaviour. Copies share one immutable detail.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Detail> detail) : detail_(std::move(detail)) {}

  explicit operator bool() const { return detail_ != nullptr; }
  // "<nil>" for an absent error, as the text form of "no error".
  std::string Text() const { return detail_ ? detail_->Text() : "<nil>"; }

  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  // Identity: two errors are equal when they are the very same value.
  bool operator==(const Error& other) const { return detail_ == other.detail_; }

 private:
  std::shared_ptr<const Detail> detail_;
};

// A failure that is only its text; a kind that callers tell apart by its
// type alone derives from it.
class Message : public Detail {
 public:
  explicit Message(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A plain failure with a fixed message.
Error New(std::string message);

// A value together with an error; exactly one of them is meaningful.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace commons::errors
