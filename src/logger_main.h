// logger_main: the program's entry point, the serial device set-up, the input
// pump of the receiver, the time base and the acquisition loop.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include <termios.h>

// Set when the program is to end: a device could not be opened at start-up,
// or SIGTERM, SIGINT or SIGHUP arrived. The loop runs while it is 0.
extern volatile std::sig_atomic_t STOP;
extern int fd2;

enum yurnlog_state_t : int { IDLE = 0, GET_CONFIG = 1, GET_RT = 2 };
extern int yurnlog_state;

void print_usage();
[[nodiscard]] int setup_serial_fd(const char* path);
void serial_params(termios* term, speed_t baud);
int set_port_read_min_size(int fd, int min);
[[nodiscard]] int is_fd_socket(int fd);

// One read of at most 32 bytes fed to the receiver; returns what read returned.
inline constexpr size_t RECV_CHUNK_SIZE = 32;
ssize_t handle_input_from_source(int fd);

void set_RT_startime();
[[nodiscard]] int32_t get_RT_elapsedtime_since_start();
void mainloop_processing();
void yurnlog_write_pending_close_log_go_IDLE();

// Runs the program; main() returns what this returns.
int logger_main(int argc, char** argv);
