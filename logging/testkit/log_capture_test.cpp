/*
 * Checks three things: a capture keeps only its own logger's formatted lines, captures on one
 * logger each see just what arrives while they live, and WaitForLine blocks for a line logged on
 * another thread but matches whole lines only.
 */
#include "logging/testkit/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/logger.h"

namespace logging::testkit {
namespace {

using namespace std::chrono_literals;

using Lines = std::vector<std::string>;

TEST(LogCapture, KeepsTheLinesOfItsLoggerOnly) {
  LogCapture capture("capture-test-a");
  GetLogger("capture-test-a").Info("first %d", 1);
  GetLogger("capture-test-other").Info("not mine");
  GetLogger("capture-test-a").Error("second");
  // The "%d" is formatted with 1, giving "[INFO]-first 1"; the line sent to capture-test-other
  // never shows up.
  EXPECT_EQ(capture.Lines(), (Lines{"[INFO]-first 1", "[ERROR]-second"}));
}

// Each capture sees what reaches the logger while it is attached; one that
// went no longer counts, and the logger goes on with the other.
TEST(LogCapture, CapturesComeAndGoOnOneLogger) {
  LogCapture lasting("capture-test-b");
  {
    LogCapture brief("capture-test-b");
    GetLogger("capture-test-b").Info("both");
    EXPECT_EQ(brief.Lines(), Lines{"[INFO]-both"});
  }
  GetLogger("capture-test-b").Warn("after");
  // Created after "after" was logged, late sees only "last"; lasting still keeps all three lines
  // after brief has gone.
  LogCapture late("capture-test-b");
  GetLogger("capture-test-b").Info("last");
  EXPECT_EQ(lasting.Lines(), (Lines{"[INFO]-both", "[WARN]-after", "[INFO]-last"}));
  EXPECT_EQ(late.Lines(), Lines{"[INFO]-last"});
}

TEST(LogCapture, WaitsForALineFromAnotherThread) {
  LogCapture capture("capture-test-c");
  std::thread writer([] {
    GetLogger("capture-test-c").Info("early");
    GetLogger("capture-test-c").Info("awaited");
  });
  // The predicate is rechecked on each append, so the earlier "early" line alone does not end the
  // wait.
  EXPECT_TRUE(capture.WaitForLine("[INFO]-awaited", 10s));
  writer.join();
  EXPECT_FALSE(capture.WaitForLine("[INFO]-never", 50ms));
  EXPECT_FALSE(capture.WaitForLine("[INFO]-await", 0ms)) << "whole lines only";
}

}  // namespace
}  // namespace logging::testkit
