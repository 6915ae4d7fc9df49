/*
 * Computes a KVO4-HMAC-SHA256 signature over one HTTP request held in a signingCtx and writes it
 * back into that request. build runs the steps in a fixed order, and each step reads fields set by
 * earlier ones: time strings, credential scope, optional header hoisting, body digest, canonical
 * headers, canonical string, string to sign, then signature. For a presigned request the
 * parameters gather in Query, buildCanonicalString writes Query into the URL's raw query, and the
 * signature is then appended to it. Otherwise the date, token and Authorization go into headers.
 * The free helpers format time, trim Unicode spaces, escape paths and wrap the OpenSSL hash and
 * HMAC calls.
 */
#include "kvo/signer/v4/signing_ctx.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "commons/http/escape.h"
#include "commons/http/message.h"
#include "commons/text/strings.h"

namespace kvo::signer::v4 {
namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string FormatUTC(Clock::time_point t, const char* layout) {
  std::time_t secs = Clock::to_time_t(t);
  // to_time_t truncates toward zero; the instant's second is the floor.
  if (Clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // strftime returns 0 when the text does not fit, which yields an empty string; the two layouts
  // used here produce 16 and 8 characters for a four-digit year.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, w] = commons::text::DecodeRune(s, begin);
    if (!IsUnicodeSpace(r)) break;
    begin += w;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, w] = commons::text::DecodeRune(s, start);
    // The loop stops when the decoded rune does not end exactly at end, which keeps a broken
    // trailing sequence. For example, with "a b\xC2\xA0", start steps back from 4 to 3; U+00A0 of
    // width 2 ends at 5, so end becomes 3 and "a b" remains.
    if (start + w != end || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The next search starts after the inserted text, so a replacement that contains the pattern is
  // not replaced again.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

void SetRawQuery(commons::http::URL& u, std::string raw) {
  u.rawQuery = std::move(raw);
  u.forceQuery = false;
}

// What an already escaped path may hold as written.
bool ValidEscapedPathByte(unsigned char c) {
  if (commons::http::KeptInPath(c, commons::http::PathEscaping::kURL)) return true;
  return std::string_view("!'()*[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as the URL reads when written out in full, kept as written when
// that is a valid escaped form, else decoded and escaped again.
std::string EscapedPath(const commons::http::URL& u) {
  std::string path = u.EscapedPath();
  if (!path.empty() && path[0] != '/' && !u.host.empty()) path.insert(0, "/");
  const bool valid = std::all_of(path.begin(), path.end(), [](char c) {
    return ValidEscapedPathByte(static_cast<unsigned char>(c));
  });
  auto decoded = commons::http::Unescape(path, false);
  // The path is kept as written only when every byte is allowed and the escapes decode. For
  // example, "/a%20b" stays as is, and the canonical string escapes it once more.
  if (valid && !decoded.err) return path;
  // Bytes a path cannot carry as written (a blank, a stray "%"): escape them.
  return commons::http::EscapePath(decoded.err ? path : decoded.value,
                                   commons::http::PathEscaping::kURL);
}

}  // namespace

bool signingCtx::isRequestSigned() const {
  if (isPresign) {
    // Only the exact key counts, and only when its first value is non-empty; an empty
    // X-Uvq-Signature falls through to the header check.
    auto it = Query.find("X-Uvq-Signature");
    if (it != Query.end() && !it->second.empty() && !it->second.front().empty()) return true;
  }
  return !Request->header.Get("Authorization").empty();
}

void signingCtx::handlePresignRemoval() {
  if (!isPresign) return;
  // Only these seven names are dropped; every other parameter, including one that differs only in
  // letter case, is kept and written back with "+" for blanks.
  for (const char* name :
       {"X-Uvq-Algorithm", "X-Uvq-Signature", "X-Uvq-Security-Token", "X-Uvq-Date", "X-Uvq-Expires",
        "X-Uvq-Credential", "X-Uvq-SignedHeaders"}) {
    Query.erase(name);
  }
  SetRawQuery(Request->url, commons::http::EncodeQuery(Query, commons::http::Blank::kPlus));
}

void signingCtx::assignUvqQueryValues() {
  if (isPresign) {
    // Presigned values go into Query, which build later encodes into the URL, so this must run
    // before build for them to be signed.
    Query["X-Uvq-Algorithm"] = {std::string(authHeaderPrefix)};
    if (!credValues.SessionToken.empty()) {
      Query["X-Uvq-Security-Token"] = {credValues.SessionToken};
    } else {
      // Drops a token left in the query by an earlier signing when the current credentials have
      // none.
      Query.erase("X-Uvq-Security-Token");
    }
    return;
  }
  if (!credValues.SessionToken.empty()) {
    Request->header.Set("X-Uvq-Security-Token", credValues.SessionToken);
  }
}

void signingCtx::build(bool disableHeaderHoisting) {
  // Order matters here: buildCredentialString reads formattedShortTime, and buildCanonicalString
  // reads signedHeaders and the X-Uvq-SignedHeaders value that buildCanonicalHeaders sets.
  buildTime();
  buildCredentialString();
  // Headers written below (the body digest) must be seen unless hoisting
  // made a separate map.
  const HeaderEntries* consider = &Request->header.All();
  HeaderEntries remaining;
  if (isPresign && !disableHeaderHoisting) {
    // Matching headers are copied into Query and also stay on the request; only the remaining
    // headers become canonical headers.
    auto [urlValues, rest] = buildQuery(hoistableHeaders(), Request->header.All());
    for (auto& [k, v] : urlValues) Query[k] = v;
    remaining = std::move(rest);
    consider = &remaining;
  }
  buildBodyDigest();
  buildCanonicalHeaders(excludedHeaders(), *consider);
  buildCanonicalString();
  buildStringToSign();
  buildSignature();
  if (isPresign) {
    // The signature is appended after the canonical string was built from the query, so it is not
    // part of what it signs; its hex text needs no escaping.
    Request->url.rawQuery += "&X-Uvq-Signature=" + signature;
  } else {
    Request->header.Set("Authorization", std::string(authHeaderPrefix) +
                                             " Credential=" + credValues.AccessKeyID + "/" +
                                             credentialString + ", SignedHeaders=" + signedHeaders +
                                             ", Signature=" + signature);
  }
}

void signingCtx::buildTime() {
  formattedTime = FormatUTC(Time, "%Y%m%dT%H%M%SZ");
  formattedShortTime = FormatUTC(Time, "%Y%m%d");
  if (isPresign) {
    // duration_cast truncates, so an expiry of 1500 ms is sent as "1".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(ExpireTime).count();
    Query["X-Uvq-Date"] = {formattedTime};
    Query["X-Uvq-Expires"] = {std::to_string(secs)};
  } else {
    Request->header.Set("X-Uvq-Date", formattedTime);
  }
}

void signingCtx::buildCredentialString() {
  // For example, "20170704/region-1/tkr/kvo4_request"; the presigned credential puts the access
  // key ID and a slash in front.
  credentialString = formattedShortTime + "/" + Region + "/" + ServiceName + "/kvo4_request";
  if (isPresign) Query["X-Uvq-Credential"] = {credValues.AccessKeyID + "/" + credentialString};
}

void signingCtx::buildBodyDigest() {
  std::string hash = Request->header.Get("X-Uvq-Content-Sha256");
  if (hash.empty()) {
    // The header is written only for an unsigned payload or the two named services. The unsigned
    // marker is chosen for unsignedPayload or for a presigned tarnbox request; a digest already in
    // the header skips all of this.
    bool includeHeader = unsignedPayload || ServiceName == "tarnbox" || ServiceName == "quillmere";
    if (unsignedPayload || (isPresign && ServiceName == "tarnbox")) {
      hash = unsignedPayloadText;
    } else if (!Body) {
      hash = emptyStringSHA256;
    } else {
      hash = commons::text::HexEncode(makeSha256Reader(*Body));
    }
    if (includeHeader) Request->header.Set("X-Uvq-Content-Sha256", hash);
  }
  bodyDigest = hash;
}

void signingCtx::buildCanonicalHeaders(const rule& r, const HeaderEntries& header) {
  std::vector<std::string> names{"host"};
  for (const auto& [k, v] : header) {
    // The rule sees the canonical form, so the excluded table's exact names match whatever letter
    // case the entry uses.
    if (!r.IsValid(commons::http::CanonicalHeaderKey(k))) continue;
    std::string lower = commons::text::ToLowerASCII(k);
    // The host line always comes from the URL or the override.
    if (lower == "host") continue;
    if (!SignedHeaderVals) SignedHeaderVals.emplace();
    // Names that differ only in letter case meet here, and the later entry's values are appended
    // to the first's; "X-Foo: a" and "x-foo: b" sign as "x-foo:a,b".
    auto it = SignedHeaderVals->find(lower);
    if (it != SignedHeaderVals->end()) {
      it->second.insert(it->second.end(), v.begin(), v.end());
      continue;
    }
    names.push_back(lower);
    (*SignedHeaderVals)[lower] = v;
  }
  std::sort(names.begin(), names.end());
  signedHeaders = Join(names, ";");
  // This is set before buildCanonicalString encodes Query, so the signed-header list is itself
  // signed.
  if (isPresign) Query["X-Uvq-SignedHeaders"] = {signedHeaders};

  std::vector<std::string> lines;
  for (const auto& name : names) {
    if (name == "host") {
      lines.push_back("host:" + (Request->host.empty() ? Request->url.host : Request->host));
    } else {
      lines.push_back(name + ":" + Join(SignedHeaderVals->at(name), ","));
    }
  }
  // Each "name:value" line is trimmed and its space runs collapsed; leading spaces of a value
  // shrink to one, so "x-foo:  x   y  " gives "x-foo: x y".
  canonicalHeaders = Join(stripExcessSpaces(std::move(lines)), "\n");
}

void signingCtx::buildCanonicalString() {
  // Blanks become %20 here, unlike the "+" used by handlePresignRemoval; for example, "c=a+b%2Bc~"
  // is sent as "c=a%20b%2Bc~". The URL gets the same text, so the query that is sent is the query
  // that was signed.
  std::string rawQuery = commons::http::EncodeQuery(Query, commons::http::Blank::kPercent20);
  SetRawQuery(Request->url, rawQuery);
  std::string uri = getURIPath(Request->url);
  if (!DisableURIPathEscaping) {
    // Escapes the path once more, so "/a%20b" becomes "/a%2520b"; with escaping disabled it stays
    // "/a%20b".
    uri = commons::http::EscapePath(uri, commons::http::PathEscaping::kUnreservedAndSlash);
  }
  canonicalString = Join(
      {Request->method, uri, rawQuery, canonicalHeaders + "\n", signedHeaders, bodyDigest}, "\n");
}

void signingCtx::buildStringToSign() {
  stringToSign = Join({std::string(authHeaderPrefix), formattedTime, credentialString,
                       commons::text::HexEncode(makeSha256(canonicalString))},
                      "\n");
}

void signingCtx::buildSignature() {
  // Each HMAC's raw output keys the next step (date, region, service, then the fixed terminator),
  // and only the last result is hex-encoded.
  std::string date = makeHmac("KVO4" + credValues.SecretAccessKey, formattedShortTime);
  std::string region = makeHmac(date, Region);
  std::string service = makeHmac(region, ServiceName);
  std::string signingKey = makeHmac(service, "kvo4_request");
  signature = commons::text::HexEncode(makeHmac(signingKey, stringToSign));
}

std::pair<commons::http::Values, HeaderEntries> buildQuery(const rule& r,
                                                           const HeaderEntries& header) {
  commons::http::Values query;
  HeaderEntries rest;
  for (const auto& entry : header) {
    // The rule sees the name as stored, not canonicalized. A repeated stored name leaves its last
    // values in the query, and the entries that are not hoisted keep their order.
    if (r.IsValid(entry.first)) {
      query[entry.first] = entry.second;
    } else {
      rest.push_back(entry);
    }
  }
  return {std::move(query), std::move(rest)};
}

std::string getURIPath(const commons::http::URL& u) {
  std::string uri;
  if (!u.opaque.empty()) {
    // "//host/path": the pieces before the path are "", "" and the host.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t slash = u.opaque.find('/', start);
      pieces.push_back(u.opaque.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // For example, "//h/p%20q/r" splits into "", "", "h", "p%20q", "r" and gives "/p%20q/r"
    // without further escaping; "//h" leaves three pieces and falls back to "/".
    if (pieces.size() > 3) {
      uri = "/" + Join(std::vector<std::string>(pieces.begin() + 3, pieces.end()), "/");
    }
  } else {
    uri = EscapedPath(u);
  }
  return uri.empty() ? "/" : uri;
}

std::vector<std::string> stripExcessSpaces(std::vector<std::string> lines) {
  for (auto& line : lines) {
    std::string trimmed = TrimUnicodeSpace(line);
    std::string out;
    out.reserve(trimmed.size());
    for (size_t i = 0; i < trimmed.size(); ++i) {
      if (trimmed[i] == ' ' && !out.empty() && out.back() == ' ') continue;
      out.push_back(trimmed[i]);
    }
    line = std::move(out);
  }
  return lines;
}

std::string makeHmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string makeSha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string makeSha256Reader(commons::http::ReadSeeker& reader) {
  auto start = reader.Seek(0, commons::http::Whence::kCurrent);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  char buf[32 * 1024];
  for (;;) {
    auto n = reader.Read(std::span<char>(buf, sizeof buf));
    if (n.err || n.value == 0) break;
    EVP_DigestUpdate(md.get(), buf, n.value);
  }
  if (!start.err) reader.Seek(start.value, commons::http::Whence::kStart);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string signingDebugMessage(const signingCtx& ctx) {
  std::string urlPart;
  if (ctx.isPresign) {
    urlPart =
        "\n---[ SIGNED URL ]------------------------------------\n" + ctx.Request->url.String();
  }
  std::string msg =
      "DEBUG: Request Signature:\n"
      "---[ CANONICAL STRING  ]-----------------------------\n" +
      ctx.canonicalString + "\n---[ STRING TO SIGN ]--------------------------------\n" +
      ctx.stringToSign + urlPart + "\n-----------------------------------------------------";
  const std::string& token = ctx.credValues.SessionToken;
  if (!token.empty()) {
    // The raw token covers the canonical header line, and its query-escaped forms cover the URL
    // and the canonical query; "tok+en/1", for example, appears as "tok%2Ben%2F1".
    ReplaceAll(msg, token, "<redacted>");
    for (auto blank : {commons::http::Blank::kPercent20, commons::http::Blank::kPlus}) {
      ReplaceAll(msg, commons::http::EscapeQueryComponent(token, blank), "<redacted>");
    }
  }
  return msg;
}

}  // namespace kvo::signer::v4
