#include "ota/src/ota_parse_vexil_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include "commons/http/raw_server.h"
#include "ota/src/ota_test_util.h"
#include "ota/src/ota_update.h"

extern char** environ;

namespace ota {
namespace {

using testing::AgentTest;
using testing::kSlowdown;
using Clock = std::chrono::steady_clock;

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

class ChildRunnerTest : public AgentTest {};

TEST_F(ChildRunnerTest, ResultsAndErrorOutput) {
  struct Case {
    const char* cmd;
    int rc;           // -1: any non-zero value other than 2
    const char* log;  // error_log afterwards
  } const cases[] = {
      {"echo oops >&2; exit 0", 0, "before"},
      {"echo 'bad thing' >&2; exit 3", 3, "bad thing\n"},
      {"exit 2", 2, "before"},
      {"echo dying >&2; kill -9 $$", -1, "dying\n"},
      {"echo partial >&2; kill -TERM $$", -1, "partial\n"},
  };
  for (const auto& c : cases) {
    snprintf(ota_ctxt.error_log, sizeof ota_ctxt.error_log, "before");
    int rc = run_cmd_in_shell(c.cmd);
    if (c.rc == -1) {
      EXPECT_NE(rc, 0) << c.cmd;
      EXPECT_NE(rc, 2) << c.cmd;
    } else {
      EXPECT_EQ(rc, c.rc) << c.cmd;
    }
    EXPECT_STREQ(ota_ctxt.error_log, c.log) << c.cmd;
  }
  std::string log = Log();
  EXPECT_NE(log.find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                     "]: [run_child_cmd]: Child process returned 3\n"),
            std::string::npos);
  EXPECT_NE(log.find("Child process returned 0\n"), std::string::npos);  // killed by a signal
}

TEST_F(ChildRunnerTest, ErrorOutputCappedAt1023Bytes) {
  for (int bytes : {3000, 200000}) {
    std::string cmd = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x >&2; exit 1";
    // More output than a pipe holds must not block the command until the limit,
    // which would end it with a time-out instead of its own exit status.
    EXPECT_EQ(run_child_cmd(std::vector<char*>{const_cast<char*>("/bin/sh"),
                                               const_cast<char*>("-c"), cmd.data(), nullptr}
                                .data(),
                            std::chrono::seconds(30)),
              1);
    EXPECT_EQ(strlen(ota_ctxt.error_log), 1023u);
    EXPECT_EQ(std::string(ota_ctxt.error_log), std::string(1023, 'x'));
  }
}

TEST_F(ChildRunnerTest, InheritedDescriptorsAreClosed) {
  int low = open("/dev/null", O_RDONLY);  // no close-on-exec, like the MQTT socket
  ASSERT_GE(low, 3);
  int high = dup2(low, 50);
  ASSERT_EQ(high, 50);
  std::string cmd = "for fd in " + std::to_string(low) +
                    " 50; do [ -e /proc/self/fd/$fd ] && { echo open $fd >&2; exit 4; }; done;"
                    " [ -p /proc/self/fd/2 ] || exit 6; exit 5";
  EXPECT_EQ(run_cmd_in_shell(cmd.c_str()), 5) << ota_ctxt.error_log;
  close(low);
  close(high);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A pid from a file the command wrote; 0 when there is none.
pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!ota_pid_exited(pid)) {
    if (Clock::now() > end) return false;
    usleep(10000);
  }
  return true;
}

