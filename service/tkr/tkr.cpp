/*
 * Builds the token-service client and its AssumeRole call. New gets the provider's configuration
 * for EndpointsID, and newClient adds the V4 signer and the query-protocol handlers. Every request
 * goes through newRequest, which runs customizeRequest to clear signing for two named operations.
 * AssumeRoleRequest builds a POST to "/" with reply-body settings, and AssumeRole sends it, under
 * a deadline when Timeout is positive.
 */
#include "service/tkr/tkr.h"

#include "kvo/signer/v4/v4.h"
#include "private/protocol/query/query.h"

namespace kvo::service::tkr {

std::shared_ptr<TKR> New(kvo::client::ConfigProvider& p, std::span<const kvo::Config* const> cfgs) {
  kvo::client::Config c = p.ClientConfig(std::string(EndpointsID), cfgs);
  // When the provider gives no Config, the default configuration is used.
  kvo::Config cfg = c.Config ? *c.Config : kvo::Config{};
  return newClient(std::move(cfg), std::move(c.Handlers), c.Endpoint, c.SigningRegion,
                   c.SigningName);
}

std::shared_ptr<TKR> newClient(kvo::Config cfg, kvo::request::Handlers handlers,
                               std::string endpoint, std::string signingRegion,
                               std::string signingName) {
  kvo::client::ClientInfo info;
  info.ServiceName = std::string(ServiceName);
  info.APIVersion = std::string(ServiceAPIVersion);
  info.Endpoint = std::move(endpoint);
  info.SigningName = std::move(signingName);
  info.SigningRegion = std::move(signingRegion);
  // The TKR is created first and its Client assigned afterwards.
  auto svc = std::make_shared<TKR>();
  svc->Client = kvo::client::New(std::move(cfg), std::move(info), std::move(handlers));
  auto& h = svc->Client->Handlers;
  h.Sign.PushBackNamed(kvo::signer::v4::SignRequestHandler());
  h.Build.PushBackNamed(kvo::protocol::query::BuildHandler());
  h.Unmarshal.PushBackNamed(kvo::protocol::query::UnmarshalHandler());
  h.UnmarshalMeta.PushBackNamed(kvo::protocol::query::UnmarshalMetaHandler());
  h.UnmarshalError.PushBackNamed(kvo::protocol::query::UnmarshalErrorHandler());
  return svc;
}

void customizeRequest(kvo::request::Request& r) {
  // A request without an Operation gets an empty name, which matches neither operation.
  const std::string name = r.Operation ? r.Operation->Name : "";
  // Only the request's own Sign list is cleared, so these two operations are sent unsigned while
  // others keep the signer.
  if (name == "AssumeRoleWithSAML" || name == "AssumeRoleWithWebIdentity") r.Handlers.Sign.Clear();
}

std::shared_ptr<kvo::request::Request> TKR::newRequest(std::shared_ptr<kvo::request::Operation> op,
                                                       std::shared_ptr<record::Record> params,
                                                       std::shared_ptr<record::Record> data) const {
  auto req = Client->NewRequest(std::move(op), std::move(params), std::move(data));
  customizeRequest(*req);
  return req;
}

std::pair<std::shared_ptr<kvo::request::Request>, std::shared_ptr<AssumeRoleOutput>>
TKR::AssumeRoleRequest(std::shared_ptr<AssumeRoleInput> input) {
  auto op = std::make_shared<kvo::request::Operation>();
  op->Name = "AssumeRole";
  op->HTTPMethod = "POST";
  op->HTTPPath = "/";
  // A null input becomes an empty record, so the request always has parameters.
  if (!input) input = std::make_shared<AssumeRoleInput>();
  auto output = std::make_shared<AssumeRoleOutput>();
  auto req = newRequest(op, input, output);
  // Both settings are made here, so callers using AssumeRoleRequest directly get the same settings
  // as AssumeRole.
  req->HTTPRequest->maxBodyBytes = kMaxReplyBytes;
  req->HTTPRequest->cutErrorBodies = true;
  return {req, output};
}

commons::errors::Result<std::shared_ptr<AssumeRoleOutput>> TKR::AssumeRole(
    std::shared_ptr<AssumeRoleInput> input) {
  auto [req, out] = AssumeRoleRequest(std::move(input));
  // A zero or negative Timeout means a plain Send with no deadline.
  auto err = Timeout > std::chrono::nanoseconds::zero() ? req->SendWithin(Timeout) : req->Send();
  // The output record is returned even when the send fails.
  return {out, err};
}

}  // namespace kvo::service::tkr
