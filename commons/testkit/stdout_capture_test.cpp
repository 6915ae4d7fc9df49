/*
 * Checks that CaptureStdout collects writes made straight to the descriptor and through stdio,
 * including more than a pipe holds. It then checks that standard output points at the same file as
 * before.
 */
#include "commons/testkit/stdout_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace commons::testkit {
namespace {

// Identifies what standard output points at by device and inode, compared before and after a
// capture.
struct stat Stdout() {
  struct stat st {};
  EXPECT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  return st;
}

TEST(CaptureStdout, TakesStdioAndTheDescriptorThenPutsStdoutBack) {
  const struct stat before = Stdout();
  const std::string big(200'000, 'b');  // more than a pipe holds
  const std::string out = CaptureStdout([&] {
    (void)!::write(STDOUT_FILENO, "descriptor\n", 11);
    // Held in stdio's buffer until the capture flushes it.
    std::printf("stdio %d\n", 1);
    std::fputs(big.c_str(), stdout);
  });
  EXPECT_EQ(out, "descriptor\nstdio 1\n" + big);
  const struct stat after = Stdout();
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A function that writes nothing gives empty text.
  EXPECT_EQ(CaptureStdout([] {}), "");
}

}  // namespace
}  // namespace commons::testkit
