/*
 * Checks that paths which are not regular files are handled promptly. Shared credential or config
 * files of that kind must be passed over so the session is still made, while such a CA bundle must
 * fail with LoadCustomCABundleError. SetUp creates a FIFO with no writer in a temporary directory.
 * WithEnv builds an Env lookup whose HOME is that directory, so default shared-file paths stay
 * inside it. MakePromptly runs NewSessionWithOptions through Promptly, passing it the FIFO path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "commons/files/files.h"
#include "commons/testkit/irregular_files.h"
#include "commons/testkit/temp_dir.h"
#include "kvo/session/session.h"
#include "kvo/session/shared_config.h"

namespace kvo::session {
namespace {

namespace fs = std::filesystem;

class IrregularFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  // emplace does not overwrite, so a HOME given by a test stays. Names not in the map read as
  // empty, which FirstSet treats as unset.
  Options WithEnv(std::map<std::string, std::string> vars) {
    vars.emplace("HOME", dir_.string());
    Options opts;
    opts.Env = [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    return opts;
  }

  SessionResult MakePromptly(Options opts) {
    return commons::testkit::Promptly(
        [opts = std::move(opts)] { return NewSessionWithOptions(opts); }, {fifo_});
  }

  commons::testkit::TempDir tmp_{"kvo-irregular"};
  // Valid because tmp_ is declared, and so constructed, before this reference.
  const fs::path& dir_ = tmp_.path();
  std::string fifo_;
};

// A FIFO without writer or a device where a shared file is expected is a
// file that cannot be read: passed over, the session is made.
TEST_F(IrregularFilesTest, SharedFilesThatAreNotRegularArePassedOver) {
  // KVO_CONFIG_FILE is only read into the file list when KVO_SDK_LOAD_CONFIG turns shared config
  // on, so those cases set both.
  const std::map<std::string, std::string> cases[] = {
      {{"KVO_SHARED_CREDENTIALS_FILE", "FIFO"}},
      {{"KVO_SDK_LOAD_CONFIG", "true"}, {"KVO_CONFIG_FILE", "FIFO"}},
      {{"KVO_SHARED_CREDENTIALS_FILE", "/dev/zero"}},
      {{"KVO_SDK_LOAD_CONFIG", "true"}, {"KVO_CONFIG_FILE", "/dev/zero"}},
  };
  // Each case is copied so that the "FIFO" placeholder can be replaced by the path made in SetUp.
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

TEST_F(IrregularFilesTest, CABundleThatIsNotARegularFileOfBoundedSizeFails) {
  const std::string big = (dir_ / "big.pem").string();
  std::ofstream(big) << "-----BEGIN CERTIFICATE-----\n";
  // One byte past the cap, so the size check fails although only the first line holds written
  // data.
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
    // The caller's stream for the last case reads from this buffer, which the istream does not
    // own; it lives until the end of the iteration.
    commons::testkit::Endless endless;  // bytes that are no certificate
    if (c.path.empty()) opts.CustomCABundle = std::make_shared<std::istream>(&endless);
    auto [s, err] = MakePromptly(std::move(opts));
    EXPECT_EQ(s, nullptr);
    const auto* e = err.As<kvoerr::Error>();
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code(), "LoadCustomCABundleError");
    EXPECT_EQ(e->Message(), c.message);
    ASSERT_TRUE(e->OrigErr());
    // Only the cases that reach the size cap carry FileTooLargeError as their cause; the FIFO and
    // the device are refused without it.
    EXPECT_EQ(e->OrigErr().As<commons::files::FileTooLargeError>() != nullptr, c.tooLarge)
        << err.Text();
  }
}

}  // namespace
}  // namespace kvo::session
