// Job records, the job document, the update pipeline and the child runner.
#pragma once

#include <chrono>
#include <cstdint>

#include "ota/src/ota_config.h"

namespace ota {

int create_ota_job(ota_context* ctxt);
void destroy_ota_job(ota_job** job);
int parse_vexil_job(const char* text, ota_job* job);
int get_job_type(const cJSON* doc, int32_t* type);
int get_artifact_size(const cJSON* doc, uint64_t* size);
int get_job_log_level(const cJSON* doc);
int get_artifact_uri(const cJSON* doc, char** uri);
void error_log_publish(ota_context* ctxt, const char* text);
int download_artifact(ota_context* ctxt);
int validate_artifact_md5(ota_job* job);
int validate_path_md5(const char* path, const char* expected);
int extract_downloaded_artifact(ota_job* job, const char* dir);
int extract_tar(const char* archive, const char* dir);
int execute_install_script(const char* dir, const char* script);
int process_single_job_json(ota_context* ctxt);

// A heap copy of text that /bin/sh reads back as exactly one word.
char* shell_quote(const char* text);

// Runs a command line through /bin/sh with the agent's time limit and, when
// max_file_bytes is not 0, that bound on every file it writes (a bound past
// the largest the kernel honours, 2^63 - 1 bytes, sets none).
int run_cmd_in_shell(const char* cmd, uint64_t max_file_bytes = 0);
// Runs a command with the agent's time limit (ota_limits.child_run).
int run_child_cmd(char* const argv[]);
// Runs a command that may take at most `limit` before its process group is
// ended and, when max_file_bytes is not 0, write no file past that many bytes
// (as run_cmd_in_shell).
int run_child_cmd(char* const argv[], std::chrono::milliseconds limit, uint64_t max_file_bytes = 0);

}  // namespace ota
