#include "ota/src/ota_update.h"

#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <optional>
#include <regex>

#include "commons/testkit/child.h"
#include "ota/src/ota_test_util.h"

namespace ota {
namespace {

using commons::testkit::Child;
using testing::AgentTest;
using Clock = std::chrono::steady_clock;

class HandOverTest : public AgentTest {
 protected:
  // A process that lives that long, ended when the test is.
  Child& Spawn(int live_ms) {
    children_.push_back(Child::Fork([live_ms] { usleep(live_ms * 1000); }));
    return children_.back();
  }

  // Lines of the given text in the log.
  size_t Lines(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }

  // The predecessor was found gone at the first test: no test found it alive,
  // so the wait never slept.
  void ExpectGoneAtFirstTest() const {
    EXPECT_EQ(Lines("]: [ota_wait_parent_exit]: Waiting for parent pid:"), 1u) << Log();
    EXPECT_EQ(Lines("]: [ota_wait_parent_exit]: Parent still alive, waiting...\n"), 0u) << Log();
    EXPECT_EQ(Lines("]: [ota_wait_parent_exit]: Parent exited, leaving child state\n"), 1u)
        << Log();
  }

  std::deque<Child> children_;  // a child stays where it is as others come
};

TEST_F(HandOverTest, PredecessorGoneAtFirstTest) {
  Child& c = Spawn(0);
  ASSERT_TRUE(c.WaitExit(std::chrono::seconds(30)).has_value());
  ota_ctxt.parent_pid = c.pid();
  EXPECT_EQ(ota_wait_parent_exit(&ota_ctxt), 0);
  ExpectGoneAtFirstTest();
}

TEST_F(HandOverTest, ZombieCountsAsExited) {
  pid_t p = Spawn(0).pid();
  // Waited for but not reaped: it stays a zombie, which signal 0 still finds.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(kill(p, 0), 0);
  ota_ctxt.parent_pid = p;
  EXPECT_EQ(ota_wait_parent_exit(&ota_ctxt), 0);
  ExpectGoneAtFirstTest();
}

TEST_F(HandOverTest, WaitsWhileAliveThenGivesUp) {
  ota_ctxt.parent_pid = Spawn(1500).pid();
  auto start = Clock::now();
  EXPECT_EQ(ota_wait_parent_exit(&ota_ctxt), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_NE(Log().find("]: [ota_wait_parent_exit]: Parent still alive, waiting...\n"),
            std::string::npos);

  ota_limits.parent_exit_tests = 2;
  ota_ctxt.parent_pid = Spawn(60000).pid();
  start = Clock::now();
  EXPECT_EQ(ota_wait_parent_exit(&ota_ctxt), OTA_ERR_TIMED_OUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  ota_ctxt.parent_pid = -1;
  EXPECT_EQ(ota_wait_parent_exit(&ota_ctxt), OTA_ERR_INVALID);
}

TEST_F(HandOverTest, NotifyParent) {
  EXPECT_EQ(notify_parent(&ota_ctxt), 0);  // not a successor
  // A predecessor without the handler: the signal's default action ends it.
  Child& p = Spawn(60000);
  ota_ctxt.parent_pid = p.pid();
  ota_ctxt.is_child = 1;
  EXPECT_EQ(notify_parent(&ota_ctxt), 0);
  EXPECT_EQ(ota_ctxt.is_child, 0);
  const std::optional<int> ended = p.WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  const int status = *ended;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2);
}

TEST_F(HandOverTest, PredecessorThatStaysMakesTheSuccessorGiveUp) {
  // A predecessor that has the hand-over signal handled but never exits. The
  // signal stays blocked from before the fork until the child ignores it, so
  // a signal sent before the child got to run waits and is then discarded.
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr2, &old), 0);
  children_.push_back(Child::Fork([old] {
    signal(SIGUSR2, SIG_IGN);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    pause();
  }));
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
  const pid_t p = children_.back().pid();
  ASSERT_GT(p, 0);
  ota_limits.parent_exit_tests = 2;
  ota_ctxt.parent_pid = p;
  ota_ctxt.is_child = 1;
  EXPECT_EQ(notify_parent(&ota_ctxt), OTA_ERR_TIMED_OUT);
  EXPECT_EQ(ota_ctxt.is_child, 1);
  EXPECT_EQ(kill(p, 0), 0);
  EXPECT_NE(Log().find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                       "]: [notify_parent]: Parent did not exit, Unknown error -110\n"),
            std::string::npos)
      << Log();
}

