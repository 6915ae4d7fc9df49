/*
 * Table tests for ParseCommandLine: the accepted spellings and bases of the port option, where
 * parsing stops, and the exact complaint, followed by the usage text, for each kind of bad
 * argument.
 */
#include "functions/linkwarden/flags.h"

#include <gtest/gtest.h>

namespace linkwarden {
namespace {

TEST(CommandLineTest, PortForms) {
  // "0x22b8" is 2·4096 + 2·256 + 11·16 + 8 = 8888; "010" is octal, so 8; with no arguments the
  // default 8883 stays.
  struct {
    std::vector<std::string> args;
    int64_t port;
  } cases[] = {
      {{}, 8883},
      {{"-mqtt port=8884"}, 8884},
      {{"-mqtt port", "8884"}, 8884},
      {{"--mqtt port=8885"}, 8885},
      {{"--mqtt port", "0x22b8"}, 8888},
      {{"-mqtt port=010"}, 8},
      {{"-mqtt port=0b11"}, 3},
      {{"-mqtt port=1_000"}, 1000},
      {{"-mqtt port=-1"}, -1},
      {{"stray", "-mqtt port=1"}, 8883},  // parsing stops at the first non-option
      {{"--", "-mqtt port=1"}, 8883},
      {{"-mqtt port=9", "-mqtt port=10"}, 10},
  };
  for (const auto& c : cases) {
    const auto cl = ParseCommandLine("linkwarden", c.args);
    EXPECT_FALSE(cl.exit) << cl.complaint;
    // The first argument names the failing row; the empty row prints nothing.
    EXPECT_EQ(cl.mqttPort, c.port) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(CommandLineTest, BadOptionsEndWithComplaintAndUsage) {
  // The usage text is pinned exactly, and every expected complaint below ends with it.
  const std::string usage = Usage("linkwarden");
  EXPECT_EQ(usage,
            "Usage of linkwarden:\n  -mqtt port int\n    \tdefines the mqtt port to be used in this system "
            "(default 8883)\n");
  // "08" is a parse error, not a range error, because the leading zero makes it octal; help rows
  // expect the usage alone.
  struct {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-port=1"}, "flag provided but not defined: -port\n" + usage},
      {{"-mqtt port=abc"}, "invalid value \"abc\" for flag -mqtt port: parse error\n" + usage},
      {{"-mqtt port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -mqtt port: value out of range\n" + usage},
      {{"-mqtt port"}, "flag needs an argument: -mqtt port\n" + usage},
      {{"-mqtt port=08"}, "invalid value \"08\" for flag -mqtt port: parse error\n" + usage},
      {{"---x"}, "bad flag syntax: ---x\n" + usage},
      {{"-h"}, usage},
      {{"-help"}, usage},
  };
  for (const auto& c : cases) {
    const auto cl = ParseCommandLine("linkwarden", c.args);
    // Every row, help included, must set exit.
    EXPECT_TRUE(cl.exit) << c.args[0];
    EXPECT_EQ(cl.complaint, c.complaint);
  }
}

}  // namespace
}  // namespace linkwarden
