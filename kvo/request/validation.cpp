/*
 * Builds the errors that record validation reports. Each violated rule is an ErrInvalidParamBase
 * holding a code, a message and a field name, and ErrInvalidParams collects the rules of one
 * record. A rule's path is assembled on each Field() call from three parts: the context set by the
 * collector, the nested steps added by AddNested, and the field name. A nested record is validated
 * into its own collector, then folded into its parent's collector, so the path starts at the last
 * collector that took it. The collector reports as one InvalidParameter error whose causes are its
 * entries.
 */
#include "kvo/request/validation.h"

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace kvo::request {

std::string ErrInvalidParamBase::Message() const {
  // Puts the message before the full path, e.g. "missing required field,
  // PutLogEventsInput.LogGroupName.".
  return msg_ + ", " + Field() + ".";
}

std::string ErrInvalidParamBase::Text() const {
  return code_ + ": " + Message();
}

// Joins the non-empty parts with dots: context "PutLogEventsInput", nested "LogEvents[2]" and
// field "Message" give "PutLogEventsInput.LogEvents[2].Message"; with no context and no nesting it
// is just the field.
std::string ErrInvalidParamBase::Field() const {
  std::string out = context_;
  if (!out.empty()) out += '.';
  if (!nestedContext_.empty()) out += nestedContext_ + ".";
  return out + field_;
}

void ErrInvalidParamBase::AddNestedContext(const std::string& ctx) {
  // Prepends rather than appends, because AddNested runs innermost first: "Items[1]" then
  // "Groups[0]" gives "Groups[0].Items[1]".
  nestedContext_ = nestedContext_.empty() ? ctx : ctx + "." + nestedContext_;
}

ErrParamRequired::ErrParamRequired(std::string field)
    : ErrInvalidParamBase("ParamRequiredError", std::move(field), "missing required field") {}

ErrParamMinLen::ErrParamMinLen(std::string field, int min)
    : ErrInvalidParamBase("ParamMinLenError", std::move(field),
                          "minimum field size of " + std::to_string(min)),
      min_(min) {}

ErrParamMinValue::ErrParamMinValue(std::string field, double min)
    : ErrInvalidParamBase("ParamMinValueError", std::move(field),
                          "minimum field value of " + commons::text::FormatFloat(min)),
      min_(min) {}

std::shared_ptr<ErrParamRequired> NewErrParamRequired(std::string field) {
  return std::make_shared<ErrParamRequired>(std::move(field));
}
std::shared_ptr<ErrParamMinLen> NewErrParamMinLen(std::string field, int min) {
  return std::make_shared<ErrParamMinLen>(std::move(field), min);
}
std::shared_ptr<ErrParamMinValue> NewErrParamMinValue(std::string field, double min) {
  return std::make_shared<ErrParamMinValue>(std::move(field), min);
}

void ErrInvalidParams::Add(std::shared_ptr<ErrInvalidParam> err) {
  // Overwrites any context the error had, so the same error added to another collector takes that
  // collector's name.
  err->SetContext(Context);
  errs_.push_back(std::move(err));
}

// The entries are shared, not copied, so the nested collector's own entries show the new path as
// well. SetContext replaces the nested record's name (e.g. "InputLogEvent") with this collector's.
void ErrInvalidParams::AddNested(const std::string& nestedContext, const ErrInvalidParams& nested) {
  for (const auto& e : nested.errs_) {
    e->SetContext(Context);
    e->AddNestedContext(nestedContext);
    errs_.push_back(e);
  }
}

std::string ErrInvalidParams::Message() const {
  return std::to_string(errs_.size()) + " validation error(s) found.";
}

std::string ErrInvalidParams::Text() const {
  std::string out = Code() + ": " + Message() + "\n";
  // Each line uses the entry's Message, not its Text, so the per-rule codes do not appear.
  for (const auto& e : errs_) out += "- " + e->Message() + "\n";
  return out;
}

commons::errors::Error ErrInvalidParams::OrigErr() const {
  return kvoerr::NewBatchedErrors("InvalidParameter", Message(), OrigErrs());
}

std::vector<commons::errors::Error> ErrInvalidParams::OrigErrs() const {
  std::vector<commons::errors::Error> out;
  out.reserve(errs_.size());
  // Each entry is wrapped as a commons error over the same object, so As<> on it yields the
  // original pointer.
  for (const auto& e : errs_) out.emplace_back(e);
  return out;
}

}  // namespace kvo::request
