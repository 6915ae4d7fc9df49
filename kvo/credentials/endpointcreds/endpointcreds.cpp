/*
 * Fetches credentials from a configured HTTP endpoint through the request client and decodes its
 * JSON answer. NewProviderClient adds unmarshalHandler and unmarshalError to the client's handlers
 * and replaces validation with an endpoint check. getCredentials sends one GET: on success the
 * request fills an outputRecord it carries as its data, and on failure an error document becomes a
 * code and message. Retrieve wraps any failure as CredentialsEndpointError; on success it either
 * sets an expiry time or marks the provider as never expiring.
 */
#include "kvo/credentials/endpointcreds/endpointcreds.h"

#include "commons/http/stream.h"
#include "kvo/credentials/endpointcreds/document.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"
#include "kvo/types.h"
#include "libs/record/record.h"

namespace kvo::credentials::endpointcreds {
namespace {

// The decoded answer travels in the request's output record.
struct outputRecord : record::Record {
  // Each member stays empty unless Decode succeeded on an object; Expiration is set only when the
  // document had a non-null Expiration member.
  std::optional<record::Timestamp> Expiration;
  std::optional<std::string> AccessKeyID;
  std::optional<std::string> SecretAccessKey;
  std::optional<std::string> Token;
  // One type description, built on first use, names the four members for the record library.
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<outputRecord>(
        "getCredentialsOutput", std::nullopt,
        {record::member<&outputRecord::Expiration>("Expiration"),
         record::member<&outputRecord::AccessKeyID>("AccessKeyID"),
         record::member<&outputRecord::SecretAccessKey>("SecretAccessKey"),
         record::member<&outputRecord::Token>("Token")});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// All four members are read as text first, so a non-text Expiration fails before any date parsing,
// and nothing is written to out until every read and the date parse have succeeded. A null
// document succeeds and leaves out untouched; absent text members become empty strings.
commons::errors::Error Decode(std::string_view body, outputRecord& out) {
  auto parsed = DecodeFirstValue(body);
  if (parsed.err) return parsed.err;
  const commons::text::JSONNode doc = parsed.value->Root();
  if (doc.is_null()) return {};
  if (!doc.is_object()) return NotAnObject(doc);
  std::string id, secret, token, expiration;
  for (auto [name, slot] : {std::pair<const char*, std::string*>{"AccessKeyID", &id},
                            {"SecretAccessKey", &secret},
                            {"Token", &token},
                            {"Expiration", &expiration}}) {
    if (auto err = TextMember(doc, name, *slot)) return err;
  }
  // An absent or null Expiration leaves the expiry unset, which Retrieve takes as credentials that
  // never expire; an empty string is still parsed, and refused.
  const auto exp = Member(doc, "Expiration");
  if (exp && !exp->is_null()) {
    auto t = ParseRFC3339(expiration);
    if (t.err) return t.err;
    out.Expiration = t.value;
  }
  out.AccessKeyID = id;
  out.SecretAccessKey = secret;
  out.Token = token;
  return {};
}

// This is the only validation, since NewProviderClient clears the others; with no endpoint the
// request fails before anything is sent.
void validateEndpointHandler(kvo::request::Request& r) {
  if (r.ClientInfo.Endpoint.empty()) r.Error = kvo::ErrNoEndpoint();
}

void unmarshalHandler(kvo::request::Request& r) {
  auto body = kvo::request::ReadResponseBody(r);
  // The cast gives null when the request's data is not an outputRecord; then only a read failure
  // is reported.
  auto* out = dynamic_cast<outputRecord*>(r.Data.get());
  commons::errors::Error err = body.err;
  if (!err && out) err = Decode(body.value, *out);
  // Read and decode failures alike become SerializationError with the cause kept, which Retrieve
  // wraps once more.
  if (err)
    r.Error = kvoerr::New("SerializationError", "failed to decode endpoint credentials", err);
}

// Replaces whatever error the request held with one built from the answer's code and message
// members, matched without regard to case. A null document gives an error with empty code and
// message; a body that cannot be read or decoded gives SerializationError instead.
void unmarshalError(kvo::request::Request& r) {
  auto body = kvo::request::ReadResponseBody(r);
  commons::errors::Error err = body.err;
  std::string code, message;
  if (!err) {
    auto parsed = DecodeFirstValue(body.value);
    err = parsed.err;
    if (!err && !parsed.value->Root().is_null()) {
      const commons::text::JSONNode doc = parsed.value->Root();
      if (!doc.is_object()) {
        err = NotAnObject(doc);
      } else if (!(err = TextMember(doc, "code", code))) {
        err = TextMember(doc, "message", message);
      }
    }
  }
  if (err) {
    r.Error = kvoerr::New("SerializationError", "failed to decode endpoint credentials", err);
    return;
  }
  r.Error = kvoerr::New(code, message);
}

}  // namespace

// Once staticCreds is set this stays false, even after a later answer set an expiry time.
bool Provider::IsExpired() {
  return staticCreds ? false : Expiry::IsExpired();
}

commons::errors::Result<Provider::getCredentialsOutput> Provider::getCredentials() {
  auto op = std::make_shared<kvo::request::Operation>();
  op->Name = "GetCredentials";
  op->HTTPMethod = "GET";
  auto out = std::make_shared<outputRecord>();
  auto req = Client->NewRequest(op, nullptr, out);
  req->HTTPRequest->header.Set("Accept", "application/json");
  req->HTTPRequest->maxBodyBytes = kMaxReplyBytes;
  req->HTTPRequest->cutErrorBodies = true;
  // A zero or negative Timeout sends without a bound; otherwise the bound covers the whole send,
  // decoding included, as the tests check.
  auto err = Timeout > std::chrono::nanoseconds::zero() ? req->SendWithin(Timeout) : req->Send();
  getCredentialsOutput got;
  // The fields are copied even when err is set; Retrieve then drops them.
  got.Expiration = out->Expiration;
  got.AccessKeyID = out->AccessKeyID.value_or("");
  got.SecretAccessKey = out->SecretAccessKey.value_or("");
  got.Token = out->Token.value_or("");
  return {got, err};
}

commons::errors::Result<kvo::credentials::Value> Provider::Retrieve() {
  auto resp = getCredentials();
  // A failure leaves the expiry and staticCreds as they were, so a provider that never succeeded
  // stays expired.
  if (resp.err) {
    return {{"", "", "", ProviderName},
            kvoerr::New("CredentialsEndpointError", "failed to load credentials", resp.err)};
  }
  // With a five-minute window and an Expiration of 02:02:03, the tests find IsExpired false at
  // 01:56:03 and true at 01:57:04.
  if (resp.value.Expiration) {
    SetExpiryTime(*resp.value.Expiration, ExpiryWindow);
  } else {
    staticCreds = true;
  }
  return {{resp.value.AccessKeyID, resp.value.SecretAccessKey, resp.value.Token, ProviderName}, {}};
}

std::shared_ptr<Provider> NewProviderClient(kvo::Config cfg, kvo::request::Handlers handlers,
                                            std::string endpoint,
                                            std::vector<std::function<void(Provider&)>> options) {
  auto p = std::make_shared<Provider>();
  kvo::client::ClientInfo info;
  info.ServiceName = "CredentialsEndpoint";
  info.Endpoint = std::move(endpoint);
  p->Client = kvo::client::New(std::move(cfg), std::move(info), std::move(handlers));
  p->Client->Handlers.Unmarshal.PushBack(unmarshalHandler);
  p->Client->Handlers.UnmarshalError.PushBack(unmarshalError);
  // Clear drops every Validate handler that came in with handlers, so the endpoint check is the
  // only validation.
  p->Client->Handlers.Validate.Clear();
  p->Client->Handlers.Validate.PushBack(validateEndpointHandler);
  // Options run last, after the client and its handlers are in place, so they may change any field
  // or handler.
  for (auto& opt : options) opt(*p);
  return p;
}

}  // namespace kvo::credentials::endpointcreds
