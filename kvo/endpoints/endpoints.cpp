/*
 * Resolves a service and region to a URL and signing details from a table of partitions.
 * partitions::EndpointFor picks the partition, partition::EndpointFor finds the service and its
 * entry for the region, and endpoint::resolve turns that entry into the result. resolve layers the
 * partition defaults, the service defaults and the entry, fills the host placeholders, and chooses
 * scheme and signing method by a fixed preference. Each level rebuilds Options from the same
 * option functions. The file also holds JSON helpers for the table's field types, the two lookup
 * errors, and the built-in table, which is built on first use.
 */
#include "kvo/endpoints/endpoints.h"

#include <re2/re2.h>


#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace kvo::endpoints {
namespace {

const RE2& schemePrefixPattern() {
  static const RE2 pattern("^([^:]+)://");
  return pattern;
}

const std::vector<std::string>& schemePreference() {
  // When an entry lists both schemes, https is chosen.
  static const std::vector<std::string> list{"https", "http"};
  return list;
}

const std::vector<std::string>& signingMethodPreference() {
  static const std::vector<std::string> list{"v4", "v2"};
  return list;
}

// Only the first occurrence: a template that repeats a placeholder keeps the rest.
std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

commons::errors::Error Err(std::shared_ptr<const commons::errors::Detail> d) {
  // Wraps a detail object as an Error.
  return commons::errors::Error(std::move(d));
}

// These errors never carry a cause.
std::string ErrorText(std::string_view code, std::string_view message, std::string extra,
                      const std::vector<std::string>& known) {
  // The known keys are appended to the extra text; no cause is ever passed.
  if (!known.empty()) extra += commons::text::Format(", known: %v", known);
  return kvoerr::SprintError(code, message, extra, {});
}

}  // namespace

// Functions run in order, so a later one overrides an earlier one. Empty functions are skipped.
void Set(Options& options, const std::vector<OptionFn>& fns) {
  for (const auto& fn : fns) {
    if (fn) fn(options);
  }
}

std::string AddScheme(std::string_view endpoint, bool disableSSL) {
  if (RE2::PartialMatch(endpoint, schemePrefixPattern())) return std::string(endpoint);
  return commons::text::Format("%s://%s", disableSSL ? "http" : "https", endpoint);
}

commons::errors::Error boxedBool::UnmarshalJSON(std::string_view raw) {
  const std::optional<bool> b = commons::text::ParseBool(raw);
  if (!b) return commons::text::Errorf("parsing %q: invalid syntax for a boolean", raw);
  // On a parse error the function has already returned, so the earlier value is kept.
  value = *b ? boxedBool::kTrue : boxedBool::kFalse;
  return {};
}

// An invalid pattern yields an empty regex that matches nothing; no error is reported.
regionRegex regionRegex::Compile(std::string_view pattern) {
  regionRegex r;
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (re->ok()) r.re_ = std::move(re);
  return r;
}

bool regionRegex::MatchString(std::string_view region) const {
  // PartialMatch finds a match anywhere in the region, so a pattern must anchor itself to cover
  // the whole region.
  return re_ && RE2::PartialMatch(region, *re_);
}

std::string regionRegex::String() const {
  return re_ ? re_->pattern() : std::string();
}

// Unlike Compile, a bad pattern clears any earlier regex and returns an error.
commons::errors::Error regionRegex::UnmarshalJSON(std::string_view raw) {
  const auto text = commons::text::Unquote(raw);
  if (!text)
    return commons::text::Errorf("unable to strip quotes from regex, %v", "invalid syntax");
  auto re = std::make_shared<const RE2>(*text, RE2::Quiet);
  if (!re->ok()) {
    re_.reset();
    return commons::text::Errorf("unable to unmarshal region regex, %v", re->error());
  }
  re_ = std::move(re);
  return {};
}

