/*
 * Request and reply handlers for the JSON-RPC protocol. Build writes the input record as a JSON
 * body and adds the target and content-type headers from the client info. Unmarshal reads the
 * reply body into the output record through jsonutil. UnmarshalError streams an error reply
 * through the ErrorReply SAX handler, keeps only its type code and message, and turns them into a
 * request failure with the HTTP status and request identifier. Both reading handlers close the
 * reply body on every exit through BodyCloser.
 */
#include "private/protocol/jsonrpc/jsonrpc.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "kvo/kvoerr/kvoerr.h"
#include "private/protocol/json/jsonutil/jsonutil.h"
#include "private/protocol/rest/rest.h"

namespace kvo::protocol::jsonrpc {
namespace {

using commons::errors::Error;

// This is the body when there are no parameters, and also the value Build compares against to
// decide whether to attach a body at all.
constexpr std::string_view kEmptyBody = "{}";
// Room for the parser's message around the token it quotes.
constexpr size_t kMessageLimit = 256;

// Closes the reply body on every way out of a handler.
class BodyCloser {
 public:
  explicit BodyCloser(request::Request& r) : r_(r) {}
  ~BodyCloser() {
    // A close error is discarded, so r.Error keeps the handler's own result.
    if (r_.HTTPResponse && r_.HTTPResponse->body) (void)r_.HTTPResponse->body->Close();
  }

 private:
  request::Request& r_;
};

commons::errors::Result<std::string> ReadBody(request::Request& r) {
  // A missing response or body reads as an empty body, not as an error.
  if (!r.HTTPResponse || !r.HTTPResponse->body) return {};
  return commons::http::ReadAll(*r.HTTPResponse->body);
}

// The error reply's two members. Keys bind exactly or, failing that, without
// regard to case; in document order, so a later duplicate wins.
class ErrorReply : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string code, message;
  std::string failure;

