#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/http/escape.h"
#include "commons/http/message.h"
#include "commons/http/stream.h"
#include "kvo/signer/v4/header_rules.h"

// The KVO4-HMAC-SHA256 scheme: canonical request, string to sign, key chain
// and where the signature goes. Pure computation over one HTTP request; the
// request pipeline's handler (v4.h) feeds it.
namespace kvo::signer::v4 {

inline constexpr std::string_view authHeaderPrefix = "KVO4-HMAC-SHA256";
inline constexpr std::string_view emptyStringSHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view unsignedPayloadText = "UNSIGNED-PAYLOAD";

using Clock = std::chrono::system_clock;

// Header entries (name as stored, values in order), in the order of the
// names; one name may stand twice in different letter case.
using HeaderEntries = std::vector<commons::http::HeaderMap::Entry>;

struct CredValues {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string ProviderName;
};

struct signingCtx {
  std::string ServiceName;
  std::string Region;
  commons::http::HTTPRequest* Request = nullptr;
  commons::http::ReadSeeker* Body = nullptr;  // read from its current position; may be absent
  commons::http::Values Query;
  Clock::time_point Time;
  std::chrono::nanoseconds ExpireTime{0};
  std::optional<std::map<std::string, std::vector<std::string>>> SignedHeaderVals;
  bool DisableURIPathEscaping = false;

  CredValues credValues;
  bool isPresign = false;
  std::string formattedTime;
  std::string formattedShortTime;
  bool unsignedPayload = false;

  std::string bodyDigest;
  std::string signedHeaders;
  std::string canonicalHeaders;
  std::string canonicalString;
  std::string credentialString;
  std::string stringToSign;
  std::string signature;

  void build(bool disableHeaderHoisting);
  void buildTime();
  void buildCredentialString();
  void buildBodyDigest();
  void buildCanonicalHeaders(const rule& r, const HeaderEntries& header);
  void buildCanonicalString();
  void buildStringToSign();
  void buildSignature();
  bool isRequestSigned() const;
  void handlePresignRemoval();
  void assignUvqQueryValues();
};

std::pair<commons::http::Values, HeaderEntries> buildQuery(const rule& r,
                                                           const HeaderEntries& header);
std::string getURIPath(const commons::http::URL& u);
std::vector<std::string> stripExcessSpaces(std::vector<std::string> lines);
std::string makeHmac(std::string_view key, std::string_view data);
std::string makeSha256(std::string_view data);
// Digests what remains of the stream and seeks back to where it was; read
// and seek failures only shorten what is digested.
std::string makeSha256Reader(commons::http::ReadSeeker& reader);

// The signer's debug message. The canonical string holds signed header
// values and a presigned URL its query; the session token is shown as
// "<redacted>" in all of them, as it grants access on its own.
std::string signingDebugMessage(const signingCtx& ctx);

}  // namespace kvo::signer::v4
