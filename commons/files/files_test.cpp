#include "commons/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <streambuf>

#include "commons/testkit/irregular_files.h"
#include "commons/testkit/temp_dir.h"

namespace commons::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 1000;

class FilesTest : public ::testing::Test {
 protected:
  errors::Result<std::string> ReadPromptly(const std::string& path) {
    return testkit::Promptly(
        [path]() -> errors::Result<std::string> {
          auto [in, err] = OpenRegularFile(path, kLimit);
          if (err) return {{}, err};
          return ReadCapped(*in, kLimit);
        },
        {fifo_});
  }

  commons::testkit::TempDir tmp_{"commons-files"};
  const std::string dir_ = tmp_.path().string();
  const std::string fifo_ = dir_ + "/fifo";
};

TEST_F(FilesTest, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  const std::string zero = dir_ + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string big = tmp_.Write("big", "x");
  fs::resize_file(big, kLimit + 1);
  const std::string binary("a\0\xff\n", 4);

  struct Case {
    std::string name, path, content, error;
    bool tooLarge = false;
  };
  const Case cases[] = {
      {"regular", tmp_.Write("regular", binary), binary, ""},
      {"empty", tmp_.Write("empty", ""), "", ""},
      {"at the limit", tmp_.Write("limit", std::string(kLimit, 'y')), std::string(kLimit, 'y'), ""},
      {"missing", dir_ + "/missing", "", "open " + dir_ + "/missing: no such file or directory"},
      {"directory", dir_, "", "read " + dir_ + ": is a directory"},
      {"fifo without writer", fifo_, "", "open " + fifo_ + ": not a regular file"},
      {"link to a device", zero, "", "open " + zero + ": not a regular file"},
      {"over the limit", big, "", "larger than 1000 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [content, err] = ReadPromptly(c.path);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_EQ(content, c.content);
    const auto* tooLarge = err.As<FileTooLargeError>();
    ASSERT_EQ(tooLarge != nullptr, c.tooLarge);
    if (tooLarge) {
      EXPECT_EQ(tooLarge->Limit(), kLimit);
    }
  }
}

// A stream whose source fails after a first part.
class Failing final : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("gone");
    served_ = true;
    setg(buf_, buf_, buf_ + sizeof buf_);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  bool served_ = false;
  char buf_[10] = {'B'};
};

// A file that grows after it was opened, or a stream with no size, is held
// only up to the limit.
TEST_F(FilesTest, ReadCappedStopsPastTheLimitAndReportsAFailedSource) {
  testkit::Endless endless;
  std::istream endlessIn(&endless);
  auto [endlessContent, endlessErr] = ReadCapped(endlessIn, kLimit);
  ASSERT_NE(endlessErr.As<FileTooLargeError>(), nullptr) << endlessErr.Text();
  EXPECT_EQ(endlessContent, "");

  Failing failing;
  std::istream failingIn(&failing);
  auto [failedContent, failedErr] = ReadCapped(failingIn, kLimit);
  EXPECT_EQ(failedErr.Text(), "read error");
  EXPECT_EQ(failedContent, "");

  const std::string path = tmp_.Write("growing", "start");
  auto [in, err] = OpenRegularFile(path, kLimit);
  ASSERT_FALSE(err) << err.Text();
  std::ofstream(path, std::ios::app) << std::string(kLimit, 'z');
  EXPECT_NE(ReadCapped(*in, kLimit).err.As<FileTooLargeError>(), nullptr);
}

}  // namespace
}  // namespace commons::files
