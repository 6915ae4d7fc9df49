/*
 * Connects the form query protocol to a request. Build flattens the input record with queryutil
 * and puts it in either a POST form body or a GET URL query. Unmarshal decodes the XML reply into
 * the output record from the element named after the operation plus "Result". UnmarshalMeta copies
 * the request id header. UnmarshalError turns a failed reply into a kvoerr error. UnmarshalError
 * reads r.RequestID as its fallback id, so running UnmarshalMeta first lets it use the header's
 * id.
 */
#include "private/protocol/query/query.h"

#include "commons/http/escape.h"
#include "commons/http/stream.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"
#include "private/protocol/query/queryutil/queryutil.h"
#include "private/protocol/query/xml_errors.h"
#include "private/protocol/xml/xmlutil/unmarshal.h"

namespace kvo::protocol::query {
namespace {

// Closes a body that is never read, and does nothing when there is no response or no body.
void CloseBody(kvo::request::Request& r) {
  if (r.HTTPResponse && r.HTTPResponse->body) r.HTTPResponse->body->Close();
}

}  // namespace

void Build(kvo::request::Request& r) {
  queryutil::Values body{{"Action", {r.Operation ? r.Operation->Name : ""}},
                         {"Version", {r.ClientInfo.APIVersion}}};
  // Values is a std::map, so Action, Version and the flattened fields are encoded in key order. A
  // failure returns before the method, headers or body are changed.
  if (auto err = queryutil::Parse(body, r.Params.get(), false)) {
    r.Error = kvoerr::New("SerializationError", "failed encoding Query request", err);
    return;
  }
  // A zero ExpireTime means an ordinary call sent as a POST form. Otherwise the request is
  // presigned, and the same encoding replaces, rather than extends, the URL query of a GET.
  if (r.ExpireTime == std::chrono::nanoseconds::zero()) {
    r.HTTPRequest->method = "POST";
    r.HTTPRequest->header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    r.SetBufferBody(commons::http::EncodeQuery(body, commons::http::Blank::kPlus));
  } else {
    r.HTTPRequest->method = "GET";
    r.HTTPRequest->url.rawQuery = commons::http::EncodeQuery(body, commons::http::Blank::kPlus);
  }
}

void Unmarshal(kvo::request::Request& r) {
  // When DataFilled reports nothing to fill, as with a null output record in the tests, the body
  // is closed without being read.
  if (!r.DataFilled()) {
    CloseBody(r);
    return;
  }
  // The tests show the body is closed after this read, whether or not decoding succeeds.
  auto body = kvo::request::ReadResponseBody(r);
  commons::errors::Error err = body.err;
  if (!err) {
    xmlutil::Tokenizer tok(body.value);
    // For operation AssumeRole the fields come from the AssumeRoleResult element.
    err = xmlutil::UnmarshalXML(*r.Data, tok, (r.Operation ? r.Operation->Name : "") + "Result");
  }
  if (err) r.Error = kvoerr::New("SerializationError", "failed decoding Query response", err);
}

void UnmarshalMeta(kvo::request::Request& r) {
  r.RequestID = r.HTTPResponse ? r.HTTPResponse->header.Get("X-Uvqn-Requestid") : "";
}

void UnmarshalError(kvo::request::Request& r) {
  auto body = kvo::request::ReadResponseBody(r);
  if (body.err) {
    r.Error =
        kvoerr::New("SerializationError", "failed to read from query HTTP response body", body.err);
    return;
  }
  // The status is zero when there is no HTTP response.
  const int status = r.HTTPResponse ? r.HTTPResponse->statusCode : 0;
  xmlErrorResponse resp;
  auto err = decodeErrorResponse(body.value, resp);
  if (!err) {
    // Prefers the id in the XML body and falls back to the one UnmarshalMeta took from the header.
    std::string id = resp.RequestID.empty() ? r.RequestID : resp.RequestID;
    r.Error = kvoerr::NewRequestFailure(kvoerr::New(resp.Code, resp.Message), status, id);
    return;
  }
  // This is tried only after the error-envelope decode fails. If it fails too, the error wrapped
  // below is the envelope error, not this one.
  if (!decodeServiceUnavailable(body.value)) {
    r.Error = kvoerr::NewRequestFailure(
        kvoerr::New("ServiceUnavailableException", "service is unavailable"), status, r.RequestID);
    return;
  }
  r.Error = kvoerr::New("SerializationError", "failed to decode query XML error response", err);
}

const kvo::request::NamedHandler& BuildHandler() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const auto* h = new kvo::request::NamedHandler{"kvosdk.query.Build", Build};
  return *h;
}
const kvo::request::NamedHandler& UnmarshalHandler() {
  static const auto* h = new kvo::request::NamedHandler{"kvosdk.query.Unmarshal", Unmarshal};
  return *h;
}
const kvo::request::NamedHandler& UnmarshalMetaHandler() {
  static const auto* h =
      new kvo::request::NamedHandler{"kvosdk.query.UnmarshalMeta", UnmarshalMeta};
  return *h;
}
const kvo::request::NamedHandler& UnmarshalErrorHandler() {
  static const auto* h =
      new kvo::request::NamedHandler{"kvosdk.query.UnmarshalError", UnmarshalError};
  return *h;
}

}  // namespace kvo::protocol::query
