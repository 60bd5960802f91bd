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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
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
// The path leads to something that is no serial line; said once.
static bool ecu_device_not_serial = false;
// Another program holds the device: told once, looked at every pass.
static bool ecu_device_in_use = false;
// The ECU answers, but its identity replies are refused: the reason told,
// and when (a reminder at most once a minute, not a line every pass).
static comm_refusal idle_refusal_told = comm_refusal::none;
static timespec idle_refusal_told_at;

void logger_main_state_reset() {
    fd2 = -1;
    yurnlog_state = IDLE;
    newtio = termios{};
    RT_starttime = timespec{};
    ecu_device_path = nullptr;
    ecu_device_is_stdin = false;
    ecu_device_loss_reported = false;
    ecu_device_not_serial = false;
    ecu_device_in_use = false;
    idle_refusal_told = comm_refusal::none;
    idle_refusal_told_at = timespec{};
}
// ---------------------------------------------------------------------------

static constexpr char usage_text[] =
    "usage: ./" PELLOMAR_NAME " /dev/serialdevice\n"
    "continuing with wired in devicename (and 19200,8n1)\n"
    "Redirect stderr and stdout (must be included in any report).\n"
    "\n"
    "  " PELLOMAR_NAME " [--keep-free SIZE] [--] [DEVICE [SECOND-DEVICE]]\n"
    "  DEVICE            the ECU's serial device (default /dev/ttyUSB0); - reads standard input\n"
    "  SECOND-DEVICE     another serial device, opened and set up the same way;\n"
    "                    a name beginning with \\ means none\n"
    "  --keep-free SIZE  keep SIZE bytes free (suffix K, M or G) by deleting the oldest\n"
    "                    closed recordings in its working directory\n"
    "  --                ends the options\n"
    "  --version         prints the version\n"
    "  -h, --help        prints this text\n"
    "\n" PELLOMAR_NAME " is the work of its authors and comes without warranty of any kind.\n"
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

// The device is this logger's alone: two loggers on one adapter would
// interleave their requests and each take the other's answers. flock keeps
// out a second logger whoever it runs as; TIOCEXCL keeps out any other
// program that is not root. Held by someone else: -1 with errno EBUSY,
// before anything was sent or set on the line.
static int open_serial_path(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    if (isatty(fd)) (void)ioctl(fd, TIOCEXCL);
    return fd;
}

// Once, when the device turns out to be held: the logger then waits, a
// look every pass, and never sends a byte until it has the device.
static void note_device_in_use(const char* path) {
    if (ecu_device_in_use) return;
    ecu_device_in_use = true;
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
static constexpr int NOT_SERIAL_RETRY_S = 3;

// What the opened device is when it is no serial line; nullptr when it is
// one, or a socket (which stands in for one).
static const char* not_a_serial_line(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "it cannot be examined";
    if (S_ISSOCK(st.st_mode)) return nullptr;
    termios t{};
    if (S_ISCHR(st.st_mode) && tcgetattr(fd, &t) == 0) return nullptr;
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
        if (fd >= 0) close(fd);
        if (!ecu_device_not_serial)
            fprintf(stderr, "ECU device %s is no serial line: %s; looking at it again every %d s\n",
                    path, what, NOT_SERIAL_RETRY_S);
        ecu_device_not_serial = true;
        return ecu_open::not_serial;
    }
    configure_serial_fd(fd, path);
    fd1 = fd;
    ecu_device_not_serial = false;
    return ecu_open::opened;
}

// The ECU device at start-up: false when it cannot be opened. One that is
// no serial line is taken as lost, to be looked at again.
static bool setup_ecu_device(const char* path) {
    if (std::strcmp(path, "-") == 0) {
        fd1 = setup_serial_fd(path);
        return true;
    }
    printf(PELLOMAR_START_TAG " attempt open serial %s\n", path);
    switch (open_ecu_device(path)) {
    case ecu_open::opened:
        return true;
    case ecu_open::not_serial:
    case ecu_open::in_use:
        fd1 = -1;
        comm_device_lost = true;
        comm_device_lost_errno = ecu_device_in_use ? EBUSY : ENOTTY;
        ecu_device_loss_reported = true;
        return true;
    case ecu_open::failed:
    default:
        report_open_failure(path);
        return false;
    }
}

