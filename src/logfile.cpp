// logfile: the yurnlog block writer and the log file.
//
// Records go into one 512-byte block buffer, and the buffer is written whole
// at the offset of the whole blocks already in the file, so that a file is
// always a whole number of blocks even when the card fails part-way. All
// state is static and fixed in size.
#include "logfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
static bool yurnlog_sync_failure_told;

// A failure that repeats (every block on a full card, every try on a
// read-only one) is told when it starts and then at most once a minute.
inline constexpr int32_t YURNLOG_REMINDER_MS = 60000;
struct yurnlog_trouble {
    bool on;
    uint32_t count; // blocks lost, or tries that failed, since it started
    timespec told;
};
static yurnlog_trouble yurnlog_loss;        // block writes of the open file
static yurnlog_trouble yurnlog_create_woes; // files that could not be made

// Keep-free state: the free bytes at the last look, and what has been
// written since, so that the floor holds between two looks.
static uint64_t yurnlog_keep_free;
static bool yurnlog_free_known;
static uint64_t yurnlog_free_at_look;
static uint64_t yurnlog_written_since_look;
static bool yurnlog_floor_hold;
static bool yurnlog_short_told;
static timespec yurnlog_last_tend;

// The parts of the file name (see yurnlog_set_name).
static char yurnlog_name_serial[YURNLOG_NAME_SERIAL_MAX + 1];
static char yurnlog_name_time[20]; // YYYY.MM.DD-hh.mm.ss

// The log directory: its path, and the directory open at that path.
static char yurnlog_dir_path[PATH_MAX];
static int yurnlog_dirfd = -1;
static dev_t yurnlog_dir_dev;
static ino_t yurnlog_dir_ino;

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
    yurnlog_sync_failure_told = false;
    yurnlog_loss = {};
    yurnlog_create_woes = {};
    yurnlog_keep_free = 0;
    yurnlog_free_known = false;
    yurnlog_free_at_look = 0;
    yurnlog_written_since_look = 0;
    yurnlog_floor_hold = false;
    yurnlog_short_told = false;
    yurnlog_last_tend = timespec{};
    std::memset(yurnlog_name_serial, 0, sizeof yurnlog_name_serial);
    std::memset(yurnlog_name_time, 0, sizeof yurnlog_name_time);
    yurnlog_dir_path[0] = '\0';
    if (yurnlog_dirfd >= 0) close(yurnlog_dirfd);
    yurnlog_dirfd = -1;
    yurnlog_dir_dev = 0;
    yurnlog_dir_ino = 0;
}
// ---------------------------------------------------------------------------

static bool yurnlog_trouble_start(yurnlog_trouble& t) {
    ++t.count;
    if (t.on) return false;
    t.on = true;
    clock_gettime(CLOCK_MONOTONIC, &t.told);
    return true;
}

static bool yurnlog_trouble_remind(yurnlog_trouble& t) {
    if (comm_elapsed_ms(t.told) < YURNLOG_REMINDER_MS) return false;
    clock_gettime(CLOCK_MONOTONIC, &t.told);
    return true;
}

static uint64_t yurnlog_floor() {
    return std::min(YURNLOG_FREE_FLOOR, yurnlog_keep_free / 2);
}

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

static_assert(std::numeric_limits<uint32_t>::digits == ITOA_MAX_DIGITS,
              "itoa's buffer holds every digit of a uint32_t in base 2");

