// logfile: the yurnlog block writer and the log file.
//
// Records go into one 512-byte block buffer, and the buffer is written whole
// at the offset of the whole blocks already in the file, so that a file is
// always a whole number of blocks even when the card fails part-way. All
// state is static and fixed in size.
#include "logfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "link.h"
#include "ringbuf.h"

// ------------------------------------------------ state (all of the module's)
uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
uint8_t* sp = yurnlog_sector;
uint16_t pagecrc;
int yurnlogfd = -1;
char yurnlog_filename[YURNLOG_FILENAME_MAX + 1];
uint32_t yurnlog_sync_count;
uint32_t yurnlog_blocks_written;

// Bytes of whole blocks in the open file: where the next block goes, and
// where the file is cut back to when a write fails part-way.
static off_t yurnlog_file_size;
static bool yurnlog_unsynced;
static bool yurnlog_dir_unsynced;
static timespec yurnlog_last_sync;

// The parts of the file name (see yurnlog_set_name).
static char yurnlog_name_serial[YURNLOG_NAME_SERIAL_MAX + 1];
static char yurnlog_name_time[20]; // YYYY.MM.DD-hh.mm.ss

void logfile_state_reset() {
    std::memset(yurnlog_sector, 0, sizeof yurnlog_sector);
    sp = yurnlog_sector;
    pagecrc = 0;
    yurnlogfd = -1;
    std::memset(yurnlog_filename, 0, sizeof yurnlog_filename);
    yurnlog_sync_count = 0;
    yurnlog_blocks_written = 0;
    yurnlog_file_size = 0;
    yurnlog_unsynced = false;
    yurnlog_dir_unsynced = false;
    yurnlog_last_sync = timespec{};
    std::memset(yurnlog_name_serial, 0, sizeof yurnlog_name_serial);
    std::memset(yurnlog_name_time, 0, sizeof yurnlog_name_time);
}
// ---------------------------------------------------------------------------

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

void sector_write_crc() {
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
    if (yurnlogfd >= 0) {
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

// The serial as a file name part: printable ASCII only, no path separators,
// never a leading dot (a hidden file is a lost file), at most 12 characters.
static void yurnlog_make_name_serial(const char* serial_field, size_t serial_size) {
    size_t n = 0;
    for (size_t i = 0; i < serial_size && n < YURNLOG_NAME_SERIAL_MAX; ++i) {
        const auto c = static_cast<unsigned char>(serial_field[i]);
        if (c == '\0') break;
        const bool keep = c >= 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '~';
        yurnlog_name_serial[n++] = keep ? static_cast<char>(c) : '_';
    }
    yurnlog_name_serial[n] = '\0';
    if (n == 0) std::strcpy(yurnlog_name_serial, "NOSERIAL");
    if (yurnlog_name_serial[0] == '.') yurnlog_name_serial[0] = '_';
}

void yurnlog_set_name(const char* serial_field, size_t serial_size, const char* time_text) {
    yurnlog_make_name_serial(serial_field, serial_size);
    std::strncpy(yurnlog_name_time, time_text, sizeof yurnlog_name_time - 1);
    yurnlog_name_time[sizeof yurnlog_name_time - 1] = '\0';
    yurnlog_compose_name(0);
}

static_assert(YURNLOG_NAME_SERIAL_MAX + 1 + 19 + sizeof yurnlog_name_ext - 1 ==
              YURNLOG_FILENAME_MAX);

void yurnlog_create_file() {
    if (yurnlogfd >= 0) return;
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
    yurnlog_dir_unsynced = fd >= 0;
    yurnlog_last_sync = timespec{};
}

// The new file's name lives in the directory: without this a power cut can
// keep the data but lose the name.
static void yurnlog_sync_dir_once() {
    if (!yurnlog_dir_unsynced) return;
    const int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)comm_sys.fsync(dfd);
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
    if (yurnlogfd < 0 || !yurnlog_unsynced) return;
    if (yurnlog_last_sync.tv_sec != 0 || yurnlog_last_sync.tv_nsec != 0) {
        if (comm_elapsed_ms(yurnlog_last_sync) < YURNLOG_SYNC_INTERVAL_MS) return;
    }
    yurnlog_sync_now();
}

void yurnlog_close_file() {
    if (yurnlogfd >= 0) {
        (void)comm_sys.fsync(yurnlogfd);
        yurnlog_sync_dir_once();
        close(yurnlogfd);
        ++yurnlog_sync_count;
    }
    yurnlogfd = -1;
}
