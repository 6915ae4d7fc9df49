/*
 * Tests the agent's logging, its log-file opening, its config loading and parsing, its
 * packages-directory preparation and its semaphore waits. Each test works on the shared agent
 * context ota_ctxt and the log stream log_fd that the AgentTest fixture provides. Tests that read
 * the log truncate and rewind log_fd first, then read it back through Log() and look for whole
 * lines carrying the level, pid and function name. File-system tests build trees under dir_, plant
 * links, pipes, mounts or immutable flags, call the agent, and check its return code and that
 * nothing outside the tree changed. Tests that mount run on a thread in a private mount namespace
 * and skip where that is refused.
 */
#include "ota/src/ota_config.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "commons/files/fd.h"
#include "commons/testkit/stdout_capture.h"
#include "ota/src/ota_test_util.h"

// Lets a test step the wall clock as the agent sees it, without touching the
// machine's clock: a gateway that sets its clock at boot steps it like this.
static std::atomic<long> wall_clock_step{0};

// Takes the place of the libc clock_gettime for calls that bind to this symbol. Only a successful
// CLOCK_REALTIME reading is moved, by wall_clock_step seconds, so monotonic clocks stay untouched.
extern "C" int clock_gettime(clockid_t clk, struct timespec* ts) {
  // Goes to the kernel through syscall, because calling clock_gettime here would call this same
  // function again.
  int rc = static_cast<int>(syscall(SYS_clock_gettime, clk, ts));
  if (rc == 0 && clk == CLOCK_REALTIME) ts->tv_sec += wall_clock_step.load();
  return rc;
}

namespace ota {
namespace {

using testing::AgentTest;

// Fixture for the log macros; it adds nothing to AgentTest and only gives these tests their own
// name.
class LogTest : public AgentTest {};

// The pattern asks for a date like "Www Mmm dd hh:mm:ss yyyy", then the level padded to seven
// characters in brackets, the pid, the calling function (TestBody, the method that gtest
// generates) and the message. Group 1 captures the pid so that it can be compared with getpid().
TEST_F(LogTest, LineFormat) {
  OTA_INFO("hello %d\n", 42);
  std::regex line(
      R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}: \[INFO   \] pid:\[(\d+)\]: \[TestBody\]: hello 42\n$)");
  std::smatch m;
  std::string text = Log();
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

// Each case sets the threshold, writes one line at every level, and expects the first letters of
// exactly the levels at or above it. For example, OTA_LOG_INFO gives "IWEF", and OTA_LOG_NONE
// gives nothing.
TEST_F(LogTest, LevelsFilterLines) {
  struct Case {
    uint32_t current;
    std::string expected;  // first letters of the lines written, TRACE..FATAL
  } const cases[] = {
      {OTA_LOG_TRACE, "TDVIWEF"}, {OTA_LOG_DEBUG, "DVIWEF"}, {OTA_LOG_VERBOSE, "VIWEF"},
      {OTA_LOG_INFO, "IWEF"},     {OTA_LOG_WARN, "WEF"},     {OTA_LOG_FATAL, "F"},
      {OTA_LOG_NONE, ""},
  };
  for (const auto& c : cases) {
    // Emptying the file is not enough: rewind puts the stream back at offset 0, or the next write
    // would land at the old offset past the new end.
    ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    // ota_msg_lvl is the global threshold that every logging macro checks before it writes.
    ota_msg_lvl = c.current;
    OTA_TRACE("x\n");
    OTA_DEBUG("x\n");
    OTA_VERBOSE("x\n");
    OTA_INFO("x\n");
    OTA_WARN("x\n");
    OTA_ERROR("x\n");
    OTA_FATAL("x\n");
    std::string got;
    std::string text = Log();
    // Matches the end of the year digits followed by "[" and captures the level's first letter,
    // one match per line written.
    const std::regex label(R"(\d{4}: \[([A-Z]))");
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
      got += (*it)[1].str();
    }
    EXPECT_EQ(got, c.expected) << "level " << c.current;
  }
}

// The pid in a line must be taken when the line is written. A child that writes after fork must
// show its own pid, not its parent's.
TEST_F(LogTest, ForkedChildWritesItsOwnPid) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child logs and leaves through _exit, so that it skips gtest's teardown and exit handlers.
  // The parent waits for it before reading, so the line is already in the file.
  if (child == 0) {
    OTA_WARN("from the child\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text = Log();
  EXPECT_NE(
      text.find("[WARN   ] pid:[" + std::to_string(child) + "]: [TestBody]: from the child\n"),
      std::string::npos)
      << text;
}

// Once log_fd is closed and set to null, the macros fall back to stdout, which CaptureStdout
// collects while the lambda runs.
TEST_F(LogTest, WithoutLogFileLinesGoToStdout) {
  fclose(log_fd);
  log_fd = nullptr;
  // Logged from the lambda, so the line names operator() as its function.
  const std::string out =
      commons::testkit::CaptureStdout([] { OTA_ERROR("to stdout %s\n", "ok"); });
  EXPECT_NE(
      out.find("[ERROR  ] pid:[" + std::to_string(getpid()) + "]: [operator()]: to stdout ok\n"),
      std::string::npos)
      << out;
}

// Fixture with a folder dir_/ota of mode 0755 for the log, and a victim file of mode 0600 with
// known text. Cases plant something at the log's name and then check that the victim kept its text
// and its mode.
class LogFileTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    folder_ = dir_ + "/ota";
    file_ = folder_ + "/dwc_ota.txt";
    victim_ = dir_ + "/victim";
    std::filesystem::create_directories(folder_);
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    WriteFile(victim_, "secret\n");
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
  }

