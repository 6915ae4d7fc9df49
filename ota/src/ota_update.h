// Time stamps, the hand-over between two agents and the pid file.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "ota/src/ota_config.h"

namespace ota {

void get_curr_time(char* buf);

int do_parent_init(ota_context* ctxt);
void ota_parent_sig_handler(int signo, siginfo_t* info, void* uctx);
int notify_parent(ota_context* ctxt);
// Tests the predecessor once a second, at most ota_limits.parent_exit_tests
// times; 0 once it is gone or a zombie.
int ota_wait_parent_exit(ota_context* ctxt);
// True when pid names no process any more or one that has exited but was not
// yet reaped.
bool ota_pid_exited(pid_t pid);

int create_pid_file(ota_context* ctxt);
// Removes the pid file only while it still holds this process's id: after a
// hand-over it holds the successor's.
int remove_pid_file(ota_context* ctxt);

}  // namespace ota
