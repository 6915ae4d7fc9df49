#pragma once

#include <string>
#include <vector>

#include "commons/errors/errors.h"

// The cloud client's error values: kinds of commons::errors::Error with a
// machine-readable code, a message and their causes. Callers read them with
// err.As<kvoerr::Error>() and decide by Code(), never by text.
namespace kvo::kvoerr {

// Interface: code, message, cause. Text() is the full text form.
class Error : public commons::errors::Detail {
 public:
  virtual std::string Code() const = 0;
  virtual std::string Message() const = 0;
  // The cause, absent when there is none.
  virtual commons::errors::Error OrigErr() const = 0;
  std::string String() const { return Text(); }
};

// An error that wraps several causes.
class BatchedErrors : public virtual Error {
 public:
  virtual std::vector<commons::errors::Error> OrigErrs() const = 0;
};

// A failed request: adds the HTTP status code and the request identifier.
// The value behind it is a BatchedErrors as well.
class RequestFailure : public virtual Error {
 public:
  virtual int StatusCode() const = 0;
  virtual std::string RequestID() const = 0;
};

// `cause` may be absent.
commons::errors::Error New(std::string code, std::string message,
                           commons::errors::Error cause = {});
commons::errors::Error NewBatchedErrors(std::string code, std::string message,
                                        std::vector<commons::errors::Error> causes);
// `err` is normally a kvoerr::Error; any other error lends its text as the
// message and has an empty code.
commons::errors::Error NewRequestFailure(commons::errors::Error err, int statusCode,
                                         std::string requestID);

// "code: message", then "\n\t<extra>" when extra is not empty, then
// "\ncaused by: <cause>" when a cause is given.
std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const commons::errors::Error& cause);

// The code of a kvoerr::Error, "" for any other or absent error.
std::string CodeOf(const commons::errors::Error& err);

}  // namespace kvo::kvoerr