char* itoa(std::span<char, ITOA_BUF_SIZE> buf, uint32_t value, uint8_t base, int width) {
    char scratch[ITOA_MAX_DIGITS];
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
    return buf.data();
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

static void yurnlog_keep_space(int max_deletions);
static constexpr int YURNLOG_DELETIONS_PER_TEND = 16;

// Between two looks at the free space, what has been written since the last
// one tells when the floor is near: then a look at once (deleting what can
// be deleted), unless the last one was too recent, in which case the blocks
// wait for the next.
static bool yurnlog_below_floor() {
    if (yurnlog_keep_free == 0 || yurnlog_floor_hold || !yurnlog_free_known)
        return yurnlog_floor_hold;
    if (yurnlog_written_since_look + YURNLOG_BLOCK_SIZE + yurnlog_floor() <= yurnlog_free_at_look)
        return false;
    if (comm_elapsed_ms(yurnlog_last_tend) < YURNLOG_TEND_INTERVAL_MS) {
        yurnlog_floor_hold = true;
    } else {
        clock_gettime(CLOCK_MONOTONIC, &yurnlog_last_tend);
        yurnlog_keep_space(YURNLOG_DELETIONS_PER_TEND);
    }
    return yurnlog_floor_hold;
}

static void yurnlog_block_lost(ssize_t r, int err) {
    if (yurnlog_trouble_start(yurnlog_loss)) {
        if (err == 0) {
            fprintf(stderr,
                    "yurnlog %s: block at offset %lld not written: free space is down to the "
                    "floor of %llu bytes that keep-free never writes into; lost blocks are "
                    "counted until there is room\n",
                    yurnlog_filename, static_cast<long long>(yurnlog_file_size),
                    static_cast<unsigned long long>(yurnlog_floor()));
        } else {
            fprintf(stderr,
                    "write error during blockwrite %d bytes, res=%d: yurnlog %s: block at offset "
                    "%lld lost (%s); file kept at %lld bytes, further lost blocks are counted\n",
                    static_cast<int>(YURNLOG_BLOCK_SIZE), static_cast<int>(r), yurnlog_filename,
                    static_cast<long long>(yurnlog_file_size),
                    r < 0 ? strerror(err) : "short write",
                    static_cast<long long>(yurnlog_file_size));
        }
        return;
    }
    if (yurnlog_trouble_remind(yurnlog_loss))
        fprintf(stderr, "yurnlog %s: blocks still not written (%s): %u lost so far\n",
                yurnlog_filename, err == 0 ? "free space below the floor" : strerror(err),
                yurnlog_loss.count);
}

void yurnlog_write_block() {
    if (yurnlogfd < 0) return; // no file: its creation failed and was told
    if (yurnlog_below_floor()) {
        yurnlog_block_lost(0, 0);
        return;
    }
    ssize_t r = -1;
    do {
        r = comm_sys.pwrite(yurnlogfd, yurnlog_sector, YURNLOG_BLOCK_SIZE, yurnlog_file_size);
    } while (r < 0 && errno == EINTR);
    const int err = r < 0 ? errno : ENOSPC;
    if (r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE)) {
        if (yurnlog_loss.on) {
            fprintf(stderr, "yurnlog %s: block writes work again at offset %lld; %u blocks lost\n",
                    yurnlog_filename, static_cast<long long>(yurnlog_file_size),
                    yurnlog_loss.count);
            yurnlog_loss = {};
        }
        yurnlog_file_size += static_cast<off_t>(YURNLOG_BLOCK_SIZE);
        yurnlog_written_since_look += YURNLOG_BLOCK_SIZE;
        ++yurnlog_blocks_written;
        yurnlog_unsynced = true;
        return;
    }
    // A torn block would make every later block unreadable at its offset.
    if (r > 0) (void)ftruncate(yurnlogfd, yurnlog_file_size);
    yurnlog_block_lost(r, err);
}

// ------------------------------------------------------------- file names
// Name: SERIAL-YYYY.MM.DD-hh.mm.ss.yurnlog, at most 40 characters with the
// serial cut to 12. Later recordings within the same second get a clash
// suffix that sorts in the order they were made: _1 .. _9, _A .. _Z, then a
// letter telling how many base-36 digits follow, _b10 .. _bZZ, _c100 .. and
// so on, with no end. Where the suffix leaves no room for the whole serial,
// the serial is cut and followed by '~', which sorts after every character a
// serial keeps, so a shorter cut still sorts after a longer one.
static constexpr size_t YURNLOG_TIME_LEN = sizeof yurnlog_name_time - 1;
static constexpr char yurnlog_name_ext[] = ".yurnlog";
static constexpr size_t YURNLOG_EXT_LEN = sizeof yurnlog_name_ext - 1;
static constexpr char yurnlog_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static constexpr uint32_t YURNLOG_BASE = sizeof yurnlog_digits - 1;
static constexpr size_t YURNLOG_SUFFIX_MAX = 9; // '_', a letter, 7 digits of a 32-bit number

