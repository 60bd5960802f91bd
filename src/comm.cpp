// comm: the ECU link and the yurnlog file.
//
// The link half sends escaped, checksummed command frames one byte per
// write and waits for the reply in poll(), so that a logger waiting on a
// silent ECU sleeps instead of spinning a core. The file half fills one
// 512-byte block buffer with checksummed records and writes it whole, so a
// file is always a whole number of blocks and a reader can resynchronise
// at any block boundary. All state is static and fixed in size.
#include "comm.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "logger_main.h"
#include "triggerframe.h"

// ====================================================================== link

com_t com;
ringbuf comm_sndbuf;
uint8_t comm_sndbuf_store[COMM_SNDBUF_SIZE];
int fd1 = -1;
bool comm_device_lost = false;
int comm_device_lost_errno = 0;
comm_syscalls comm_sys = {::write, ::pwrite, ::fdatasync};

// Errors after which the device will not come back by itself: the adapter
// was unplugged (EIO, ENXIO, ENODEV) or the peer closed its end (EPIPE).
static bool errno_means_device_gone(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE || e == EBADF;
}

static void comm_note_device_gone(int e) {
    if (!comm_device_lost) comm_device_lost_errno = e;
    comm_device_lost = true;
}

int comm_snd_ringbuf_flush() {
    for (;;) {
        const int b = ringbuf_shift(&comm_sndbuf);
        if (b == RINGBUF_EMPTY) return 1;
        const auto byte = static_cast<uint8_t>(b);
        ssize_t r;
        do {
            r = comm_sys.write(fd1, &byte, 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) {
            if (r < 0 && errno_means_device_gone(errno)) comm_note_device_gone(errno);
            return 0;
        }
    }
}

// ============================================================ receive timer

static timespec receive_starttime;
static uint16_t v3_serial_timeout;

static int64_t comm_elapsed_ns(const timespec& from) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec - from.tv_sec) * 1000000000 +
           (static_cast<int64_t>(now.tv_nsec) - from.tv_nsec);
}

int32_t comm_elapsed_ms(const timespec& from) {
    return static_cast<int32_t>(comm_elapsed_ns(from) / 1000000);
}

void comm_set_receive_timeout(uint16_t ms) {
    clock_gettime(CLOCK_MONOTONIC, &receive_starttime);
    v3_serial_timeout = ms;
}

int comm_receive_timeout_passed() {
    const int32_t e = comm_elapsed_ms(receive_starttime);
    return (e > v3_serial_timeout || e < 0) ? 1 : 0;
}

// Blocks until the device has bytes, reports trouble, or the reply deadline
// comes, and feeds what arrived to the receiver. false when the wait must
// end now because the device is gone; a signal only shortens one poll, so
// an exchange under way still gets its reply.
static bool comm_wait_and_pump() {
    if (fd1 < 0 || comm_device_lost) return false;
    // One millisecond past the limit, since exactly the limit is not yet late.
    int wait_ms = v3_serial_timeout - comm_elapsed_ms(receive_starttime) + 1;
    if (wait_ms < 1) wait_ms = 1;
    pollfd p{fd1, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r <= 0) return true; // deadline or signal: the caller looks at the clock
    if (p.revents & POLLIN) {
        const ssize_t got = handle_input_from_source(fd1);
        if (got > 0) return true;
        // Readable with nothing to read is the end of the stream (a closed pipe
        // or a hung-up terminal); asking again would spin.
        int waiting = 0;
        if (got == 0) (void)ioctl(fd1, FIONREAD, &waiting);
        if ((got == 0 && waiting == 0) || (got < 0 && errno_means_device_gone(errno))) {
            comm_note_device_gone(got == 0 ? ENODEV : errno);
            return false;
        }
        return true;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        comm_note_device_gone((p.revents & POLLNVAL) ? EBADF : EIO);
        return false;
    }
    return true;
}

// ================================================================ exchanges

uint8_t TF_resend_count;

// A USB serial adapter hands a reply over about once a millisecond, a few
// bytes at a time, so waking for every piece of an 80-byte sample costs some
// forty wake-ups (and most of the logger's CPU). The realtime samples come
// back to back with the same size, so the time the last good reply to the
// same command took tells when the next one can be complete: the wait sleeps
// until shortly before then and takes the reply in a few reads. The margin
// keeps the end flag from waiting on us, so the sample rate stays that of the
// wire; on an unpaced line the prediction is near zero and nothing sleeps.
static uint8_t comm_last_cmd;
static int32_t comm_last_reply_us = -1; // -1: no good reply to predict from
static constexpr int32_t COMM_PREDICT_MARGIN_US = 2000;

