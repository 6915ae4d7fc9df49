/*
 * Tests the credential cache, the chain and static providers, and Expiry. ScriptedProvider replays
 * a queue of answers and counts Retrieve and IsExpired calls, so a test can tell when the cache
 * went to its provider. A fake clock drives Expiry down to the nanosecond. A second block runs
 * several threads against a slow provider to check that one retrieval serves all of them.
 */
#include "kvo/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "commons/testkit/fake_clock.h"
#include "kvo/kvoerr/kvoerr.h"

namespace kvo::credentials {
namespace {

using commons::errors::Error;
using namespace std::chrono_literals;

// Answers what it was given, in order, and counts the calls.
class ScriptedProvider final : public Provider {
 public:
  struct Answer {
    Value value;
    Error err;
  };
  explicit ScriptedProvider(std::deque<Answer> answers, bool expired = false)
      : answers_(std::move(answers)), expired_(expired) {}
  bool IsExpired() override {
    ++expiryChecks;
    return expired_;
  }
  commons::errors::Result<Value> Retrieve() override {
    ++retrievals;
    Answer a = answers_.front();
    // The last answer is never removed, so it repeats for every later call.
    if (answers_.size() > 1) answers_.pop_front();
    return {a.value, a.err};
  }
  int retrievals = 0;
  int expiryChecks = 0;

 private:
  std::deque<Answer> answers_;
  bool expired_;
};

TEST(Credentials, StaticValueIsCachedUntilExpired) {
  auto provider = std::make_shared<StaticProvider>(Value{"AKID", "SECRET", "TOKEN", ""});
  auto creds = NewFromProvider(provider);
  // A new cache is expired before its first Get. The static provider fills in its own name, since
  // the given value has none.
  EXPECT_TRUE(creds->IsExpired());
  auto v = creds->Get();
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.AccessKeyID, "AKID");
  EXPECT_EQ(v.value.SecretAccessKey, "SECRET");
  EXPECT_EQ(v.value.SessionToken, "TOKEN");
  EXPECT_EQ(v.value.ProviderName, "StaticProvider");
  EXPECT_FALSE(creds->IsExpired());
}

TEST(Credentials, AskedAgainOnlyAfterExpire) {
  auto p = std::make_shared<ScriptedProvider>(
      std::deque<ScriptedProvider::Answer>{{{"A", "S", "", "P"}, {}}});
  auto creds = NewFromProvider(p);
  // The second Get is served from the cache, so the provider is asked once.
  creds->Get();
  creds->Get();
  EXPECT_EQ(p->retrievals, 1);
  creds->Expire();
  EXPECT_TRUE(creds->IsExpired());
  creds->Get();
  EXPECT_EQ(p->retrievals, 2);
}

TEST(Credentials, FailureLeavesCacheForcedAndReturnsProviderError) {
  Error boom = kvoerr::New("Boom", "no creds");
  auto p = std::make_shared<ScriptedProvider>(
      std::deque<ScriptedProvider::Answer>{{{"", "", "", "P"}, boom}, {{"A", "S", "", "P"}, {}}});
  auto creds = NewFromProvider(p);
  auto first = creds->Get();
  EXPECT_TRUE(first.err == boom);
  // On failure the provider's name is dropped: Get returns an empty value with the provider's
  // error.
  EXPECT_EQ(first.value.ProviderName, "");
  // The failure left the cache forced, so this Get retrieves again and receives the second answer.
  auto second = creds->Get();
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.value.AccessKeyID, "A");
}

TEST(Credentials, EmptyStaticFailsEveryTime) {
  auto creds = NewStaticCredentials("AKID", "", "");
  // The empty secret fails on every Get, with the shared error and an empty value, because nothing
  // is ever cached.
  for (int i = 0; i < 2; ++i) {
    auto v = creds->Get();
    EXPECT_TRUE(v.err == ErrStaticCredentialsEmpty());
    EXPECT_EQ(kvoerr::CodeOf(v.err), "EmptyStaticCreds");
    EXPECT_EQ(v.value.AccessKeyID, "");
    EXPECT_EQ(v.value.ProviderName, "");
  }
  StaticProvider empty(Value{});
  // Called directly, the provider still names itself in its failed value.
  EXPECT_EQ(empty.Retrieve().value.ProviderName, "StaticProvider");
}