TEST_F(ChildRunnerTest, EndsAsSoonAsTheCommandEnds) {
  // One poll a second would add up to a second to every command. Starting a
  // process alone takes from 5 to 40 ms on an idle machine and more under load:
  // compare the fastest of several runs with the fastest bare start.
  char sh[] = "/bin/sh", dash_c[] = "-c", exit0[] = "exit 0";
  char* argv[] = {sh, dash_c, exit0, nullptr};
  double fastest = 1e9, bare = 1e9;
  for (int i = 0; i < 10; i++) {
    auto start = Clock::now();
    // Started as the runner starts it, so only the wait differs.
    pid_t pid = fork();
    if (pid == 0) {
      execve(sh, argv, environ);
      _exit(127);
    }
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    bare = std::min(bare, Seconds(Clock::now() - start));
    start = Clock::now();
    EXPECT_EQ(run_child_cmd(argv), 0);
    fastest = std::min(fastest, Seconds(Clock::now() - start));
  }
  EXPECT_LT(fastest, bare + 0.25) << "bare start " << bare;
  // A command that outlives the first second is waited for, and what it wrote
  // last is kept.
  auto start = Clock::now();
  EXPECT_EQ(run_cmd_in_shell("sleep 1.5; echo late >&2; exit 4"), 4);
  EXPECT_GE(Seconds(Clock::now() - start), 1.5);
  EXPECT_STREQ(ota_ctxt.error_log, "late\n");
}

TEST_F(ChildRunnerTest, TimeLimitEndsTheWholeProcessGroup) {
  using std::chrono::milliseconds;
  const milliseconds limit(2000 * kSlowdown), grace(1000 * kSlowdown);
  ota_limits.child_grace = grace;
  const double limit_s = Seconds(limit), grace_s = Seconds(grace);
  const std::string d = dir_ + "/";
  struct Case {
    const char* name;
    std::string leader;  // how the command's own shell meets SIGTERM
    double min_s, max_s;
  } const cases[] = {
      // Ended at the limit, without waiting out the grace period.
      {"leader ends on TERM", "", limit_s, limit_s + grace_s},
      // Ended when the grace period is over.
      {"leader ignores TERM", "trap '' TERM; ", limit_s + grace_s, limit_s + grace_s + 10},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(d + "stubborn");
    std::filesystem::remove(d + "detached");
    // A member of the group that ignores SIGTERM, and one that left the group
    // with setsid as a successor agent does. Each writes its pid once it is set
    // up, and the command hangs only after both have.
    std::string cmd = c.leader + "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; exec sleep 30' '" + d +
                      "stubborn' & setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + d +
                      "detached' & until [ -s '" + d + "stubborn' ] && [ -s '" + d +
                      "detached' ]; do sleep 0.01; done; echo hung >&2; while :; do sleep 1; done";
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    auto start = Clock::now();
    EXPECT_EQ(run_child_cmd(argv, limit), OTA_ERR_TIMED_OUT) << c.name;
    double took = Seconds(Clock::now() - start);
    EXPECT_GE(took, c.min_s) << c.name;
    EXPECT_LT(took, c.max_s) << c.name;
    // The command itself was reaped before the result came back.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
    pid_t stubborn = PidIn(d + "stubborn"), detached = PidIn(d + "detached");
    ASSERT_GT(stubborn, 0) << c.name << ": the command was ended before it hung";
    ASSERT_GT(detached, 0) << c.name << ": the command was ended before it hung";
    EXPECT_TRUE(GoneWithin(stubborn, std::chrono::seconds(10))) << c.name;
    EXPECT_FALSE(ota_pid_exited(detached)) << c.name;
    kill(detached, SIGKILL);
    EXPECT_STREQ(ota_ctxt.error_log, "") << c.name;
  }
  EXPECT_NE(Log().find("[FATAL  ] pid:[" + std::to_string(getpid()) +
                       "]: [run_child_cmd]: Timed out waiting for child process "),
            std::string::npos);
}

TEST_F(ChildRunnerTest, PipeStillHeldWhenTheCommandFails) {
  // A background process keeps the write end open until the test lets it go:
  // the output so far is kept and the runner does not wait for that process.
  const std::string fifo = dir_ + "/hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string cmd = "cat '" + fifo + "' >/dev/null & echo first >&2; exit 3";
  EXPECT_EQ(run_cmd_in_shell(cmd.c_str()), 3);
  EXPECT_STREQ(ota_ctxt.error_log, "first\n");
  EXPECT_NE(Log().find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                       "]: [run_child_cmd]: Failed to read from stderror pipe, ret Resource "
                       "temporarily unavailable\n"),
            std::string::npos)
      << Log();
  // The holder cannot end before it has read the FIFO: opening it waits for the
  // holder, and closing it lets the holder go.
  int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
}

