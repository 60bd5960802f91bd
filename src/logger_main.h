// logger_main: the program's start-up, the serial device set-up, the link
// reset, the time base and the acquisition loop (main() is in main.cpp).
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include <termios.h>

#include "link.h"

extern int fd2;

enum yurnlog_state_t : int { IDLE = 0, GET_CONFIG = 1, GET_RT = 2 };
extern int yurnlog_state;

void print_usage();
[[nodiscard]] int setup_serial_fd(const char* path);
void serial_params(termios* term, speed_t baud);
int set_port_read_min_size(int fd, int min);
[[nodiscard]] int is_fd_socket(int fd);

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

// The loop's and the start-up's state as at start-up, for tests and fuzzers.
void logger_main_state_reset();

// Runs the program; main() returns what this returns.
int logger_main(int argc, char** argv);