TEST(Credentials, UnsignedIsOneObjectRecognisedByIdentity) {
  EXPECT_EQ(UnsignedCredentials(), UnsignedCredentials());
  EXPECT_TRUE(IsUnsigned(UnsignedCredentials()));
  // Same (empty) contents, another object: not the marker.
  EXPECT_FALSE(IsUnsigned(NewStaticCredentials("", "", "")));
  EXPECT_FALSE(IsUnsigned(nullptr));
}

TEST(ChainProvider, FirstSuccessWinsAndIsAskedForExpiry) {
  auto failing = std::make_shared<ErrorProvider>(kvoerr::New("E1", "m1"), "Failing");
  auto good = std::make_shared<ScriptedProvider>(
      std::deque<ScriptedProvider::Answer>{{{"A", "S", "", "Good"}, {}}});
  ChainProvider chain({failing, good});
  // Before any retrieval the chain reports expired without asking its providers. Only after the
  // failing provider is passed over does the good one become current, and it is asked exactly once
  // for expiry.
  EXPECT_TRUE(chain.IsExpired());
  auto v = chain.Retrieve();
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.ProviderName, "Good");
  EXPECT_FALSE(chain.IsExpired());
  EXPECT_EQ(good->expiryChecks, 1);
}

TEST(ChainProvider, AllFailing) {
  Error e1 = kvoerr::New("E1", "m1");
  Error e2 = kvoerr::New("E2", "m2");
  auto p1 = std::make_shared<ErrorProvider>(e1, "P1");
  auto p2 = std::make_shared<ErrorProvider>(e2, "P2");

  ChainProvider quiet({p1, p2});
  auto q = quiet.Retrieve();
  // Without verbose errors the shared error object is returned, and the chain stays expired.
  EXPECT_TRUE(q.err == ErrNoValidProvidersFoundInChain());
  EXPECT_EQ(q.err.Text(),
            "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
            "\tFor verbose messaging see kvo.Config.CredentialsChainVerboseErrors");
  EXPECT_TRUE(quiet.IsExpired());

  ChainProvider verbose({p1, p2}, true);
  auto v = verbose.Retrieve();
  const auto* b = v.err.As<kvoerr::BatchedErrors>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code(), "NoCredentialProviders");
  EXPECT_EQ(b->Message(), "no valid providers in chain");
  // Verbose mode batches every provider's error in the order the providers were asked.
  EXPECT_EQ(b->OrigErrs(), (std::vector<Error>{e1, e2}));

  // An empty chain in verbose mode still returns a batch, one holding no errors. A
  // default-constructed chain uses the shared error.
  ChainProvider none({}, true);
  auto n = none.Retrieve();
  ASSERT_NE(n.err.As<kvoerr::BatchedErrors>(), nullptr);
  EXPECT_TRUE(n.err.As<kvoerr::BatchedErrors>()->OrigErrs().empty());
  EXPECT_TRUE(ChainProvider().Retrieve().err == ErrNoValidProvidersFoundInChain());
}

