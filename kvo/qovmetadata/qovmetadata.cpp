/*
 * Builds the client for the instance-metadata service and performs its one operation. NewClient
 * adjusts the configuration's HTTP client, creates the generic client and then swaps in handlers
 * of its own: validation that only checks the endpoint, and unmarshalers that take the raw body as
 * text. GetMetadata builds a GET operation per call, caps the reply size, sends it and returns
 * what the unmarshal handler stored in the output record together with the send error.
 */
#include "kvo/qovmetadata/qovmetadata.h"

#include "commons/http/message.h"
#include "commons/http/stream.h"
#include "commons/http/transport.h"
#include "commons/text/strings.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"
#include "kvo/types.h"
#include "libs/record/record.h"

namespace kvo::qovmetadata {
namespace {

// Output record for GetMetadata; the unmarshal handler fills Content with the whole body.
struct metadataOutput : record::Record {
  std::string Content;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<metadataOutput>(
        "metadataOutput", std::nullopt, {record::member<&metadataOutput::Content>("Content")});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

void validateEndpointHandler(kvo::request::Request& r) {
  // Replaces the generic validation, so the endpoint check is the only validation left.
  if (r.ClientInfo.Endpoint.empty()) r.Error = kvo::ErrNoEndpoint();
}

void unmarshalHandler(kvo::request::Request& r) {
  auto body = kvo::request::ReadResponseBody(r);
  if (body.err) {
    r.Error =
        kvoerr::New("SerializationError", "unable to unmarshal QOV metadata respose", body.err);
    return;
  }
  // The cast yields null unless the request carries a metadataOutput, in which case the body is
  // dropped.
  if (auto* out = dynamic_cast<metadataOutput*>(r.Data.get())) out->Content = body.value;
}

void unmarshalError(kvo::request::Request& r) {
  auto body = kvo::request::ReadResponseBody(r);
  if (body.err) {
    r.Error = kvoerr::New("SerializationError", "unable to unmarshal QOV metadata error respose",
                          body.err);
    return;
  }
  // The error body becomes the text of the wrapped error: a 404 answering "not found" gives
  // OrigErr text "not found".
  r.Error = kvoerr::New("QOVMetadataError", "failed to make QOVMetadata request",
                        commons::errors::New(body.value));
}

// Every setting at its default, trusted roots aside.
bool atDefaults(const commons::http::HTTPClient& c) {
  // Compares against a freshly built client, so any changed redirect limit or timeout counts as a
  // setting of its own.
  const commons::http::HTTPClient defaults;
  if (c.maxRedirects != defaults.maxRedirects || c.timeout != defaults.timeout) return false;
  // Sharing the default's transport means no transport settings of its own.
  if (c.transport() == defaults.transport()) return true;
  auto options = commons::http::StandardTransportOptions(*c.transport());
  // A transport whose options can't be read counts as customised.
  if (!options) return false;
  // CA settings are cleared before comparing, so a transport that differs only by trusted roots
  // still counts as at its defaults.
  options->caFile.clear();
  options->caPem.clear();
  return *options == commons::http::TransportOptions{};
}

}  // namespace

commons::errors::Result<std::string> QOVMetadata::GetMetadata(std::string_view path) const {
  auto op = std::make_shared<kvo::request::Operation>();
  op->Name = "GetMetadata";
  op->HTTPMethod = "GET";
  // CleanPath collapses doubled slashes and .. parts, so "qel//x/../security-credentials" becomes
  // /meta-data/qel/security-credentials.
  op->HTTPPath = commons::text::CleanPath("/meta-data/" + std::string(path));
  auto out = std::make_shared<metadataOutput>();
  auto req = Client->NewRequest(op, nullptr, out);
  // The cap limits how much of the body is read; cutErrorBodies lets an error reply past it be
  // shortened instead of failing on size.
  req->HTTPRequest->maxBodyBytes = kMaxReplyBytes;
  req->HTTPRequest->cutErrorBodies = true;
  auto err = req->Send();
  // Content stays empty unless unmarshalHandler ran, so a failed call returns an empty value.
  return {out->Content, err};
}

std::shared_ptr<QOVMetadata> NewClient(kvo::Config cfg, kvo::request::Handlers handlers,
                                       std::string endpoint,
                                       std::vector<kvo::client::Option> opts) {
  auto m = std::make_shared<QOVMetadata>();
  // A client with settings of its own keeps them; one with every setting at
  // its default (the shared one among them) has no limit at all, which this
  // service must not inherit. The shared one is replaced, never changed; the
  // trusted roots of a session's CA bundle are kept.
  const auto& c = cfg.HTTPClient;
  if (!cfg.QOVMetadataDisableTimeoutOverride.value_or(false) && (!c || atDefaults(*c))) {
    // The new client reuses the old transport, so trusted roots carry over; with no client, a null
    // transport is passed.
    auto limited = std::make_shared<commons::http::HTTPClient>(c ? c->transport() : nullptr);
    limited->timeout = DefaultTimeout;
    cfg.HTTPClient = std::move(limited);
  }
  kvo::client::ClientInfo info;
  info.ServiceName = std::string(ServiceName);
  info.APIVersion = "latest";
  info.Endpoint = std::move(endpoint);
  m->Client = kvo::client::New(std::move(cfg), std::move(info), std::move(handlers));
  // Added after whatever the given handlers already hold, so these run last in their lists.
  m->Client->Handlers.Unmarshal.PushBack(unmarshalHandler);
  m->Client->Handlers.UnmarshalError.PushBack(unmarshalError);
  // Clearing first drops every validator the given handlers brought.
  m->Client->Handlers.Validate.Clear();
  m->Client->Handlers.Validate.PushBack(validateEndpointHandler);
  // Options run last, so they can still change any handler or setting made above.
  for (auto& opt : opts) opt(*m->Client);
  return m;
}

}  // namespace kvo::qovmetadata
