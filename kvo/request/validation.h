#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/kvoerr/kvoerr.h"

namespace kvo::request {

// Offered by input records that check their own fields before a request is
// built. Returns an ErrInvalidParams (as an error) when a rule fails.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual commons::errors::Error Validate() const = 0;
};

// One violated rule, naming its field by the full path from the outermost
// record.
class ErrInvalidParam : public virtual kvoerr::Error {
 public:
  // Puts `ctx` in front of the nested path.
  virtual void AddNestedContext(const std::string& ctx) = 0;
  virtual std::string Field() const = 0;
  virtual void SetContext(const std::string& ctx) = 0;
};

class ErrInvalidParamBase : public ErrInvalidParam {
 public:
  ErrInvalidParamBase(std::string code, std::string field, std::string msg)
      : field_(std::move(field)), code_(std::move(code)), msg_(std::move(msg)) {}
  std::string Code() const override { return code_; }
  // "<message>, <field path>."
  std::string Message() const override;
  // "<code>: <Message()>"
  std::string Text() const override;
  commons::errors::Error OrigErr() const override { return {}; }
  std::string Field() const override;
  void SetContext(const std::string& ctx) override { context_ = ctx; }
  void AddNestedContext(const std::string& ctx) override;

 private:
  std::string context_;
  std::string nestedContext_;
  std::string field_;
  std::string code_;
  std::string msg_;
};

class ErrParamRequired final : public ErrInvalidParamBase {
 public:
  explicit ErrParamRequired(std::string field);
};

class ErrParamMinLen final : public ErrInvalidParamBase {
 public:
  ErrParamMinLen(std::string field, int min);
  int MinLen() const { return min_; }

 private:
  int min_;
};

class ErrParamMinValue final : public ErrInvalidParamBase {
 public:
  ErrParamMinValue(std::string field, double min);
  double MinValue() const { return min_; }

 private:
  double min_;
};

std::shared_ptr<ErrParamRequired> NewErrParamRequired(std::string field);
std::shared_ptr<ErrParamMinLen> NewErrParamMinLen(std::string field, int min);
std::shared_ptr<ErrParamMinValue> NewErrParamMinValue(std::string field, double min);

// The parameter errors of one validated record. Filled by the record's
// Validate, then returned as an error when Len() > 0:
//   auto invalid = std::make_shared<ErrInvalidParams>("PutLogEventsInput");
//   invalid->Add(NewErrParamRequired("LogGroupName"));
//   return invalid->Len() ? commons::errors::Error(invalid) : commons::errors::Error();
class ErrInvalidParams final : public kvoerr::BatchedErrors {
 public:
  explicit ErrInvalidParams(std::string context = {}) : Context(std::move(context)) {}

  void Add(std::shared_ptr<ErrInvalidParam> err);
  // Takes the nested record's errors under the path step `nestedContext`
  // ("LogEvents[0]"); their context becomes this collector's.
  void AddNested(const std::string& nestedContext, const ErrInvalidParams& nested);
  int Len() const { return static_cast<int>(errs_.size()); }

  std::string Code() const override { return "InvalidParameter"; }
  // "<n> validation error(s) found."
  std::string Message() const override;
  std::string Text() const override;
  commons::errors::Error OrigErr() const override;
  std::vector<commons::errors::Error> OrigErrs() const override;
  const std::vector<std::shared_ptr<ErrInvalidParam>>& Errs() const { return errs_; }

  std::string Context;

 private:
  std::vector<std::shared_ptr<ErrInvalidParam>> errs_;
};

}  // namespace kvo::request
