// Arbitrary bytes as the job document the job service sends, kept as the
// message callback keeps it (with a terminator) and parsed into a job that
// still holds an earlier job's URL. An accepted document yields a complete
// job; a refused one says so with the agent's own code.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "commons/testkit/fuzz_check.h"
#include "ota/src/ota_parse_vexil_job.h"

namespace {

using commons::testkit::Check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line is formatted, quoting the document, and dropped.
  ota::log_fd = std::fopen("/dev/null", "w");
  Check(ota::log_fd != nullptr, "/dev/null opens");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The document sets the agent's log level; start each from the most verbose.
  ota::ota_msg_lvl = ota::OTA_LOG_TRACE;
  ota::ota_job job{};
  job.artifact_uri = strdup("http://earlier.example/artifact.tar.gz");
  const int rc = ota::parse_vexil_job(text.c_str(), &job);
  if (rc == 0) {
    Check(strnlen(job.artifact_md5, sizeof job.artifact_md5) < sizeof job.artifact_md5,
          "the digest text ends within its field");
    Check(job.platform_software == 1 || job.platform_software == 2, "a known job type");
    Check(job.artifact_bytes > 0, "an artifact has a size");
    Check(job.artifact_uri != nullptr, "an artifact has a URL");
    Check(ota::ota_msg_lvl <= ota::OTA_LOG_NONE, "a known log level");
  } else {
    Check(rc == ota::OTA_ERR_INVALID || rc == ota::OTA_ERR_NO_MEMORY, "the agent's own code");
  }
  free(job.artifact_uri);
  return 0;
}
