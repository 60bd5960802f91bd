// logger_main: start-up, the serial device, and the acquisition loop.
//
// The loop waits for the ECU, opens a recording when it answers, stores its
// configuration, then stores realtime samples back to back until the ECU
// stops answering; then the file is completed and closed and waiting starts
// again. A logger left in a car must also survive the ignition and the USB
// adapter: termination writes what is pending before exiting, and a device
// that goes away is opened again when it comes back.
#include "logger_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "header.h"
#include "link.h"
#include "logfile.h"
#include "pellomar_version.h"
#include "triggerframe.h"

// ------------------------------------------------ state (all of the module's)
int fd2 = -1;
int yurnlog_state = IDLE;

static termios newtio;
static timespec RT_starttime;
// The ECU device as named on the command line, for opening it again.
static const char* ecu_device_path = nullptr;
// Named "-": standard input, which is not opened again once it has gone.
static bool ecu_device_is_stdin = false;
static bool ecu_device_loss_reported = false;

void logger_main_state_reset() {
    fd2 = -1;
    yurnlog_state = IDLE;
    newtio = termios{};
    RT_starttime = timespec{};
    ecu_device_path = nullptr;
    ecu_device_loss_reported = false;
}
// ---------------------------------------------------------------------------

static constexpr char usage_text[] =
    "usage: ./" PELLOMAR_NAME " /dev/serialdevice\n"
    "continuing with wired in devicename (and 19200,8n1)\n"
    "Redirect stderr and stdout (must be included in any report).\n" PELLOMAR_NAME
    " is the work of its authors and comes without warranty of any kind.\n"
    "Use it only on engines and vehicles that you are entitled to monitor.\n";

void print_usage() {
    puts(usage_text);
}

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
    const int r = tcgetattr(fd, &t);
    if (r != 0) return r;
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    t.c_cc[VTIME] = 1;
    const int s = tcsetattr(fd, TCSANOW, &t);
    if (s != 0) fputs("ERROR: set_port_read_min_size( .. tcsetattr() )\n", stderr);
    return s;
}

int is_fd_socket(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    return S_ISSOCK(st.st_mode) ? 1 : 0;
}

// Raw 19200 8N1, and the driver's low-latency mode: most USB serial adapters
// otherwise hold the tail of a reply for up to 16 ms, which costs about a
// quarter of the samples the line can carry. Drivers without it (a
// pseudo-terminal, a pipe) refuse the ioctl, and that is fine.
static void configure_serial_fd(int fd) {
    if (is_fd_socket(fd)) return;
    serial_params(&newtio, B19200);
    (void)tcflush(fd, TCIFLUSH);
    (void)tcsetattr(fd, TCSANOW, &newtio);
    (void)set_port_read_min_size(fd, 16);
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &ss);
    }
}

static int open_serial_path(const char* path) {
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
}

int setup_serial_fd(const char* path) {
    if (std::strcmp(path, "-") == 0) {
        fputs("using stdin because sdevname is -\n", stderr);
        return 0;
    }
    printf(PELLOMAR_START_TAG " attempt open serial %s\n", path);
    const int fd = open_serial_path(path);
    if (fd < 0) {
        perror(path);
        STOP = 1;
        return -1;
    }
    configure_serial_fd(fd);
    return fd;
}

void comm_init() {
    link_reset();
    sp = yurnlog_sector;
    RT_sample_size = 0;
}

void set_RT_startime() {
    clock_gettime(CLOCK_MONOTONIC, &RT_starttime);
}

int32_t get_RT_elapsedtime_since_start() {
    return comm_elapsed_ms(RT_starttime);
}

void yurnlog_write_pending_close_log_go_IDLE() {
    if (yurnlog_sector_freespace() < 510) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    yurnlog_close_file();
    comm_init();
    yurnlog_state = IDLE;
}

// Once per loss: close the dead descriptor so that the adapter's old device
// node can go away, and say so.
static void note_device_loss() {
    if (!comm_device_lost || ecu_device_loss_reported) return;
    ecu_device_loss_reported = true;
    fprintf(stderr, "ECU device %s lost: %s\n", ecu_device_path, strerror(comm_device_lost_errno));
    if (ecu_device_is_stdin || fd1 < 0) return;
    close(fd1);
    fd1 = -1;
}

// true when the device can be talked to; opens it again, quietly, when it
// was lost. Standard input, once gone, is not coming back.
static bool ecu_device_ready() {
    if (!comm_device_lost) return true;
    if (ecu_device_is_stdin) return false;
    const int fd = open_serial_path(ecu_device_path);
    if (fd < 0) return false;
    configure_serial_fd(fd);
    fd1 = fd;
    comm_device_lost = false;
    ecu_device_loss_reported = false;
    fprintf(stderr, "ECU device %s is back\n", ecu_device_path);
    comm_init();
    return true;
}

