/*
 * Tests the client configuration record, log levels, host parsing, contexts and a few small
 * helpers. AllFields describes each Config field by two distinct values and a comparison, and one
 * loop checks merging, copying and empty copies for all of them. The context tests cover
 * cancellation, timeouts and values. They also check that deadlines share one timer thread, and
 * that a parent's end reaches its children before the ending call returns, even when the parent is
 * a context kind the package did not make. The rest checks the seek/close wrapper, startup errors
 * and the default logger's line format.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "commons/http/transport.h"
#include "commons/testkit/stdout_capture.h"
#include "kvo/config.h"
#include "kvo/context.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/logger.h"
#include "kvo/types.h"

namespace kvo {
namespace {

using namespace std::chrono_literals;

// Drops every line; only its identity matters to the merge and copy checks.
class NullLogger final : public Logger {
 public:
  void Log(const std::vector<std::string>&) override {}
};
// Adds nothing to its base; two instances are just distinct objects for the pointer comparisons.
class SomeRetryer final : public RequestRetryer {};

// One field of the record: two distinct values (the second one the zero
// value where the field is optional, so "set to empty" is exercised), and
// how to compare the field of two records.
struct FieldCase {
  std::string name;
  std::function<void(Config&)> setA, setB;
  std::function<bool(const Config&, const Config&)> same;
  // Uses the field's bool conversion. The second value still counts as set, because an engaged
  // optional holding false, 0 or an empty string is engaged.
  std::function<bool(const Config&)> isSet;
};

// isSet is has_value for an optional and non-null for a shared_ptr; equality compares optionals by
// value and shared_ptrs by address.
template <class T>
FieldCase Field(std::string name, T Config::*m, T a, T b) {
  return {name, [=](Config& c) { c.*m = a; }, [=](Config& c) { c.*m = b; },
          [=](const Config& x, const Config& y) { return x.*m == y.*m; },
          [=](const Config& c) { return static_cast<bool>(c.*m); }};
}

std::vector<FieldCase> AllFields() {
  using B = std::optional<bool>;
  // Credentials and EndpointResolver get made-up addresses with empty deleters: they are only
  // compared, never dereferenced or freed.
  return {
      Field("CredentialsChainVerboseErrors", &Config::CredentialsChainVerboseErrors, B(true),
            B(false)),
      Field<std::shared_ptr<credentials::Credentials>>(
          "Credentials", &Config::Credentials,
          std::shared_ptr<credentials::Credentials>(reinterpret_cast<credentials::Credentials*>(1),
                                                    [](auto*) {}),
          std::shared_ptr<credentials::Credentials>(reinterpret_cast<credentials::Credentials*>(2),
                                                    [](auto*) {})),
      Field("Endpoint", &Config::Endpoint, std::optional<std::string>("http://a"),
            std::optional<std::string>("")),
      Field<std::shared_ptr<endpoints::Resolver>>(
          "EndpointResolver", &Config::EndpointResolver,
          std::shared_ptr<endpoints::Resolver>(reinterpret_cast<endpoints::Resolver*>(1),
                                               [](auto*) {}),
          std::shared_ptr<endpoints::Resolver>(reinterpret_cast<endpoints::Resolver*>(2),
                                               [](auto*) {})),
      Field("EnforceShouldRetryCheck", &Config::EnforceShouldRetryCheck, B(true), B(false)),
      Field("Region", &Config::Region, std::optional<std::string>("eu-north-1"),
            std::optional<std::string>("")),
      Field("DisableSSL", &Config::DisableSSL, B(true), B(false)),
      Field("HTTPClient", &Config::HTTPClient, std::make_shared<commons::http::HTTPClient>(),
            std::make_shared<commons::http::HTTPClient>()),
      Field("LogLevel", &Config::LogLevel, std::optional<LogLevelType>(LevelDebug),
            std::optional<LogLevelType>(LevelOff)),
      Field<std::shared_ptr<Logger>>("Logger", &Config::Logger, std::make_shared<NullLogger>(),
                                     std::make_shared<NullLogger>()),
      Field("MaxRetries", &Config::MaxRetries, std::optional<int>(5), std::optional<int>(0)),
      Field<std::shared_ptr<RequestRetryer>>("Retryer", &Config::Retryer,
                                             std::make_shared<SomeRetryer>(),
                                             std::make_shared<SomeRetryer>()),
      Field("DisableParamValidation", &Config::DisableParamValidation, B(true), B(false)),
      Field("DisableComputeChecksums", &Config::DisableComputeChecksums, B(true), B(false)),
      Field("TarnboxForcePathStyle", &Config::TarnboxForcePathStyle, B(true), B(false)),
      Field("TarnboxDisable100Continue", &Config::TarnboxDisable100Continue, B(true), B(false)),
      Field("TarnboxUseAccelerate", &Config::TarnboxUseAccelerate, B(true), B(false)),
      Field("QOVMetadataDisableTimeoutOverride", &Config::QOVMetadataDisableTimeoutOverride,
            B(true), B(false)),
      Field("UseDualStack", &Config::UseDualStack, B(true), B(false)),
      {"SleepDelay", [](Config& c) { c.SleepDelay = [](std::chrono::nanoseconds) { throw 'a'; }; },
       [](Config& c) { c.SleepDelay = [](std::chrono::nanoseconds) { throw 'b'; }; },
       [](const Config& x, const Config& y) {
         // std::function cannot be compared, so each stored function identifies itself by the char
         // it throws. '-' marks an empty function and '?' one that returned.
         auto which = [](const Config& c) {
           if (!c.SleepDelay) return '-';
           try {
             c.SleepDelay(0ns);
           } catch (char t) {
             return t;
           }
           return '?';
         };
         return which(x) == which(y);
       },
       [](const Config& c) { return static_cast<bool>(c.SleepDelay); }},
      Field("DisableRestProtocolURICleaning", &Config::DisableRestProtocolURICleaning, B(true),
            B(false)),
  };
}

TEST(Config, MergeTakesEverySetFieldAndOnlyThose) {
  const auto fields = AllFields();
  // The count ties the table to 21 entries, so a case added or removed without updating it fails
  // here.
  ASSERT_EQ(fields.size(), 21u);
  for (const auto& f : fields) {
    Config dst, src;
    f.setA(dst);
    f.setB(src);
    Config want = src;

    Config merged = dst;
    merged.MergeIn({&src});
    EXPECT_TRUE(f.same(merged, want)) << f.name << ": a set field replaces the target's";

    Config untouched = dst;
    const Config empty;
    // MergeIn skips null entries and takes nothing from a record whose fields are all unset, so
    // dst keeps its value, even a set-but-empty one.
    untouched.MergeIn({&empty, nullptr});
    EXPECT_TRUE(f.same(untouched, dst)) << f.name << ": an unset field leaves the target's";
    EXPECT_TRUE(f.isSet(untouched)) << f.name;

    // The last record that sets a field wins.
    Config chain;
    // Records are applied in order: src sets the field, empty leaves it alone, and dst sets it
    // last.
    chain.MergeIn({&src, &empty, &dst});
    EXPECT_TRUE(f.same(chain, dst)) << f.name;

    // A copy made from null has nothing set, while Copy of a record keeps each field.
    EXPECT_FALSE(f.isSet(CopyConfig(nullptr))) << f.name;
    EXPECT_TRUE(f.same(dst.Copy(), dst)) << f.name;
  }
}

TEST(Config, CopySharesObjects) {
  Config a;
  a.HTTPClient = std::make_shared<commons::http::HTTPClient>();
  a.Logger = std::make_shared<NullLogger>();
  // Objects held by pointer are shared with the source, not duplicated.
  Config b = a.Copy({nullptr});
  EXPECT_EQ(b.HTTPClient.get(), a.HTTPClient.get());
  EXPECT_EQ(b.Logger.get(), a.Logger.get());
  // An unset log level reads as LevelOff.
  EXPECT_EQ(a.LogLevelValue(), LevelOff);
}

TEST(LogLevel, MatchesAndAtLeast) {
  const LogLevelType l{0x1005};
  EXPECT_TRUE(l.Matches(LevelDebugRetries));
  EXPECT_TRUE(l.Matches(LevelDebugSigning));
  EXPECT_FALSE(l.Matches(LevelDebugHTTPBody));
  EXPECT_FALSE(l.Matches(LevelDebugRequestErrors));
  // A value below LevelDebug matches none of the debug flags. AtLeast fails for it and for 0x0FFF
  // alike, while any level is at least itself.
  const LogLevelType low{0x0004};
  for (auto v : {LevelDebug, LevelDebugSigning, LevelDebugHTTPBody, LevelDebugRetries,
                 LevelDebugRequestErrors}) {
    EXPECT_FALSE(low.Matches(v)) << v.value;
  }
  EXPECT_FALSE(low.AtLeast(LevelDebug));
  EXPECT_FALSE(LogLevelType{0x0FFF}.AtLeast(LevelDebug));
  EXPECT_TRUE(LevelDebug.AtLeast(LevelDebug));
}

TEST(URLHostname, StripsPortAndBrackets) {
  // A trailing port and the brackets around an IPv6 literal are removed; a bare port leaves an
  // empty host.
  const std::pair<std::string, std::string> cases[] = {
      {"host:8000", "host"}, {"[::1]:8000", "::1"}, {"[::1]", "::1"},
      {"host", "host"},      {":8000", ""},
  };
  for (const auto& [host, want] : cases) {
    commons::http::URL u;
    u.host = host;
    EXPECT_EQ(URLHostname(u), want) << host;
  }
}

TEST(SleepWithContext, EndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(DefaultContext());
  // Cancelling first makes the sleep return at once with the canceled error instead of waiting ten
  // seconds.
  cancel();
  const auto start = std::chrono::steady_clock::now();
  auto err = SleepWithContext(*ctx, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(err == ErrContextCanceled());
  EXPECT_EQ(err.Text(), "context canceled");

  auto [later, cancelLater] = WithCancel(DefaultContext());
  // The thread holds its own copy of the cancel function and fires it while the sleep is already
  // waiting, which must wake the sleep early.
  std::thread t([c = cancelLater] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  const auto start2 = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepWithContext(*later, 10s) == ErrContextCanceled());
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 2s);
  t.join();
}

TEST(SleepWithContext, BackgroundSleepsTheWholeDuration) {
  const auto start = std::chrono::steady_clock::now();
  // The background context never ends, so the sleep runs its full length; a negative duration
  // returns at once with no error.
  EXPECT_FALSE(SleepWithContext(*DefaultContext(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(SleepWithContext(*DefaultContext(), -5ms));
  // The background context has no signal to wait on.
  EXPECT_EQ(DefaultContext()->Done(), nullptr);
}

TEST(Context, ChildEndsWithParentAndTimeoutEndsByItself) {
  auto parent = WithCancel(DefaultContext());
  auto child = WithCancel(parent.ctx);
  EXPECT_FALSE(child.ctx->Err());
  // Cancelling the parent ends the child with the same canceled error.
  parent.cancel();
  EXPECT_TRUE(child.ctx->Done()->Raised());
  EXPECT_TRUE(child.ctx->Err() == ErrContextCanceled());

  auto timed = WithTimeout(DefaultContext(), 20ms);
  EXPECT_TRUE(timed.ctx->Deadline().has_value());
  // The deadline is 20ms, so the 5s limit is only a safety bound.
  EXPECT_TRUE(timed.ctx->Done()->WaitFor(5s));
  EXPECT_TRUE(timed.ctx->Err() == ErrContextDeadlineExceeded());

  // A value context returns its key, gives an empty any for other keys, and reports its parent's
  // end state.
  auto valued = WithValue(timed.ctx, "k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(valued->Value("k")), "v");
  EXPECT_FALSE(valued->Value("other").has_value());
  EXPECT_TRUE(valued->Err() == ErrContextDeadlineExceeded());
}

// A context of another kind than this package makes: ends when told.
class ForeignContext final : public Context {
 public:
  std::optional<std::chrono::system_clock::time_point> Deadline() const override { return {}; }
  std::shared_ptr<const commons::sync::Signal> Done() const override { return done_; }
  // Err stays empty until End raises the signal, and then reports why_.
  commons::errors::Error Err() const override {
    return done_->Raised() ? why_ : commons::errors::Error();
  }
  std::any Value(const std::string&) const override { return {}; }
  void End() { done_->Raise(); }
  const commons::errors::Error why_ = commons::errors::New("the caller gave up");

 private:
  std::shared_ptr<commons::sync::Signal> done_ = std::make_shared<commons::sync::Signal>();
};

// Counts this process's threads as the entries of /proc/self/task, one per thread, so it depends
// on Linux's proc filesystem.
size_t ThreadsOfThisProcess() {
  std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Every kind of parent a context with a deadline may have.
struct ParentCase {
  const char* name;
  std::function<std::shared_ptr<Context>()> make;
};
// One parent from each of the package's constructors plus a foreign one, so the timer must work
// whatever the parent's kind.
const ParentCase kParents[] = {
    {"background", [] { return DefaultContext(); }},
    {"cancelable", [] { return WithCancel(DefaultContext()).ctx; }},
    {"with a value", [] { return WithValue(WithCancel(DefaultContext()).ctx, "k", 1); }},
    {"foreign",
     [] { return std::static_pointer_cast<Context>(std::make_shared<ForeignContext>()); }},
};

// A context with a deadline is an entry of one shared timer, never a thread
// of its own, whatever its parent.
TEST(Context, DeadlinesShareOneThread) {
  for (const auto& parent : kParents) {
    const auto p = parent.make();
    const size_t before = ThreadsOfThisProcess();
    std::vector<CancelableContext> contexts;
    // A one-hour deadline never fires during the test, so only what registering it costs in
    // threads is measured.
    for (int i = 0; i < 100; ++i) contexts.push_back(WithTimeout(p, 1h));
    // At most the timer's own thread, started by the first deadline.
    EXPECT_LE(ThreadsOfThisProcess(), before + 1) << parent.name;
    // Each context is ended before the next parent's round.
    for (auto& c : contexts) c.cancel();
  }
}

// A parent's end reaches its children before the call that ended it
// returns: nothing waits for it on a timer or polls for it.
TEST(Context, ParentsEndReachesChildrenAtOnce) {
  auto foreign = std::make_shared<ForeignContext>();
  auto [cancelable, cancel] = WithCancel(DefaultContext());
  auto valued = WithValue(cancelable, "k", 1);
  struct Case {
    const char* name;
    std::shared_ptr<Context> parent;
    std::function<void()> end;
    commons::errors::Error want;
  };
  const Case cases[] = {
      {"foreign", foreign, [&] { foreign->End(); }, foreign->why_},
      {"with a value over a cancelable", valued, [c = cancel] { c(); }, ErrContextCanceled()},
  };
  for (const auto& c : cases) {
    // A deadline child with a cancelable grandchild under it, so the end must cross two levels.
    auto child = WithTimeout(c.parent, 1h);
    auto grandchild = WithCancel(child.ctx);
    // No wait follows: the checks run as soon as end returns, so the end has to reach the children
    // within that call.
    c.end();
    EXPECT_TRUE(child.ctx->Done()->Raised()) << c.name;
    EXPECT_TRUE(child.ctx->Err() == c.want) << c.name << ": " << child.ctx->Err().Text();
    EXPECT_TRUE(grandchild.ctx->Done()->Raised()) << c.name;
    EXPECT_TRUE(grandchild.ctx->Err() == c.want) << c.name;
    // A child made after the end starts ended.
    auto late = WithTimeout(c.parent, 1h);
    EXPECT_TRUE(late.ctx->Err() == c.want) << c.name;
  }
}

// Each context ends at its own deadline, in any order they were made, and
// one cancelled before its deadline keeps its reason.
TEST(Context, EachDeadlineEndsItsOwnContext) {
  // The contexts are made out of deadline order (1h, 50ms, 60ms, 10ms), so each must be fired by
  // its own deadline.
  auto late = WithTimeout(DefaultContext(), 1h);
  auto soon = WithTimeout(DefaultContext(), 50ms);
  auto cancelled = WithTimeout(DefaultContext(), 60ms);
  auto sooner = WithTimeout(DefaultContext(), 10ms);
  // Cancelled before its 60ms deadline; the later deadline must not overwrite the canceled reason.
  cancelled.cancel();
  EXPECT_TRUE(sooner.ctx->Done()->WaitFor(30s));
  EXPECT_TRUE(soon.ctx->Done()->WaitFor(30s));
  EXPECT_TRUE(soon.ctx->Err() == ErrContextDeadlineExceeded());
  EXPECT_TRUE(sooner.ctx->Err() == ErrContextDeadlineExceeded());
  EXPECT_TRUE(cancelled.ctx->Err() == ErrContextCanceled());
  // The one-hour context is still running after the shorter ones have ended.
  EXPECT_FALSE(late.ctx->Err());
  // A zero timeout is already past, so the context starts ended.
  EXPECT_TRUE(WithTimeout(DefaultContext(), 0ms).ctx->Err() == ErrContextDeadlineExceeded());
}

// Yields one byte 'x' and then zero bytes with no error; it has no Seek or Close of its own.
class ReadOnly final : public commons::http::Reader {
 public:
  commons::errors::Result<size_t> Read(std::span<char> b) override {
    if (done_ || b.empty()) return {0, {}};
    done_ = true;
    b[0] = 'x';
    return {1, {}};
  }

 private:
  bool done_ = false;
};

TEST(ReaderSeekerCloser, MissingAbilitiesAreNoOps) {
  // Over a reader that cannot seek or close, Seek reports position 0 with no error and Close
  // succeeds, while reading still works.
  ReaderSeekerCloser w(std::make_shared<ReadOnly>());
  EXPECT_FALSE(w.CanSeek());
  auto pos = w.Seek(5, commons::http::Whence::kStart);
  EXPECT_EQ(pos.value, 0);
  EXPECT_FALSE(pos.err);
  EXPECT_FALSE(w.Close());
  auto all = commons::http::ReadAll(w);
  EXPECT_EQ(all.value, "x");

  ReaderSeekerCloser seekable(std::make_shared<commons::http::BytesReader>("abcdef"));
  EXPECT_TRUE(seekable.CanSeek());
  // After seeking to 2, reading starts at the third byte.
  EXPECT_EQ(seekable.Seek(2, commons::http::Whence::kStart).value, 2);
  EXPECT_EQ(commons::http::ReadAll(seekable).value, "cdef");
}

TEST(StartupErrors, SameValuesEachTime) {
  // Each call builds an error equal to the one before; Text is the code, a colon and the message.
  EXPECT_TRUE(ErrNoRegion() == ErrNoRegion());
  EXPECT_EQ(ErrNoRegion().Text(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(ErrNoEndpoint().Text(),
            "MissingEndpoint: 'Endpoint' configuration is required for this service");
  EXPECT_EQ(kvoerr::CodeOf(ErrNoEndpoint()), "MissingEndpoint");
}

TEST(DefaultLogger, OneStampedLinePerCall) {
  const std::string out = commons::testkit::CaptureStdout([] {
    auto logger = NewDefaultLogger();
    // The values are joined with spaces, so a string holding a space reads like two values on the
    // line.
    LogValues(*logger, "a", std::string("b c"), 3);
  });
  ASSERT_GT(out.size(), 0u);
  // Exactly one line: a date-and-time stamp, the values, then a newline.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a b c 3\n)")))
      << out;
}

}  // namespace
}  // namespace kvo