TEST(Expiry, StrictlyBeforeTheClock) {
  const Time at = Time(1797037323s);  // 2026-12-12T01:02:03Z
  commons::testkit::FakeClock now(Clock::time_point(at.time_since_epoch()));
  Expiry e;
  e.CurrentTime = now.WallReader();
  // Cases: an expiry never set, one equal to the clock, one nanosecond either side of it, a
  // negative window ignored, a 10-second window taken from at+10s leading back to at, and the
  // system clock installed on first use.
  EXPECT_TRUE(e.IsExpired()) << "never set is expired";
  e.SetExpiryTime(at, 0s);
  EXPECT_FALSE(e.IsExpired()) << "equal to the clock";
  now.Advance(1ns);
  EXPECT_TRUE(e.IsExpired()) << "one nanosecond before the clock";
  now.SetWall(Clock::time_point(at.time_since_epoch()) - 1ns);
  EXPECT_FALSE(e.IsExpired()) << "one nanosecond after the clock";
  e.SetExpiryTime(at, -5s);
  EXPECT_EQ(e.Expiration(), at);
  e.SetExpiryTime(at + 10s, 10s);
  EXPECT_EQ(e.Expiration(), at);
  Expiry system;
  system.SetExpiryTime(std::chrono::floor<Time::duration>(Clock::now()) + 1h, 0s);
  EXPECT_FALSE(system.IsExpired());
  EXPECT_TRUE(static_cast<bool>(system.CurrentTime));
}

// Taking the window from an early expiry never wraps into the future: the
// value stays expired.
TEST(Expiry, WindowSaturatesAtTheEarliestInstant) {
  struct Case {
    const char* name;
    Time expiration;
    std::chrono::nanoseconds window;
    Time want;
  };
  const Time earliest = Time::min();
  // Each expected value lies in the past, so every row must also read as expired. The longest
  // window is rounded up to whole microseconds before it is taken from zero. A 1ns window counts
  // as 1us, turning 10us into 9us.
  const Case cases[] = {
      {"year 1677, just after the clock's earliest instant", Time(-9223372035s), 5min,
       Time(-9223372035s - 5min)},
      {"the earliest instant itself", earliest, 5min, earliest},
      {"less than the window after it", earliest + 1min, 5min, earliest},
      {"exactly the window after it", earliest + 5min, 5min, earliest},
      {"the longest window", Time(0s), std::chrono::nanoseconds::max(),
       Time(-std::chrono::ceil<Time::duration>(std::chrono::nanoseconds::max()))},
      {"a window below a microsecond counts whole", Time(10us), 1ns, Time(9us)},
  };
  for (const Case& c : cases) {
    Expiry e;
    // The real clock is used, since every expected expiry is long past.
    e.CurrentTime = [] { return Clock::now(); };
    e.SetExpiryTime(c.expiration, c.window);
    EXPECT_EQ(e.Expiration().time_since_epoch().count(), c.want.time_since_epoch().count())
        << c.name;
    EXPECT_TRUE(e.IsExpired()) << c.name;
  }
}

}  // namespace
}  // namespace kvo::credentials

namespace kvo::credentials {
namespace {

// Slow to answer, and notes how many callers it had at once.
class SlowProvider final : public Provider {
 public:
  bool IsExpired() override { return false; }
  commons::errors::Result<Value> Retrieve() override {
    // Counts callers currently inside Retrieve.
    const int now = ++inside;
    int seen = most.load();
    // Raises most to the current count only when the count is higher. A failed compare reloads
    // seen and checks again.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The sleep keeps the retrieval running long enough for the other threads to arrive while it
    // is still in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
    ++retrievals;
    return {{"A", "S", "", "Slow"}, {}};
  }
  std::atomic<int> inside{0}, most{0}, retrievals{0};
};

TEST(Credentials, ConcurrentCallersShareOneRetrieval) {
  auto p = std::make_shared<SlowProvider>();
  auto creds = NewFromProvider(p);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads call Get at once. All must receive the value from a single retrieval, and the
  // provider must never have two callers at the same time.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (creds->Get().value.AccessKeyID == "A") ++ok;
    });
  }
  // A caller that only asks whether the value expired waits for the
  // retrieval too, instead of touching the provider while it works.
  threads.emplace_back([&] { creds->IsExpired(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(p->retrievals.load(), 1);
  EXPECT_EQ(p->most.load(), 1);
}

}  // namespace
}  // namespace kvo::credentials