// The loop's pauses. No ECU: 200 ms of reply wait plus 50 ms gives a try
// about every 250 ms; after a recording ends, 250 ms before the next try.
static constexpr useconds_t PAUSE_NONE = 0;
static constexpr useconds_t PAUSE_OFFLINE = 50000;
static constexpr useconds_t PAUSE_CLOSED = 250000;

void mainloop_processing() {
    set_RT_startime();
    while (!STOP) {
        useconds_t pause = PAUSE_CLOSED;
        bool ok = true;
        switch (yurnlog_state) {
        case IDLE:
            comm_init();
            if (ecu_device_ready() && yurnlog_getecudetails_store()) {
                yurnlog_state = GET_CONFIG;
                pause = PAUSE_NONE;
            } else if (!STOP) {
                printf("(%d) IDLE: ecu not responding, likely OFFLINE\n\r",
                       get_RT_elapsedtime_since_start());
                if (!comm_device_lost) {
                    (void)yurnlog_TF_enter_receiver_flush();
                    pause = PAUSE_OFFLINE;
                }
            }
            break;
        case GET_CONFIG:
            ok = yurnlog_getconfig_store();
            if (ok) {
                yurnlog_state = GET_RT;
                set_RT_startime();
                pause = PAUSE_NONE;
            } else if (!STOP) {
                printf("(%d) GET_CONFIG: ecu stopped responding, closing yurnlog %s\n\r",
                       get_RT_elapsedtime_since_start(), yurnlog_filename);
                yurnlog_write_pending_close_log_go_IDLE();
            }
            break;
        case GET_RT:
            RT_timestamp_cnt = get_RT_elapsedtime_since_start();
            ok = yurnlog_getrealtime_store();
            if (ok) {
                pause = PAUSE_NONE;
            } else if (!STOP) {
                printf("(%d) GET_RT: ecu stopped responding, closing yurnlog %s\n\r",
                       get_RT_elapsedtime_since_start(), yurnlog_filename);
                yurnlog_write_pending_close_log_go_IDLE();
            }
            break;
        default:
            break;
        }
        note_device_loss();
        // Between exchanges: a slow card may take a while over a sync, and no
        // reply is waiting meanwhile.
        yurnlog_sync_if_due();
        if (STOP) break;
        usleep(pause);
    }
}

static void on_terminate(int) {
    STOP = 1;
}

// No SA_RESTART: a signal must cut short the loop's pauses and the reply
// wait's poll, so that the program ends within about a second.
static void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A socket peer that goes away must show up as a write error, not kill us.
    signal(SIGPIPE, SIG_IGN);
}

// Started with standard input, output or error closed (by some service
// managers, nohup or cron set-ups), the next open would take that number:
// the device would pass for standard input, or a log file would get what
// is printed. Each missing one is opened on /dev/null before anything else.
static void make_standard_descriptors_exist() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free number, which is fd: those below exist.
        (void)open("/dev/null", O_RDWR);
    }
}

int logger_main(int argc, char** argv) {
    make_standard_descriptors_exist();
    const char* device = "/dev/ttyUSB0";
    if (argc < 2) {
        print_usage();
    } else {
        const char* first = argv[1];
        if (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0) {
            print_usage();
            return 0;
        }
        if (std::strcmp(first, "--version") == 0) {
            puts(PELLOMAR_NAME " " PELLOMAR_VERSION);
            return 0;
        }
        device = first;
    }
    install_signal_handlers();
    // The C library reads the time zone data (and allocates for it) the first
    // time it converts a time; do that now, not when the first recording opens.
    tzset();
    ecu_device_path = device;
    ecu_device_is_stdin = std::strcmp(device, "-") == 0;
    fd1 = setup_serial_fd(device);
    if (fd1 < 0) return 1;
    const char* second = argc > 2 ? argv[2] : "\\";
    if (second[0] == '\\') {
        fd2 = -1;
    } else {
        fd2 = setup_serial_fd(second);
        if (fd2 < 0) return 1;
    }

    comm_init();
    yurnlog_state = IDLE;
    mainloop_processing();

    // Terminated: what the block buffer holds goes out as a completed block,
    // and the file is synced and closed, before the exit.
    if (yurnlog_state != IDLE) yurnlog_write_pending_close_log_go_IDLE();
    fflush(stdout);
    return 0;
}