TEST_F(ChildRunnerTest, IgnoredChildSignalIsNoSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself and every poll fails.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  int rc = run_cmd_in_shell("exit 0");
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(rc, ECHILD);
  EXPECT_NE(Log().find("Failed to wait for child process: No child processes\n"),
            std::string::npos);
}

TEST_F(ChildRunnerTest, FileSizeBound) {
  const std::string out = dir_ + "/out";
  struct Case {
    uint64_t bound;  // 0: none
    int bytes;       // what the command tries to write
    int rc;
  } const cases[] = {
      {5000, 5000, 0},
      // The write past the bound fails and the command reports it, instead of
      // a signal ending it without a word.
      {4999, 5000, 1},
      {1000, 1 << 20, 1},
      // The bound was the command's only.
      {0, 1 << 20, 0},
      // The largest limit the kernel honours; from 2^63 on it would fail
      // every write, so such a bound (any size up to the largest below 2^64
      // that a document may give) sets none.
      {INT64_MAX, 5000, 0},
      {1ull << 63, 5000, 0},
      {18446744073709549568ull, 5000, 0},
  };
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  for (const auto& c : cases) {
    std::filesystem::remove(out);
    memset(ota_ctxt.error_log, 0, sizeof ota_ctxt.error_log);
    std::string cmd = "head -c " + std::to_string(c.bytes) + " /dev/zero > '" + out + "'";
    EXPECT_EQ(run_cmd_in_shell(cmd.c_str(), c.bound), c.rc) << c.bound;
    EXPECT_EQ(std::filesystem::file_size(out), c.rc == 0 ? c.bytes : c.bound) << c.bound;
    if (c.rc != 0) {
      EXPECT_NE(strstr(ota_ctxt.error_log, "File too large"), nullptr) << ota_ctxt.error_log;
    }
  }
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  struct sigaction xfsz;
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &xfsz), 0);
  EXPECT_EQ(xfsz.sa_handler, SIG_DFL);
}

TEST_F(ChildRunnerTest, ProgramThatCannotStart) {
  char prog[] = "/nonexistent/program";
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(run_child_cmd(argv), 127);
  EXPECT_STREQ(ota_ctxt.error_log, "Child process failed: No such file or directory\n");
}

TEST_F(ChildRunnerTest, ShellQuotingKeepsEveryTextOneWord) {
  const char* texts[] = {
      "plain",  "with blank",  "it's",      "''", "$(touch x)", "`id`",
      "\"dq\"", "back\\slash", "new\nline", "*",  "-rf",        "a'b'c'",
  };
  for (const char* text : texts) {
    char* q = shell_quote(text);
    ASSERT_NE(q, nullptr);
    std::string cmd =
        std::string("set -- ") + q + "; [ $# -eq 1 ] || exit 9; printf %s \"$1\" >&2; exit 1";
    free(q);
    memset(ota_ctxt.error_log, 0, sizeof ota_ctxt.error_log);
    EXPECT_EQ(run_cmd_in_shell(cmd.c_str()), 1) << text;
    EXPECT_STREQ(ota_ctxt.error_log, text);
  }
}

class JobTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    job_ = static_cast<ota_job*>(calloc(1, sizeof(ota_job)));
  }
  void TearDown() override {
    destroy_ota_job(&job_);
    AgentTest::TearDown();
  }

  static std::string Doc(const std::string& md5, const std::string& type, const std::string& size,
                         const std::string& level, const std::string& url) {
    return R"({"execution": {}, "jobDocument": {"ArtifactMD5Hash": )" + md5 +
           R"(, "PlatformSoftwareToUpdate": )" + type + R"(, "ArtifactSize": )" + size +
           R"(, "LogLevel": )" + level + R"(, "ArtifactUrl": )" + url + "}}";
  }

  ota_job* job_ = nullptr;
};

