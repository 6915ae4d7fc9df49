#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <streambuf>

#include "commons/files/files.h"
#include "commons/testkit/temp_dir.h"
#include "kvo/session/session.h"
#include "kvo/session/shared_config.h"

namespace kvo::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Making a session takes milliseconds; this only tells a return from a hang.
constexpr auto kPrompt = 20s;

class IrregularFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  Options WithEnv(std::map<std::string, std::string> vars) {
    vars.emplace("HOME", dir_.string());
    Options opts;
    opts.Env = [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    return opts;
  }

  // The call runs on a thread of its own, so that one stuck on the FIFO fails
  // its case instead of the whole run: the FIFO is then opened for writing
  // and closed, which ends a blocked open and the read after it.
  SessionResult MakePromptly(Options opts) {
    auto done = std::async(std::launch::async,
                           [opts = std::move(opts)] { return NewSessionWithOptions(opts); });
    if (done.wait_for(kPrompt) != std::future_status::ready) {
      ADD_FAILURE() << "the session call did not return";
      while (done.wait_for(10ms) != std::future_status::ready) {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    return done.get();
  }

  commons::testkit::TempDir tmp_{"kvo-irregular"};
  const fs::path& dir_ = tmp_.path();
  std::string fifo_;
};

// A FIFO without writer or a device where a shared file is expected is a
// file that cannot be read: passed over, the session is made.
TEST_F(IrregularFilesTest, SharedFilesThatAreNotRegularArePassedOver) {
  const std::map<std::string, std::string> cases[] = {
      {{"KVO_SHARED_CREDENTIALS_FILE", "FIFO"}},
      {{"KVO_SDK_LOAD_CONFIG", "true"}, {"KVO_CONFIG_FILE", "FIFO"}},
      {{"KVO_SHARED_CREDENTIALS_FILE", "/dev/zero"}},
      {{"KVO_SDK_LOAD_CONFIG", "true"}, {"KVO_CONFIG_FILE", "/dev/zero"}},
  };
  for (auto vars : cases) {
    for (auto& [name, value] : vars) {
      if (value == "FIFO") value = fifo_;
    }
    SCOPED_TRACE(vars.rbegin()->second);
    auto [s, err] = MakePromptly(WithEnv(vars));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(s, nullptr);
  }
}

// An endless stream of bytes that are no certificate.
class Endless final : public std::streambuf {
 protected:
  int_type underflow() override {
    setg(buf_, buf_, buf_ + sizeof buf_);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[65536] = {'A'};
};

TEST_F(IrregularFilesTest, CABundleThatIsNotARegularFileOfBoundedSizeFails) {
  const std::string big = (dir_ / "big.pem").string();
  std::ofstream(big) << "-----BEGIN CERTIFICATE-----\n";
  fs::resize_file(big, kMaxFileSize + 1);  // sparse: costs no disk

  struct Case {
    std::string name;
    std::string path;  // empty: the caller's stream instead of KVO_CA_BUNDLE
    std::string message;
    bool tooLarge;
  };
  const Case cases[] = {
      {"fifo", fifo_, "failed to open custom CA bundle PEM file", false},
      {"device", "/dev/zero", "failed to open custom CA bundle PEM file", false},
      {"oversized file", big, "failed to read custom CA bundle PEM file", true},
      {"endless stream", "", "failed to read custom CA bundle PEM file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts =
        WithEnv(c.path.empty() ? std::map<std::string, std::string>{}
                               : std::map<std::string, std::string>{{"KVO_CA_BUNDLE", c.path}});
    Endless endless;
    if (c.path.empty()) opts.CustomCABundle = std::make_shared<std::istream>(&endless);
    auto [s, err] = MakePromptly(std::move(opts));
    EXPECT_EQ(s, nullptr);
    const auto* e = err.As<kvoerr::Error>();
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code(), "LoadCustomCABundleError");
    EXPECT_EQ(e->Message(), c.message);
    ASSERT_TRUE(e->OrigErr());
    EXPECT_EQ(e->OrigErr().As<commons::files::FileTooLargeError>() != nullptr, c.tooLarge) << err.Text();
  }
}

}  // namespace
}  // namespace kvo::session
