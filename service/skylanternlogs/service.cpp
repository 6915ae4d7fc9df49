/*
 * Builds log-service clients. New asks the provider for the configuration of kServiceName and
 * hands it to newClient. newClient fills ClientInfo with the service metadata, including the JSON
 * version and target prefix, and wraps client::New in a SkylanternLogs. It then appends the V4
 * signer and the JSON-RPC build and unmarshal handlers after whatever handlers the provider
 * supplied.
 */
#include "service/skylanternlogs/service.h"

#include "kvo/signer/v4/v4.h"
#include "private/protocol/jsonrpc/jsonrpc.h"

namespace kvo::service::skylanternlogs {

std::shared_ptr<SkylanternLogs> New(client::ConfigProvider& provider,
                                    std::span<const kvo::Config* const> cfgs) {
  // `cfgs` are merged by the provider; the resulting handler lists and endpoint are moved into the
  // new client.
  client::Config c = provider.ClientConfig(std::string(kServiceName), cfgs);
  return newClient(*c.Config, std::move(c.Handlers), std::move(c.Endpoint),
                   std::move(c.SigningRegion), std::move(c.SigningName));
}

std::shared_ptr<SkylanternLogs> newClient(kvo::Config cfg, request::Handlers handlers,
                                          std::string endpoint, std::string signingRegion,
                                          std::string signingName) {
  client::ClientInfo info;
  info.ServiceName = std::string(kServiceName);
  info.APIVersion = std::string(kAPIVersion);
  info.Endpoint = std::move(endpoint);
  info.SigningName = std::move(signingName);
  info.SigningRegion = std::move(signingRegion);
  info.JSONVersion = std::string(kJSONVersion);
  info.TargetPrefix = std::string(kTargetPrefix);
  auto svc = std::make_shared<SkylanternLogs>(
      client::New(std::move(cfg), std::move(info), std::move(handlers)));
  // Handlers are added to the client's own lists, so every request made from this client inherits
  // them.
  request::Handlers& h = svc->Client->Handlers;
  // These are pushed to the back of each phase, so handlers already in the provider's lists run
  // before the signer and the JSON-RPC ones.
  h.Sign.PushBackNamed(kvo::signer::v4::SignRequestHandler());
  h.Build.PushBackNamed(protocol::jsonrpc::BuildHandler());
  h.Unmarshal.PushBackNamed(protocol::jsonrpc::UnmarshalHandler());
  h.UnmarshalMeta.PushBackNamed(protocol::jsonrpc::UnmarshalMetaHandler());
  h.UnmarshalError.PushBackNamed(protocol::jsonrpc::UnmarshalErrorHandler());
  return svc;
}

}  // namespace kvo::service::skylanternlogs