void comm_init() {
    triggerframe_link_reset();
    link_reset();
    yurnlog_block_rewind();
    capture_link_reset();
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
    if (open_ecu_device(ecu_device_path) != ecu_open::opened) {
        // The next look is a few seconds away: nothing to say meanwhile.
        if (ecu_device_not_serial) ecu_device_loss_reported = true;
        return false;
    }
    comm_device_lost = false;
    ecu_device_loss_reported = false;
    if (ecu_device_in_use)
        fprintf(stderr, "ECU device %s is free now; taken\n", ecu_device_path);
    else
        fprintf(stderr, "ECU device %s is back\n", ecu_device_path);
    ecu_device_in_use = false;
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
static constexpr useconds_t PAUSE_NOT_SERIAL = NOT_SERIAL_RETRY_S * 1000000U;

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

// An IDLE pass that opened nothing. Silence is said every pass; an ECU that
// answers with replies that are not taken is said once, with the reason,
// and then at most once a minute while it goes on.
static void say_idle_without_ecu(comm_refusal why) {
    static constexpr int32_t REMINDER_MS = 60000;
    if (why == comm_refusal::none) {
        idle_refusal_told = comm_refusal::none;
        printf("(%d) IDLE: ecu not responding, likely OFFLINE\n\r",
               get_RT_elapsedtime_since_start());
        return;
    }
    if (why == idle_refusal_told && comm_elapsed_ms(idle_refusal_told_at) < REMINDER_MS) return;
    idle_refusal_told = why;
    clock_gettime(CLOCK_MONOTONIC, &idle_refusal_told_at);
    printf("(%d) IDLE: ecu answers, but its reply is not taken: %s\n\r",
           get_RT_elapsedtime_since_start(), comm_refusal_text(why));
}

// How a recording ends when an exchange failed: silence, or a reply refused.
static void say_recording_ends(const char* state) {
    if (comm_last_refusal == comm_refusal::none)
        printf("(%d) %s: ecu stopped responding, closing yurnlog %s\n\r",
               get_RT_elapsedtime_since_start(), state, yurnlog_filename);
    else
        printf("(%d) %s: ecu reply not taken (%s), closing yurnlog %s\n\r",
               get_RT_elapsedtime_since_start(), state, comm_refusal_text(comm_last_refusal),
               yurnlog_filename);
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
                idle_refusal_told = comm_refusal::none;
                yurnlog_state = GET_CONFIG;
                pause = PAUSE_NONE;
                notify_recording_started(yurnlog_filename);
            } else if (opened == YURNLOG_NO_FILE) {
                pause = PAUSE_NO_FILE;
            } else if (!STOP && !ecu_device_in_use) {
                // A device that is gone asked nothing: no reply was refused.
                say_idle_without_ecu(comm_device_lost ? comm_refusal::none : comm_last_refusal);
                if (!comm_device_lost) {
                    (void)yurnlog_TF_enter_receiver_flush();
                    pause = PAUSE_OFFLINE;
                } else if (ecu_device_not_serial) {
                    pause = PAUSE_NOT_SERIAL;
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
                say_recording_ends("GET_CONFIG");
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
                say_recording_ends("GET_RT");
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

// Standard output goes out a line at a time, so that each line reaches the
// journal (or whoever reads a pipe) when it is printed, not a buffer later.
static char stdout_buffer[BUFSIZ];

// The journal stores a line that holds a carriage return as binary ("[57B
// blob data]"), so on a stream that is the journal the "\n\r" that some
// messages end with loses its "\r". Such a stream is the one that
// $JOURNAL_STREAM names by its device and inode; everywhere else the output
// stays as it is.
struct journal_stream {
    int fd;
    bool after_line_feed;
};
static journal_stream journal_out{STDOUT_FILENO, false};
static journal_stream journal_err{STDERR_FILENO, false};

static bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

static ssize_t journal_write(void* cookie, const char* buf, size_t size) {
    auto* js = static_cast<journal_stream*>(cookie);
    size_t from = 0;
    for (size_t i = 0; i < size; ++i) {
        const bool drop = buf[i] == '\r' && js->after_line_feed;
        js->after_line_feed = buf[i] == '\n';
        if (!drop) continue;
        if (!write_all(js->fd, buf + from, i - from)) return -1;
        from = i + 1;
    }
    if (!write_all(js->fd, buf + from, size - from)) return -1;
    return static_cast<ssize_t>(size);
}

static bool is_journal_stream(int fd, const char* journal) {
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    return journal != nullptr && std::sscanf(journal, "%llu:%llu", &dev, &ino) == 2 &&
           fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Called before anything is printed.
static void set_up_standard_output() {
    const char* journal = getenv("JOURNAL_STREAM");
    const cookie_io_functions_t to_journal{nullptr, journal_write, nullptr, nullptr};
    if (is_journal_stream(STDOUT_FILENO, journal)) {
        if (FILE* f = fopencookie(&journal_out, "w", to_journal)) stdout = f;
    }
    if (is_journal_stream(STDERR_FILENO, journal)) {
        if (FILE* f = fopencookie(&journal_err, "w", to_journal)) {
            setvbuf(f, nullptr, _IONBF, 0);
            stderr = f;
        }
    }
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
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
    set_up_standard_output();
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
    if (!setup_ecu_device(device)) return 1;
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
    // A pseudo-terminal that another process keeps open would stay closed
    // to everyone but root after us.
    if (fd1 > 0 && isatty(fd1)) (void)ioctl(fd1, TIOCNXCL);
    fflush(stdout);
    return 0;
}