static size_t yurnlog_clash_suffix(uint32_t clash, char* out) {
    size_t n = 0;
    if (clash > 0) {
        char digits[8];
        size_t k = 0;
        for (uint32_t v = clash; v != 0; v /= YURNLOG_BASE)
            digits[k++] = yurnlog_digits[v % YURNLOG_BASE];
        out[n++] = '_';
        if (k > 1) out[n++] = static_cast<char>('a' + k - 1);
        while (k > 0) out[n++] = digits[--k];
    }
    out[n] = '\0';
    return n;
}

// How much of the serial a name with this suffix has room for.
static size_t yurnlog_serial_room(size_t suffix_len) {
    return std::min(YURNLOG_NAME_SERIAL_MAX,
                    YURNLOG_FILENAME_MAX - YURNLOG_TIME_LEN - YURNLOG_EXT_LEN - 1 - suffix_len);
}

static void yurnlog_compose_name(uint32_t clash, char* out) {
    char suffix[YURNLOG_SUFFIX_MAX + 1];
    const size_t room = yurnlog_serial_room(yurnlog_clash_suffix(clash, suffix));
    const size_t len = std::strlen(yurnlog_name_serial);
    char cut[YURNLOG_NAME_SERIAL_MAX + 1];
    std::memcpy(cut, yurnlog_name_serial, std::min(len, room));
    cut[std::min(len, room)] = '\0';
    uint8_t* const saved = sp;
    sp = reinterpret_cast<uint8_t*>(out);
    sp_putss_c(cut, "", len > room ? '~' : '-');
    sp_putss(yurnlog_name_time, suffix);
    sp_puts(yurnlog_name_ext);
    *sp = '\0';
    sp = saved;
}

static bool yurnlog_serial_char_kept(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '~';
}

// The serial as a file name part: printable ASCII only, no path separators,
// never a leading dot (a hidden file is a lost file) or dash (a name taken
// for an option), at most 12 characters.
static void yurnlog_make_name_serial(const char* serial_field, size_t serial_size) {
    size_t n = 0;
    for (size_t i = 0; i < serial_size && n < YURNLOG_NAME_SERIAL_MAX; ++i) {
        const auto c = static_cast<unsigned char>(serial_field[i]);
        if (c == '\0') break;
        yurnlog_name_serial[n++] = yurnlog_serial_char_kept(c) ? static_cast<char>(c) : '_';
    }
    yurnlog_name_serial[n] = '\0';
    if (n == 0) std::strcpy(yurnlog_name_serial, "NOSERIAL");
    if (yurnlog_name_serial[0] == '.' || yurnlog_name_serial[0] == '-')
        yurnlog_name_serial[0] = '_';
}

void yurnlog_set_name(const char* serial_field, size_t serial_size, const char* time_text) {
    yurnlog_make_name_serial(serial_field, serial_size);
    std::strncpy(yurnlog_name_time, time_text, sizeof yurnlog_name_time - 1);
    yurnlog_name_time[sizeof yurnlog_name_time - 1] = '\0';
    yurnlog_compose_name(0, yurnlog_filename);
}

static_assert(YURNLOG_NAME_SERIAL_MAX + 1 + YURNLOG_TIME_LEN + YURNLOG_EXT_LEN ==
              YURNLOG_FILENAME_MAX);
static_assert(YURNLOG_FILENAME_MAX - YURNLOG_TIME_LEN - YURNLOG_EXT_LEN - 1 > YURNLOG_SUFFIX_MAX);

// YYYY.MM.DD-hh.mm.ss with the fields in their ranges.
static bool yurnlog_is_time_text(const char* p) {
    static constexpr char shape[] = "dddd.dd.dd-dd.dd.dd";
    for (size_t i = 0; i < YURNLOG_TIME_LEN; ++i) {
        const bool digit = p[i] >= '0' && p[i] <= '9';
        if (shape[i] == 'd' ? !digit : p[i] != shape[i]) return false;
    }
    const auto field = [p](size_t at) { return (p[at] - '0') * 10 + (p[at + 1] - '0'); };
    return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 && field(11) <= 23 &&
           field(14) <= 59 && field(17) <= 60;
}

