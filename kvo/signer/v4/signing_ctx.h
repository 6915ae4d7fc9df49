#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/http/stream.h"
#include "kvo/signer/v4/header_rules.h"
#include "kvo/signer/v4/url.h"

// The KVO4-HMAC-SHA256 scheme: canonical request, string to sign, key chain
// and where the signature goes. Pure computation over one HTTP request; the
// request pipeline's handler (v4.h) feeds it.
namespace kvo::signer::v4 {

inline constexpr std::string_view authHeaderPrefix = "KVO4-HMAC-SHA256";
inline constexpr std::string_view emptyStringSHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view unsignedPayloadText = "UNSIGNED-PAYLOAD";

using Clock = std::chrono::system_clock;

// Header names as stored; values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The outgoing HTTP request as the signer sees it.
struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  std::string Host;  // overrides the URL's host when not empty
  HeaderMap Header;

  // Every stored name that equals `name` but for letter case.
  void Set(const std::string& name, std::string value);
  // First value under the canonical form of the name, "" when absent.
  std::string Get(std::string_view name) const;
};

struct CredValues {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string ProviderName;
};

struct signingCtx {
  std::string ServiceName;
  std::string Region;
  HTTPRequest* Request = nullptr;
  commons::http::ReadSeeker* Body = nullptr;  // read from its current position; may be absent
  Values Query;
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
  void buildCanonicalHeaders(const rule& r, const HeaderMap& header);
  void buildCanonicalString();
  void buildStringToSign();
  void buildSignature();
  bool isRequestSigned() const;
  void handlePresignRemoval();
  void assignUvqQueryValues();

  // The URL with its raw query replaced.
  void setRawQuery(std::string raw);
  void appendRawQuery(std::string_view more);
};

std::pair<Values, HeaderMap> buildQuery(const rule& r, const HeaderMap& header);
std::string getURIPath(const URL& u);
std::vector<std::string> stripExcessSpaces(std::vector<std::string> lines);
std::string makeHmac(std::string_view key, std::string_view data);
std::string makeSha256(std::string_view data);
// Digests what remains of the stream and seeks back to where it was; read
// and seek failures only shorten what is digested.
std::string makeSha256Reader(commons::http::ReadSeeker& reader);
std::string hexLower(std::string_view bytes);

// The signer's debug message. The canonical string holds signed header
// values and a presigned URL its query; the session token is shown as
// "<redacted>" in all of them, as it grants access on its own.
std::string signingDebugMessage(const signingCtx& ctx);

}  // namespace kvo::signer::v4
