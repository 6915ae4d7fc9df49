/*
 * Tests for Child, each starting a real process or a forked copy of the test and checking what
 * comes back. They cover combined output and exit status, the environment a child sees, output
 * read while it runs, killing its group when the helper goes, Fork, and a program that cannot
 * start.
 */
#include "commons/testkit/child.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "commons/testkit/scoped_env.h"

namespace commons::testkit {
namespace {

using namespace std::chrono_literals;

TEST(Child, CollectsBothOutputsAndTheExitStatus) {
  // Standard output and error share one pipe, so the output keeps the order of the writes.
  Child c({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(c.started()) << c.Output();
  EXPECT_EQ(c.ExitCode(20s), 3);
  EXPECT_EQ(c.Output(), "out\nerr\n");
  // Once the status is known, a zero timeout returns it without waiting.
  const std::optional<int> status = c.WaitExit(0ms);
  ASSERT_TRUE(status.has_value()) << "an ended child stays ended";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
}

TEST(Child, RunsWithTheTestsEnvironmentOrExactlyTheOneGiven) {
  ScopedEnv env({{"LW_CHILD_TEST_VARIABLE", "inherited"}});
  // A name without "/" is looked up in PATH, and the variable set for the test reaches the child.
  Child inherits({"sh", "-c", "echo \"$LW_CHILD_TEST_VARIABLE\""});
  EXPECT_EQ(inherits.ExitCode(20s), 0);
  EXPECT_EQ(inherits.Output(), "inherited\n");

  Child given({"/usr/bin/env"}, {{"ONLY", "this"}});
  EXPECT_EQ(given.ExitCode(20s), 0);
  EXPECT_EQ(given.Output(), "ONLY=this\n");

  // A braced {} selects the Env overload, so the child gets an empty environment and env prints
  // nothing.
  Child none({"/usr/bin/env"}, {});
  EXPECT_EQ(none.ExitCode(20s), 0);
  EXPECT_EQ(none.Output(), "");
}

TEST(Child, OutputWhileRunningThenASignal) {
  // exec makes sleep replace the shell, so SIGTERM reaches sleep itself and the status shows that
  // signal.
  Child c({"/bin/sh", "-c", "echo ready; exec sleep 60"});
  ASSERT_TRUE(c.WaitForOutput("ready", 20s)) << c.Output();
  EXPECT_TRUE(c.Running());
  EXPECT_EQ(c.ExitCode(0ms), -1) << "still running";
  EXPECT_FALSE(c.WaitForOutput("never", 10ms));
  c.Signal(SIGTERM);
  const std::optional<int> status = c.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_EQ(c.ExitCode(0ms), 128 + SIGTERM);
  EXPECT_FALSE(c.Running());
}

// When the helper goes, what the child started goes with it, even a process
// that still holds the output pipe or outlives a child already waited for,
// and the child is reaped.
TEST(Child, GoingEndsTheWholeGroup) {
  struct Case {
    const char* script;
    bool waitFirst;
  };
  // In the first script the shell waits for sleep, which still holds the output pipe; in the
  // second the shell exits at once and sleep keeps no pipe, so the child is reaped before the
  // helper goes.
  for (const Case& tc : {Case{"sleep 60 & echo \"$!\"; wait", false},
                         Case{"sleep 60 >/dev/null 2>&1 & echo \"$!\"", true}}) {
    SCOPED_TRACE(tc.script);
    pid_t leader = 0;
    int grandchild = -1;
    {
      Child c({"/bin/sh", "-c", tc.script});
      if (tc.waitFirst) {
        ASSERT_EQ(c.ExitCode(20s), 0) << c.Output();
      } else {
        ASSERT_TRUE(c.WaitForOutput("\n", 20s)) << c.Output();
      }
      leader = c.pid();
      // The output is the grandchild's pid; a pidfd is opened while the helper still lives.
      const pid_t pid = static_cast<pid_t>(std::stol(c.Output()));
      grandchild = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      ASSERT_GE(grandchild, 0) << std::strerror(errno);
    }
    // Readable once the grandchild has ended, reaped or not.
    pollfd p{grandchild, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20'000), 1) << "the grandchild lives on";
    ::close(grandchild);
    errno = 0;
    // ECHILD shows the leader was already reaped.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
  }
}

TEST(Child, ForkRunsAFunctionInACopy) {
  Child ok = Child::Fork([] {
    const char text[] = "from the copy\n";
    (void)!::write(STDOUT_FILENO, text, sizeof text - 1);
  });
  ASSERT_TRUE(ok.started());
  EXPECT_NE(ok.pid(), ::getpid());
  EXPECT_EQ(ok.ExitCode(20s), 0) << ok.Output();
  EXPECT_EQ(ok.Output(), "from the copy\n");

  Child threw = Child::Fork([] { throw std::runtime_error("no"); });
  EXPECT_EQ(threw.ExitCode(20s), 1) << threw.Output();

  Child moved = Child::Fork([] { ::pause(); });
  // The moved-to helper owns the process and can still signal and reap it.
  Child holder = std::move(moved);
  EXPECT_TRUE(holder.Running());
  holder.Signal(SIGKILL);
  EXPECT_EQ(holder.ExitCode(20s), 128 + SIGKILL);
}

TEST(Child, AProgramThatCannotStartSaysWhy) {
  Child c({"/nonexistent/program"});
  EXPECT_FALSE(c.started());
  EXPECT_NE(c.Output().find("cannot run /nonexistent/program"), std::string::npos) << c.Output();
  // With no process there is no status, so ExitCode gives -1.
  EXPECT_EQ(c.WaitExit(0ms), std::nullopt);
  EXPECT_EQ(c.ExitCode(0ms), -1);
  EXPECT_FALSE(c.Running());
}

}  // namespace
}  // namespace commons::testkit
