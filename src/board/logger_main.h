// logger_main: the program's start-up with its command line, the link
// reset, the time base and the acquisition loop (main() is in main.cpp; the
// devices are serial_device's, the standard streams console's).
#pragma once

#include <cstdint>
#include <ctime>

#include "line/link.h"

enum yurnlog_state_t : int { IDLE = 0, GET_CONFIG = 1, GET_RT = 2 };

// All of the module's state, reset in one (logger_main_state_reset).
struct logger_main_state_t {
    // The second device, -1 for none.
    int fd2 = -1;
    int yurnlog_state = IDLE;
    // The time base.
    timespec RT_starttime;
    // The ECU answers, but its identity replies are refused: the reason
    // told, and when (a reminder at most once a minute, not a line every
    // pass).
    comm_refusal idle_refusal_told{}; // none
    timespec idle_refusal_told_at;
};
extern logger_main_state_t logger_main_state;

void print_usage();

// The link reset, each module's own part of it (triggerframe_link_reset,
// link_reset, yurnlog_block_rewind, capture_link_reset): CRCs, receiver,
// send queue, retry counter, the device's unread input, block cursor,
// sample size.
void comm_init();

void set_RT_startime();
[[nodiscard]] int32_t get_RT_elapsedtime_since_start();
void mainloop_processing();
void yurnlog_write_pending_close_log_go_IDLE();

// A SIZE of --keep-free: bytes, with an optional K, M or G suffix.
[[nodiscard]] bool parse_size(const char* text, uint64_t* bytes);

// The loop's state as at start-up, for tests and fuzzers.
void logger_main_state_reset();

// Every module's state as at start-up, each through the module's own reset
// (a recording still open closed first, so that its descriptor does not
// leak), for tests and fuzzers that run many cases in one process. The
// settings (the seam, time limits, keep-free) stay as they are set.
void logger_reset_all();
// Every module's settings as at start-up: the real system calls behind
// sys_calls, the default limits, no keep-free.
void logger_settings_reset_all();

// Runs the program; main() returns what this returns.
int logger_main(int argc, char** argv);
