#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/http/message.h"
#include "commons/http/stream.h"
#include "kvo/credentials/credentials.h"
#include "kvo/logger.h"
#include "kvo/request/handlers.h"
#include "kvo/signer/v4/signing_ctx.h"

namespace kvo::request {
class Request;
}

namespace kvo::signer::v4 {

// The signer's settings, made for one signing.
class Signer {
 public:
  std::shared_ptr<kvo::credentials::Credentials> Credentials;
  kvo::LogLevelType Debug;
  std::shared_ptr<kvo::Logger> Logger;
  bool DisableHeaderHoisting = false;
  bool DisableURIPathEscaping = false;
  bool DisableRequestBodyOverwrite = false;
  std::function<Clock::time_point()> currentTimeFn;  // absent: the system clock
  bool UnsignedPayload = false;

  // Signs `req` in place: a presigned URL when `expireTime` is not zero, an
  // Authorization header otherwise. The signed header values, by lower-case
  // name, on success.
  commons::errors::Result<std::map<std::string, std::vector<std::string>>> signWithBody(
      commons::http::HTTPRequest& req, std::shared_ptr<commons::http::ReadSeeker> body,
      const std::string& service, const std::string& region, std::chrono::nanoseconds expireTime,
      Clock::time_point signTime);

  void logSigningInfo(const signingCtx& ctx) const;
};

using SignerOption = std::function<void(Signer&)>;

std::shared_ptr<Signer> NewSigner(std::shared_ptr<kvo::credentials::Credentials> credentials,
                                  std::vector<SignerOption> options = {});

// The Sign-list handler: signs with the current time; failures go to the
// request's Error. Requests configured with the unsigned credentials pass
// untouched.
void SignSDKRequest(kvo::request::Request& r);
void signSDKRequestWithCurrTime(kvo::request::Request& r,
                                const std::function<Clock::time_point()>& now,
                                const std::vector<SignerOption>& options = {});

// "v4.SignRequestHandler" with SignSDKRequest.
const kvo::request::NamedHandler& SignRequestHandler();

}  // namespace kvo::signer::v4