static void comm_sleep_until_reply_is_due(uint8_t cmd) {
    if (cmd != comm_last_cmd || comm_last_reply_us < 0) return;
    const int32_t early = comm_last_reply_us - COMM_PREDICT_MARGIN_US;
    if (early < 1000) return;
    timespec until = receive_starttime;
    until.tv_nsec += static_cast<long>(early) * 1000;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    // A signal cuts the sleep short; the wait then goes on as usual.
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

uint8_t TF_send_1byte_cmd(uint8_t cmd) {
    ringbuf_push_bytestuff_updatecrc(&comm_sndbuf, cmd);
    const uint16_t crc = com.tx_crc;
    ringbuf_push_bytestuff(&comm_sndbuf, static_cast<uint8_t>(crc & 0xFF));
    ringbuf_push_bytestuff(&comm_sndbuf, static_cast<uint8_t>(crc >> 8));
    ringbuf_push_HDLC_END_commcrc_ffff();
    (void)comm_snd_ringbuf_flush();
    comm_set_receive_timeout(COMM_REPLY_TIMEOUT_MS);
    if (com.rx_status != RX_OK && com.rx_status != RX_BAD) comm_sleep_until_reply_is_due(cmd);
    for (;;) {
        if (com.rx_status == RX_OK || com.rx_status == RX_BAD) break;
        if (comm_receive_timeout_passed()) break;
        if (!comm_wait_and_pump()) break;
    }
    comm_last_cmd = cmd;
    comm_last_reply_us = com.rx_status == RX_OK
                             ? static_cast<int32_t>(comm_elapsed_ns(receive_starttime) / 1000)
                             : -1;
    return com.rx_status;
}

// Every attempt queues the whole body again (prefix included) as a new frame
// with a fresh check, so a retry asks for the same thing as the first try.
static int tf_send_with_retries(const uint8_t* prefix, size_t prefix_len, uint8_t a, uint8_t b) {
    TF_resend_count = 0;
    for (;;) {
        for (size_t i = 0; i < prefix_len; ++i)
            ringbuf_push_bytestuff_updatecrc(&comm_sndbuf, prefix[i]);
        ringbuf_push_bytestuff_updatecrc(&comm_sndbuf, a);
        const uint8_t s = TF_send_1byte_cmd(b);
        if (s == RX_OK) return 1;
        if (s != RX_BAD || TF_resend_count > 2 || STOP) return 0;
        ++TF_resend_count;
        fprintf(stderr, "TF2 CRC ERROR, retrying; cnt %d\n\r", TF_resend_count);
        triggerframe_init();
    }
}

int TF_send_2byte_cmd(uint8_t a, uint8_t b) {
    return tf_send_with_retries(nullptr, 0, a, b);
}

int TF_get_config_page(uint8_t page) {
    static constexpr uint8_t prefix[] = {0xFF};
    return tf_send_with_retries(prefix, sizeof prefix, page, 0xF4);
}

int TF_get_EEPROM_page(uint8_t page) {
    return TF_send_2byte_cmd(page, 0xF5);
}

int yurnlog_TF_enter_receiver_flush() {
    constexpr size_t len = sizeof TF_RECEIVER_MODE_STRING - 1;
    static_assert(len == 10);
    if (fd1 < 0) return 0;
    ssize_t r;
    do {
        r = comm_sys.write(fd1, TF_RECEIVER_MODE_STRING, len);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno_means_device_gone(errno)) comm_note_device_gone(errno);
    return r == static_cast<ssize_t>(len) ? 1 : 0;
}

void comm_init() {
    ringbuf_init(&comm_sndbuf, comm_sndbuf_store, COMM_SNDBUF_SIZE);
    com.tx_crc = CRC16_INIT;
    triggerframe_init();
    sp = yurnlog_sector;
    TF_resend_count = 0;
    comm_last_reply_us = -1; // a new link or recording: nothing to predict from
    if (fd1 >= 0) (void)tcflush(fd1, TCIFLUSH);
}

// ========================================================= log block writer

uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
uint8_t* sp = yurnlog_sector;
uint16_t pagecrc;
int yurnlogfd = 0;
char yurnlog_filename[YURNLOG_FILENAME_MAX + 1];
uint32_t yurnlog_sync_count;
uint32_t yurnlog_blocks_written;

// Bytes of whole blocks in the open file: where the next block goes, and
// where the file is cut back to when a write fails part-way.
static off_t yurnlog_file_size;
static bool yurnlog_unsynced;
static bool yurnlog_dir_unsynced;
static timespec yurnlog_last_sync;

void sector_write(uint8_t byte) {
    *sp++ = byte;
}

void sector_write_update_crc(uint8_t byte) {
    sector_write(byte);
    pagecrc = _crc16_update(pagecrc, byte);
}

void sector_write_crc_init() {
    sector_write(YURNLOG_RECORD_START);
    pagecrc = CRC16_INIT;
}

static void sector_write_crc() {
    const uint16_t crc = pagecrc;
    sector_write(static_cast<uint8_t>(crc & 0xFF));
    sector_write(static_cast<uint8_t>(crc >> 8));
}

void sp_puts(const char* s) {
    while (*s) *sp++ = static_cast<uint8_t>(*s++);
}

void sp_putss(const char* s1, const char* s2) {
    sp_puts(s1);
    sp_puts(s2);
}

void sp_putc(char c) {
    *sp++ = static_cast<uint8_t>(c);
}

void sp_putss_c(const char* s1, const char* s2, char c) {
    sp_putss(s1, s2);
    sp_putc(c);
}

char* itoa(char* buf, uint32_t value, uint8_t base, int width) {
    char scratch[20];
    size_t n = 0;
    do {
        const auto d = static_cast<uint8_t>(value % base);
        scratch[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value != 0 && n < sizeof scratch);
    const size_t m = static_cast<size_t>(width < 0 ? -width : width);
    while (n < m && n < sizeof scratch) scratch[n++] = width < 0 ? '0' : ' ';
    for (size_t i = 0; i < n; ++i) buf[i] = scratch[n - 1 - i];
    buf[n] = '\0';
    return buf;
}

uint16_t yurnlog_sector_freespace() {
    return static_cast<uint16_t>(YURNLOG_BLOCK_LAST + 1 - static_cast<size_t>(sp - yurnlog_sector));
}

void sector_clr_to_end() {
    uint8_t* const end = yurnlog_sector + YURNLOG_BLOCK_LAST + 1;
    if (sp < end) std::memset(sp, 0, static_cast<size_t>(end - sp));
    yurnlog_sector[YURNLOG_BLOCK_SIZE - 1] = YURNLOG_BLOCK_END;
    sp = yurnlog_sector;
}

void yurnlog_write_block() {
    ssize_t r = -1;
    int err = EBADF;
    if (yurnlogfd > 0) {
        do {
            r = comm_sys.pwrite(yurnlogfd, yurnlog_sector, YURNLOG_BLOCK_SIZE, yurnlog_file_size);
        } while (r < 0 && errno == EINTR);
        err = errno;
    }
    if (r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE)) {
        yurnlog_file_size += static_cast<off_t>(YURNLOG_BLOCK_SIZE);
        ++yurnlog_blocks_written;
        yurnlog_unsynced = true;
        return;
    }
    fprintf(stderr, "write error during blockwrite %d bytes, res=%d\n",
            static_cast<int>(YURNLOG_BLOCK_SIZE), static_cast<int>(r));
    fprintf(stderr, "yurnlog %s: block at offset %lld lost (%s); file kept at %lld bytes\n",
            yurnlog_filename, static_cast<long long>(yurnlog_file_size),
            r < 0 ? strerror(err) : "short write", static_cast<long long>(yurnlog_file_size));
    // A torn block would make every later block unreadable at its offset.
    if (r > 0) (void)ftruncate(yurnlogfd, yurnlog_file_size);
}

// ------------------------------------------------------------- file names
// Name: SERIAL-YYYY.MM.DD-hh.mm.ss.yurnlog, at most 40 characters with the
// serial cut to 12. A second recording within the same second gets
// SERIAL-...-hh.mm.ss_N.yurnlog, which sorts right after the first. A serial
// of 11 or 12 characters leaves no room for "_N": it is cut to 10 and
// followed by '~', so the name still sorts after the first one, but also
// after that serial's later recordings (listing order is then not the order
// of recording; the header's time tells).
static char yurnlog_name_serial[YURNLOG_NAME_SERIAL_MAX + 1];
static char yurnlog_name_time[20]; // YYYY.MM.DD-hh.mm.ss
static constexpr char yurnlog_name_ext[] = ".yurnlog";
static constexpr char yurnlog_clash_suffixes[] = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

static void yurnlog_compose_name(int clash) {
    sp = reinterpret_cast<uint8_t*>(yurnlog_filename);
    if (clash == 0) {
        sp_putss_c(yurnlog_name_serial, "", '-');
        sp_putss(yurnlog_name_time, yurnlog_name_ext);
    } else {
        const size_t room = YURNLOG_FILENAME_MAX - (sizeof yurnlog_name_time - 1) -
                            (sizeof yurnlog_name_ext - 1) - 3; // separator, '_', suffix
        const size_t len = std::strlen(yurnlog_name_serial);
        char cut[YURNLOG_NAME_SERIAL_MAX + 1];
        std::memcpy(cut, yurnlog_name_serial, std::min(len, room));
        cut[std::min(len, room)] = '\0';
        sp_putss_c(cut, "", len > room ? '~' : '-');
        sp_putss_c(yurnlog_name_time, "", '_');
        sp_putc(yurnlog_clash_suffixes[clash - 1]);
        sp_puts(yurnlog_name_ext);
    }
    *sp = '\0';
    sp = yurnlog_sector;
}

static_assert(YURNLOG_NAME_SERIAL_MAX + 1 + 19 + sizeof yurnlog_name_ext - 1 ==
              YURNLOG_FILENAME_MAX);

void yurnlog_create_file() {
    if (yurnlogfd > 0) return;
    int fd = -1;
    for (int clash = 0; clash < static_cast<int>(sizeof yurnlog_clash_suffixes); ++clash) {
        if (clash > 0) yurnlog_compose_name(clash);
        fd = open(yurnlog_filename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd >= 0 || errno != EEXIST) break;
    }
    const int err = errno;
    printf("creating yurnlog %s\n\r", yurnlog_filename);
    if (fd < 0) fprintf(stderr, "yurnlog %s: cannot create: %s\n", yurnlog_filename, strerror(err));
    yurnlogfd = fd;
    yurnlog_file_size = 0;
    yurnlog_unsynced = false;
    yurnlog_dir_unsynced = fd > 0;
    yurnlog_last_sync = timespec{};
}

// The new file's name lives in the directory: without this a power cut can
// keep the data but lose the name.
static void yurnlog_sync_dir_once() {
    if (!yurnlog_dir_unsynced) return;
    const int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    yurnlog_dir_unsynced = false;
}

static void yurnlog_sync_now() {
    (void)comm_sys.fdatasync(yurnlogfd);
    yurnlog_sync_dir_once();
    clock_gettime(CLOCK_MONOTONIC, &yurnlog_last_sync);
    yurnlog_unsynced = false;
    ++yurnlog_sync_count;
}

void yurnlog_sync_if_due() {
    if (yurnlogfd <= 0 || !yurnlog_unsynced) return;
    if (yurnlog_last_sync.tv_sec != 0 || yurnlog_last_sync.tv_nsec != 0) {
        if (comm_elapsed_ms(yurnlog_last_sync) < YURNLOG_SYNC_INTERVAL_MS) return;
    }
    yurnlog_sync_now();
}

void yurnlog_close_file() {
    if (yurnlogfd > 0) {
        (void)fsync(yurnlogfd);
        yurnlog_sync_dir_once();
        close(yurnlogfd);
        ++yurnlog_sync_count;
    }
    yurnlogfd = 0;
}

// ===================================================== identity and header

ecu_info_t ecu_info;

const TF_ecui_row TF_ecui[TF_ECUI_ROWS] = {
    {3, 0xF2, reinterpret_cast<uint8_t*>(ecu_info.serial_number), ECU_SERIAL_LEN},
    {2, 0xF2, reinterpret_cast<uint8_t*>(ecu_info.compilation_time), ECU_COMPTIME_LEN},
    {5, 0xF2, reinterpret_cast<uint8_t*>(ecu_info.signature), ECU_SIGNATURE_LEN},
    {4, 0xF2, ecu_info.details_block, ECU_DETAILS_LEN},
};

void fill_string_ringbuf_shift_empty(uint8_t* dest, size_t dest_size) {
    // The ring holds the reply from the start of its storage; its last byte is
    // not part of the text. Longer replies are cut at the field.
    const uint16_t c = triggerframe.ring.count;
    if (c == 0) return;
    std::memcpy(dest, triggerframe.store, std::min<size_t>(c - 1U, dest_size));
}

int TF_get_and_fill_ecudetails() {
    for (const TF_ecui_row& row : TF_ecui) {
        if (!TF_send_2byte_cmd(row.cmd_lo, row.cmd_hi)) return 0;
        fill_string_ringbuf_shift_empty(row.dest, row.dest_size);
        triggerframe_init();
    }
    ecu_info.compile_options = ecu_info.details_block[ECU_COMPILE_OPTIONS_OFFSET];
    return 1;
}

// An identity text as a header value: up to its NUL or the field's end, with
// control characters replaced so that no reply can add, split or end a line.
static void sp_put_header_text(const char* text, size_t field_size) {
    for (size_t i = 0; i < field_size && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        sp_putc(c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
    }
    sp_putc('\n');
}

// The serial as a file name part: printable ASCII only, no path separators,
// never a leading dot (a hidden file is a lost file), at most 12 characters.
static void yurnlog_make_name_serial() {
    size_t n = 0;
    for (size_t i = 0; i < ECU_SERIAL_LEN && n < YURNLOG_NAME_SERIAL_MAX; ++i) {
        const auto c = static_cast<unsigned char>(ecu_info.serial_number[i]);
        if (c == '\0') break;
        const bool keep = c >= 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '~';
        yurnlog_name_serial[n++] = keep ? static_cast<char>(c) : '_';
    }
    yurnlog_name_serial[n] = '\0';
    if (n == 0) std::strcpy(yurnlog_name_serial, "NOSERIAL");
    if (yurnlog_name_serial[0] == '.') yurnlog_name_serial[0] = '_';
}

void yurnlog_fill_hdr_fn_at(time_t now) {
    tm t{};
    gmtime_r(&now, &t);
    char y[12], mo[12], d[12], h[12], mi[12], s[12], opt[12];
    itoa(y, static_cast<uint32_t>(t.tm_year + 1900), 10, -4);
    itoa(mo, static_cast<uint32_t>(t.tm_mon + 1), 10, -2);
    itoa(d, static_cast<uint32_t>(t.tm_mday), 10, -2);
    itoa(h, static_cast<uint32_t>(t.tm_hour), 10, -2);
    itoa(mi, static_cast<uint32_t>(t.tm_min), 10, -2);
    itoa(s, static_cast<uint32_t>(t.tm_sec), 10, -2);
    itoa(opt, ecu_info.compile_options, 16, -8);

    sp = yurnlog_sector;
    sp_puts("# Yurn Log Header, 512 byte\n");
    sp_puts("BlockSize=512\n");
    sp_puts("LogVersion=2\n");
    sp_putss_c("CurrentTime: ", y, '-');
    sp_putss_c(mo, "", '-');
    sp_putss_c(d, "", ' ');
    sp_putss_c(h, "", ':');
    sp_putss_c(mi, "", ':');
    sp_putss_c(s, "", '\n');
    sp_puts("Creator=Dravinor 1.5.24 (2014-01-06)\n");
    sp_puts("Version=");
    sp_put_header_text(reinterpret_cast<const char*>(ecu_info.details_block + ECU_VERSION_OFFSET),
                       ECU_VERSION_LEN);
    sp_puts("SerialNumber=");
    sp_put_header_text(ecu_info.serial_number, ECU_SERIAL_LEN);
    sp_puts("CompilationTime=");
    sp_put_header_text(ecu_info.compilation_time, ECU_COMPTIME_LEN);
    sp_puts("Signature=");
    sp_put_header_text(ecu_info.signature, ECU_SIGNATURE_LEN);
    sp_putss_c("CompileOptions=", opt, '\n');
    sector_clr_to_end();

    yurnlog_make_name_serial();
    char* p = yurnlog_name_time;
    for (const char* part :
         std::initializer_list<const char*>{y, ".", mo, ".", d, "-", h, ".", mi, ".", s})
        for (; *part; ++part) *p++ = *part;
    *p = '\0';
    yurnlog_compose_name(0);
}

void yurnlog_fill_hdr_fn() {
    yurnlog_fill_hdr_fn_at(time(nullptr));
}

int yurnlog_getecudetails_store() {
    if (!TF_get_and_fill_ecudetails()) return 0;
    yurnlog_fill_hdr_fn();
    yurnlog_create_file();
    yurnlog_write_block();
    return 1;
}

// ============================================== config and realtime records

const TF_SIPR_row TF_SIPR_cmd[TF_SIPR_ROWS] = {
    {1, 5, 10},  {10, 5, 5},  {8, 5, 6},
    {14, 5, 3},  {0, 13, 0},  {2, 5, 12},
    {4, 5, 13},  {15, 5, 11}, {3, 14, 0},
    {12, 5, 14}, {13, 5, 18}, {17, 5, 15},
    {6, 5, 20},  {7, 5, 21},  {TF_SIPR_EEPROM_PAGE, 5, TF_SIPR_EEPROM_INDEX},
};

inline constexpr size_t YURNLOG_EEPROM_BYTES = 64;
// Record framing around a body: start byte, 00, kind, length, ..., 2 check bytes.
inline constexpr uint16_t YURNLOG_RECORD_OVERHEAD = 6;

// Reply bytes a config page record takes: all but the last two the ring
// holds, no more than one length byte can count (the index byte counts too).
static size_t config_reply_bytes(uint8_t index) {
    const size_t n = triggerframe.ring.count;
    const size_t wanted = n >= 2 ? n - 2 : 0;
    return std::min<size_t>(wanted, index == 0 ? 255 : 254);
}

uint16_t yurnlog_config_record_size(uint8_t index) {
    if (index == TF_SIPR_EEPROM_INDEX) return YURNLOG_RECORD_OVERHEAD + 1 + YURNLOG_EEPROM_BYTES;
    return static_cast<uint16_t>(YURNLOG_RECORD_OVERHEAD + (index != 0 ? 1 : 0) +
                                 config_reply_bytes(index));
}

void process_TF_fill_config_sector_SIPR(uint8_t kind, uint8_t index) {
    const size_t n = triggerframe.ring.count;
    size_t data = index == TF_SIPR_EEPROM_INDEX ? YURNLOG_EEPROM_BYTES : config_reply_bytes(index);
    const auto len = static_cast<uint8_t>(data + (index != 0 ? 1 : 0));
    sector_write_crc_init();
    sector_write_update_crc(0x00);
    sector_write_update_crc(kind);
    sector_write_update_crc(len);
    if (index != 0) sector_write_update_crc(index);
    for (size_t i = 0; i < data; ++i)
        // The EEPROM record's layout is fixed: a short reply is padded with
        // zeros, never with bytes left over from an earlier frame.
        sector_write_update_crc(i < n ? triggerframe.store[i] : 0);
    sector_write_crc();
}

int yurnlog_getconfig_row_store(const TF_SIPR_row& row) {
    const int ok =
        row.page == TF_SIPR_EEPROM_PAGE ? TF_get_EEPROM_page(12) : TF_get_config_page(row.page);
    if (!ok) return 0;
    if (yurnlog_sector_freespace() < yurnlog_config_record_size(row.index)) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    process_TF_fill_config_sector_SIPR(row.kind, row.index);
    triggerframe_init();
    return 1;
}

int yurnlog_getconfig_store() {
    for (const TF_SIPR_row& row : TF_SIPR_cmd)
        if (!yurnlog_getconfig_row_store(row)) return 0;
    return 1;
}

int32_t RT_timestamp_cnt;

void yurnlog_store_realtime_reply() {
    const size_t n = std::min<size_t>(triggerframe.ring.count, YURNLOG_RT_MAX_SAMPLE);
    // Timestamp record (10 bytes) + realtime record (9 + n bytes).
    const auto pair = static_cast<uint16_t>(10 + 9 + n);
    if (yurnlog_sector_freespace() < std::max(YURNLOG_RT_PAIR_RESERVE, pair)) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    const auto ts = static_cast<uint32_t>(RT_timestamp_cnt);
    sector_write_crc_init();
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x93}, uint8_t{0x04}}) sector_write_update_crc(b);
    for (int shift = 24; shift >= 0; shift -= 8)
        sector_write_update_crc(static_cast<uint8_t>(ts >> shift));
    sector_write_crc();

    sector_write_crc_init();
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x07}, static_cast<uint8_t>(3 + n), uint8_t{0x00},
                      uint8_t{0x00}, uint8_t{0x01}})
        sector_write_update_crc(b);
    for (size_t i = 0; i < n; ++i)
        sector_write_update_crc(static_cast<uint8_t>(ringbuf_shift(&triggerframe.ring)));
    sector_write_crc();
}

int yurnlog_getrealtime_store() {
    TF_resend_count = 0;
    for (;;) {
        const uint8_t s = TF_send_1byte_cmd(0xA0);
        if (s == RX_OK) break;
        if (s != RX_BAD || TF_resend_count > 2 || STOP) return 0;
        ++TF_resend_count;
        fprintf(stderr, "TF1 CRC ERROR, retrying; cnt %d\n\r", TF_resend_count);
        triggerframe_init();
    }
    yurnlog_store_realtime_reply();
    triggerframe_init();
    return 1;
}
