// serial_device: the ECU's serial device and the second device.
//
// Opening a device, taking it for this logger alone, raw 19200 8N1 with the
// driver's low-latency mode, and the device's life after start-up: its loss
// told once and its descriptor closed, its return (or the end of another
// program's hold on it) found by the loop's looks, a path that leads to no
// serial line looked at again every few seconds. Below the loop, above the
// link, which it tells when the device is opened, absent or closed.
#pragma once

#include <termios.h>

// All of the module's state, reset in one (serial_device_state_reset).
struct serial_device_state_t {
    // The terminal settings applied to a device.
    termios newtio;
    // The loss of the device told (once per loss).
    bool ecu_device_loss_reported;
    // The path leads to something that is no serial line; said once.
    bool ecu_device_not_serial;
    // Another program holds the device: told once, looked at every pass.
    bool ecu_device_in_use;
};
extern serial_device_state_t serial_device_state;

// The module's settings, which its reset leaves alone
// (serial_device_settings_reset puts them back): the ECU device as named on
// the command line, for opening it again, and whether that is "-", standard
// input, which is not opened again once it has gone.
struct serial_device_settings_t {
    const char* ecu_device_path = nullptr;
    bool ecu_device_is_stdin;
};
extern serial_device_settings_t serial_device_settings;

// Raw 8N1 at the speed code baud, everything else zero.
void serial_params(termios* term, speed_t baud);
// The read minimum of an open device (VTIME a tenth of a second).
int set_port_read_min_size(int fd, int min);
[[nodiscard]] int is_fd_socket(int fd);
// Opens and sets up a device; 0 for "-" (standard input, as it is), -1
// (with STOP set) when it cannot be opened.
[[nodiscard]] int setup_serial_fd(const char* path);

// The ECU device at start-up, named path, opened as fd1: false when it
// cannot be opened. One that is no serial line, or that another program
// holds, is taken as lost, to be looked at again by ecu_device_ready.
[[nodiscard]] bool setup_ecu_device(const char* path);

// A path that leads to no serial line is looked at again this often.
inline constexpr int NOT_SERIAL_RETRY_S = 3;

// Once per loss: the loss said, and the dead descriptor closed so that the
// adapter's old device node can go away.
void ecu_device_note_loss();
// Whether the ECU device can be talked to: usable, back (opened again,
// quietly, after a loss: the link is to be reset on it), or absent.
// Standard input, once gone, is not coming back.
enum class ecu_device_status { usable, back, absent };
[[nodiscard]] ecu_device_status ecu_device_ready();
// At the end: a pseudo-terminal that another process keeps open would
// stay closed to everyone but root after us.
void ecu_device_release();

// The state (the settings stay) as at start-up, for tests and fuzzers.
void serial_device_state_reset();
void serial_device_settings_reset();
