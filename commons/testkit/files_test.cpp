/*
 * Tests for the file helpers: a TempDir is fresh under /tmp and removed with its contents,
 * Promptly fails a call blocked on a FIFO and then frees it, and an Endless stream never runs out.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>

#include "commons/testkit/irregular_files.h"
#include "commons/testkit/temp_dir.h"

namespace commons::testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshAndGoneWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a("testkit-tempdir");
    TempDir b("testkit-tempdir");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), "/tmp");
    EXPECT_TRUE(a.path().filename().string().starts_with("testkit-tempdir-"));
    fs::create_directories(a.path() / "x" / "y");
    std::ofstream(a.path() / "x" / "y" / "f") << "data";
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A call that blocks on a FIFO nobody writes fails the test instead of
// holding it, and is let go.
TEST(Promptly, ACallThatHangsOnAFifoFailsTheTestAndEnds) {
  TempDir dir("testkit-promptly");
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NONFATAL_FAILURE(
      {
        const bool opened = Promptly([&fifo] { return std::ifstream(fifo).is_open(); }, {fifo},
                                     std::chrono::seconds(1));
        EXPECT_TRUE(opened);
      },
      "the call did not return");
  // A quick call returns its value and adds no failure.
  EXPECT_EQ(Promptly([] { return 7; }, {}), 7);
}

TEST(Endless, NeverEnds) {
  Endless source('z');
  std::istream in(&source);
  // 200,000 bytes exceed the 65,536-byte buffer, so the stream refills several times.
  std::string got(200'000, '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(got, std::string(got.size(), 'z'));
  EXPECT_FALSE(in.eof());
}

}  // namespace
}  // namespace commons::testkit
