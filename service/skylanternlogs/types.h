#pragma once

#include <functional>
#include <memory>
#include <span>

#include "commons/errors/errors.h"
#include "kvo/context.h"
#include "kvo/request/request.h"
#include "service/skylanternlogs/records.h"

namespace kvo::service::skylanternlogs {

// What XxxRequest gives: the request, not sent yet, and the output record
// that its reply will fill.
template <class Out>
struct OperationRequest {
  std::shared_ptr<request::Request> Request;
  std::shared_ptr<Out> Output;
};

// What Xxx and XxxWithContext give: the output record, also on failure, and
// the send's error.
template <class Out>
using OperationResult = commons::errors::Result<std::shared_ptr<Out>>;

}  // namespace kvo::service::skylanternlogs
