#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/kvoerr/kvoerr.h"

namespace re2 {
class RE2;
}

// Endpoint resolution: which URL a service's requests in a region go to, and
// under which region, name and method they are signed.
namespace kvo::endpoints {

struct Options {
  bool DisableSSL = false;
  // Reach entries that have a dual-stack host through it.
  bool UseDualStack = false;
  // Only an exact entry for the service and region counts.
  bool StrictMatching = false;
  // A service the partition does not list resolves from its defaults.
  bool ResolveUnknownService = false;
};

using OptionFn = std::function<void(Options&)>;

// Applies the functions in order, later ones overriding earlier ones.
void Set(Options& options, const std::vector<OptionFn>& fns);

struct ResolvedEndpoint {
  std::string URL;
  std::string SigningRegion;
  std::string SigningName;
  std::string SigningMethod;
  bool operator==(const ResolvedEndpoint&) const = default;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // On error the resolved endpoint is empty.
  virtual commons::errors::Result<ResolvedEndpoint> EndpointFor(
      std::string_view service, std::string_view region,
      const std::vector<OptionFn>& options = {}) const = 0;
};

// "http" or "https" in front of an endpoint that has no scheme yet.
std::string AddScheme(std::string_view endpoint, bool disableSSL);

// A three-state flag: unset, false, true. Only an explicit value overrides
// another when entries are merged.
struct boxedBool {
  static constexpr int64_t kUnset = 0;
  static constexpr int64_t kFalse = 1;
  static constexpr int64_t kTrue = 2;
  int64_t value = kUnset;

  bool IsSet() const { return value != kUnset; }
  bool IsTrue() const { return value == kTrue; }
  bool IsFalse() const { return value == kFalse; }
  // The decoding hook of the model's JSON form: the raw JSON text of the value.
  commons::errors::Error UnmarshalJSON(std::string_view raw);
};

// A compiled region pattern, searched anywhere in the region identifier.
class regionRegex {
 public:
  regionRegex() = default;
  // An empty holder when the pattern does not compile.
  static regionRegex Compile(std::string_view pattern);

  bool Valid() const { return re_ != nullptr; }
  bool MatchString(std::string_view region) const;
  std::string String() const;
  commons::errors::Error UnmarshalJSON(std::string_view raw);

 private:
  std::shared_ptr<const re2::RE2> re_;
};

struct credentialScope {
  std::string Region;
  std::string Service;
  bool operator==(const credentialScope&) const = default;
};

// One entry of a service, or a set of defaults; every field may be unset.
struct endpoint {
  std::string Hostname;  // may hold {service}, {region} and {dnsSuffix}, and a path
  std::vector<std::string> Protocols;
  credentialScope CredentialScope;
  boxedBool HasDualStack;
  std::string DualStackHostname;
  std::vector<std::string> SignatureVersions;
  std::string SSLCommonName;

  // Takes each field that is set in other.
  void mergeIn(const endpoint& other);
  // defaults are merged in order, then this entry.
  ResolvedEndpoint resolve(std::string_view service, std::string_view region,
                           std::string_view dnsSuffix, const std::vector<const endpoint*>& defaults,
                           Options options) const;
};

using endpoints = std::map<std::string, endpoint, std::less<>>;

struct region {
  std::string Description;
};

using regions = std::map<std::string, region, std::less<>>;

struct service {
  std::string PartitionEndpoint;
  boxedBool IsRegionalized;  // only an explicit false changes resolution
  endpoint Defaults;
  endpoints Endpoints;

  struct Found {
    endpoint entry;
    bool found = false;
  };
  Found endpointForRegion(std::string_view region) const;
};

using services = std::map<std::string, service, std::less<>>;

struct partition {
  std::string ID;
  std::string Name;
  std::string DNSSuffix;
  regionRegex RegionRegex;
  endpoint Defaults;
  regions Regions;
  services Services;

  bool canResolveEndpoint(std::string_view service, std::string_view region, bool strict) const;
  commons::errors::Result<ResolvedEndpoint> EndpointFor(std::string_view service,
                                                        std::string_view region,
                                                        const std::vector<OptionFn>& options) const;
};

// The ordered partition list: the first that can serve a request answers it,
// and lenient resolution falls back to the first of the list.
class partitions final : public Resolver {
 public:
  partitions() = default;
  explicit partitions(std::vector<partition> list) : list_(std::move(list)) {}

  const std::vector<partition>& List() const { return list_; }
  commons::errors::Result<ResolvedEndpoint> EndpointFor(
      std::string_view service, std::string_view region,
      const std::vector<OptionFn>& options = {}) const override;

 private:
  std::vector<partition> list_;
};

// The compiled-in table, built on first use and never changed afterwards.
const std::shared_ptr<partitions>& builtinPartitions();

// Builds the compiled-in table and the scheme pattern; later calls do nothing.
void init();

// Every key of the map once, in no defined order.
std::vector<std::string> serviceList(const services& s);
std::vector<std::string> endpointList(const endpoints& e);

std::string getEndpointScheme(const std::vector<std::string>& protocols, bool disableSSL);
std::string getByPriority(const std::vector<std::string>& values,
                          const std::vector<std::string>& preferred, std::string_view fallback);

// A service the chosen partition does not list.
class UnknownServiceError final : public kvoerr::Error {
 public:
  UnknownServiceError(std::string partition, std::string service, std::vector<std::string> known);
  std::string Code() const override { return "UnknownServiceError"; }
  std::string Message() const override { return "could not resolve endpoint for unknown service"; }
  commons::errors::Error OrigErr() const override { return {}; }
  std::string Text() const override;

  std::string Partition;
  std::string Service;
  std::vector<std::string> Known;
};

// A region that no partition, or the chosen partition under strict matching, serves.
class UnknownEndpointError final : public kvoerr::Error {
 public:
  UnknownEndpointError(std::string partition, std::string service, std::string region,
                       std::vector<std::string> known);
  std::string Code() const override { return "UnknownEndpointError"; }
  std::string Message() const override { return "could not resolve endpoint"; }
  commons::errors::Error OrigErr() const override { return {}; }
  std::string Text() const override;

  std::string Partition;
  std::string Service;
  std::string Region;
  std::vector<std::string> Known;
};

}  // namespace kvo::endpoints
