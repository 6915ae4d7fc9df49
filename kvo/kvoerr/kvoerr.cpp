/*
 * Implements the error kinds declared in the header. BaseError carries a code, a message and any
 * number of causes, and RequestError wraps another error with an HTTP status code and a request
 * id. The factory functions hand both out inside commons::errors::Error values. Both build their
 * text through SprintError, so the layout lives in one function, and ErrorList only joins several
 * causes into one cause for printing.
 */
#include "kvo/kvoerr/kvoerr.h"

#include <memory>

namespace kvo::kvoerr {
namespace {

using commons::errors::Detail;
using Err = commons::errors::Error;

// Several causes as one error: their texts, one per line.
class ErrorList final : public Detail {
 public:
  explicit ErrorList(std::vector<Err> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    // Texts are joined with single newlines and no trailing one; a cause whose own text spans
    // lines gives more lines than there are causes.
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }

 private:
  std::vector<Err> errs_;
};

class BaseError final : public BatchedErrors {
 public:
  BaseError(std::string code, std::string message, std::vector<Err> errs)
      : code_(std::move(code)), message_(std::move(message)), errs_(std::move(errs)) {}

  std::string Code() const override { return code_; }
  std::string Message() const override { return message_; }
  std::string Text() const override {
    // With no causes the text ends after the message; one or more causes all print under a single
    // "caused by:", so causes a, b and c follow it on three lines.
    if (errs_.empty()) return SprintError(code_, message_, "", {});
    return SprintError(code_, message_, "", Err(std::make_shared<ErrorList>(errs_)));
  }
  Err OrigErr() const override {
    // One cause is returned as it is. With several, a first cause that is itself a kvoerr::Error
    // lends its code and message to a new batch of the remaining causes, and its own cause is not
    // carried over; otherwise all causes go into a generic batch.
    switch (errs_.size()) {
      case 0:
        return {};
      case 1:
        return errs_[0];
      default:
        if (const auto* first = errs_[0].As<Error>()) {
          return NewBatchedErrors(first->Code(), first->Message(),
                                  std::vector<Err>(errs_.begin() + 1, errs_.end()));
        }
        return NewBatchedErrors("BatchedErrors", "multiple errors occurred", errs_);
    }
  }
  std::vector<Err> OrigErrs() const override { return errs_; }

 private:
  std::string code_;
  std::string message_;
  std::vector<Err> errs_;
};

class RequestError final : public RequestFailure, public BatchedErrors {
 public:
  RequestError(Err err, int statusCode, std::string requestID)
      : err_(std::move(err)), statusCode_(statusCode), requestID_(std::move(requestID)) {}

  std::string Code() const override {
    const auto* e = err_.As<Error>();
    return e ? e->Code() : std::string();
  }
  std::string Message() const override {
    const auto* e = err_.As<Error>();
    // A wrapped error of another kind lends its text as the message; an absent one gives an empty
    // message.
    return e ? e->Message() : (err_ ? err_.Text() : std::string());
  }
  Err OrigErr() const override {
    const auto* e = err_.As<Error>();
    return e ? e->OrigErr() : Err();
  }
  std::string Text() const override {
    const std::string extra =
        "status code: " + std::to_string(statusCode_) + ", request id: " + requestID_;
    return SprintError(Code(), Message(), extra, OrigErr());
  }
  int StatusCode() const override { return statusCode_; }
  std::string RequestID() const override { return requestID_; }
  std::vector<Err> OrigErrs() const override {
    // Without a batch inside, the list has exactly one element, which is absent when the wrapped
    // error has no cause.
    if (const auto* b = err_.As<BatchedErrors>()) return b->OrigErrs();
    return {OrigErr()};
  }

 private:
  Err err_;
  int statusCode_;
  std::string requestID_;
};

}  // namespace

Err New(std::string code, std::string message, Err cause) {
  std::vector<Err> errs;
  if (cause) errs.push_back(std::move(cause));
  return Err(std::make_shared<BaseError>(std::move(code), std::move(message), std::move(errs)));
}

Err NewBatchedErrors(std::string code, std::string message, std::vector<Err> causes) {
  return Err(std::make_shared<BaseError>(std::move(code), std::move(message), std::move(causes)));
}

Err NewRequestFailure(Err err, int statusCode, std::string requestID) {
  return Err(std::make_shared<RequestError>(std::move(err), statusCode, std::move(requestID)));
}

std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const Err& cause) {
  std::string out;
  out.append(code).append(": ").append(message);
  if (!extra.empty()) out.append("\n\t").append(extra);
  if (cause) out.append("\ncaused by: ").append(cause.Text());
  return out;
}

std::string CodeOf(const Err& err) {
  const auto* e = err.As<Error>();
  return e ? e->Code() : std::string();
}

}  // namespace kvo::kvoerr
