// serial_device: opening the ECU's device, setting it up, and finding it
// again.
//
// A logger left in a car must survive the USB adapter: a device that goes
// away is closed, and opened again when it comes back, by the same path.
#include "board/serial_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line/link.h"
#include "pellomar_version.h"
#include "sys.h"

// ------------------------------------------------ state (all of the module's)
serial_device_state_t serial_device_state;
serial_device_settings_t serial_device_settings;

void serial_device_state_reset() {
    serial_device_state = {};
}

void serial_device_settings_reset() {
    serial_device_settings = {};
}
// ---------------------------------------------------------------------------

void serial_params(termios* term, speed_t baud) {
    std::memset(term, 0, sizeof *term);
    term->c_cflag = baud | CS8 | CLOCAL | CREAD;
    cfsetispeed(term, baud);
    cfsetospeed(term, baud);
    term->c_cc[VEOF] = 4;
    term->c_cc[VTIME] = 0;
    term->c_cc[VMIN] = 4;
}

int set_port_read_min_size(int fd, int min) {
    termios t{};
    const int r = sys_calls.tcgetattr(fd, &t);
    if (r != 0) return r;
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    t.c_cc[VTIME] = 1;
    const int s = sys_calls.tcsetattr(fd, TCSANOW, &t);
    if (s != 0) fputs("ERROR: set_port_read_min_size( .. tcsetattr() )\n", stderr);
    return s;
}

int is_fd_socket(int fd) {
    struct stat st {};
    if (sys_calls.fstat(fd, &st) != 0) return 0;
    return S_ISSOCK(st.st_mode) ? 1 : 0;
}

// Raw 19200 8N1, and the driver's low-latency mode: most USB serial adapters
// otherwise hold the tail of a reply for up to 16 ms, which costs about a
// quarter of the samples the line can carry. Drivers without it (a
// pseudo-terminal, a pipe) refuse the ioctl, and that is fine.
static void configure_serial_fd(int fd, const char* path) {
    if (is_fd_socket(fd)) return;
    serial_params(&serial_device_state.newtio, B19200);
    (void)sys_calls.tcflush(fd, TCIFLUSH);
    // Not a terminal, or a driver that refuses the settings: the line may
    // run at the wrong speed, which is worth a word.
    if (sys_calls.tcsetattr(fd, TCSANOW, &serial_device_state.newtio) != 0)
        fprintf(stderr, "ECU device %s: cannot set 19200 baud 8N1 raw: %s\n", path,
                strerror(errno));
    (void)set_port_read_min_size(fd, 16);
    serial_struct ss{};
    if (sys_calls.ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)sys_calls.ioctl(fd, TIOCSSERIAL, &ss);
    }
}

// The device is this logger's alone: two loggers on one adapter would
// interleave their requests and each take the other's answers. flock keeps
// out a second logger whoever it runs as; TIOCEXCL keeps out any other
// program that is not root. Held by someone else: -1 with errno EBUSY,
// before anything was sent or set on the line.
static int open_serial_path(const char* path) {
    const int fd =
        sys_calls.openat(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (sys_calls.flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        sys_calls.close(fd);
        errno = EBUSY;
        return -1;
    }
    if (sys_calls.isatty(fd)) (void)sys_calls.ioctl(fd, TIOCEXCL, nullptr);
    return fd;
}

// Once, when the device turns out to be held: the logger then waits, a
// look every pass, and never sends a byte until it has the device.
static void note_device_in_use(const char* path) {
    if (serial_device_state.ecu_device_in_use) return;
    serial_device_state.ecu_device_in_use = true;
    fprintf(stderr,
            "ECU device %s is in use by another program (another logger?); waiting until it "
            "is free\n",
            path);
}

// A device that cannot be opened: the system's reason, and for a lack of
// permission who grants it (serial devices belong to the group dialout).
static void report_open_failure(const char* path) {
    const int e = errno;
    if (*path == '\0')
        fprintf(stderr, "%s\n", strerror(e));
    else if (e == EACCES || e == EPERM)
        fprintf(stderr,
                "%s: %s: serial devices belong to the group dialout; add this user to it "
                "(sudo adduser \"$USER\" dialout) and log in again\n",
                path, strerror(e));
    else
        fprintf(stderr, "%s: %s\n", path, strerror(e));
}

int setup_serial_fd(const char* path) {
    if (std::strcmp(path, "-") == 0) {
        fputs("using stdin because sdevname is -\n", stderr);
        return 0;
    }
    printf(PELLOMAR_START_TAG " attempt open serial %s\n", path);
    const int fd = open_serial_path(path);
    if (fd < 0) {
        report_open_failure(path);
        STOP = 1;
        return -1;
    }
    configure_serial_fd(fd, path);
    return fd;
}

// A path that leads to no serial line (a regular file, /dev/null, a
// directory given by mistake) would seem to work: writes vanish and reads
// end at once, so the device would be lost and back many times a second.
// It is said once, and looked at again every few seconds, for the day the
// path leads to the adapter (a udev link made later, a mistake mended).
//
// What the opened device is when it is no serial line; nullptr when it is
// one, or a socket (which stands in for one).
static const char* not_a_serial_line(int fd) {
    struct stat st {};
    if (sys_calls.fstat(fd, &st) != 0) return "it cannot be examined";
    if (S_ISSOCK(st.st_mode)) return nullptr;
    termios t{};
    if (S_ISCHR(st.st_mode) && sys_calls.tcgetattr(fd, &t) == 0) return nullptr;
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISCHR(st.st_mode)) return "a character device that takes no terminal settings";
    return "no terminal";
}