// Only non-empty or set fields are copied, so a later layer can add or replace a value but never
// clear one.
void endpoint::mergeIn(const endpoint& other) {
  if (!other.Hostname.empty()) Hostname = other.Hostname;
  if (!other.Protocols.empty()) Protocols = other.Protocols;
  if (!other.SignatureVersions.empty()) SignatureVersions = other.SignatureVersions;
  if (!other.CredentialScope.Region.empty()) CredentialScope.Region = other.CredentialScope.Region;
  if (!other.CredentialScope.Service.empty())
    CredentialScope.Service = other.CredentialScope.Service;
  if (!other.SSLCommonName.empty()) SSLCommonName = other.SSLCommonName;
  if (other.HasDualStack.IsSet()) HasDualStack = other.HasDualStack;
  if (!other.DualStackHostname.empty()) DualStackHostname = other.DualStackHostname;
}

ResolvedEndpoint endpoint::resolve(std::string_view service, std::string_view region,
                                   std::string_view dnsSuffix,
                                   const std::vector<const endpoint*>& defaults,
                                   Options options) const {
  // The layers are merged as partition defaults, then service defaults, then the entry, so the
  // most specific layer wins. Null pointers are skipped.
  endpoint merged;
  for (const endpoint* d : defaults) {
    if (d) merged.mergeIn(*d);
  }
  merged.mergeIn(*this);

  std::string host = merged.Hostname;
  // Dual stack needs both the option and the merged entry's true flag; otherwise the plain
  // hostname is kept.
  if (options.UseDualStack && merged.HasDualStack.IsTrue()) host = merged.DualStackHostname;
  // For example, "{service}.{region}.{dnsSuffix}" with logs, na-east-1 and a suffix s becomes
  // "logs.na-east-1.s".
  host = ReplaceFirst(std::move(host), "{service}", service);
  host = ReplaceFirst(std::move(host), "{region}", region);
  host = ReplaceFirst(std::move(host), "{dnsSuffix}", dnsSuffix);

  ResolvedEndpoint r;
  r.URL = commons::text::Format("%s://%s", getEndpointScheme(merged.Protocols, options.DisableSSL),
                                host);
  // A credential scope overrides the asked region and service for signing.
  r.SigningRegion =
      merged.CredentialScope.Region.empty() ? std::string(region) : merged.CredentialScope.Region;
  r.SigningName = merged.CredentialScope.Service.empty() ? std::string(service)
                                                         : merged.CredentialScope.Service;
  r.SigningMethod = getByPriority(merged.SignatureVersions, signingMethodPreference(), "v4");
  return r;
}

service::Found service::endpointForRegion(std::string_view region) const {
  // Only an explicit false makes a service global; unset counts as regionalized. A global service
  // always uses the partition-endpoint entry, or an empty one if that entry is missing. It reports
  // found only when the asked region is that entry's key.
  if (IsRegionalized.IsFalse()) {
    const auto it = Endpoints.find(PartitionEndpoint);
    return {it == Endpoints.end() ? endpoint{} : it->second, region == PartitionEndpoint};
  }
  const auto it = Endpoints.find(region);
  // An empty entry that is not found; a non-strict caller still resolves it from the defaults.
  if (it == Endpoints.end()) return {};
  return {it->second, true};
}

// A direct entry for the region always qualifies. Without one, a strict lookup fails, and a
// non-strict lookup goes by the partition's region regex.
bool partition::canResolveEndpoint(std::string_view svc, std::string_view rgn, bool strict) const {
  if (const auto s = Services.find(svc); s != Services.end()) {
    if (s->second.Endpoints.contains(rgn)) return true;
  }
  if (strict) return false;
  return RegionRegex.MatchString(rgn);
}

