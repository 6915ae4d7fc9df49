/*
 * Implements the credential cache, the chain and static providers, and the expiry arithmetic. Get,
 * Expire and IsExpired share one mutex and a retrieving_ flag: each first waits in WaitIdle until
 * no retrieval runs. Get releases the lock while its provider works, so other callers block on
 * idle_ instead of reaching the provider at the same time. Expiry stores microseconds and compares
 * them with a nanosecond clock. ChainProvider remembers which provider last succeeded and sends
 * expiry questions to it.
 */
#include "kvo/credentials/credentials.h"

#include "kvo/kvoerr/kvoerr.h"

namespace kvo::credentials {

bool Expiry::IsExpired() {
  // The default clock is installed on first use; an explicitly set clock is kept.
  if (!CurrentTime) CurrentTime = [] { return Clock::now(); };
  // Compared in the expiry's unit: the clock's nanoseconds cannot hold every
  // expiry. The clock's sub-microsecond rest still counts, so an expiry one
  // nanosecond before the clock is expired.
  const Clock::time_point now = CurrentTime();
  const Time whole = std::chrono::floor<Time::duration>(now);
  // For an expiration T: a clock at T+999ns floors to T, T is not below T, and the clock is not at
  // the whole microsecond, so the value is expired. A clock at exactly T gives not expired.
  return expiration_ < whole || (expiration_ == whole && now != whole);
}

void Expiry::SetExpiryTime(Time expiration, std::chrono::nanoseconds window) {
  expiration_ = expiration;
  // A zero or negative window leaves the expiration exactly as given.
  if (window <= std::chrono::nanoseconds::zero()) return;
  // Rounded up: the value never counts as valid longer than asked.
  const auto w = std::chrono::ceil<Time::duration>(window);
  // The counts are compared before subtracting, so the subtraction can never pass below
  // Time::min(). For example, min() plus 1 minute with a 5-minute window becomes min() itself and
  // stays expired.
  if (expiration_.time_since_epoch().count() < Time::min().time_since_epoch().count() + w.count()) {
    expiration_ = Time::min();
  } else {
    expiration_ -= w;
  }
}

Credentials::Credentials(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

void Credentials::WaitIdle(commons::sync::MutexLock& lock) {
  lock.Wait(idle_, [&]() REQUIRES(m_) { return !retrieving_; });
}

commons::errors::Result<Value> Credentials::Get() {
  commons::sync::MutexLock lock(m_);
  WaitIdle(lock);
  // forceRefresh_ starts true, so the first Get always retrieves.
  if (forceRefresh_ || provider_->IsExpired()) {
    retrieving_ = true;
    // The lock is released for the provider call. retrieving_ keeps every other caller in WaitIdle
    // until the call returns.
    lock.unlock();
    auto got = provider_->Retrieve();
    lock.lock();
    retrieving_ = false;
    // Waiters are woken on failure as well as success.
    idle_.notify_all();
    // A failure keeps the old creds_ and leaves forceRefresh_ as it was, so the next Get retrieves
    // again.
    if (got.err) return {Value{}, got.err};
    creds_ = std::move(got.value);
    forceRefresh_ = false;
  }
  return {creds_, {}};
}

void Credentials::Expire() {
  commons::sync::MutexLock lock(m_);
  // After a running retrieval, so that its value does not clear the force.
  WaitIdle(lock);
  forceRefresh_ = true;
}

bool Credentials::IsExpired() {
  commons::sync::MutexLock lock(m_);
  WaitIdle(lock);
  return forceRefresh_ || provider_->IsExpired();
}

std::shared_ptr<Credentials> NewFromProvider(std::shared_ptr<Provider> provider) {
  return std::make_shared<Credentials>(std::move(provider));
}

std::shared_ptr<Credentials> NewStaticCredentials(std::string id, std::string secret,
                                                  std::string token) {
  return NewFromProvider(std::make_shared<StaticProvider>(
      Value{std::move(id), std::move(secret), std::move(token), ""}));
}

const commons::errors::Error& ErrNoValidProvidersFoundInChain() {
  // Built once and never destroyed. Every call returns the same object, which stays usable even
  // during static destruction.
  static const auto* err = new commons::errors::Error(
      kvoerr::New("NoCredentialProviders",
                  "no valid providers in chain. Deprecated.\n\tFor verbose messaging see "
                  "kvo.Config.CredentialsChainVerboseErrors"));
  return *err;
}

const std::shared_ptr<Credentials>& UnsignedCredentials() {
  static const auto* creds = new std::shared_ptr<Credentials>(NewStaticCredentials("", "", ""));
  return *creds;
}

const commons::errors::Error& ErrStaticCredentialsEmpty() {
  static const auto* err =
      new commons::errors::Error(kvoerr::New("EmptyStaticCreds", "static credentials are empty"));
  return *err;
}

bool ChainProvider::IsExpired() {
  // With no provider remembered, the chain counts as expired. That is true before the first
  // retrieval and after one in which every provider failed.
  return curr_ ? curr_->IsExpired() : true;
}

commons::errors::Result<Value> ChainProvider::Retrieve() {
  std::vector<commons::errors::Error> errs;
  // Providers are asked in order. The first success ends the loop, so later providers are not
  // called.
  for (const auto& p : Providers) {
    auto got = p->Retrieve();
    if (!got.err) {
      curr_ = p;
      return got;
    }
    errs.push_back(got.err);
  }
  curr_.reset();
  if (VerboseErrors) {
    return {Value{}, kvoerr::NewBatchedErrors("NoCredentialProviders",
                                              "no valid providers in chain", std::move(errs))};
  }
  return {Value{}, ErrNoValidProvidersFoundInChain()};
}

commons::errors::Result<Value> StaticProvider::Retrieve() {
  // Missing either key fails, and the value carries only the name. The session token may be empty.
  if (value_.AccessKeyID.empty() || value_.SecretAccessKey.empty()) {
    return {Value{"", "", "", "StaticProvider"}, ErrStaticCredentialsEmpty()};
  }
  // The default name is written into value_, so later retrievals return it too.
  if (value_.ProviderName.empty()) value_.ProviderName = "StaticProvider";
  return {value_, {}};
}

}  // namespace kvo::credentials