  // Every value event funnels into Scalar: strings carry their text, null carries nothing, and any
  // other type is flagged as the wrong kind.
  bool null() override { return Scalar(std::nullopt); }
  bool boolean(bool) override { return Scalar(std::nullopt, true); }
  bool number_integer(number_integer_t) override { return Scalar(std::nullopt, true); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(std::nullopt, true); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(std::nullopt, true); }
  bool string(string_t& s) override { return Scalar(s); }
  bool binary(binary_t&) override { return Scalar(std::nullopt, true); }
  bool start_object(std::size_t) override {
    // An object as the value of __type or message is refused; objects anywhere else only count
    // depth.
    if (depth_ == 1 && target_ != nullptr) return Refuse("object");
    return Enter();
  }
  bool key(string_t& k) override {
    // Only keys of the top-level object matter.
    if (depth_ != 1) return true;
    // target_ is cleared first so that an unrelated key cannot inherit the previous member's
    // target.
    target_ = nullptr;
    // Exact spellings are tried before case-folded ones, but each match picks the same target.
    // With duplicates the later one in the document wins, so "Message" followed by "MESSAGE" keeps
    // the second.
    if (k == "__type") {
      target_ = &code;
    } else if (k == "message") {
      target_ = &message;
    } else if (commons::text::EqualFoldASCII(k, "__type")) {
      target_ = &code;
    } else if (commons::text::EqualFoldASCII(k, "message")) {
      target_ = &message;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    // Closing any object ends whatever member was being read.
    target_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    // An array is refused at the top of the document, or as the value of __type or message.
    if (depth_ == 0 || (depth_ == 1 && target_ != nullptr)) return Refuse("array");
    return Enter();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Returning false makes sax_parse report failure, and the shortened exception text becomes the
    // cause.
    failure = commons::text::Shorten(ex.what(), kMessageLimit);
    return false;
  }

 private:
  bool Scalar(std::optional<std::string> s, bool wrong_kind = false) {
    if (depth_ == 0) {
      // Only null or an object may stand at the top.
      return wrong_kind || s ? Refuse("value") : true;
    }
    if (depth_ == 1 && target_ != nullptr) {
      // A number, boolean or binary value for a known member is refused, as for {"message":5}.
      if (wrong_kind) return Refuse("value");
      // null leaves the member as it was.
      if (s) *target_ = std::move(*s);
    }
    return true;
  }
  // Nothing deep is kept here, but a reply nested past what any reader
  // takes is refused as the body reader refuses it.
  bool Enter() {
    // The top object is depth 1, so at most kMaxDepth levels are entered, the same bound the body
    // reader applies.
    if (depth_ >= jsonutil::kMaxDepth) {
      failure = commons::text::Format("JSON nested deeper than %d levels", jsonutil::kMaxDepth);
      return false;
    }
    ++depth_;
    return true;
  }
  bool Refuse(const char* what) {
    failure = commons::text::Format("cannot decode a JSON %s into the error reply", what);
    return false;
  }

  // 0 outside every container, 1 inside the top-level object.
  int depth_ = 0;
  // Points at code or message while the value of a matched top-level key is read; otherwise it is
  // null.
  std::string* target_ = nullptr;
};

}  // namespace

void Build(request::Request& r) {
  std::string body(kEmptyBody);
  if (r.ParamsFilled()) {
    auto built = jsonutil::BuildJSON(r.Params.get());
    if (built.err) {
      // Returns before any body or header is set.
      r.Error = kvoerr::New("SerializationError", "failed encoding JSON RPC request", built.err);
      return;
    }
    body = std::move(built.value);
  }
  const auto& info = r.ClientInfo;
  // A body is attached when the target header will be sent or when the writer produced more than
  // "{}". With no prefix and nothing to send, the request gets no body.
  if (!info.TargetPrefix.empty() || body != kEmptyBody) r.SetBufferBody(std::move(body));
  if (!info.TargetPrefix.empty()) {
    // Add appends, so an existing value stays first and this one follows it.
    r.HTTPRequest->header.Add("X-Uvq-Target",
                              info.TargetPrefix + "." + (r.Operation ? r.Operation->Name : ""));
  }
  if (!info.JSONVersion.empty()) {
    r.HTTPRequest->header.Add("Content-Type", "application/x-uvq-json-" + info.JSONVersion);
  }
}

void Unmarshal(request::Request& r) {
  BodyCloser closer(r);
  // Without an output record the body is never read, but the closer still closes it.
  if (!r.DataFilled()) return;
  auto body = ReadBody(r);
  // A read error takes precedence over a decoding error.
  Error err = body.err ? body.err : jsonutil::UnmarshalJSON(*r.Data, body.value);
  if (err) r.Error = kvoerr::New("SerializationError", "failed decoding JSON RPC response", err);
}

void UnmarshalMeta(request::Request& r) {
  rest::UnmarshalMeta(r);
}

void UnmarshalError(request::Request& r) {
  BodyCloser closer(r);
  auto body = ReadBody(r);
  if (body.err) {
    r.Error = kvoerr::New("SerializationError", "failed reading JSON RPC error response", body.err);
    return;
  }
  const int status = r.HTTPResponse ? r.HTTPResponse->statusCode : 0;
  // An empty error body gives a request failure coded SerializationError, with the HTTP status
  // line as its message and no request identifier.
  if (body.value.empty()) {
    std::string text = r.HTTPResponse ? r.HTTPResponse->status : std::string();
    r.Error = kvoerr::NewRequestFailure(kvoerr::New("SerializationError", text), status, "");
    return;
  }
  ErrorReply reply;
  // Strict parsing makes any text after the document an error.
  bool ok = nlohmann::json::sax_parse(body.value, &reply, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) {
    r.Error = kvoerr::New("SerializationError", "failed decoding JSON RPC error response",
                          commons::errors::New(reply.failure));
    return;
  }
  std::string code = reply.code;
  // Keeps what follows the first '#': "a#b#c" gives "b#c", and a code without '#' is kept whole.
  if (size_t hash = code.find('#'); hash != std::string::npos) code = code.substr(hash + 1);
  // A top-level null, or an object with neither member, still gives a request failure, with empty
  // code and message.
  r.Error = kvoerr::NewRequestFailure(kvoerr::New(code, reply.message), status, r.RequestID);
}

const request::NamedHandler& BuildHandler() {
  // Built once on first call and shared by every caller.
  static const request::NamedHandler h{"kvosdk.jsonrpc.Build", Build};
  return h;
}
const request::NamedHandler& UnmarshalHandler() {
  static const request::NamedHandler h{"kvosdk.jsonrpc.Unmarshal", Unmarshal};
  return h;
}
const request::NamedHandler& UnmarshalMetaHandler() {
  static const request::NamedHandler h{"kvosdk.jsonrpc.UnmarshalMeta", UnmarshalMeta};
  return h;
}
const request::NamedHandler& UnmarshalErrorHandler() {
  static const request::NamedHandler h{"kvosdk.jsonrpc.UnmarshalError", UnmarshalError};
  return h;
}

}  // namespace kvo::protocol::jsonrpc