commons::errors::Result<ResolvedEndpoint> partition::EndpointFor(
    std::string_view svc, std::string_view rgn, const std::vector<OptionFn>& fns) const {
  Options opts;
  Set(opts, fns);

  // A service with no entries or defaults, used when ResolveUnknownService lets an unlisted
  // service through.
  static const service kUnknown{};
  const service* s = &kUnknown;
  if (const auto it = Services.find(svc); it != Services.end()) {
    s = &it->second;
  } else if (!opts.ResolveUnknownService) {
    return {
        {},
        Err(std::make_shared<UnknownServiceError>(ID, std::string(svc), serviceList(Services)))};
  }

  const service::Found f = s->endpointForRegion(rgn);
  if (!f.found && opts.StrictMatching) {
    return {{},
            Err(std::make_shared<UnknownEndpointError>(ID, std::string(svc), std::string(rgn),
                                                       endpointList(s->Endpoints)))};
  }
  // Defaults are passed by address; resolve merges them and reads them only during this call.
  return {f.entry.resolve(svc, rgn, DNSSuffix, {&Defaults, &s->Defaults}, opts), {}};
}

commons::errors::Result<ResolvedEndpoint> partitions::EndpointFor(
    std::string_view svc, std::string_view rgn, const std::vector<OptionFn>& fns) const {
  Options opts;
  Set(opts, fns);
  // The first qualifying partition in list order wins.
  for (const partition& p : list_) {
    if (p.canResolveEndpoint(svc, rgn, opts.StrictMatching)) return p.EndpointFor(svc, rgn, fns);
  }
  // A non-strict lookup that no partition claims resolves in the first partition. A strict lookup,
  // or an empty table, falls through to the error below.
  if (!opts.StrictMatching && !list_.empty()) return list_.front().EndpointFor(svc, rgn, fns);
  return {{},
          Err(std::make_shared<UnknownEndpointError>(
              "all partitions", std::string(svc), std::string(rgn), std::vector<std::string>{}))};
}

std::vector<std::string> serviceList(const services& s) {
  std::vector<std::string> keys;
  keys.reserve(s.size());
  for (const auto& [k, v] : s) keys.push_back(k);
  return keys;
}

std::vector<std::string> endpointList(const endpoints& e) {
  std::vector<std::string> keys;
  keys.reserve(e.size());
  for (const auto& [k, v] : e) keys.push_back(k);
  return keys;
}

std::string getEndpointScheme(const std::vector<std::string>& protocols, bool disableSSL) {
  if (disableSSL) return "http";
  return getByPriority(protocols, schemePreference(), "https");
}

// Returns the first preferred value that is present, not the first listed. For example, values
// {"x","v2"} with preference {"v4","v2"} give "v2". With no preferred value present the first
// value is returned, and with no values the fallback is returned.
std::string getByPriority(const std::vector<std::string>& values,
                          const std::vector<std::string>& preferred, std::string_view fallback) {
  if (values.empty()) return std::string(fallback);
  for (const auto& p : preferred) {
    for (const auto& v : values) {
      if (v == p) return v;
    }
  }
  return values.front();
}

UnknownServiceError::UnknownServiceError(std::string partition, std::string service,
                                         std::vector<std::string> known)
    : Partition(std::move(partition)), Service(std::move(service)), Known(std::move(known)) {}

std::string UnknownServiceError::Text() const {
  return ErrorText(Code(), Message(),
                   commons::text::Format("partition: %q, service: %q", Partition, Service), Known);
}

UnknownEndpointError::UnknownEndpointError(std::string partition, std::string service,
                                           std::string region, std::vector<std::string> known)
    : Partition(std::move(partition)),
      Service(std::move(service)),
      Region(std::move(region)),
      Known(std::move(known)) {}

std::string UnknownEndpointError::Text() const {
  return ErrorText(
      Code(), Message(),
      commons::text::Format("partition: %q, service: %q, region: %q", Partition, Service, Region),
      Known);
}

// Defined by the generated table.
partitions buildBuiltinPartitions();

// Shared without const because configurations hold resolvers so; partitions
// offers no way to change it.
const std::shared_ptr<partitions>& builtinPartitions() {
  // The table is built once, on the first call. Function-local static initialisation happens only
  // once, even with concurrent callers.
  static const std::shared_ptr<partitions> table =
      std::make_shared<partitions>(buildBuiltinPartitions());
  return table;
}

// Forces both statics to build up front. Later calls find them already built and do nothing more.
void init() {
  (void)schemePrefixPattern();
  (void)builtinPartitions();
}

}  // namespace kvo::endpoints
