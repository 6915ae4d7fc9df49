/*
 * Signs an HTTP request, either by adding signing headers or by presigning when an expiry is
 * given, and copies the result back into the SDK request record. signSDKRequestWithCurrTime works
 * out the region and service name, configures a Signer, and chooses the signing time. It then
 * calls signWithBody, which fills a signingCtx, reads the credentials and calls build.
 * LastSignedAt is set only after a signing succeeds, and later calls use it as their starting
 * signing time.
 */
#include "kvo/signer/v4/v4.h"

#include <algorithm>

#include "kvo/request/request.h"
#include "kvo/types.h"

namespace kvo::signer::v4 {

std::shared_ptr<Signer> NewSigner(std::shared_ptr<kvo::credentials::Credentials> credentials,
                                  std::vector<SignerOption> options) {
  auto s = std::make_shared<Signer>();
  s->Credentials = std::move(credentials);
  // Options run in order, so a later option overwrites what an earlier one set.
  for (auto& opt : options) opt(*s);
  return s;
}

commons::errors::Result<std::map<std::string, std::vector<std::string>>> Signer::signWithBody(
    commons::http::HTTPRequest& req, std::shared_ptr<commons::http::ReadSeeker> body,
    const std::string& service, const std::string& region, std::chrono::nanoseconds expireTime,
    Clock::time_point signTime) {
  auto now = currentTimeFn ? currentTimeFn : [] { return Clock::now(); };
  signingCtx ctx;
  ctx.Request = &req;
  ctx.Body = body.get();
  ctx.Query = commons::http::ParseQuery(req.url.rawQuery);
  ctx.Time = signTime;
  ctx.ExpireTime = expireTime;
  // An expireTime of zero means header signing; any other value means presigning.
  ctx.isPresign = expireTime != std::chrono::nanoseconds::zero();
  ctx.ServiceName = service;
  ctx.Region = region;
  ctx.DisableURIPathEscaping = DisableURIPathEscaping;
  ctx.unsignedPayload = UnsignedPayload;
  // Each name's values are sorted by byte. In the tests, "a=3&a=1" comes out as "a=1&a=3".
  for (auto& [name, values] : ctx.Query) std::sort(values.begin(), values.end());

  // When the context reports the request as already signed, the time switches to now() before
  // build runs.
  if (ctx.isRequestSigned()) {
    ctx.Time = now();
    ctx.handlePresignRemoval();
  }
  if (!Credentials) return {{}, kvo::credentials::ErrNoValidProvidersFoundInChain()};
  auto creds = Credentials->Get();
  if (creds.err) return {{}, creds.err};
  const auto& v = creds.value;
  ctx.credValues = {v.AccessKeyID, v.SecretAccessKey, v.SessionToken, v.ProviderName};
  ctx.assignUvqQueryValues();
  ctx.build(DisableHeaderHoisting);

  // The body is reattached only for header signing. A null body clears req.body, a ReadCloser is
  // used as it is, and any other body is wrapped.
  if (!DisableRequestBodyOverwrite && !ctx.isPresign) {
    if (!body) {
      req.body = nullptr;
    } else if (auto closable = std::dynamic_pointer_cast<commons::http::ReadCloser>(body)) {
      req.body = closable;
    } else {
      req.body = kvo::ReadSeekCloser(body);
    }
  }
  // Logs only when the level matches the signing-debug flag and a logger is set.
  if (Debug.Matches(kvo::LevelDebugSigning) && Logger) logSigningInfo(ctx);
  return {ctx.SignedHeaderVals.value_or(std::map<std::string, std::vector<std::string>>{}), {}};
}

void Signer::logSigningInfo(const signingCtx& ctx) const {
  Logger->Log({signingDebugMessage(ctx)});
}

void signSDKRequestWithCurrTime(kvo::request::Request& r,
                                const std::function<Clock::time_point()>& now,
                                const std::vector<SignerOption>& options) {
  // Returns before anything is touched, so LastSignedAt and the headers stay as they were.
  if (kvo::credentials::IsUnsigned(r.Config.Credentials)) return;
  // SigningRegion wins. If it is empty, the configured region is used, and "" if that is absent
  // too.
  std::string region = r.ClientInfo.SigningRegion;
  if (region.empty()) region = r.Config.Region.value_or("");
  std::string name = r.ClientInfo.SigningName;
  if (name.empty()) name = r.ClientInfo.ServiceName;

  // DisableRequestBodyOverwrite is set here, so signWithBody never replaces r.HTTPRequest->body on
  // this path.
  auto signer = NewSigner(r.Config.Credentials, {[&](Signer& s) {
                            s.Debug = r.Config.LogLevelValue();
                            s.Logger = r.Config.Logger;
                            s.DisableHeaderHoisting = r.NotHoist;
                            s.currentTimeFn = now;
                            s.DisableURIPathEscaping = name == "tarnbox";
                            s.DisableRequestBodyOverwrite = true;
                          }});
  // Caller options run after the defaults, so they can override them.
  for (const auto& opt : options) opt(*signer);

  Clock::time_point signTime = r.Time;
  // A nonzero LastSignedAt replaces r.Time as the starting signing time.
  if (r.LastSignedAt != Clock::time_point{}) signTime = r.LastSignedAt;

  std::shared_ptr<commons::http::ReadSeeker> body;
  // Both a null body and the NoBody sentinel mean no body. A body that is not a ReadSeeker also
  // casts to null.
  if (r.HTTPRequest->body && r.HTTPRequest->body != commons::http::NoBody()) {
    body = std::dynamic_pointer_cast<commons::http::ReadSeeker>(r.HTTPRequest->body);
  }
  auto signed_ = signer->signWithBody(*r.HTTPRequest, body, name, region, r.ExpireTime, signTime);
  // On failure, the signed values are cleared and LastSignedAt is left unchanged.
  if (signed_.err) {
    r.Error = signed_.err;
    r.SignedHeaderVals = {};
    return;
  }
  commons::http::HeaderMap vals;
  for (const auto& [k, values] : signed_.value) {
    for (const auto& v : values) vals.Add(k, v);
  }
  r.SignedHeaderVals = std::move(vals);
  // This takes a new reading from now(), separate from the time used inside signWithBody.
  r.LastSignedAt = now();
}

void SignSDKRequest(kvo::request::Request& r) {
  signSDKRequestWithCurrTime(r, [] { return Clock::now(); });
}

const kvo::request::NamedHandler& SignRequestHandler() {
  // Allocated once and never freed, so the returned reference stays valid during static
  // destruction.
  static const auto* h = new kvo::request::NamedHandler{"v4.SignRequestHandler", SignSDKRequest};
  return *h;
}

}  // namespace kvo::signer::v4