enum class ecu_open { opened, failed, not_serial, in_use };

// Opens the ECU device as fd1 and sets it up. failed leaves errno; a device
// that is no serial line is closed again, and said the first time.
static ecu_open open_ecu_device(const char* path) {
    const int fd = open_serial_path(path);
    if (fd < 0 && errno == EBUSY) {
        // Taken once it is free, by the loop, as a device that came back.
        note_device_in_use(path);
        return ecu_open::in_use;
    }
    if (fd < 0 && errno != EISDIR) return ecu_open::failed;
    const char* what = fd < 0 ? "a directory" : not_a_serial_line(fd);
    if (what != nullptr) {
        if (fd >= 0) sys_calls.close(fd);
        if (!serial_device_state.ecu_device_not_serial)
            fprintf(stderr, "ECU device %s is no serial line: %s; looking at it again every %d s\n",
                    path, what, NOT_SERIAL_RETRY_S);
        serial_device_state.ecu_device_not_serial = true;
        return ecu_open::not_serial;
    }
    configure_serial_fd(fd, path);
    comm_device_opened(fd);
    serial_device_state.ecu_device_not_serial = false;
    return ecu_open::opened;
}

bool setup_ecu_device(const char* path) {
    serial_device_settings.ecu_device_path = path;
    serial_device_settings.ecu_device_is_stdin = std::strcmp(path, "-") == 0;
    if (serial_device_settings.ecu_device_is_stdin) {
        comm_device_opened(setup_serial_fd(path));
        return true;
    }
    printf(PELLOMAR_START_TAG " attempt open serial %s\n", path);
    switch (open_ecu_device(path)) {
    case ecu_open::opened:
        return true;
    case ecu_open::not_serial:
    case ecu_open::in_use:
        comm_device_absent(serial_device_state.ecu_device_in_use ? EBUSY : ENOTTY);
        serial_device_state.ecu_device_loss_reported = true;
        return true;
    case ecu_open::failed:
    default:
        report_open_failure(path);
        return false;
    }
}

void ecu_device_note_loss() {
    if (!link_state.comm_device_lost || serial_device_state.ecu_device_loss_reported) return;
    serial_device_state.ecu_device_loss_reported = true;
    fprintf(stderr, "ECU device %s lost: %s\n", serial_device_settings.ecu_device_path,
            strerror(link_state.comm_device_lost_errno));
    if (!serial_device_settings.ecu_device_is_stdin) comm_device_close();
}

ecu_device_status ecu_device_ready() {
    if (!link_state.comm_device_lost) return ecu_device_status::usable;
    if (serial_device_settings.ecu_device_is_stdin) return ecu_device_status::absent;
    if (open_ecu_device(serial_device_settings.ecu_device_path) != ecu_open::opened) {
        // The next look is a few seconds away: nothing to say meanwhile.
        if (serial_device_state.ecu_device_not_serial)
            serial_device_state.ecu_device_loss_reported = true;
        return ecu_device_status::absent;
    }
    serial_device_state.ecu_device_loss_reported = false;
    if (serial_device_state.ecu_device_in_use)
        fprintf(stderr, "ECU device %s is free now; taken\n",
                serial_device_settings.ecu_device_path);
    else
        fprintf(stderr, "ECU device %s is back\n", serial_device_settings.ecu_device_path);
    serial_device_state.ecu_device_in_use = false;
    return ecu_device_status::back;
}

void ecu_device_release() {
    if (fd1 > 0 && sys_calls.isatty(fd1)) (void)sys_calls.ioctl(fd1, TIOCNXCL, nullptr);
}
