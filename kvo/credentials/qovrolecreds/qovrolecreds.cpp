/*
 * Reads role credentials from the instance-metadata service in two calls. requestCredList fetches
 * the role names and splits them into lines, requestCred fetches and decodes the document for one
 * name, and QOVRoleProvider::Retrieve uses only the first name. Failures come back as kvoerr
 * errors alongside a value with the provider name and empty keys. A document whose Code is not
 * Success becomes an error carrying its own code and message.
 */
#include "kvo/credentials/qovrolecreds/qovrolecreds.h"

#include "commons/text/format.h"
#include "kvo/credentials/endpointcreds/document.h"
#include "kvo/kvoerr/kvoerr.h"

namespace kvo::credentials::qovrolecreds {
namespace {

namespace doc = kvo::credentials::endpointcreds;

// Lines as a scanner with a 64 KiB buffer reads them: a line must fit in the
// buffer together with its line feed.
constexpr size_t kMaxLine = 64 * 1024;

// Splits on line feeds, dropping one carriage return before each. Text ending in a feed gives no
// empty last line, and empty text gives no lines at all. A line of kMaxLine bytes or more fails
// whether or not a feed follows: 65535 bytes plus a feed is taken, 65536 bytes is not.
commons::errors::Result<std::vector<std::string>> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if ((nl == std::string_view::npos && end - start >= kMaxLine) ||
        (nl != std::string_view::npos && nl - start >= kMaxLine)) {
      return {{}, commons::errors::New("bufio.Scanner: token too long")};
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {std::move(lines), {}};
}

// Writes each text member into out as it goes, so a failure part way leaves earlier members set;
// requestCred discards out on any error. A null document succeeds with every member empty, Code
// included.
commons::errors::Error DecodeBody(std::string_view body, qovRoleCredRespBody& out) {
  auto parsed = doc::DecodeFirstValue(body);
  if (parsed.err) return parsed.err;
  const commons::text::JSONNode root = parsed.value->Root();
  if (root.is_null()) return {};
  if (!root.is_object()) return doc::NotAnObject(root);
  std::string expiration;
  for (auto [name, slot] : {std::pair<const char*, std::string*>{"AccessKeyID", &out.AccessKeyID},
                            {"SecretAccessKey", &out.SecretAccessKey},
                            {"Token", &out.Token},
                            {"Code", &out.Code},
                            {"Message", &out.Message},
                            {"Expiration", &expiration}}) {
    if (auto err = doc::TextMember(root, name, *slot)) return err;
  }
  // An absent or null Expiration leaves out.Expiration unset; any other text must parse as a date.
  if (const auto m = doc::Member(root, "Expiration"); m && !m->is_null()) {
    auto t = doc::ParseRFC3339(expiration);
    if (t.err) return t.err;
    out.Expiration = t.value;
  }
  return {};
}

}  // namespace

commons::errors::Result<std::vector<std::string>> requestCredList(
    const kvo::qovmetadata::QOVMetadata& client) {
  // The metadata client's own failures, replies past its size cap included, are reported as
  // QOVRoleRequestError.
  auto resp = client.GetMetadata(iamSecurityCredsPath);
  if (resp.err) {
    return {{}, kvoerr::New("QOVRoleRequestError", "no QOV instance role found", resp.err)};
  }
  auto lines = SplitLines(resp.value);
  if (lines.err) {
    return {{},
            kvoerr::New("SerializationError",
                        "failed to read QOV instance role from metadata service", lines.err)};
  }
  return lines;
}

commons::errors::Result<qovRoleCredRespBody> requestCred(
    const kvo::qovmetadata::QOVMetadata& client, const std::string& credsName) {
  auto resp = client.GetMetadata(std::string(iamSecurityCredsPath) + "/" + credsName);
  if (resp.err) {
    return {{},
            kvoerr::New(
                "QOVRoleRequestError",
                commons::text::Format("failed to get %s QOV instance role credentials", credsName),
                resp.err)};
  }
  qovRoleCredRespBody body;
  // The role name is quoted in the message, for example "failed to decode r QOV instance role
  // credentials" for role r.
  if (auto err = DecodeBody(resp.value, body)) {
    return {{},
            kvoerr::New("SerializationError",
                        commons::text::Format("failed to decode %s QOV instance role credentials",
                                              credsName),
                        err)};
  }
  // Only the exact text Success passes; a missing Code gives an error with empty code and message.
  if (body.Code != "Success") return {{}, kvoerr::New(body.Code, body.Message)};
  return {std::move(body), {}};
}

commons::errors::Result<kvo::credentials::Value> QOVRoleProvider::Retrieve() {
  const kvo::credentials::Value failed{"", "", "", ProviderName};
  auto list = requestCredList(*Client);
  if (list.err) return {failed, list.err};
  if (list.value.empty()) return {failed, kvoerr::New("EmptyQOVRoleList", "empty QOV Role list")};
  // Only the first line names the role to fetch; the other names are never requested.
  auto creds = requestCred(*Client, list.value.front());
  if (creds.err) return {failed, creds.err};
  // Without an expiry the value is expired at once, so every Get asks again.
  SetExpiryTime(creds.value.Expiration.value_or(Time{}), ExpiryWindow);
  return {{creds.value.AccessKeyID, creds.value.SecretAccessKey, creds.value.Token, ProviderName},
          {}};
}

}  // namespace kvo::credentials::qovrolecreds
