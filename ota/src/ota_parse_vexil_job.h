// Job records, the job document, the update pipeline and the child runner.
#pragma once

#include <cstdint>

#include "ota/src/ota_config.h"

namespace ota {

constexpr int OTA_CHILD_POLLS = 1000;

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
// A URL handed to wget: http:// or https:// only, so it can never be an option.
bool artifact_uri_allowed(const char* uri);

int run_cmd_in_shell(const char* cmd);
int run_child_cmd(char* const argv[]);
// run_child_cmd with its own poll limit (one poll a second).
int run_child_cmd_polls(char* const argv[], int polls);

}  // namespace ota
