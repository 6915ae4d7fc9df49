#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/sync/mutex.h"

// The credentials that sign cloud requests: a cache over one provider, and
// the providers that need no network.
namespace kvo::credentials {

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty when there is none
  std::string ProviderName;  // who produced the value, for diagnostics
};

// A source of credentials. Its cache calls it from one thread at a time, so
// a provider needs no lock of its own.
class Provider {
 public:
  virtual ~Provider() = default;
  // The value last retrieved must no longer be used.
  virtual bool IsExpired() = 0;
  // On failure the value carries at most the provider's name.
  virtual commons::errors::Result<Value> Retrieve() = 0;
};

using Clock = std::chrono::system_clock;
// An expiry instant. The clock's nanoseconds end in 1677 and 2262, but a
// credentials document or reply may name any four-digit year: microseconds
// hold them all, and the window below them, without overflow.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// The expiry that time-limited providers embed.
class Expiry {
 public:
  // True when the expiration lies strictly before CurrentTime(); a never set
  // expiration is the zero instant and so expired.
  bool IsExpired();
  // The value expires `window` before `expiration` when window > 0; an
  // instant too early to take the window from becomes the earliest one.
  void SetExpiryTime(Time expiration, std::chrono::nanoseconds window);
  Time Expiration() const { return expiration_; }

  // The clock; absent means the system clock (set to it on first use).
  std::function<Clock::time_point()> CurrentTime;

 private:
  Time expiration_{};
};

// The cache. Shared by reference between configurations; any thread may use
// it. One retrieval at a time: callers that find one running wait for its
// outcome, and the lock is not held while the provider works (a remote
// provider goes to the network).
class Credentials {
 public:
  explicit Credentials(std::shared_ptr<Provider> provider);

  // The cached value, retrieved first when forced or expired. A failed
  // retrieval returns an empty value and the provider's error unchanged, and
  // leaves the cache as it was.
  commons::errors::Result<Value> Get() EXCLUDES(m_);
  // Makes the next Get retrieve.
  void Expire() EXCLUDES(m_);
  bool IsExpired() EXCLUDES(m_);

 private:
  // Waits until no retrieval runs; the provider is then free to use.
  void WaitIdle(commons::sync::MutexLock& lock) REQUIRES(m_);

  commons::sync::Mutex m_;
  std::condition_variable idle_;
  Value creds_ GUARDED_BY(m_);
  bool forceRefresh_ GUARDED_BY(m_) = true;
  // The provider is in use: by the one thread that set this, without m_.
  bool retrieving_ GUARDED_BY(m_) = false;
  const std::shared_ptr<Provider> provider_;
};

// A cache whose first Get retrieves.
std::shared_ptr<Credentials> NewFromProvider(std::shared_ptr<Provider> provider);
std::shared_ptr<Credentials> NewStaticCredentials(std::string id, std::string secret,
                                                  std::string token);

// The one cache with empty values. A configuration holding this very object
// sends its requests unsigned; it is recognised by identity only.
const std::shared_ptr<Credentials>& UnsignedCredentials();
inline bool IsUnsigned(const std::shared_ptr<Credentials>& c) {
  return c == UnsignedCredentials();
}

// "NoCredentialProviders" with the "Deprecated" text, the same value each time.
const commons::errors::Error& ErrNoValidProvidersFoundInChain();
// "EmptyStaticCreds" / "static credentials are empty".
const commons::errors::Error& ErrStaticCredentialsEmpty();

// Tries its providers in order and keeps asking the one that last succeeded
// until that one reports expiry.
class ChainProvider final : public Provider {
 public:
  ChainProvider() = default;
  explicit ChainProvider(std::vector<std::shared_ptr<Provider>> providers,
                         bool verboseErrors = false)
      : Providers(std::move(providers)), VerboseErrors(verboseErrors) {}
  bool IsExpired() override;
  commons::errors::Result<Value> Retrieve() override;

  std::vector<std::shared_ptr<Provider>> Providers;
  // All failed: a batched error of every provider's error instead of the
  // shared one.
  bool VerboseErrors = false;

 private:
  std::shared_ptr<Provider> curr_;
};

class StaticProvider final : public Provider {
 public:
  explicit StaticProvider(Value v) : value_(std::move(v)) {}
  bool IsExpired() override { return false; }
  commons::errors::Result<Value> Retrieve() override;

 private:
  Value value_;
};

// A known failure placed in a chain.
class ErrorProvider final : public Provider {
 public:
  ErrorProvider(commons::errors::Error err, std::string providerName)
      : Err(std::move(err)), ProviderName(std::move(providerName)) {}
  bool IsExpired() override { return false; }
  commons::errors::Result<Value> Retrieve() override {
    return {Value{"", "", "", ProviderName}, Err};
  }

  commons::errors::Error Err;
  std::string ProviderName;
};

}  // namespace kvo::credentials
