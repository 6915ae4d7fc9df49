#pragma once

#include <string>

namespace kvo::client {

// What a service client is: its identifier, version, endpoint and how it
// signs. Requests carry a copy.
struct ClientInfo {
  std::string ServiceName;
  std::string APIVersion;
  std::string Endpoint;  // full URL, scheme included
  std::string SigningName;
  std::string SigningRegion;
  std::string JSONVersion;   // empty for services that do not speak JSON
  std::string TargetPrefix;  // empty for services without one
};

}  // namespace kvo::client
