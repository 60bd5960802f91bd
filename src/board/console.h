// console: standard input, output and error made fit for a service.
//
// Before anything is printed: the three standard descriptors made to exist,
// standard output line-buffered, and both streams adapted to the journal
// when they lead to it.
#pragma once

#include <cstdio>
#include <unistd.h>

// Where a stream to the journal writes, and whether the last byte written
// was a line feed (the "\r" after one is dropped).
struct journal_stream {
    int fd;
    bool after_line_feed;
};
// All of the module's state, reset in one (console_state_reset).
struct console_state_t {
    journal_stream journal_out{STDOUT_FILENO, false};
    journal_stream journal_err{STDERR_FILENO, false};
};
extern console_state_t console_state;

// Started with standard input, output or error closed (by some service
// managers, nohup or cron set-ups), the next open would take that number:
// the device would pass for standard input, or a log file would get what
// is printed. Each missing one is opened on /dev/null before anything else.
void make_standard_descriptors_exist();
// Standard output a line at a time, and the journal's streams where
// $JOURNAL_STREAM names them. Called before anything is printed.
void set_up_standard_output();

// The state as at start-up, for tests.
void console_state_reset();
