/*
 * Tests the capped readers and the open-file limit. A table of paths runs through ReadRegularFile:
 * files that must come back byte for byte, and a missing path, a directory, a FIFO without writer,
 * a link to /dev/zero and oversized files that must fail with exact text. ReadCapped meets an
 * endless stream and a throwing one, and the rlimit test lowers, raises and then restores the soft
 * limit.
 */
#include "commons/files/files.h"
#include "commons/files/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <streambuf>

#include "commons/testkit/irregular_files.h"
#include "commons/testkit/temp_dir.h"

namespace commons::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = 1000;

class FilesTest : public ::testing::Test {
 protected:
  errors::Result<std::string> ReadPromptly(const std::string& path, size_t limit) {
    return testkit::Promptly([path, limit] { return ReadRegularFile(path, limit); }, {fifo_});
  }

  commons::testkit::TempDir tmp_{"commons-files"};
  const std::string dir_ = tmp_.path().string();
  const std::string fifo_ = dir_ + "/fifo";
};

TEST_F(FilesTest, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  // The FIFO has no writer; opening it non-blocking still returns, and it is then refused as not a
  // regular file.
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  const std::string zero = dir_ + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string big = tmp_.Write("big", "x");
  // One byte past the limit, 1001 against 1000, so the size check refuses it before any read.
  fs::resize_file(big, kLimit + 1);
  const std::string binary("a\0\xff\n", 4);
  std::string many(100000, '\0');  // several reads
  // The 100000 bytes take seven reads of the 16384-byte buffer: six full ones and a last of 1696.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<char>(i * 7);
  // A file whose size says nothing of its content: it is held only up to
  // the limit, as one that grows while it is read.
  const std::string maps = "/proc/self/maps";

  struct Case {
    std::string name, path, content, error;
    bool tooLarge = false;
    size_t limit = kLimit;
  };
  // The maps file reports a size of 0, so it passes the size check and is refused only by the
  // running count while it is read.
  const Case cases[] = {
      {"regular", tmp_.Write("regular", binary), binary, ""},
      {"empty", tmp_.Write("empty", ""), "", ""},
      {"at the limit", tmp_.Write("limit", std::string(kLimit, 'y')), std::string(kLimit, 'y'), ""},
      {"several reads", tmp_.Write("many", many), many, "", false, many.size()},
      {"missing", dir_ + "/missing", "", "open " + dir_ + "/missing: no such file or directory"},
      {"directory", dir_, "", "read " + dir_ + ": is a directory"},
      {"fifo without writer", fifo_, "", "open " + fifo_ + ": not a regular file"},
      {"link to a device", zero, "", "open " + zero + ": not a regular file"},
      {"over the limit", big, "", "larger than 1000 bytes", true},
      {"larger than its size", maps, "", "larger than 1000 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [content, err] = ReadPromptly(c.path, c.limit);
    // An absent error is expected as empty text, so the success cases give an empty error string.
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
    // The second underflow throws; istream::read catches it and sets badbit, so ReadCapped first
    // gets the 10 served bytes, then reads nothing from a bad stream and fails with "read error".
    if (served_) throw std::runtime_error("gone");
    served_ = true;
    setg(buf_, buf_, buf_ + sizeof buf_);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  bool served_ = false;
  char buf_[10] = {'B'};
};

// A stream, which has no size, is held only up to the limit.
TEST_F(FilesTest, ReadCappedStopsPastTheLimitAndReportsAFailedSource) {
  testkit::Endless endless;
  std::istream endlessIn(&endless);
  // The error comes back with no content, whatever was read before it.
  auto [endlessContent, endlessErr] = ReadCapped(endlessIn, kLimit);
  ASSERT_NE(endlessErr.As<FileTooLargeError>(), nullptr) << endlessErr.Text();
  EXPECT_EQ(endlessErr.Text(), "larger than 1000 bytes");
  EXPECT_EQ(endlessContent, "");

  Failing failing;
  std::istream failingIn(&failing);
  auto [failedContent, failedErr] = ReadCapped(failingIn, kLimit);
  EXPECT_EQ(failedErr.Text(), "read error");
  EXPECT_NE(failedErr.As<ReadError>(), nullptr);
  EXPECT_EQ(failedContent, "");
}

// The soft open-file limit goes up to the hard one, and stays there.
TEST(OpenFileLimitTest, RaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowering to 64 and raising again needs a finite hard limit of at least 64.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no hard limit to raise to";
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(OpenFileLimit(), 64u);
  // The raise returns the soft limit afterwards, which is now the hard limit read before.
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max);
  EXPECT_EQ(OpenFileLimit(), before.rlim_max);
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max) << "already there";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace commons::files