  // Opens the log as the agent does and writes one line to it; the test's own
  // log stays the test's.
  int Open(std::string* why) {
    // open_log_file sets the global log_fd, so the test's own stream is set aside and put back
    // afterwards, whatever the call did.
    FILE* mine = log_fd;
    log_fd = nullptr;
    const char* reason = nullptr;
    // Returns 0 or an error number; on refusal it points reason at a sentence that the cases
    // compare word for word.
    int rc = open_log_file(folder_.c_str(), "dwc_ota.txt", &reason);
    if (log_fd) {
      fputs("line\n", log_fd);
      fclose(log_fd);
    }
    log_fd = mine;
    *why = reason ? reason : "";
    return rc;
  }

  // Keeps the permission and special bits only; a path that cannot be stat'ed gives 0, which no
  // case expects.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string folder_, file_, victim_;
};

// A umask of 0077 would strip group read from a new file. Getting 0640 anyway shows that the mode
// is set explicitly, and the second open shows that the file is appended to and brought back from
// 0644 to 0640.
TEST_F(LogFileTest, CreatedAndAppendedWithItsMode) {
  std::string why;
  mode_t old_mask = umask(0077);
  EXPECT_EQ(Open(&why), 0);
  umask(old_mask);
  EXPECT_EQ(ReadFile(file_), "line\n");
  EXPECT_EQ(Mode(file_), 0640u);
  // Left readable to all by an earlier version.
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  EXPECT_EQ(Open(&why), 0);
  EXPECT_EQ(ReadFile(file_), "line\nline\n");
  EXPECT_EQ(Mode(file_), 0640u);
}

// Each case names what it plants, the error number expected and the reason text expected. The
// checks after the call also confirm that the victim and the target of the dangling link were not
// written, chmod'ed or created.
TEST_F(LogFileTest, PlantedFilesAndOpenFoldersRefused) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    int rc;
    const char* why;
  } const cases[] = {
      {"link to another file", [&] { ASSERT_EQ(symlink(victim_.c_str(), file_.c_str()), 0); },
       ELOOP, "it is a symbolic link"},
      {"link to no file", [&] { ASSERT_EQ(symlink((dir_ + "/made").c_str(), file_.c_str()), 0); },
       ELOOP, "it is a symbolic link"},
      {"hard link", [&] { ASSERT_EQ(link(victim_.c_str(), file_.c_str()), 0); }, EPERM,
       "it has more than one name (a hard link)"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }, ENXIO,
       "it is not a regular file"},
      {"folder others may write to", [&] { ASSERT_EQ(chmod(folder_.c_str(), 0757), 0); }, EPERM,
       "other users may write to its folder"},
      {"folder its group may write to", [&] { ASSERT_EQ(chmod(folder_.c_str(), 0775), 0); }, EPERM,
       "other users may write to its folder"},
      {"sticky folder open to all", [&] { ASSERT_EQ(chmod(folder_.c_str(), 01777), 0); }, EPERM,
       "other users may write to its folder"},
  };
  // Every case starts from no file and a 0755 folder, so that one case's link or mode never
  // carries into the next.
  for (const auto& c : cases) {
    std::filesystem::remove(file_);
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    c.plant();
    std::string why;
    EXPECT_EQ(Open(&why), c.rc) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(ReadFile(victim_), "secret\n") << c.name;
    EXPECT_EQ(Mode(victim_), 0600u) << c.name;
    // The dangling link points at dir_/made; if the open had followed the link, that file would
    // now exist.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/made")) << c.name;
  }
  // Only root can chown. uid and gid 65534 stand for a user other than the agent, first for the
  // file and then for its folder. Both are refused, and the foreign file keeps its text.
  if (geteuid() == 0) {
    std::filesystem::remove(file_);
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    WriteFile(file_, "theirs\n");
    ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_EQ(Open(&why), EPERM);
    EXPECT_EQ(why, "it belongs to another user");
    EXPECT_EQ(ReadFile(file_), "theirs\n");
    std::filesystem::remove(file_);
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Open(&why), EPERM);
    EXPECT_EQ(why, "its folder belongs to another user");
  }
}

// concat_strings takes a count and that many pieces, and the caller frees the result. Null and
// empty pieces are skipped: {nullptr, "", "a", "b"} gives "ab". When nothing is left, it returns
// null rather than "".
TEST(ConcatStrings, Pieces) {
  struct Case {
    std::vector<const char*> pieces;
    const char* expected;
  } const cases[] = {
      {{nullptr, "", "a", "b"}, "ab"},
      {{"a", "", "b"}, "ab"},
      {{"$kvo/things/", "T", "/jobs/notify"}, "$kvo/things/T/jobs/notify"},
      {{nullptr, ""}, nullptr},
      {{"", ""}, nullptr},
  };
  for (const auto& c : cases) {
    // The function is variadic, so each size of case needs its own call with a literal count.
    char* got = c.pieces.size() == 4
                    ? concat_strings(4, c.pieces[0], c.pieces[1], c.pieces[2], c.pieces[3])
                : c.pieces.size() == 3 ? concat_strings(3, c.pieces[0], c.pieces[1], c.pieces[2])
                                       : concat_strings(2, c.pieces[0], c.pieces[1]);
    if (c.expected) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    free(got);
  }
}

