/*
 * Turns the provider's settings into one AssumeRole request, checks that the reply is complete,
 * and only then sets the expiry and returns the keys. Retrieve fills in an empty RoleSessionName
 * and a zero Duration on first use and keeps them, so later retrievals send the same values. A
 * single process-wide client maker sits behind a mutex. SetClientMaker replaces it, and
 * NewCredentials copies whatever is set at the moment it builds a provider.
 */
#include "kvo/credentials/tkrcreds/tkrcreds.h"

#include <type_traits>

#include "commons/sync/mutex.h"
#include "kvo/kvoerr/kvoerr.h"

namespace kvo::credentials::tkrcreds {
namespace {

namespace tkr = kvo::service::tkr;

// The service marks all four values as required, but a reply is outside
// input: one that lacks them must not become credentials, nor crash.
commons::errors::Error CheckReply(const std::shared_ptr<tkr::AssumeRoleOutput>& out) {
  // A null output and an output with no Credentials record are both treated as an incomplete
  // reply, never dereferenced.
  if (!out || !out->Credentials) {
    return kvoerr::New("InvalidAssumeRoleResponse", "assume role reply holds no credentials");
  }
  const auto& c = *out->Credentials;
  // Fields are tested in this order and only the first gap is named: a reply lacking both
  // AccessKeyId and SessionToken reports AccessKeyId.
  const char* missing = !c.AccessKeyId       ? "AccessKeyId"
                        : !c.SecretAccessKey ? "SecretAccessKey"
                        : !c.SessionToken    ? "SessionToken"
                        : !c.Expiration      ? "Expiration"
                                             : nullptr;
  if (missing) {
    return kvoerr::New("InvalidAssumeRoleResponse",
                       std::string("assume role reply credentials lack ") + missing);
  }
  return {};
}

// The maker can be set and read from different threads, so every access goes through mu.
struct Maker {
  commons::sync::Mutex mu;
  ClientMaker make GUARDED_BY(mu);
};

Maker& clientMaker() {
  // Built on the first call by a function-local static and never destroyed, so calls made during
  // program shutdown still find it.
  static Maker* maker = new Maker;
  return *maker;
}

}  // namespace

void SetClientMaker(ClientMaker make) {
  Maker& m = clientMaker();
  commons::sync::MutexLock lock(m.mu);
  // This replaces any earlier maker, and nullptr clears it. Providers already built keep the
  // client they were given, because NewCredentials calls the maker only at construction.
  m.make = std::move(make);
}

commons::errors::Result<kvo::credentials::Value> AssumeRoleProvider::Retrieve() {
  // Every failure path returns this value: empty keys but the provider's name.
  const kvo::credentials::Value failed{"", "", "", ProviderName};
  // The client is checked before anything else, so a provider without one fails without asking
  // TokenProvider for a code.
  if (!Client) {
    return {failed, kvoerr::New("TokenServiceClientNotSet",
                                "assume role needs a token-service client and none is set")};
  }
  if (RoleSessionName.empty()) {
    // The name is the wall clock's nanosecond count, all digits. It is written back to the field,
    // so every later retrieval reuses it.
    RoleSessionName = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
  }
  // A zero Duration becomes 15 minutes and is kept, which is sent as DurationSeconds 900.
  if (Duration == std::chrono::nanoseconds::zero()) Duration = DefaultDuration;

  auto input = std::make_shared<tkr::AssumeRoleInput>();
  // Truncates toward zero: 3600.9s is sent as 3600.
  input->DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration).count();
  input->RoleKrn = RoleKRN;
  input->RoleSessionName = RoleSessionName;
  input->ExternalId = ExternalID;
  if (Policy) input->Policy = Policy;
  // A fixed TokenCode wins over TokenProvider. Otherwise TokenProvider is asked on every
  // retrieval, and its error is returned unchanged before any call to the service.
  if (SerialNumber) {
    if (TokenCode) {
      input->SerialNumber = SerialNumber;
      input->TokenCode = TokenCode;
    } else if (TokenProvider) {
      input->SerialNumber = SerialNumber;
      auto code = TokenProvider();
      if (code.err) return {failed, code.err};
      input->TokenCode = code.value;
    } else {
      return {failed,
              kvoerr::New("AssumeRoleTokenNotAvailable",
                          "assume role with MFA enabled, but neither TokenCode nor TokenProvider "
                          "are set")};
    }
  }

  auto out = Client->AssumeRole(input);
  // A service error is returned as the client gave it, not wrapped.
  if (out.err) return {failed, out.err};
  if (auto err = CheckReply(out.value)) return {failed, err};
  const auto& c = *out.value->Credentials;
  // The reply's timestamp is in the expiry's own unit: every year it can name
  // is held as it is, as the documents of the other providers are.
  static_assert(std::is_same_v<record::Timestamp, kvo::credentials::Time>);
  // Reached only with a complete reply. The expiry is the reply's expiration less ExpiryWindow: 1h
  // ahead with a 5min window expires just after 55 minutes.
  SetExpiryTime(*c.Expiration, ExpiryWindow);
  return {{*c.AccessKeyId, *c.SecretAccessKey, *c.SessionToken, ProviderName}, {}};
}

std::shared_ptr<kvo::credentials::Credentials> NewCredentials(kvo::client::ConfigProvider& c,
                                                              std::string roleKRN,
                                                              std::vector<Option> options) {
  ClientMaker make;
  {
    Maker& m = clientMaker();
    commons::sync::MutexLock lock(m.mu);
    // Copied under the lock so the maker runs, and builds its client, without mu held.
    make = m.make;
  }
  auto p = std::make_shared<AssumeRoleProvider>();
  // With no maker set, Client stays null and every retrieval fails with TokenServiceClientNotSet.
  if (make) p->Client = make(c);
  p->RoleKRN = std::move(roleKRN);
  p->Duration = DefaultDuration;
  // Options run after the defaults, so they can override RoleKRN, Duration or any other field.
  for (auto& opt : options) opt(*p);
  return kvo::credentials::NewFromProvider(p);
}

}  // namespace kvo::credentials::tkrcreds