// A clash suffix after its '_', written the one way yurnlog_clash_suffix
// writes it; 0 for anything else.
static uint32_t yurnlog_parse_suffix(const char* s, size_t len) {
    const auto digit = [](char c) -> int {
        const char* at = std::strchr(yurnlog_digits, c);
        return c != '\0' && at ? static_cast<int>(at - yurnlog_digits) : -1;
    };
    if (len == 1) return digit(s[0]) > 0 ? static_cast<uint32_t>(digit(s[0])) : 0;
    if (len < 3 || s[0] != static_cast<char>('a' + len - 2) || digit(s[1]) <= 0) return 0;
    uint64_t v = 0;
    for (size_t i = 1; i < len; ++i) {
        if (digit(s[i]) < 0) return 0;
        v = v * YURNLOG_BASE + static_cast<uint64_t>(digit(s[i]));
        if (v > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(v);
}

bool yurnlog_parse_name(const char* name, yurnlog_name_parts* parts) {
    const size_t len = std::strlen(name);
    if (len > YURNLOG_FILENAME_MAX || len < YURNLOG_TIME_LEN + YURNLOG_EXT_LEN + 2) return false;
    const size_t end = len - YURNLOG_EXT_LEN;
    if (std::strcmp(name + end, yurnlog_name_ext) != 0) return false;
    size_t time_end = end;
    uint32_t clash = 0;
    if (!yurnlog_is_time_text(name + end - YURNLOG_TIME_LEN)) {
        size_t u = end;
        while (u > 0 && name[u - 1] != '_' && end - u < YURNLOG_SUFFIX_MAX) --u;
        if (u == 0 || name[u - 1] != '_') return false;
        clash = yurnlog_parse_suffix(name + u, end - u);
        if (clash == 0) return false;
        time_end = u - 1;
    }
    if (time_end < YURNLOG_TIME_LEN + 2) return false;
    const size_t time_start = time_end - YURNLOG_TIME_LEN;
    if (!yurnlog_is_time_text(name + time_start)) return false;
    const size_t serial_len = time_start - 1;
    if (name[0] == '.' || name[0] == '-') return false;
    for (size_t i = 0; i < serial_len; ++i)
        if (!yurnlog_serial_char_kept(static_cast<unsigned char>(name[i]))) return false;
    const size_t room = yurnlog_serial_room(clash == 0 ? 0 : end - time_end);
    const char sep = name[serial_len];
    if (!(sep == '-' && serial_len <= room) && !(sep == '~' && clash > 0 && serial_len == room))
        return false;
    if (parts) {
        std::memcpy(parts->time_text, name + time_start, YURNLOG_TIME_LEN);
        parts->time_text[YURNLOG_TIME_LEN] = '\0';
        parts->clash = clash;
    }
    return true;
}

// ---------------------------------------------------------- log directory

void yurnlog_set_log_dir(const char* path) {
    if (path != nullptr) {
        std::strncpy(yurnlog_dir_path, path, sizeof yurnlog_dir_path - 1);
        yurnlog_dir_path[sizeof yurnlog_dir_path - 1] = '\0';
    } else if (getcwd(yurnlog_dir_path, sizeof yurnlog_dir_path) == nullptr) {
        std::strcpy(yurnlog_dir_path, ".");
    }
    if (yurnlog_dirfd >= 0) close(yurnlog_dirfd);
    yurnlog_dirfd = -1;
}

// true when yurnlog_dirfd is a directory that has been removed, or is no
// longer the one at the path.
static bool yurnlog_dir_replaced() {
    struct stat open_dir {
    }, at_path{};
    if (yurnlog_dirfd < 0 || fstat(yurnlog_dirfd, &open_dir) != 0 || open_dir.st_nlink == 0)
        return true;
    if (stat(yurnlog_dir_path, &at_path) != 0) return true;
    return at_path.st_dev != yurnlog_dir_dev || at_path.st_ino != yurnlog_dir_ino;
}

// 0 when yurnlog_dirfd is the directory at the log directory's path, opened
// anew when need be; otherwise the error.
static int yurnlog_dir_ready() {
    if (yurnlog_dir_path[0] == '\0') yurnlog_set_log_dir(nullptr);
    if (!yurnlog_dir_replaced()) return 0;
    if (yurnlog_dirfd >= 0) close(yurnlog_dirfd);
    yurnlog_dirfd = open(yurnlog_dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (yurnlog_dirfd < 0) return errno;
    struct stat st {};
    if (fstat(yurnlog_dirfd, &st) != 0) return errno;
    yurnlog_dir_dev = st.st_dev;
    yurnlog_dir_ino = st.st_ino;
    return 0;
}

// Calls f(name, d_type) for every entry of the log directory. Read with
// getdents64 into a static buffer: opendir would allocate.
alignas(8) static char yurnlog_dirents[8192];
template <class F>
static bool yurnlog_each_entry(F&& f) {
    const int fd = openat(yurnlog_dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    for (;;) {
        const ssize_t n = getdents64(fd, yurnlog_dirents, sizeof yurnlog_dirents);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(yurnlog_dirents + at);
            f(d->d_name, d->d_type);
            at += d->d_reclen;
        }
    }
    close(fd);
    return true;
}

// The clash number after the highest one of this serial and second already
// in the directory (0 when there is none), so that a name freed by a
// deletion is never taken again out of order.
static uint32_t yurnlog_next_clash() {
    uint32_t next = 0;
    char candidate[YURNLOG_FILENAME_MAX + 1];
    (void)yurnlog_each_entry([&](const char* name, unsigned char) {
        yurnlog_name_parts parts{};
        if (!yurnlog_parse_name(name, &parts) ||
            std::strcmp(parts.time_text, yurnlog_name_time) != 0)
            return;
        yurnlog_compose_name(parts.clash, candidate);
        if (std::strcmp(candidate, name) == 0 && parts.clash >= next && parts.clash < UINT32_MAX)
            next = parts.clash + 1;
    });
    return next;
}

// -------------------------------------------------------------- keep-free
void yurnlog_set_keep_free(uint64_t bytes) {
    yurnlog_keep_free = bytes;
}

static bool yurnlog_free_bytes(uint64_t* out) {
    struct statvfs v {};
    if (fstatvfs(yurnlog_dirfd, &v) != 0) return false;
    *out = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    return true;
}

// The oldest of this logger's recordings, by the time and clash number in
// its name, that is a regular file and not the open one.
static bool yurnlog_find_oldest(char* victim, struct stat* st) {
    struct stat open_file {};
    const bool have_open = yurnlogfd >= 0 && fstat(yurnlogfd, &open_file) == 0;
    yurnlog_name_parts best{};
    bool found = false;
    (void)yurnlog_each_entry([&](const char* name, unsigned char type) {
        yurnlog_name_parts parts{};
        if (type != DT_REG && type != DT_UNKNOWN) return;
        if (!yurnlog_parse_name(name, &parts)) return;
        if (yurnlogfd >= 0 && std::strcmp(name, yurnlog_filename) == 0) return;
        if (found) {
            const int by_time = std::strcmp(parts.time_text, best.time_text);
            if (by_time > 0 || (by_time == 0 && parts.clash > best.clash)) return;
            if (by_time == 0 && parts.clash == best.clash && std::strcmp(name, victim) > 0) return;
        }
        struct stat s {};
        if (fstatat(yurnlog_dirfd, name, &s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.st_mode))
            return;
        if (have_open && s.st_dev == open_file.st_dev && s.st_ino == open_file.st_ino) return;
        best = parts;
        std::strcpy(victim, name);
        *st = s;
        found = true;
    });
    return found;
}

// Deletes the oldest recordings until the amount kept free is free, at most
// max_deletions of them; then sets the floor hold.
static void yurnlog_keep_space(int max_deletions) {
    if (yurnlog_keep_free == 0) return;
    uint64_t free_now = 0;
    if (!yurnlog_free_bytes(&free_now)) return;
    bool none_left = false;
    for (int deleted = 0; free_now < yurnlog_keep_free && deleted < max_deletions; ++deleted) {
        char victim[YURNLOG_FILENAME_MAX + 1];
        struct stat st {};
        if (!yurnlog_find_oldest(victim, &st)) {
            none_left = true;
            break;
        }
        if (unlinkat(yurnlog_dirfd, victim, 0) != 0) {
            fprintf(stderr, "keep-free: cannot delete %s/%s: %s\n", yurnlog_dir_path, victim,
                    strerror(errno));
            none_left = true;
            break;
        }
        // What the file gave back, whether or not the file system shows it yet.
        free_now += static_cast<uint64_t>(st.st_blocks) * 512;
        fprintf(
            stderr,
            "keep-free: deleted %s (%lld bytes), the oldest recording, to keep %llu bytes free\n",
            victim, static_cast<long long>(st.st_size),
            static_cast<unsigned long long>(yurnlog_keep_free));
    }
    uint64_t shown = 0;
    if (yurnlog_free_bytes(&shown)) free_now = std::max(free_now, shown);
    yurnlog_free_known = true;
    yurnlog_free_at_look = free_now;
    yurnlog_written_since_look = 0;
    yurnlog_floor_hold = free_now < yurnlog_floor();
    if (free_now >= yurnlog_keep_free) {
        yurnlog_short_told = false;
    } else if (none_left && !yurnlog_short_told) {
        yurnlog_short_told = true;
        fprintf(stderr,
                "keep-free: %llu bytes free in %s, less than %llu, and no older recording of this "
                "logger is left to delete\n",
                static_cast<unsigned long long>(free_now), yurnlog_dir_path,
                static_cast<unsigned long long>(yurnlog_keep_free));
    }
}

// ---------------------------------------------------------------- the file
static constexpr char yurnlog_tmp_name[] = ".Pellomar-new.tmp";
// Deleting a card's worth of recordings before one opens is fine; during a
// recording a few at a time, between exchanges.
static constexpr int YURNLOG_DELETIONS_BEFORE_OPEN = 100000;

static int yurnlog_cannot_create(const char* reason, int err) {
    if (yurnlog_trouble_start(yurnlog_create_woes)) {
        fprintf(stderr, "yurnlog %s: cannot create: %s%s%s; trying again with every recording\n",
                yurnlog_filename, reason, *reason ? ": " : "", strerror(err));
    } else if (yurnlog_trouble_remind(yurnlog_create_woes)) {
        fprintf(stderr, "yurnlog %s: still cannot create: %s%s%s; %u tries\n", yurnlog_filename,
                reason, *reason ? ": " : "", strerror(err), yurnlog_create_woes.count);
    }
    return 0;
}

// Gives the temporary file its name without ever replacing a file: the
// next clash number when the name is taken.
static int yurnlog_publish(uint32_t clash) {
    for (;; ++clash) {
        yurnlog_compose_name(clash, yurnlog_filename);
        if (renameat2(yurnlog_dirfd, yurnlog_tmp_name, yurnlog_dirfd, yurnlog_filename,
                      RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the no-replace rename: look first. Only this
        // logger makes such names in its directory.
        struct stat st {};
        if (fstatat(yurnlog_dirfd, yurnlog_filename, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (renameat(yurnlog_dirfd, yurnlog_tmp_name, yurnlog_dirfd, yurnlog_filename) == 0)
            return 0;
        return errno;
    }
}

int yurnlog_create_file() {
    if (yurnlogfd >= 0) return 1;
    yurnlog_file_size = 0;
    yurnlog_loss = {};
    if (const int err = yurnlog_dir_ready()) {
        char reason[PATH_MAX + 16];
        snprintf(reason, sizeof reason, "log directory %s", yurnlog_dir_path);
        return yurnlog_cannot_create(reason, err);
    }
    yurnlog_keep_space(YURNLOG_DELETIONS_BEFORE_OPEN);
    if (yurnlog_keep_free != 0 && yurnlog_floor_hold)
        return yurnlog_cannot_create("free space below the floor of keep-free", ENOSPC);

    // A leftover of a kill before its header was written, or before it got
    // its name: never a recording.
    (void)unlinkat(yurnlog_dirfd, yurnlog_tmp_name, 0);
    const int fd =
        openat(yurnlog_dirfd, yurnlog_tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) return yurnlog_cannot_create("", errno);
    ssize_t r = -1;
    do {
        r = comm_sys.pwrite(fd, yurnlog_sector, YURNLOG_BLOCK_SIZE, 0);
    } while (r < 0 && errno == EINTR);
    int err = r < 0 ? errno : ENOSPC;
    if (r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE)) {
        // The header reaches the card before the name does: a power cut may
        // keep a rename whose file's data it loses, which would leave an
        // empty recording. A failure shows again in the recording's own
        // syncs, which tell it.
        (void)comm_sys.fdatasync(fd);
        err = yurnlog_publish(yurnlog_next_clash());
    }
    if (err != 0) {
        close(fd);
        (void)unlinkat(yurnlog_dirfd, yurnlog_tmp_name, 0);
        return yurnlog_cannot_create(
            r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE) ? "naming it" : "writing its header",
            err);
    }
    printf("creating yurnlog %s\n\r", yurnlog_filename);
    if (yurnlog_create_woes.on)
        fprintf(stderr, "yurnlog %s: created, after %u tries that failed\n", yurnlog_filename,
                yurnlog_create_woes.count);
    yurnlog_create_woes = {};
    yurnlogfd = fd;
    yurnlog_file_size = static_cast<off_t>(YURNLOG_BLOCK_SIZE);
    yurnlog_written_since_look += YURNLOG_BLOCK_SIZE;
    ++yurnlog_blocks_written;
    yurnlog_unsynced = true;
    yurnlog_dir_unsynced = true;
    yurnlog_last_sync = timespec{};
    yurnlog_last_tend = timespec{};
    clock_gettime(CLOCK_MONOTONIC, &yurnlog_last_tend);
    yurnlog_sync_failure_told = false;
    return 1;
}

bool yurnlog_tend_if_due() {
    if (yurnlogfd < 0 || comm_elapsed_ms(yurnlog_last_tend) < YURNLOG_TEND_INTERVAL_MS)
        return false;
    clock_gettime(CLOCK_MONOTONIC, &yurnlog_last_tend);
    struct stat st {};
    if (fstat(yurnlogfd, &st) == 0 && st.st_nlink == 0) {
        fprintf(stderr, "yurnlog %s: the file was removed from %s; ending the recording\n",
                yurnlog_filename, yurnlog_dir_path);
        return true;
    }
    if (yurnlog_dir_replaced()) {
        fprintf(stderr, "log directory %s is gone or was replaced; ending the recording in it\n",
                yurnlog_dir_path);
        return true;
    }
    yurnlog_keep_space(YURNLOG_DELETIONS_PER_TEND);
    return false;
}

// ------------------------------------------------------------------ syncs
// A card that is dying shows it in its syncs: told once a recording.
static void yurnlog_sync_result(int r, const char* what) {
    if (r == 0 || yurnlog_sync_failure_told) return;
    yurnlog_sync_failure_told = true;
    fprintf(stderr, "yurnlog %s: %s failed: %s; the card may be failing (told once a recording)\n",
            yurnlog_filename, what, strerror(errno));
}

// The new file's name lives in the directory: without this a power cut can
// keep the data but lose the name.
static void yurnlog_sync_dir_once() {
    if (!yurnlog_dir_unsynced) return;
    yurnlog_sync_result(comm_sys.fsync(yurnlog_dirfd), "syncing its directory");
    yurnlog_dir_unsynced = false;
}

static void yurnlog_sync_now() {
    yurnlog_sync_result(comm_sys.fdatasync(yurnlogfd), "fdatasync");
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
        yurnlog_sync_result(comm_sys.fsync(yurnlogfd), "fsync");
        yurnlog_sync_dir_once();
        if (yurnlog_loss.on)
            fprintf(stderr, "yurnlog %s: closed with %u blocks lost\n", yurnlog_filename,
                    yurnlog_loss.count);
        close(yurnlogfd);
        ++yurnlog_sync_count;
    }
    yurnlogfd = -1;
    yurnlog_file_size = 0;
    yurnlog_loss = {};
}
