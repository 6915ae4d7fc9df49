#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The parts of a request URL the signer reads and rewrites.
namespace kvo::signer::v4 {

struct URL {
  std::string scheme;
  std::string opaque;    // "scheme:opaque" form, no authority
  std::string userinfo;  // without the "@"
  std::string host;      // with any port, as written
  std::string rawPath;   // as written, still escaped
  std::string rawQuery;
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;     // as written

  std::string String() const;
};

// Splits the URL into its parts; no validation beyond that.
URL ParseURL(std::string_view url);

// Query parameters by decoded name (byte order), values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// Pairs split at "&" and ";", each at its first "="; "+" is a space. A pair
// that does not decode is dropped.
Values ParseQuery(std::string_view raw);
// Names in byte order, values as stored; unreserved bytes kept, a space as
// "%20" (or "+" when spaceAsPlus), anything else as %XX.
std::string EncodeQuery(const Values& values, bool spaceAsPlus = false);
std::string EscapeQueryComponent(std::string_view s, bool spaceAsPlus = false);

// The escaped path of a URL: the path as written when it is a valid escaped
// form, else the decoded path escaped again; "" when empty.
std::string EscapedPath(const URL& u);

}  // namespace kvo::signer::v4
