/*
 * Tests the logger through GetLogger, using appenders that record formatted lines: one logger per
 * name, DEBUG skipped entirely while the switch is off, appender replacement, joined reload errors
 * and the FATAL sequence. Most FATAL tests swap in an exit operation that returns, then put back
 * one that ends the process. The death tests instead use the real default in a child process.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/formatter/formatter.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// Keeps the lines it is given; Close and ReloadConfig are observable.
class RecordingAppender final : public LogAppender {
 public:
  // Returns the given error from every ReloadConfig, so a test can make chosen appenders fail.
  explicit RecordingAppender(commons::errors::Error reloadError = {}) : reloadError_(reloadError) {}
  void Close() override { closed = true; }
  void Flush() override { ++flushes; }
  void LogAppend(const record::LogRecordT& r) override {
    // Guards the lines against concurrent LogAppend calls; tests read them only after logging has
    // returned.
    std::lock_guard lock(mu);
    lines.push_back(formatter::FormatLocallanternMessage(r));
  }
  commons::errors::Error ReloadConfig(const configenv::ExecutionConfig*) override { return reloadError_; }

  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<bool> closed{false};
  std::atomic<int> flushes{0};

 private:
  commons::errors::Error reloadError_;
};

struct Counted {
  std::string String() const {
    // Counts each call, so the test sees whether the argument was turned into text.
    ++calls;
    return "counted";
  }
  inline static std::atomic<int> calls{0};
};

TEST(LoggerTest, OneNameOneLogger) {
  Logger& a = GetLogger("same-name");
  Logger& b = GetLogger("same-name");
  EXPECT_EQ(&a, &b);
  auto appender = std::make_shared<RecordingAppender>();
  ASSERT_FALSE(a.AddAppender("out", appender));
  b.Info("through %s", "b");
  b.Warn("w");
  b.Error("e %d", 5);
  ASSERT_EQ(appender->lines.size(), 3u);
  EXPECT_EQ(appender->lines[0], "[INFO]-through b");
  EXPECT_EQ(appender->lines[1], "[WARN]-w");
  EXPECT_EQ(appender->lines[2], "[ERROR]-e 5");
  EXPECT_NE(&GetLogger("other-name"), &a);
}

TEST(LoggerTest, DebugMakesNothingAndFormatsNothingWhileTheSwitchIsOff) {
  Logger& log = GetLogger("debug-off");
  auto appender = std::make_shared<RecordingAppender>();
  ASSERT_FALSE(log.AddAppender("out", appender));
  Counted::calls = 0;
  // Debug returns before it builds its argument list, so String is never called.
  log.Debug("value %v", Counted{});
  EXPECT_EQ(Counted::calls, 0);
  EXPECT_TRUE(appender->lines.empty());

  record::SetDebugEnabled(true);
  log.Debug("value %v", Counted{});
  record::SetDebugEnabled(false);
  ASSERT_EQ(appender->lines.size(), 1u);
  EXPECT_EQ(Counted::calls, 1);
  // The long form carries the calling file and line, which come from this call site.
  EXPECT_TRUE(appender->lines[0].starts_with("[DEBUG]-logger_test.cpp:")) << appender->lines[0];
  EXPECT_TRUE(appender->lines[0].ends_with(",value counted")) << appender->lines[0];
}

TEST(LoggerTest, AddAppenderRefusesAndReplacesWithoutClosing) {
  Logger& log = GetLogger("add-appender");
  // The name check comes first, so an empty name with no appender reports the name.
  EXPECT_EQ(log.AddAppender("", nullptr).Text(), "logger name should not be empty");
  EXPECT_EQ(log.AddAppender("SKYLANTERN", nullptr).Text(),
            "unable to add appender SKYLANTERN because nil is given");
  auto first = std::make_shared<RecordingAppender>();
  auto second = std::make_shared<RecordingAppender>();
  ASSERT_FALSE(log.AddAppender("SKYLANTERN", first));
  ASSERT_FALSE(log.AddAppender("SKYLANTERN", second));
  log.Info("after replace");
  // The replaced appender is dropped without Close or Flush and receives nothing more.
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(first->flushes, 0);
  EXPECT_TRUE(first->lines.empty());
  EXPECT_EQ(second->lines.size(), 1u);
}

TEST(LoggerTest, ReloadConfigJoinsEveryFailureInVisitingOrder) {
  Logger& empty = GetLogger("reload-empty");
  EXPECT_FALSE(empty.ReloadConfig(nullptr));

  Logger& log = GetLogger("reload-two");
  ASSERT_FALSE(log.AddAppender("a", std::make_shared<RecordingAppender>(commons::errors::New("bad a"))));
  ASSERT_FALSE(log.AddAppender("b", std::make_shared<RecordingAppender>()));
  ASSERT_FALSE(log.AddAppender("c", std::make_shared<RecordingAppender>(commons::errors::New("bad c"))));
  // Failures keep the name order, a then c, and each entry ends in a space; the good appender b
  // adds nothing.
  EXPECT_EQ(log.ReloadConfig(nullptr).Text(),
            "failed to reload the following appenders, [name: a, error: bad a] [name: c, error: bad c] ");
}

TEST(LoggerTest, FatalWritesClosesThenExitsWithStatusOne) {
  Logger& log = GetLogger("fatal-replaced-exit");
  auto appender = std::make_shared<RecordingAppender>();
  ASSERT_FALSE(log.AddAppender("out", appender));
  int status = -1;
  bool closedBeforeExit = false;
  SetExitFunc([&](int s) {
    status = s;
    // Records whether Close ran before the exit operation was called; returning lets Fatal return
    // to the test.
    closedBeforeExit = appender->closed;
  });
  log.Fatal("All environment variables need to be set: %s", "[A B]");
  // Put back at once, so that any later FATAL in this process ends it.
  SetExitFunc([](int s) { std::_Exit(s); });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(closedBeforeExit);
  ASSERT_EQ(appender->lines.size(), 1u);
  EXPECT_EQ(appender->lines[0], "[FATAL]-All environment variables need to be set: [A B]");
  log.Info("after close");
  EXPECT_EQ(appender->lines.size(), 1u) << "a closed logger has no appenders";
}

// An appender that writes its buffered lines to standard error only when closed.
class BufferingAppender final : public LogAppender {
 public:
  void Close() override {
    // Writing only on Close makes the expected standard error prove that Close ran before the
    // process ended.
    for (auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
  }
  void Flush() override {}
  void LogAppend(const record::LogRecordT& r) override {
    std::lock_guard lock(mu);
    lines.push_back(formatter::FormatLocallanternMessage(r));
  }
  commons::errors::Error ReloadConfig(const configenv::ExecutionConfig*) override { return {}; }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(LoggerDeathTest, FatalEndsTheProcessAfterItsAppendersSentWhatTheyHeld) {
  // Runs in a child process with the default exit operation; the pattern must match standard
  // error, with the INFO line before the FATAL one.
  EXPECT_EXIT(
      {
        Logger& log = GetLogger("fatal-real");
        (void)log.AddAppender("buf", std::make_shared<BufferingAppender>());
        log.Info("buffered first");
        log.Fatal("the end");
      },
      testing::ExitedWithCode(1), "\\[INFO\\]-buffered first\n\\[FATAL\\]-the end");
}

TEST(LoggerDeathTest, FatalWithoutAppendersStillEndsWithStatusOne) {
  // With no appenders nothing reaches standard error, yet the exit status is still 1.
  EXPECT_EXIT(GetLogger("fatal-no-appender").Fatal("gone %s", "quietly"), testing::ExitedWithCode(1), "^$");
}

TEST(LoggerTest, FatalIsNotStarvedBySteadyLoggingOnOtherThreads) {
  Logger& log = GetLogger("fatal-starvation");
  class Slow final : public LogAppender {
   public:
    void Close() override {}
    void Flush() override {}
    // Each LogAppend keeps the shared lock held for about 2ms, so the shared side is almost never
    // free.
    void LogAppend(const record::LogRecordT&) override { std::this_thread::sleep_for(2ms); }
    commons::errors::Error ReloadConfig(const configenv::ExecutionConfig*) override { return {}; }
  };
  ASSERT_FALSE(log.AddAppender("slow", std::make_shared<Slow>()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 8; ++i) {
    // Eight threads log without pause, keeping the appender lock busy on the shared side while
    // Fatal needs it exclusively for Close.
    loggers.emplace_back([&] {
      while (!stop) log.Info("busy");
    });
  }
  // Gives the threads time to start logging before Fatal.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> exited{false};
  SetExitFunc([&](int) { exited = true; });
  const auto start = std::chrono::steady_clock::now();
  log.Fatal("stop");
  const auto took = std::chrono::steady_clock::now() - start;
  SetExitFunc([](int s) { std::_Exit(s); });
  // Stopped only after Fatal has returned, so Fatal had to finish against the full load.
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_TRUE(exited);
  // Fatal must finish within a second despite the load.
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace logging
