#pragma once

#include <string>

namespace group::platform {

// Which operating-system user and group the platform runs its functions under.
class IPlatTesselConfiguration {
 public:
  virtual ~IPlatTesselConfiguration() = default;
  virtual std::string GetTesselGroupName() const = 0;
  virtual std::string GetTesselUserName() const = 0;
};

// The Linux module, the only one there is.
class linuxOsTesselConfigurationModule final : public IPlatTesselConfiguration {
 public:
  std::string GetTesselGroupName() const override;
  std::string GetTesselUserName() const override;
};

}  // namespace group::platform
