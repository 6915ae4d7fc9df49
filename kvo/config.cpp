/*
 * Merges optional configuration records field by field. Take copies a field only when the source
 * sets it, so later records override only what they set. CopyConfig, and Copy and MergeIn through
 * it, start from an all-unset record and merge in order. TypeName names the dynamic type for
 * warnings.
 */
#include "kvo/config.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace kvo {

std::string RequestRetryer::TypeName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangled text is malloc'd, so it is freed below. On failure status is nonzero and the
  // mangled name is kept.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

namespace {

template <class T>
void Take(T& dst, const T& src) {
  // Optionals test presence, so a set false is copied over a set true.
  if (src) dst = src;
}

}  // namespace

void MergeInConfig(Config& dst, const Config* src) {
  if (!src) return;
  Take(dst.CredentialsChainVerboseErrors, src->CredentialsChainVerboseErrors);
  Take(dst.Credentials, src->Credentials);
  Take(dst.Endpoint, src->Endpoint);
  Take(dst.EndpointResolver, src->EndpointResolver);
  Take(dst.EnforceShouldRetryCheck, src->EnforceShouldRetryCheck);
  Take(dst.Region, src->Region);
  Take(dst.DisableSSL, src->DisableSSL);
  Take(dst.HTTPClient, src->HTTPClient);
  Take(dst.LogLevel, src->LogLevel);
  Take(dst.Logger, src->Logger);
  Take(dst.MaxRetries, src->MaxRetries);
  Take(dst.Retryer, src->Retryer);
  Take(dst.DisableParamValidation, src->DisableParamValidation);
  Take(dst.DisableComputeChecksums, src->DisableComputeChecksums);
  Take(dst.TarnboxForcePathStyle, src->TarnboxForcePathStyle);
  Take(dst.TarnboxDisable100Continue, src->TarnboxDisable100Continue);
  Take(dst.TarnboxUseAccelerate, src->TarnboxUseAccelerate);
  Take(dst.QOVMetadataDisableTimeoutOverride, src->QOVMetadataDisableTimeoutOverride);
  Take(dst.UseDualStack, src->UseDualStack);
  Take(dst.SleepDelay, src->SleepDelay);
  Take(dst.DisableRestProtocolURICleaning, src->DisableRestProtocolURICleaning);
}

void Config::MergeIn(std::span<const Config* const> others) {
  for (const Config* o : others) MergeInConfig(*this, o);
}

Config CopyConfig(const Config* cfg, std::span<const Config* const> others) {
  Config out;
  // Example: cfg sets Region "a" and others set "b", so the result holds "b".
  MergeInConfig(out, cfg);
  out.MergeIn(others);
  return out;
}

Config Config::Copy(std::span<const Config* const> others) const {
  return CopyConfig(this, others);
}

}  // namespace kvo
