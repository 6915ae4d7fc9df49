/*
 * Builds the two remote credential providers that can end the default chain. One asks an HTTP
 * credentials endpoint at a given URL; the other asks the instance metadata service, whose
 * endpoint and signing region come from the record's resolver or the compiled-in table. Both use
 * kRemoteExpiryWindow.
 */
#include "kvo/credentials/endpointcreds/endpointcreds.h"
#include "kvo/credentials/qovrolecreds/qovrolecreds.h"
#include "kvo/defaults/defaults.h"
#include "kvo/endpoints/endpoints.h"
#include "kvo/qovmetadata/qovmetadata.h"

namespace kvo::defaults {

std::shared_ptr<credentials::Provider> httpCredProvider(kvo::Config cfg, request::Handlers handlers,
                                                        const std::string& url) {
  // The option sets the expiry window on the provider that NewProviderClient creates.
  return credentials::endpointcreds::NewProviderClient(
      std::move(cfg), std::move(handlers), url,
      {[](credentials::endpointcreds::Provider& p) { p.ExpiryWindow = kRemoteExpiryWindow; }});
}

std::shared_ptr<credentials::Provider> qovRoleProvider(kvo::Config cfg,
                                                       request::Handlers handlers) {
  std::shared_ptr<endpoints::Resolver> resolver = cfg.EndpointResolver;
  // A record without a resolver uses the compiled-in table, so the metadata host is still found.
  if (!resolver) resolver = endpoints::builtinPartitions();
  // An unresolved endpoint stays empty: the metadata client then reports
  // "MissingEndpoint" when asked, before anything is sent.
  endpoints::ResolvedEndpoint ep = resolver->EndpointFor("qovmetadata", "").value;
  // The client calls the resolved URL and takes its signing region from the resolved entry.
  auto client = qovmetadata::NewClient(
      std::move(cfg), std::move(handlers), ep.URL,
      {[region = ep.SigningRegion](client::Client& c) { c.ClientInfo.SigningRegion = region; }});
  auto p = std::make_shared<credentials::qovrolecreds::QOVRoleProvider>();
  p->Client = std::move(client);
  p->ExpiryWindow = kRemoteExpiryWindow;
  return p;
}

}  // namespace kvo::defaults