TEST_F(JobTest, ParseDocument) {
  const std::string md5 = "\"900150983cd24fb0d6963f7d28e17f72\"", url = "\"http://h/a.tar.gz\"";
  ASSERT_EQ(parse_vexil_job(Doc(md5, "\"airlift\"", "1234.9", "\"VERBOSE\"", url).c_str(), job_),
            0);
  EXPECT_STREQ(job_->artifact_md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(job_->platform_software, 1);
  EXPECT_EQ(job_->artifact_bytes, 1234u);
  EXPECT_EQ(ota_msg_lvl.load(), OTA_LOG_VERBOSE);
  EXPECT_STREQ(job_->artifact_uri, "http://h/a.tar.gz");
  EXPECT_NE(Log().find("Found artifact of size 1234\n"), std::string::npos);
}

TEST_F(JobTest, RefusedDocuments) {
  const std::string md5 = "\"abc\"", url = "\"http://h/a\"";
  struct Case {
    std::string doc;
    const char* line;
  } const cases[] = {
      {"not json", "Failed to get md5sum for job\n"},
      {R"({"jobDocument": 5})", "Failed to get md5sum for job\n"},
      {Doc("5", "\"core\"", "1", "\"INFO\"", url), "Failed to get md5sum for job\n"},
      {Doc(md5, "\"kernel\"", "1", "\"INFO\"", url), "Unrecognized job type, received kernel\n"},
      {Doc(md5, "2", "1", "\"INFO\"", url), "Failed to recogize job type\n"},
      {Doc(md5, "\"core\"", "0", "\"INFO\"", url), "Failed to get artifact size ret -22\n"},
      {Doc(md5, "\"core\"", "0.9", "\"INFO\"", url), "Failed to get artifact size ret -22\n"},
      {Doc(md5, "\"core\"", "-5", "\"INFO\"", url), "Failed to get artifact size ret -22\n"},
      {Doc(md5, "\"core\"", "\"12\"", "\"INFO\"", url), "Failed to get artifact size ret -22\n"},
      {Doc(md5, "\"core\"", "18446744073709551616", "\"INFO\"", url),
       "Failed to get artifact size ret -22\n"},
      {Doc(md5, "\"core\"", "1e300", "\"INFO\"", url), "Failed to get artifact size ret -22\n"},
      {R"({"jobDocument": {"ArtifactMD5Hash": "abc", "PlatformSoftwareToUpdate": "core",
           "LogLevel": "INFO", "ArtifactUrl": "http://h/a"}})",
       "Failed to get artifact size ret -22\n"},
      {Doc(md5, "\"core\"", "1", "\"LOUD\"", url), "Failed to parse job log level\n"},
      {Doc(md5, "\"core\"", "1", "\"info\"", url), "Failed to parse job log level\n"},
      {Doc(md5, "\"core\"", "1", "\"INFO\"", "7"), "Failed to get artifact URI ret -22\n"},
  };
  for (const auto& c : cases) {
    ota_msg_lvl = OTA_LOG_DEBUG;
    ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    EXPECT_EQ(parse_vexil_job(c.doc.c_str(), job_), OTA_ERR_INVALID) << c.doc;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.doc << "\n" << Log();
  }
}