// Parse replaces config_text with a heap copy, freeing the previous one, and sets exe_dir.
// Relative certificate paths are then resolved as exe_dir + "/../../certs/" + name.
class ConfigTest : public AgentTest {
 protected:
  int Parse(const std::string& json) {
    free(ota_ctxt.config_text);
    ota_ctxt.config_text = strdup(json.c_str());
    snprintf(ota_ctxt.exe_dir, sizeof ota_ctxt.exe_dir, "/opt/agent/bin");
    return parse_config(&ota_ctxt);
  }

  // Wraps members in a top-level object under "coreThing", the one section that these tests fill.
  static std::string Config(const std::string& members) {
    return R"({"coreThing": {)" + members + "}}";
  }

  // The five members that parse_config requires, as text to splice between the braces of
  // coreThing.
  static constexpr const char* kAll =
      R"("caPath": "root.ca.pem", "certPath": "c.pem", "keyPath": "k.key", )"
      R"("iotHost": "iot.example", "thingKrn": "krn:kvo:iot:r:1:thing/Gw_1")";
};

// Unknown members, whether at the top level or inside coreThing, are ignored. Host and KRN are
// kept as given, and the thing name is the text after the last '/': "Gw_1".
TEST_F(ConfigTest, Valid) {
  ASSERT_EQ(Parse(R"({"other": 1, "coreThing": {)" + std::string(kAll) + R"(, "x": 2}})"), 0);
  EXPECT_STREQ(ota_ctxt.root_ca_path, "/opt/agent/bin/../../certs/root.ca.pem");
  EXPECT_STREQ(ota_ctxt.cert_path, "/opt/agent/bin/../../certs/c.pem");
  EXPECT_STREQ(ota_ctxt.key_path, "/opt/agent/bin/../../certs/k.key");
  EXPECT_STREQ(ota_ctxt.iot_host, "iot.example");
  EXPECT_STREQ(ota_ctxt.thing_krn, "krn:kvo:iot:r:1:thing/Gw_1");
  EXPECT_STREQ(ota_ctxt.thing_name_ptr, "Gw_1");
}

// For each required key, the replacement is either "" (the key is swapped for an unrelated member,
// so it is absent) or a value that is not a string. Every variant must give OTA_ERR_INVALID, and a
// FATAL line from get_json_string_item that names the key. The other keys hold "v/x".
TEST_F(ConfigTest, EachKeyMissingOrNotText) {
  const char* keys[] = {"caPath", "certPath", "keyPath", "iotHost", "thingKrn"};
  for (const char* key : keys) {
    for (const char* replacement : {"", "7", "null", "{}"}) {
      std::string members;
      for (const char* k : keys) {
        if (!members.empty()) members += ", ";
        if (strcmp(k, key) != 0) {
          members += std::string("\"") + k + "\": \"v/x\"";
        } else if (*replacement) {
          members += std::string("\"") + k + "\": " + replacement;
        } else {
          members += "\"unrelated\": \"v\"";
        }
      }
      EXPECT_EQ(Parse(Config(members)), OTA_ERR_INVALID) << key << " " << replacement;
      EXPECT_NE(
          Log().find(std::string("[FATAL  ]") + " pid:[" + std::to_string(getpid()) +
                     "]: [get_json_string_item]: Could not parse \"" + key + "\" from JSON\n"),
          std::string::npos)
          << key;
    }
  }
}

TEST_F(ConfigTest, NulInANameOrText) {
  // Read up to its NUL, a path could name another file, a host another host.
  const char* keys[] = {"caPath", "certPath", "keyPath", "iotHost", "thingKrn"};
  for (const char* key : keys) {
    for (bool in_name : {false, true}) {
      std::string members;
      for (const char* k : keys) {
        if (!members.empty()) members += ", ";
        const bool cut = strcmp(k, key) == 0;
        members += std::string("\"") + k + (cut && in_name ? "\\u0000x" : "") + "\": \"v/x" +
                   (cut && !in_name ? "\\u0000y" : "") + "\"";
      }
      // Cleared for each variant, so that the lines found belong to this key alone.
      ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
      rewind(log_fd);
      EXPECT_EQ(Parse(Config(members)), OTA_ERR_INVALID) << members;
      const std::string pid = "pid:[" + std::to_string(getpid()) + "]";
      EXPECT_NE(Log().find("[ERROR  ] " + pid + ": [parse_config]: Ignoring \"" + key +
                           "\": a NUL (\\u0000) in its name or text would cut it short\n"),
                std::string::npos)
          << members << "\n"
          << Log();
      EXPECT_NE(Log().find("[FATAL  ] " + pid + ": [get_json_string_item]: Could not parse \"" +
                           key + "\" from JSON\n"),
                std::string::npos)
          << members;
    }
  }
  // A member that the agent does not read goes unnoticed but for its line.
  ASSERT_EQ(Parse(R"({"runtime": {"x": "a\u0000b"}, "coreThing": {)" + std::string(kAll) + "}}"),
            0);
  EXPECT_STREQ(ota_ctxt.thing_name_ptr, "Gw_1");
}

