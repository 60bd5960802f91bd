// logger_main: start-up and the acquisition loop.
//
// The loop waits for the ECU, opens a recording when it answers, stores its
// configuration, then stores realtime samples back to back until the ECU
// stops answering; then the file is completed and closed and waiting starts
// again. A logger left in a car must also survive the ignition and the USB
// adapter: termination writes what is pending before exiting, and a device
// that goes away (serial_device finds it again) gets a fresh link.
#include "board/logger_main.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "board/console.h"
#include "board/notify.h"
#include "board/serial_device.h"
#include "card/logfile.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "pellomar_version.h"
#include "record/capture.h"
#include "record/header.h"
#include "sys.h"

// ------------------------------------------------ state (all of the module's)
logger_main_state_t logger_main_state;

void logger_main_state_reset() {
    logger_main_state = {};
}

void logger_reset_all() {
    if (yurnlogfd >= 0) yurnlog_close_file();
    sys_state_reset();
    triggerframe_state_reset();
    link_state_reset();
    lognames_state_reset();
    logblock_state_reset();
    logdir_state_reset();
    logorder_state_reset();
    logsent_state_reset();
    cardcare_state_reset();
    logfile_state_reset();
    header_state_reset();
    capture_state_reset();
    notify_state_reset();
    serial_device_state_reset();
    console_state_reset();
    logger_main_state_reset();
}

void logger_settings_reset_all() {
    sys_settings_reset();
    link_settings_reset();
    cardcare_settings_reset();
    logfile_settings_reset();
    serial_device_settings_reset();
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

void comm_init() {
    triggerframe_link_reset();
    link_reset();
    yurnlog_block_rewind();
    capture_link_reset();
}

void set_RT_startime() {
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &logger_main_state.RT_starttime);
}

int32_t get_RT_elapsedtime_since_start() {
    return sys_elapsed_ms(logger_main_state.RT_starttime);
}

void yurnlog_write_pending_close_log_go_IDLE() {
    if (yurnlog_sector_freespace() < 510) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    yurnlog_close_file();
    comm_init();
    logger_main_state.yurnlog_state = IDLE;
}

// true when the device can be talked to. One opened again after a loss
// gets a fresh link.
static bool ecu_device_usable() {
    const ecu_device_status status = ecu_device_ready();
    if (status == ecu_device_status::back) comm_init();
    return status != ecu_device_status::absent;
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
    switch (logger_main_state.yurnlog_state) {
    case GET_CONFIG:
        return NOTIFY_READING_CONFIG;
    case GET_RT:
        return NOTIFY_RECORDING;
    default:
        if (serial_device_state.ecu_device_in_use) return NOTIFY_DEVICE_IN_USE;
        return link_state.comm_device_lost ? NOTIFY_DEVICE_LOST : NOTIFY_WAITING;
    }
}

// An IDLE pass that opened nothing. Silence is said every pass; an ECU that
// answers with replies that are not taken is said once, with the reason,
// and then at most once a minute while it goes on.
static void say_idle_without_ecu(comm_refusal why) {
    static constexpr int32_t REMINDER_MS = 60000;
    if (why == comm_refusal::none) {
        logger_main_state.idle_refusal_told = comm_refusal::none;
        printf("(%d) IDLE: ecu not responding, likely OFFLINE\n\r",
               get_RT_elapsedtime_since_start());
        return;
    }
    if (why == logger_main_state.idle_refusal_told &&
        sys_elapsed_ms(logger_main_state.idle_refusal_told_at) < REMINDER_MS)
        return;
    logger_main_state.idle_refusal_told = why;
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &logger_main_state.idle_refusal_told_at);
    printf("(%d) IDLE: ecu answers, but its reply is not taken: %s\n\r",
           get_RT_elapsedtime_since_start(), comm_refusal_text(why));
}

// How a recording ends when an exchange failed: silence, or a reply refused.
static void say_recording_ends(const char* state) {
    if (link_state.comm_last_refusal == comm_refusal::none)
        printf("(%d) %s: ecu stopped responding, closing yurnlog %s\n\r",
               get_RT_elapsedtime_since_start(), state, yurnlog_filename);
    else
        printf("(%d) %s: ecu reply not taken (%s), closing yurnlog %s\n\r",
               get_RT_elapsedtime_since_start(), state,
               comm_refusal_text(link_state.comm_last_refusal), yurnlog_filename);
}

void mainloop_processing() {
    set_RT_startime();
    while (!STOP) {
        useconds_t pause = PAUSE_CLOSED;
        bool ok = true;
        switch (logger_main_state.yurnlog_state) {
        case IDLE: {
            comm_init();
            const int opened = ecu_device_usable() ? yurnlog_getecudetails_store() : YURNLOG_NO_ECU;
            if (opened == YURNLOG_OPENED) {
                logger_main_state.idle_refusal_told = comm_refusal::none;
                logger_main_state.yurnlog_state = GET_CONFIG;
                pause = PAUSE_NONE;
                notify_recording_started(yurnlog_filename);
            } else if (opened == YURNLOG_NO_FILE) {
                pause = PAUSE_NO_FILE;
            } else if (!STOP && !serial_device_state.ecu_device_in_use) {
                // A device that is gone asked nothing: no reply was refused.
                say_idle_without_ecu(link_state.comm_device_lost ? comm_refusal::none
                                                                 : link_state.comm_last_refusal);
                if (!link_state.comm_device_lost) {
                    (void)yurnlog_TF_enter_receiver_flush();
                    pause = PAUSE_OFFLINE;
                } else if (serial_device_state.ecu_device_not_serial) {
                    pause = PAUSE_NOT_SERIAL;
                }
            }
            break;
        }
        case GET_CONFIG:
            ok = yurnlog_getconfig_store();
            if (ok) {
                logger_main_state.yurnlog_state = GET_RT;
                set_RT_startime();
                pause = PAUSE_NONE;
            } else if (!STOP) {
                say_recording_ends("GET_CONFIG");
                yurnlog_write_pending_close_log_go_IDLE();
            }
            break;
        case GET_RT:
            ok = yurnlog_getrealtime_store_since(&logger_main_state.RT_starttime);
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
        ecu_device_note_loss();
        // Between exchanges: a slow card may take a while over a sync, and no
        // reply is waiting meanwhile.
        yurnlog_sync_if_due();
        // The file removed under it, or the directory replaced: a new
        // recording in the directory at the path, at once.
        if (logger_main_state.yurnlog_state != IDLE && yurnlog_tend_if_due()) {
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
    if (!setup_ecu_device(device)) return 1;
    const char* second = at + 1 < argc ? argv[at + 1] : "\\";
    if (second[0] == '\\') {
        logger_main_state.fd2 = -1;
    } else {
        logger_main_state.fd2 = setup_serial_fd(second);
        if (logger_main_state.fd2 < 0) return 1;
    }

    comm_init();
    logger_main_state.yurnlog_state = IDLE;
    notify_ready(device);
    mainloop_processing();
    notify_stopping();

    // Terminated: what the block buffer holds goes out as a completed block,
    // and the file is synced and closed, before the exit.
    if (logger_main_state.yurnlog_state != IDLE) yurnlog_write_pending_close_log_go_IDLE();
    ecu_device_release();
    fflush(stdout);
    return 0;
}