TEST_F(JobTest, TextsThatHoldANul) {
  // cJSON would read each of these texts or names only up to its NUL: such a
  // member is not read at all, so the job cannot take a shorter text than the
  // document gives.
  const std::string md5 = "\"900150983cd24fb0d6963f7d28e17f72\"", url = "\"http://h/a.tar.gz\"";
  const std::string doc = Doc(md5, "\"core\"", "5", "\"INFO\"", url);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    return d.replace(d.find(from), from.size(), to);
  };
  struct Case {
    std::string doc;
    int rc;
    const char* line;  // null: no member is ignored
    const char* uri;   // the URL taken, when the document is
  } const cases[] = {
      {with(url, R"("http://h/a.tar.gz\u0000'; touch nul; '")"), OTA_ERR_INVALID,
       "Ignoring \"ArtifactUrl\": a NUL (\\u0000) in its name or text would cut it short\n",
       nullptr},
      {with(md5, R"("900150983cd24fb0d6963f7d28e17f72\u0000x")"), OTA_ERR_INVALID,
       "Ignoring \"ArtifactMD5Hash\"", nullptr},
      {with("\"core\"", R"("core\u0000x")"), OTA_ERR_INVALID,
       "Ignoring \"PlatformSoftwareToUpdate\"", nullptr},
      {with("\"INFO\"", R"("INFO\u0000")"), OTA_ERR_INVALID, "Ignoring \"LogLevel\"", nullptr},
      {with("\"ArtifactUrl\"", R"("ArtifactUrl\u0000x")"), OTA_ERR_INVALID,
       "Ignoring \"ArtifactUrl\"", nullptr},
      {with("\"jobDocument\"", R"("jobDocument\u0000")"), OTA_ERR_INVALID,
       "Ignoring \"jobDocument\"", nullptr},
      // Only the member that holds the NUL goes.
      {with("\"ArtifactMD5Hash\"", R"("ArtifactUrl\u0000": "http://evil/a", "ArtifactMD5Hash")"), 0,
       "Ignoring \"ArtifactUrl\"", "http://h/a.tar.gz"},
      {with("\"execution\": {}", R"("execution": {"note": ["a\u0000b"]})"), 0,
       "Ignoring an array element", "http://h/a.tar.gz"},
      // An escaped backslash followed by "u0000" is no NUL.
      {with(url, R"("http://h/a\\u0000.tar.gz")"), 0, nullptr, "http://h/a\\u0000.tar.gz"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    free(job_->artifact_uri);
    job_->artifact_uri = nullptr;
    EXPECT_EQ(parse_vexil_job(c.doc.c_str(), job_), c.rc) << c.doc << "\n" << Log();
    const std::string log = Log();
    if (c.line) {
      EXPECT_NE(log.find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                         "]: [parse_vexil_job]: " + c.line),
                std::string::npos)
          << c.doc << "\n"
          << log;
    } else {
      EXPECT_EQ(log.find("Ignoring"), std::string::npos) << c.doc << "\n" << log;
    }
    if (c.uri) {
      ASSERT_NE(job_->artifact_uri, nullptr) << c.doc;
      EXPECT_STREQ(job_->artifact_uri, c.uri);
      EXPECT_STREQ(job_->artifact_md5, "900150983cd24fb0d6963f7d28e17f72");
    } else {
      EXPECT_EQ(job_->artifact_uri, nullptr) << c.doc;
    }
  }
}

TEST_F(JobTest, LargestSizeAndLongHash) {
  std::string hash(200, 'a');
  ASSERT_EQ(
      parse_vexil_job(
          Doc("\"" + hash + "\"", "\"core\"", "18446744073709549568", "\"DEBUG\"", "\"\"").c_str(),
          job_),
      0);
  EXPECT_EQ(job_->artifact_bytes, 18446744073709549568ull);
  EXPECT_EQ(strlen(job_->artifact_md5), 128u);
  EXPECT_STREQ(job_->artifact_uri, "");
  EXPECT_NE(Log().find("Artifact URI location is empty\n"), std::string::npos);
}

TEST_F(JobTest, Md5Check) {
  std::string path = dir_ + "/artifact.tar.gz";
  WriteFile(path, "abc");
  int fds = OpenDescriptors();
  EXPECT_EQ(validate_path_md5(path.c_str(), "900150983cd24fb0d6963f7d28e17f72"), 0);
  EXPECT_EQ(validate_path_md5(path.c_str(), "900150983CD24FB0D6963F7D28E17F72"), OTA_ERR_NOT_FOUND);
  EXPECT_NE(Log().find("Artifact did not match expected MD5 at char index 9, expected "
                       "900150983CD24FB0D6963F7D28E17F72, got 900150983cd24fb0d6963f7d28e17f72\n"),
            std::string::npos);
  EXPECT_EQ(validate_path_md5(path.c_str(), "900150983cd24fb0d6963f7d28e17f72aa"),
            OTA_ERR_NOT_FOUND);
  EXPECT_EQ(validate_path_md5(path.c_str(), ""), OTA_ERR_NOT_FOUND);
  // Every path closes the archive.
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(validate_path_md5((dir_ + "/missing").c_str(), "x"), ENOENT);
  EXPECT_EQ(validate_path_md5(dir_.c_str(), "x"), EISDIR);
  EXPECT_EQ(OpenDescriptors(), fds);
  std::string big(5000, 'q');  // several 512-byte blocks
  WriteFile(path, big);
  EXPECT_EQ(validate_path_md5(path.c_str(), "2c4922b7659befab6ab40a98e2774a4b"), 0);
  // Several reads, the last one short of a whole block.
  std::string varied(200003, '\0');
  for (size_t i = 0; i < varied.size(); i++) varied[i] = static_cast<char>(i * 7 % 251);
  WriteFile(path, varied);
  EXPECT_EQ(validate_path_md5(path.c_str(), "9cd53d220577fa3a64be413b4815b924"), 0);
}

TEST_F(JobTest, ErrorLogKeeps1023Characters) {
  error_log_publish(&ota_ctxt, "first\n");
  error_log_publish(&ota_ctxt, "second\n");
  EXPECT_STREQ(ota_ctxt.error_log, "first\nsecond\n");
  std::string long_text(2000, 'L');
  error_log_publish(&ota_ctxt, long_text.c_str());
  EXPECT_EQ(strlen(ota_ctxt.error_log), 1023u);
  error_log_publish(&ota_ctxt, "more");
  EXPECT_EQ(strlen(ota_ctxt.error_log), 1023u);
  EXPECT_EQ(ota_ctxt.error_log[1022], 'L');
}

// The path that a request target names, its %XX escapes undone.
std::string Unescaped(const std::string& target) {
  std::string out;
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] == '%' && i + 2 < target.size()) {
      out += static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

TEST_F(JobTest, DownloadUrlReachesWgetUnchanged) {
  const std::string packages = dir_ + "/packages", mark = dir_ + "/ran";
  snprintf(ota_ctxt.packages_dir, OTA_PATH_SIZE, "%s", packages.c_str());
  ota_ctxt.current_job = job_;
  job_ = nullptr;
  ota_job* job = ota_ctxt.current_job;
  job->artifact_bytes = 1 << 20;
  ota_msg_lvl = OTA_LOG_TRACE;
  commons::http::RawServer server([](const commons::http::RawServer::Request& req) {
    const std::string body = "archive for " + req.target;
    return commons::http::RawServer::Reply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        true};
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  auto fetch = [&](const std::string& url) {
    EXPECT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    free(job->artifact_uri);
    job->artifact_uri = strdup(url.c_str());
    return download_artifact(&ota_ctxt);
  };

  // Any scheme case, no scheme, and every character that a shell would act on
  // outside quotes or inside double quotes: the path arrives whole.
  const struct {
    const char* scheme;
    std::string path;
  } taken[] = {
      {"HTTP://", "/upper.tar.gz"},
      {"hTtP://", "/a b;c&d|e'f<g>h!i~j*k.tar.gz"},
      {"http://", "/x$(touch " + mark + ")`touch " + mark + "`\"q\"\\b$HOME"},
      {"http://", "/x'; touch " + mark + "; '"},
      {"http://", "/new\nline"},
      {"http://", "/\xc3\xbc\xe2\x82\xac.tar.gz"},
      {"", "/no-scheme.tar.gz"},
  };
  for (const auto& c : taken) {
    const std::string url = c.scheme + host + c.path;
    const size_t before = server.Targets().size();
    EXPECT_EQ(fetch(url), 0) << url << "\n" << Log();
    const std::vector<std::string> targets = server.Targets();
    ASSERT_EQ(targets.size(), before + 1) << url;
    EXPECT_EQ(Unescaped(targets.back()), c.path) << targets.back();
    EXPECT_EQ(ReadFile(packages + "/artifact.tar.gz"), "archive for " + targets.back()) << url;
  }

  // What begins with "-" is a URL too, never one of wget's options. Through a
  // proxy, which needs no lookup of such a host name, each arrives whole as
  // the request's target (wget writes the host in lower case).
  const struct {
    std::string url, target;
  } dashed[] = {
      {"-mirror:" + std::to_string(server.port()) + "/a.tar.gz",
       "http://-mirror:" + std::to_string(server.port()) + "/a.tar.gz"},
      {"-O" + mark, "http://-o" + mark},
      {"--output-document=" + mark, "http://--output-document=" + mark},
      {"-", "http://-/"},
  };
  ASSERT_EQ(setenv("http_proxy", ("http://" + host + "/").c_str(), 1), 0);
  for (const auto& c : dashed) {
    const size_t before = server.Targets().size();
    EXPECT_EQ(fetch(c.url), 0) << c.url << "\n" << Log();
    const std::vector<std::string> targets = server.Targets();
    ASSERT_EQ(targets.size(), before + 1) << c.url;
    EXPECT_EQ(Unescaped(targets.back()), c.target);
    EXPECT_EQ(ReadFile(packages + "/artifact.tar.gz"), "archive for " + targets.back()) << c.url;
  }
  ASSERT_EQ(unsetenv("http_proxy"), 0);

  // Other schemes are wget's to take or refuse; nothing in them runs.
  for (const std::string& url : {std::string("ftp://127.0.0.1:1/a"), "file://" + mark}) {
    const int rc = fetch(url);
    EXPECT_NE(rc, 0) << url;
    EXPECT_NE(rc, OTA_ERR_INVALID) << url;
    EXPECT_NE(Log().find("Executing command: wget"), std::string::npos) << url << "\n" << Log();
  }
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(JobTest, NoDownloadWithoutASize) {
  // Only a record that no document filled can lack a size; its download would
  // have no bound at all.
  std::string packages = dir_ + "/packages";
  snprintf(ota_ctxt.packages_dir, OTA_PATH_SIZE, "%s", packages.c_str());
  ota_ctxt.current_job = job_;
  job_ = nullptr;
  ota_msg_lvl = OTA_LOG_TRACE;
  // Port 1 refuses at once: wget would end with its own status, not -22.
  ota_ctxt.current_job->artifact_uri = strdup("http://127.0.0.1:1/a.tar.gz");
  EXPECT_EQ(download_artifact(&ota_ctxt), OTA_ERR_INVALID);
  EXPECT_EQ(Log().find("Executing command: wget"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Failed to download artifact ret: -22\n"), std::string::npos) << Log();
}

TEST_F(JobTest, UnpackingKeepsTheDirectoryPrivate) {
  // An archive whose "." entry has mode 0777.
  const std::string src = dir_ + "/src", dest = dir_ + "/packages", archive = dir_ + "/a.tar.gz";
  std::filesystem::create_directories(src + "/sub");
  WriteFile(src + "/pre_install.sh", "#!/bin/sh\n");
  ASSERT_EQ(chmod(src.c_str(), 0777), 0);
  ASSERT_EQ(system(("tar -czf '" + archive + "' -C '" + src + "' .").c_str()), 0);
  std::filesystem::create_directories(dest);
  ASSERT_EQ(chmod(dest.c_str(), 0700), 0);
  EXPECT_EQ(extract_tar(archive.c_str(), dest.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dest + "/pre_install.sh"));
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/sub"));
}

TEST_F(JobTest, InstallScripts) {
  std::string d = dir_ + "/p k";
  std::filesystem::create_directories(d);
  EXPECT_EQ(execute_install_script(d.c_str(), "/pre_install.sh"), ENOENT);
  EXPECT_NE(Log().find("Cannot access script: " + d + "/pre_install.sh\n"), std::string::npos);
  WriteFile(d + "/pre_install.sh", "#!/bin/sh\necho \"$0\" > \"$(dirname \"$0\")/ran\"\n");
  chmod((d + "/pre_install.sh").c_str(), 0755);
  EXPECT_EQ(execute_install_script(d.c_str(), "/pre_install.sh"), 0);
  EXPECT_EQ(ReadFile(d + "/ran"), d + "/pre_install.sh\n");
  WriteFile(d + "/post_install.sh", "#!/bin/sh\necho broken >&2\nexit 7\n");
  chmod((d + "/post_install.sh").c_str(), 0755);
  EXPECT_EQ(execute_install_script(d.c_str(), "/post_install.sh"), 7);
  EXPECT_NE(Log().find("Failed to run: " + d + "/post_install.sh Error buf:\n broken\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ota