// Text that is not JSON, or a document without "coreThing", is refused. Text after a complete
// document is accepted.
TEST_F(ConfigTest, BrokenDocuments) {
  EXPECT_EQ(Parse("not json"), OTA_ERR_INVALID);
  EXPECT_EQ(Parse(R"({"coreThingX": {}})"), OTA_ERR_INVALID);
  EXPECT_EQ(Parse(std::string("{\"coreThing\": {") + kAll + "}} trailing text"), 0);
}

// The name is taken after the last '/', or is the whole KRN when it has none: "a/b/c" gives "c". A
// KRN that ends in '/' leaves an empty name and gives OTA_ERR_NOT_FOUND.
TEST_F(ConfigTest, ThingNames) {
  struct Case {
    const char* krn;
    int rc;
    const char* name;
  } const cases[] = {
      {"krn:kvo:iot:r:1:thing/Gw_1", 0, "Gw_1"},
      {"JustAName", 0, "JustAName"},
      {"a/b/c", 0, "c"},
      {"krn:kvo:iot:r:1:thing/", OTA_ERR_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    std::string members = R"("caPath": "a", "certPath": "b", "keyPath": "c", "iotHost": "h", )"
                          R"("thingKrn": ")" +
                          std::string(c.krn) + "\"";
    EXPECT_EQ(Parse(Config(members)), c.rc) << c.krn;
    EXPECT_STREQ(ota_ctxt.thing_name_ptr, c.name) << c.krn;
  }
  EXPECT_NE(Log().find("Could not find thing name in config.json\n"), std::string::npos);
}

// A 5000-character host is kept, cut to 4095 characters.
TEST_F(ConfigTest, OverlongValues) {
  std::string host(5000, 'h');
  std::string members = R"("caPath": "a", "certPath": "b", "keyPath": "c", "iotHost": ")" + host +
                        R"(", "thingKrn": "t")";
  ASSERT_EQ(Parse(Config(members)), 0);
  EXPECT_EQ(strlen(ota_ctxt.iot_host), 4095u);
  // A certificate path that no longer fits is refused rather than cut.
  std::string ca(4090, 'c');
  members = R"("caPath": ")" + ca +
            R"(", "certPath": "b", "keyPath": "c", "iotHost": "h", )"
            R"("thingKrn": "t")";
  EXPECT_EQ(Parse(Config(members)), OTA_ERR_INVALID);
}

// An empty file gives OTA_ERR_INVALID and leaves config_text null. A document without a final
// newline is read exactly. A 600000-byte file is read whole, with a WARN about its size exceeding
// 524288. A missing file fails with the strerror text.
TEST_F(ConfigTest, LoadFile) {
  std::string path = dir_ + "/config.json";
  snprintf(ota_ctxt.config_path, sizeof ota_ctxt.config_path, "%s", path.c_str());
  WriteFile(path, "");
  EXPECT_EQ(load_json_config(&ota_ctxt), OTA_ERR_INVALID);
  EXPECT_EQ(ota_ctxt.config_text, nullptr);

  std::string doc = std::string("{\"coreThing\": {") + kAll + "}}";  // no newline at the end
  WriteFile(path, doc);
  ASSERT_EQ(load_json_config(&ota_ctxt), 0);
  EXPECT_EQ(std::string(ota_ctxt.config_text), doc);
  // parse_config is called directly here, so exe_dir has to be set by hand, as the Parse helper
  // would have done.
  snprintf(ota_ctxt.exe_dir, sizeof ota_ctxt.exe_dir, "/x");
  EXPECT_EQ(parse_config(&ota_ctxt), 0);

  std::string big = doc + std::string(600000 - doc.size(), ' ');
  WriteFile(path, big);
  ASSERT_EQ(load_json_config(&ota_ctxt), 0);
  EXPECT_EQ(strlen(ota_ctxt.config_text), 600000u);
  EXPECT_NE(Log().find("[WARN   ]"), std::string::npos);
  EXPECT_NE(Log().find("Json file size larger than 524288 bytes\n"), std::string::npos);

  snprintf(ota_ctxt.config_path, sizeof ota_ctxt.config_path, "%s/missing.json", dir_.c_str());
  EXPECT_EQ(load_json_config(&ota_ctxt), OTA_ERR_INVALID);
  EXPECT_NE(Log().find("Failed to open config file, No such file or directory\n"),
            std::string::npos);
}

