// Helpers shared by the agent's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commons/testkit/temp_dir.h"
#include "ota/src/ota_config.h"

namespace ota::testing {

// Time limits that the tests give the agent stretch by this factor under the
// sanitizers, which slow every process start and system call.
#ifdef LW_SANITIZE
constexpr int kSlowdown = 2;
#else
constexpr int kSlowdown = 1;
#endif

// A fresh global context with its semaphores, and the log captured in a file
// of a folder of the test's own.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ota_msg_lvl = OTA_LOG_DEBUG;
    ota_limits = ota_wait_limits{};
    init_ota_global_ctxt(&ota_ctxt);
    ASSERT_EQ(init_ota_semaphores(&ota_ctxt), 0);
    memset(ota_ctxt.error_log, 0, sizeof ota_ctxt.error_log);
    log_path_ = dir_ + "/log.txt";
    log_fd = fopen(log_path_.c_str(), "w+");
    ASSERT_NE(log_fd, nullptr);
    setvbuf(log_fd, nullptr, _IONBF, 0);
  }

  void TearDown() override {
    free_ota_ctxt(&ota_ctxt);
    if (log_fd) fclose(log_fd);
    log_fd = nullptr;
    ota_msg_lvl = OTA_LOG_DEBUG;
    ota_limits = ota_wait_limits{};
  }

  std::string Log() const { return ReadFile(log_path_); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  commons::testkit::TempDir tmp_{"ota-test"};
  const std::string dir_ = tmp_.path().string();
  std::string log_path_;
};

}  // namespace ota::testing