TEST_F(HandOverTest, SignalPostsChildReady) {
  ASSERT_EQ(do_parent_init(&ota_ctxt), 0);
  EXPECT_EQ(sem_trywait(&ota_ctxt.sem_child_ready), -1);
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_EQ(sem_trywait(&ota_ctxt.sem_child_ready), 0);
  signal(SIGUSR2, SIG_DFL);
}

TEST_F(HandOverTest, PidFileRemovedOnlyWhileItIsOurs) {
  snprintf(ota_ctxt.pid_file_path, OTA_PATH_SIZE, "%s/dwc-ota.pid", dir_.c_str());
  ASSERT_EQ(create_pid_file(&ota_ctxt), 0);
  EXPECT_EQ(ReadFile(ota_ctxt.pid_file_path), std::to_string(getpid()));
  EXPECT_EQ(remove_pid_file(&ota_ctxt), 0);
  EXPECT_FALSE(std::filesystem::exists(ota_ctxt.pid_file_path));
  // After a hand-over the file holds the successor's pid and must stay.
  WriteFile(ota_ctxt.pid_file_path, std::to_string(getpid() + 1));
  EXPECT_EQ(remove_pid_file(&ota_ctxt), 0);
  EXPECT_EQ(ReadFile(ota_ctxt.pid_file_path), std::to_string(getpid() + 1));
}

TEST_F(AgentTest, PidFileNeverWrittenThroughALink) {
  snprintf(ota_ctxt.pid_file_path, OTA_PATH_SIZE, "%s/dwc-ota.pid", dir_.c_str());
  const std::string victim = dir_ + "/victim";
  WriteFile(victim, "someone else's\n");
  struct Case {
    const char* name;
    int (*plant)(const char* target, const char* path);
    int rc;
    const char* why;
  } const cases[] = {
      {"symbolic link", symlink, ELOOP, "it is a symbolic link"},
      {"hard link", link, EPERM, "it has more than one name (a hard link)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ota_ctxt.pid_file_path);
    ASSERT_EQ(c.plant(victim.c_str(), ota_ctxt.pid_file_path), 0) << c.name;
    EXPECT_EQ(create_pid_file(&ota_ctxt), c.rc) << c.name;
    EXPECT_EQ(ReadFile(victim), "someone else's\n") << c.name;
    EXPECT_NE(Log().find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                         "]: [create_pid_file]: Refusing to open " + ota_ctxt.pid_file_path + ": " +
                         c.why + "\n"),
              std::string::npos)
        << c.name << "\n"
        << Log();
    EXPECT_NE(Log().find("]: [create_pid_file]: Failed to create pid file: " +
                         std::string(strerror(c.rc)) + "\n"),
              std::string::npos)
        << c.name;
  }
  // A stale file of the agent's own is replaced whole.
  std::filesystem::remove(ota_ctxt.pid_file_path);
  WriteFile(ota_ctxt.pid_file_path, "123456789012");
  ASSERT_EQ(create_pid_file(&ota_ctxt), 0);
  EXPECT_EQ(ReadFile(ota_ctxt.pid_file_path), std::to_string(getpid()));
}

TEST(TimeStamp, AsctimeFormWithoutNewline) {
  char buf[32];
  memset(buf, 'z', sizeof buf);
  get_curr_time(buf);
  EXPECT_EQ(strlen(buf), 24u);
  EXPECT_TRUE(std::regex_match(
      buf, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4})")))
      << buf;
}

}  // namespace
}  // namespace ota