// validate_config_items checks that each of the three certificate files exists. Removing only the
// certificate is enough to get OTA_ERR_OTHER and a line naming its path.
TEST_F(ConfigTest, MissingCertificateFiles) {
  for (const char* f : {"ca", "cert", "key"}) WriteFile(dir_ + "/" + f, "x");
  snprintf(ota_ctxt.root_ca_path, OTA_PATH_SIZE, "%s/ca", dir_.c_str());
  snprintf(ota_ctxt.cert_path, OTA_PATH_SIZE, "%s/cert", dir_.c_str());
  snprintf(ota_ctxt.key_path, OTA_PATH_SIZE, "%s/key", dir_.c_str());
  EXPECT_EQ(validate_config_items(&ota_ctxt), 0);
  unlink((dir_ + "/cert").c_str());
  EXPECT_EQ(validate_config_items(&ota_ctxt), OTA_ERR_OTHER);
  EXPECT_NE(Log().find("Could not find certificate in path " + dir_ + "/cert\n"),
            std::string::npos);
}

// ota_read_link_dir reads a link's target into buf and keeps the part before the last '/'. The
// target "/" + 52 × 'd' + "/airlift12" is 63 characters, which fits in 64 with its terminator, and
// gives "/" followed by 52 'd'.
TEST_F(ConfigTest, ExecutableLinkThatFillsTheBuffer) {
  char buf[64];
  std::string link = dir_ + "/link";
  // 63 characters fit with the terminator, 64 do not.
  std::string fits = "/" + std::string(52, 'd') + "/airlift12";
  ASSERT_EQ(fits.size(), 63u);
  ASSERT_EQ(symlink(fits.c_str(), link.c_str()), 0);
  EXPECT_EQ(ota_read_link_dir(link.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), "/" + std::string(52, 'd'));
  unlink(link.c_str());
  std::string full = fits + "3";
  ASSERT_EQ(symlink(full.c_str(), link.c_str()), 0);
  // buf is filled with 'z' first, so the check on buf[0] shows that the call itself empties the
  // buffer when the target does not fit.
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(ota_read_link_dir(link.c_str(), buf, sizeof buf), ENAMETOOLONG);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(ota_read_link_dir((dir_ + "/absent").c_str(), buf, sizeof buf), ENOENT);
}

class PackagesTest : public AgentTest {
 protected:
  // Sorted file names of the directory's entries; directory_iterator never yields "." or "..".
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The directory at path: an empty one of the agent's own, mode 0700.
  static void ExpectPrivateAndEmpty(const std::string& path, const std::string& what) {
    struct stat st;
    // lstat, so that a symbolic link at the path fails the S_ISDIR check instead of passing as its
    // target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << what;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << what;
    EXPECT_EQ(st.st_uid, geteuid()) << what;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(Names(path), std::vector<std::string>{}) << what;
    }
  }

  // Runs body on a thread of its own in a private mount namespace, so that
  // what it mounts goes with the thread. False, without running it, where
  // this process may not make one.
  static bool InPrivateMounts(const std::function<void()>& body) {
    bool allowed = false;
    std::thread thread([&] {
      if (unshare(CLONE_NEWNS) != 0) return;
      // A recursive MS_PRIVATE on / keeps what the body mounts from reaching the namespace the
      // rest of the process uses.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
      // Set only once both calls succeed. A failed ASSERT inside body returns from body alone, and
      // allowed stays true.
      allowed = true;
      body();
    });
    thread.join();
    return allowed;
  }

  void UsePackages(const std::string& path) {
    snprintf(ota_ctxt.packages_dir, OTA_PATH_SIZE, "%s", path.c_str());
  }
};

