#pragma once

#include <memory>

#include "commons/errors/errors.h"
#include "service/tkr/api.h"

namespace kvo::credentials::tkrcreds {

// What the assume-role provider calls: the token service's AssumeRole.
class AssumeRoler {
 public:
  virtual ~AssumeRoler() = default;
  virtual commons::errors::Result<std::shared_ptr<kvo::service::tkr::AssumeRoleOutput>> AssumeRole(
      std::shared_ptr<kvo::service::tkr::AssumeRoleInput> input) = 0;
};

}  // namespace kvo::credentials::tkrcreds
