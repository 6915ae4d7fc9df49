/*
 * Builds three read-only header tables from composable rules and implements the any-of, all-of and
 * prefix checks. Exact name sets compare letter case as written, while prefix patterns first bring
 * a name to its canonical header form. The excluded table rejects three exact names. mustSign
 * accepts a fixed list or any name whose canonical form starts with X-Uvq-Meta-. hoistable accepts
 * X-Uvq- names that mustSign rejects. All three tables live in one function-local static, which is
 * built on the first accessor call and shared by later callers.
 */
#include "kvo/signer/v4/header_rules.h"

#include "commons/http/message.h"

namespace kvo::signer::v4 {
namespace {

struct Tables {
  std::shared_ptr<const rule> excluded;
  std::shared_ptr<const rule> mustSign;
  std::shared_ptr<const rule> hoistable;

  Tables() {
    // This is a blacklist inside an any-of list, so every name passes except the three exact
    // spellings; "authorization" in lower case is still valid.
    excluded = std::make_shared<rules>(std::vector<std::shared_ptr<const rule>>{
        std::make_shared<blacklist>(std::make_shared<mapRule>(std::set<std::string, std::less<>>{
            "Authorization", "User-Agent", "X-Uvqn-Trace-Id"}))});
    mustSign = std::make_shared<rules>(std::vector<std::shared_ptr<const rule>>{
        std::make_shared<whitelist>(std::make_shared<mapRule>(std::set<std::string, std::less<>>{
            "Cache-Control",
            "Content-Disposition",
            "Content-Encoding",
            "Content-Language",
            "Content-Md5",
            "Content-Type",
            "Expires",
            "If-Match",
            "If-Modified-Since",
            "If-None-Match",
            "If-Unmodified-Since",
            "Range",
            "X-Uvq-Acl",
            "X-Uvq-Copy-Source",
            "X-Uvq-Copy-Source-If-Match",
            "X-Uvq-Copy-Source-If-Modified-Since",
            "X-Uvq-Copy-Source-If-None-Match",
            "X-Uvq-Copy-Source-If-Unmodified-Since",
            "X-Uvq-Copy-Source-Range",
            "X-Uvq-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
            "X-Uvq-Copy-Source-Server-Side-Encryption-Customer-Key",
            "X-Uvq-Copy-Source-Server-Side-Encryption-Customer-Key-Md5",
            "X-Uvq-Grant-Full-Control",
            "X-Uvq-Grant-Read",
            "X-Uvq-Grant-Read-Acp",
            "X-Uvq-Grant-Write",
            "X-Uvq-Grant-Write-Acp",
            "X-Uvq-Metadata-Directive",
            "X-Uvq-Mfa",
            "X-Uvq-Request-Payer",
            "X-Uvq-Server-Side-Encryption",
            "X-Uvq-Server-Side-Encryption-Kvo-Vrk-Key-Id",
            "X-Uvq-Server-Side-Encryption-Customer-Algorithm",
            "X-Uvq-Server-Side-Encryption-Customer-Key",
            "X-Uvq-Server-Side-Encryption-Customer-Key-Md5",
            "X-Uvq-Storage-Class",
            "X-Uvq-Website-Redirect-Location",
        })),
        std::make_shared<patterns>(std::vector<std::string>{"X-Uvq-Meta-"})});
    // Both members must hold, and the first reuses the mustSign object, so no name is in both
    // tables. For example, X-Uvq-Date passes; X-Uvq-Meta-Color and X-Uvq-Acl fail the blacklist;
    // X-Uvqn-Trace-Id fails the prefix.
    hoistable = std::make_shared<inclusiveRules>(std::vector<std::shared_ptr<const rule>>{
        std::make_shared<blacklist>(mustSign),
        std::make_shared<patterns>(std::vector<std::string>{"X-Uvq-"})});
  }
};

const Tables& TheTables() {
  // A function-local static is initialized once, even when first calls come at the same time, so
  // the references handed out stay valid afterwards.
  static const Tables t;
  return t;
}

}  // namespace

// Members are tried in order and the loop stops at the first match; an empty list is never valid.
bool rules::IsValid(std::string_view name) const {
  for (const auto& m : members_) {
    if (m->IsValid(name)) return true;
  }
  return false;
}

// The loop stops at the first failing member; an empty list is always valid.
bool inclusiveRules::IsValid(std::string_view name) const {
  for (const auto& m : members_) {
    if (!m->IsValid(name)) return false;
  }
  return true;
}

bool patterns::IsValid(std::string_view name) const {
  std::string canonical = commons::http::CanonicalHeaderKey(name);
  for (const auto& p : prefixes_) {
    if (canonical.starts_with(p)) return true;
  }
  return false;
}

const rule& excludedHeaders() {
  return *TheTables().excluded;
}
const rule& mustSignHeaders() {
  return *TheTables().mustSign;
}
const rule& hoistableHeaders() {
  return *TheTables().hoistable;
}

}  // namespace kvo::signer::v4