// The tree holds subfolders, names starting with dots, a quote, a FIFO, a link to outside and mode
// 0777. remove_artifacts must empty it, leave it at mode 0700 and the same inode, remove the link
// without following it, and leave dir_/inst alone.
TEST_F(PackagesTest, EmptiedInPlaceDotNamesIncluded) {
  // A blank in the path: unquoted, a shell command would also reach ".../inst".
  std::string packages = dir_ + "/inst dir/bin/packages";
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(packages + "/sub");
  std::filesystem::create_directories(packages + "/.d/.e");
  std::filesystem::create_directories(dir_ + "/inst");
  std::filesystem::create_directories(outside);
  WriteFile(dir_ + "/inst/keep", "x");
  WriteFile(outside + "/keep", "x");
  for (const char* name : {"artifact.tar.gz", "sub/file", ".hidden", "..dots", "it's", ".d/.e/f"}) {
    WriteFile(packages + "/" + name, "x");
  }
  // Left by one archive, so that the next one's ".lnk/x" lands outside.
  ASSERT_EQ(symlink(outside.c_str(), (packages + "/.lnk").c_str()), 0);
  ASSERT_EQ(mkfifo((packages + "/.fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod(packages.c_str(), 0777), 0);
  // Held open, so that its inode and link count can be read after the call and compared with what
  // then stands at the path.
  const int held = open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  UsePackages(packages);
  EXPECT_EQ(remove_artifacts(&ota_ctxt), 0);
  ExpectPrivateAndEmpty(packages, packages);
  // The very directory stays: not removed and made again.
  struct stat before, now;
  ASSERT_EQ(fstat(held, &before), 0);
  close(held);
  ASSERT_EQ(stat(packages.c_str(), &now), 0);
  // A count above zero on the held descriptor shows that the directory was never unlinked.
  EXPECT_GT(before.st_nlink, 0u);
  EXPECT_EQ(before.st_ino, now.st_ino);
  EXPECT_EQ(Names(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(ReadFile(outside + "/keep"), "x");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/inst/keep"));
  EXPECT_EQ(Log().find("Failed to delete artifact folder"), std::string::npos) << Log();

  // A packages path where nothing exists gives OTA_ERR_INVALID.
  UsePackages(dir_ + "/elsewhere");
  EXPECT_EQ(remove_artifacts(&ota_ctxt), OTA_ERR_INVALID);
}

// prepare_packages_dir uses exe_dir/packages. Nothing there, or a directory (even one of mode
// 0777, owned by another user and holding files), gives no WARN. A link, a regular file or a FIFO
// is replaced with a WARN naming its kind. Every case ends with an empty directory of mode 0700
// owned by the agent.
TEST_F(PackagesTest, WhatStandsAtThePackagesPath) {
  const std::string target_file = dir_ + "/target-file", target_dir = dir_ + "/target-dir";
  WriteFile(target_file, "target\n");
  std::filesystem::create_directories(target_dir);
  WriteFile(target_dir + "/keep", "kept\n");
  ASSERT_EQ(chmod(target_dir.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* replaced;  // the kind named by the WARN line, null for none
  } const cases[] = {
      {"nothing", [](const std::string&) {}, nullptr},
      {"a directory open to all, of another owner",
       [](const std::string& p) {
         std::filesystem::create_directories(p + "/.old");
         WriteFile(p + "/.old/post_install.sh", "planted");
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
         if (geteuid() == 0) {
           ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }
       },
       nullptr},
      {"a dangling link",
       [&](const std::string& p) { ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"a link to a file",
       [&](const std::string& p) { ASSERT_EQ(symlink(target_file.c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"a link to a directory",
       [&](const std::string& p) { ASSERT_EQ(symlink(target_dir.c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"a regular file", [](const std::string& p) { WriteFile(p, "x"); }, "a regular file"},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "a special file"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    // Each case gets its own exe_dir, bin0, bin1 and so on, so that what one case planted never
    // meets the next.
    const std::string exe_dir = dir_ + "/bin" + std::to_string(i++);
    std::filesystem::create_directories(exe_dir);
    const std::string packages = exe_dir + "/packages";
    c.plant(packages);
    snprintf(ota_ctxt.exe_dir, OTA_PATH_SIZE, "%s", exe_dir.c_str());
    EXPECT_EQ(prepare_packages_dir(&ota_ctxt), 0) << c.what << "\n" << Log();
    EXPECT_STREQ(ota_ctxt.packages_dir, packages.c_str());
    ExpectPrivateAndEmpty(packages, c.what);
    const std::string line = "[WARN   ] pid:[" + std::to_string(getpid()) +
                             "]: [init_relative_paths]: Replacing " + packages + ", " +
                             (c.replaced ? c.replaced : "");
    // The WARN line must appear exactly when the case names a kind to replace.
    EXPECT_EQ(Log().find(line) != std::string::npos, c.replaced != nullptr) << c.what << Log();
  }
  // The targets of the links stay as they were.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
  EXPECT_EQ(ReadFile(target_file), "target\n");
  EXPECT_EQ(ReadFile(target_dir + "/keep"), "kept\n");
  struct stat st;
  ASSERT_EQ(stat(target_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A missing exe_dir gives OTA_ERR_OTHER and a FATAL line with the packages path and the strerror
  // text.
  snprintf(ota_ctxt.exe_dir, OTA_PATH_SIZE, "%s/absent", dir_.c_str());
  EXPECT_EQ(prepare_packages_dir(&ota_ctxt), OTA_ERR_OTHER);
  EXPECT_NE(Log().find("[FATAL  ] pid:[" + std::to_string(getpid()) +
                       "]: [init_relative_paths]: Failed to create artifact directory at: " + dir_ +
                       "/absent/packages. No such file or directory\n"),
            std::string::npos)
      << Log();
  // A path that does not fit is refused, under the same name.
  std::string deep(OTA_PATH_SIZE - 8, 'd');
  snprintf(ota_ctxt.exe_dir, OTA_PATH_SIZE, "/%s", deep.c_str());
  EXPECT_EQ(prepare_packages_dir(&ota_ctxt), OTA_ERR_OTHER);
  EXPECT_NE(Log().find("]: [init_relative_paths]: Failed to create artifact directory at: /" +
                       deep + ". File name too long\n"),
            std::string::npos)
      << Log();
}

// With exe_dir read-only, neither a link nor a file at the packages path may be replaced. The call
// must fail with OTA_ERR_OTHER and EROFS, write no "Replacing" line, and leave the planted inode
// and the link's target as they were.
TEST_F(PackagesTest, NothingReplacedInAReadOnlyFolder) {
  const std::string exe_dir = dir_ + "/bin", packages = exe_dir + "/packages";
  const std::string target = dir_ + "/target";
  std::filesystem::create_directories(exe_dir);
  WriteFile(target, "target\n");
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), packages.c_str()), 0); }},
      {"a regular file", [&] { WriteFile(packages, "x"); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(packages);
    c.plant();
    struct stat planted;
    ASSERT_EQ(lstat(packages.c_str(), &planted), 0);
    ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    bool ran = InPrivateMounts([&] {
      // exe_dir is bound onto itself so that this one spot can be remounted read-only; a bind
      // remount needs MS_REMOUNT together with MS_BIND.
      ASSERT_EQ(mount(exe_dir.c_str(), exe_dir.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(mount(nullptr, exe_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0)
          << strerror(errno);
      snprintf(ota_ctxt.exe_dir, OTA_PATH_SIZE, "%s", exe_dir.c_str());
      EXPECT_EQ(prepare_packages_dir(&ota_ctxt), OTA_ERR_OTHER) << c.what;
    });
    if (!ran) GTEST_SKIP() << "mounting is not allowed here";
    const std::string log = Log();
    EXPECT_NE(log.find("[FATAL  ] pid:[" + std::to_string(getpid()) +
                       "]: [init_relative_paths]: Failed to create artifact directory at: " +
                       packages + ". Read-only file system\n"),
              std::string::npos)
        << c.what << "\n"
        << log;
    EXPECT_EQ(log.find("Replacing"), std::string::npos) << c.what << "\n" << log;
    struct stat now;
    ASSERT_EQ(lstat(packages.c_str(), &now), 0) << c.what;
    EXPECT_EQ(now.st_ino, planted.st_ino) << c.what;
  }
  EXPECT_EQ(ReadFile(target), "target\n");
}

// A tmpfs of mode 1777 is mounted on the packages path and filled. remove_artifacts must empty it
// and set it to 0700 in place: the same st_dev shows it is still mounted, and the link to outside
// is removed, not followed.
TEST_F(PackagesTest, MountPointEmptiedAndKeptMounted) {
  const std::string packages = dir_ + "/bin/packages", outside = dir_ + "/outside";
  std::filesystem::create_directories(packages);
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/keep", "x");
  bool ran = InPrivateMounts([&] {
    ASSERT_EQ(mount("tmpfs", packages.c_str(), "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
    std::filesystem::create_directories(packages + "/.d/.e");
    WriteFile(packages + "/.d/.e/f", "x");
    WriteFile(packages + "/artifact.tar.gz", "x");
    ASSERT_EQ(symlink(outside.c_str(), (packages + "/.lnk").c_str()), 0);
    struct stat mounted;
    ASSERT_EQ(stat(packages.c_str(), &mounted), 0);
    UsePackages(packages);
    EXPECT_EQ(remove_artifacts(&ota_ctxt), 0) << Log();
    ExpectPrivateAndEmpty(packages, "the mount point");
    struct stat now;
    ASSERT_EQ(stat(packages.c_str(), &now), 0);
    EXPECT_EQ(now.st_dev, mounted.st_dev) << "no longer mounted";
    EXPECT_EQ(now.st_ino, mounted.st_ino);
    EXPECT_EQ(Names(outside), std::vector<std::string>{"keep"});
  });
  if (!ran) GTEST_SKIP() << "mounting is not allowed here";
}

// A tmpfs on .tmp and a bind of outside on sub/bound sit below packages. Regular files beside them
// are removed, but neither mount is entered. The call returns EBUSY, which the log lines show as
// "ret 16".
TEST_F(PackagesTest, MountsBelowAreNotEntered) {
  const std::string packages = dir_ + "/bin/packages", outside = dir_ + "/outside";
  std::filesystem::create_directories(packages + "/.tmp");
  std::filesystem::create_directories(packages + "/sub/bound");
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/keep", "x");
  bool ran = InPrivateMounts([&] {
    // Another file system, and a directory of the same one bound below.
    ASSERT_EQ(mount("tmpfs", (packages + "/.tmp").c_str(), "tmpfs", 0, nullptr), 0);
    WriteFile(packages + "/.tmp/keep", "x");
    ASSERT_EQ(mount(outside.c_str(), (packages + "/sub/bound").c_str(), nullptr, MS_BIND, nullptr),
              0);
    WriteFile(packages + "/file", "x");
    WriteFile(packages + "/sub/file", "x");
    snprintf(ota_ctxt.exe_dir, OTA_PATH_SIZE, "%s/bin", dir_.c_str());
    EXPECT_EQ(prepare_packages_dir(&ota_ctxt), EBUSY);
    EXPECT_EQ(Names(packages), (std::vector<std::string>{".tmp", "sub"}));
    EXPECT_EQ(Names(packages + "/sub"), std::vector<std::string>{"bound"});
    EXPECT_EQ(Names(packages + "/.tmp"), std::vector<std::string>{"keep"});
    EXPECT_EQ(Names(outside), std::vector<std::string>{"keep"});
    EXPECT_NE(Log().find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                         "]: [remove_artifacts]: Failed to delete artifact folder: " + packages +
                         " ret 16\n"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("]: [init_relative_paths]: Failed to clean artifact directory " +
                         packages + ", ret 16\n"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("Could not remove " + packages + "/"), std::string::npos) << Log();
  });
  if (!ran) GTEST_SKIP() << "mounting is not allowed here";
}

// Sets or clears the immutable flag of a file or directory: 0, or the error
// number where this process or the file system does not allow it.
int SetImmutable(const std::string& path, bool on) {
  // Opens without following special behaviour of the file, then reads, changes and writes the
  // flags, so that other flags already set are kept. An Fd that failed to open is false and gives
  // the errno of open.
  commons::files::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return errno;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// An immutable packages directory cannot be changed to 0700; an immutable sub cannot lose its
// file. Both must give EPERM ("ret 1" in the ERROR lines), no FATAL line, and keep sub/file.
TEST_F(PackagesTest, StartUpWhenTheDirectoryCannotBeSecuredOrEmptied) {
  const struct {
    const char* what;
    const char* immutable;  // below the packages directory
  } cases[] = {
      {"an immutable packages directory, which cannot be made the agent's own", ""},
      {"an immutable folder inside, which cannot be emptied", "/sub"},
  };
  int i = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(ftruncate(fileno(log_fd), 0), 0);
    rewind(log_fd);
    const std::string exe_dir = dir_ + "/bin" + std::to_string(i++);
    const std::string packages = exe_dir + "/packages", locked = packages + c.immutable;
    std::filesystem::create_directories(packages + "/sub");
    WriteFile(packages + "/sub/file", "x");
    if (int err = SetImmutable(locked, true); err != 0) {
      GTEST_SKIP() << "the immutable flag needs root and a file system that keeps it: "
                   << strerror(err);
    }
    snprintf(ota_ctxt.exe_dir, OTA_PATH_SIZE, "%s", exe_dir.c_str());
    const int rc = prepare_packages_dir(&ota_ctxt);
    // The flag is cleared before anything is checked, so that no assertion can end the test with
    // it still set.
    ASSERT_EQ(SetImmutable(locked, false), 0) << locked;
    const std::string log = Log(), pid = "pid:[" + std::to_string(getpid()) + "]";
    EXPECT_EQ(rc, EPERM) << c.what << "\n" << log;
    EXPECT_NE(log.find("[ERROR  ] " + pid + ": [remove_artifacts]: Failed to delete artifact " +
                       "folder: " + packages + " ret 1\n"),
              std::string::npos)
        << c.what << "\n"
        << log;
    EXPECT_NE(log.find("[ERROR  ] " + pid + ": [init_relative_paths]: Failed to clean artifact " +
                       "directory " + packages + ", ret 1\n"),
              std::string::npos)
        << c.what << "\n"
        << log;
    EXPECT_EQ(log.find("[FATAL  ]"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(ReadFile(packages + "/sub/file"), "x") << c.what;
  }
}

// Each level is made and opened relative to the one before, so no full path of about 9000
// characters is ever formed. The soft limit is then lowered to 256 descriptors, and restored
// before the checks.
TEST_F(PackagesTest, DeepTreeWithFewDescriptors) {
  // Deeper than a path may be long and than the descriptors allowed: a walk
  // that keeps one open per level runs out of them.
  const std::string packages = dir_ + "/packages";
  std::filesystem::create_directories(packages);
  int fd = open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3000; i++) {
    ASSERT_EQ(mkdirat(fd, ".d", 0700), 0) << i;
    int next = openat(fd, ".d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int last = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(last, 0);
  close(last);
  close(fd);
  struct rlimit saved, low;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  UsePackages(packages);
  int rc = remove_artifacts(&ota_ctxt);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(rc, 0) << Log();
  ExpectPrivateAndEmpty(packages, packages);
}

// A posted semaphore returns 0 at once; an unposted one returns 1 after about a second, and 990 ms
// allows for timer rounding. expo_sem_wait starting from interval 0 waits 1 s, returns 1 and
// leaves 2.
TEST_F(AgentTest, SemaphoreWaits) {
  EXPECT_EQ(sem_post(&ota_ctxt.sem_connect), 0);
  EXPECT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_connect, 1), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_connect, 1), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));

  uint32_t interval = 0;
  EXPECT_EQ(expo_sem_wait(&ota_ctxt.sem_connect, &interval, 30), 1);
  EXPECT_EQ(interval, 2u);
  EXPECT_NE(Log().find("Waiting 1 sec\n"), std::string::npos);
  // A backoff past its maximum gives up without a wait (which would take 32 s)
  // and leaves the interval as it was.
  interval = 32;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(expo_sem_wait(&ota_ctxt.sem_connect, &interval, 30), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(16));
  EXPECT_EQ(interval, 32u);
  EXPECT_EQ(Log().find("Waiting 32 sec\n"), std::string::npos);
}

// The wall clock is moved an hour back and then an hour forward, and each one-second wait must
// still take about a second, as measured on the steady clock.
TEST_F(AgentTest, TimedWaitIgnoresWallClockSteps) {
  // With the deadline taken from the wall clock, a step back would end the wait at
  // once and a step forward would stretch it by an hour.
  for (long step : {-3600L, 3600L}) {
    wall_clock_step = step;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_connect, 1), 1);
    auto took = std::chrono::steady_clock::now() - start;
    wall_clock_step = 0;
    EXPECT_GE(took, std::chrono::milliseconds(990)) << step;
    // Far below the hour that the step would add.
    EXPECT_LT(took, std::chrono::seconds(30)) << step;
  }
}

}  // namespace
}  // namespace ota
