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
#include "notify.h"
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
    "Redirect stderr and stdout (must be included in any report).\n"
    "options, before the device: --keep-free SIZE  keep SIZE bytes free (suffix K, M or G)\n"
    "  by deleting the oldest closed recordings in its working directory\n" PELLOMAR_NAME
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
static void configure_serial_fd(int fd, const char* path) {
    if (is_fd_socket(fd)) return;
    serial_params(&newtio, B19200);
    (void)tcflush(fd, TCIFLUSH);
    // Not a terminal, or a driver that refuses the settings: the line may
    // run at the wrong speed, which is worth a word.
    if (tcsetattr(fd, TCSANOW, &newtio) != 0)
        fprintf(stderr, "ECU device %s: cannot set 19200 baud 8N1 raw: %s\n", path,
                strerror(errno));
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
    configure_serial_fd(fd, path);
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
    configure_serial_fd(fd, ecu_device_path);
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
// The ECU answered but no file could be made (a read-only or full card, a
// missing directory): the recording starts over from IDLE about once a
// second, so it begins within a second or two of the card being usable.
static constexpr useconds_t PAUSE_NO_FILE = 900000;

// For the service manager's status line.
static notify_activity loop_activity() {
    switch (yurnlog_state) {
    case GET_CONFIG:
        return NOTIFY_READING_CONFIG;
    case GET_RT:
        return NOTIFY_RECORDING;
    default:
        return comm_device_lost ? NOTIFY_DEVICE_LOST : NOTIFY_WAITING;
    }
}

void mainloop_processing() {
    set_RT_startime();
    while (!STOP) {
        useconds_t pause = PAUSE_CLOSED;
        bool ok = true;
        switch (yurnlog_state) {
        case IDLE: {
            comm_init();
            const int opened = ecu_device_ready() ? yurnlog_getecudetails_store() : YURNLOG_NO_ECU;
            if (opened == YURNLOG_OPENED) {
                yurnlog_state = GET_CONFIG;
                pause = PAUSE_NONE;
                notify_recording_started(yurnlog_filename);
            } else if (opened == YURNLOG_NO_FILE) {
                pause = PAUSE_NO_FILE;
            } else if (!STOP) {
                printf("(%d) IDLE: ecu not responding, likely OFFLINE\n\r",
                       get_RT_elapsedtime_since_start());
                if (!comm_device_lost) {
                    (void)yurnlog_TF_enter_receiver_flush();
                    pause = PAUSE_OFFLINE;
                }
            }
            break;
        }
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
                notify_sample_stored();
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
        // The file removed under it, or the directory replaced: a new
        // recording in the directory at the path, at once.
        if (yurnlog_state != IDLE && yurnlog_tend_if_due()) {
            yurnlog_write_pending_close_log_go_IDLE();
            pause = PAUSE_NONE;
        }
        notify_tick(loop_activity());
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

// SIZE for --keep-free: a number of bytes with an optional K, M or G
// (powers of 1024). false for anything else.
bool parse_size(const char* text, uint64_t* bytes) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    unsigned shift = 0;
    switch (*p) {
    case '\0':
        break;
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        return false;
    }
    if (*p != '\0' && *++p != '\0') return false;
    if (shift != 0 && v > (UINT64_MAX >> shift)) return false;
    *bytes = v << shift;
    return true;
}

static int usage_error(const char* what, const char* arg) {
    fprintf(stderr, PELLOMAR_NAME ": %s%s%s\n", what, arg ? " " : "", arg ? arg : "");
    print_usage();
    return 2;
}

int logger_main(int argc, char** argv) {
    make_standard_descriptors_exist();
    // Options come first; the first argument that does not begin with "--"
    // is the device, as it always was ("--" ends the options).
    int at = 1;
    uint64_t keep_free = 0;
    const char* keep_free_text = nullptr;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        const char* arg = argv[at];
        if (std::strcmp(arg, "--") == 0) {
            ++at;
            break;
        }
        if (std::strcmp(arg, "--help") == 0) {
            print_usage();
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            puts(PELLOMAR_NAME " " PELLOMAR_VERSION);
            return 0;
        }
        const char* value = nullptr;
        if (std::strncmp(arg, "--keep-free=", 12) == 0) {
            value = arg + 12;
        } else if (std::strcmp(arg, "--keep-free") == 0) {
            if (at + 1 == argc) return usage_error("--keep-free needs a SIZE", nullptr);
            value = argv[++at];
        } else {
            return usage_error("unknown option", arg);
        }
        if (!parse_size(value, &keep_free))
            return usage_error("--keep-free takes bytes with K, M or G, not", value);
        keep_free_text = value;
    }
    const char* device = "/dev/ttyUSB0";
    if (at >= argc) {
        print_usage();
    } else {
        if (at == 1 && std::strcmp(argv[at], "-h") == 0) {
            print_usage();
            return 0;
        }
        device = argv[at];
    }
    // Where the logger starts is where its files go, by that path for as
    // long as it runs: a card pulled and put back is found there again.
    yurnlog_set_log_dir(nullptr);
    // More than the card can ever have free would delete every recording.
    if (!yurnlog_keep_free_fits(keep_free, keep_free_text)) return 2;
    yurnlog_set_keep_free(keep_free);
    install_signal_handlers();
    (void)notify_init();
    // The C library reads the time zone data (and allocates for it) the first
    // time it converts a time; do that now, not when the first recording opens.
    tzset();
    ecu_device_path = device;
    ecu_device_is_stdin = std::strcmp(device, "-") == 0;
    fd1 = setup_serial_fd(device);
    if (fd1 < 0) return 1;
    const char* second = at + 1 < argc ? argv[at + 1] : "\\";
    if (second[0] == '\\') {
        fd2 = -1;
    } else {
        fd2 = setup_serial_fd(second);
        if (fd2 < 0) return 1;
    }

    comm_init();
    yurnlog_state = IDLE;
    notify_ready(device);
    mainloop_processing();
    notify_stopping();

    // Terminated: what the block buffer holds goes out as a completed block,
    // and the file is synced and closed, before the exit.
    if (yurnlog_state != IDLE) yurnlog_write_pending_close_log_go_IDLE();
    fflush(stdout);
    return 0;
}
