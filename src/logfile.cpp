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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "pellomar_version.h"
#include "ringbuf.h"
#include "sys.h"

// ------------------------------------------------ state (all of the module's)
uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
uint8_t* sp = yurnlog_sector;
uint16_t pagecrc;
int yurnlogfd = -1;
char yurnlog_filename[YURNLOG_FILENAME_MAX + 1];
uint32_t yurnlog_sync_count;
uint32_t yurnlog_blocks_written;
bool yurnlog_unnamed_files = true; // a setting: the reset leaves it

// Bytes of whole blocks in the open file: where the next block goes, and
// where the file is cut back to when a write fails part-way.
static off_t yurnlog_file_size;
static bool yurnlog_unsynced;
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
static bool yurnlog_care_behind; // less free than kept, and more that may go
static timespec yurnlog_last_tend;

// The parts of the file name (see yurnlog_set_name).
static char yurnlog_name_serial[YURNLOG_NAME_SERIAL_MAX + 1];
static char yurnlog_name_time[20]; // YYYY.MM.DD-hh.mm.ss

// The log directory: its path, and the directory open at that path.
static char yurnlog_dir_path[PATH_MAX];
static int yurnlog_dirfd = -1;
static dev_t yurnlog_dir_dev;
static ino_t yurnlog_dir_ino;
// The file system there cannot make unnamed files (vfat, some FUSE ones).
static bool yurnlog_dir_no_tmpfile;
// The new file's temporary name while it has one; empty for an unnamed one.
static char yurnlog_tmp_path[40];
static unsigned yurnlog_tmp_serial; // the N of .Pellomar-PID-N.tmp
static void yurnlog_forget_victims();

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
    yurnlog_care_behind = false;
    yurnlog_last_tend = timespec{};
    std::memset(yurnlog_name_serial, 0, sizeof yurnlog_name_serial);
    std::memset(yurnlog_name_time, 0, sizeof yurnlog_name_time);
    yurnlog_dir_path[0] = '\0';
    if (yurnlog_dirfd >= 0) close(yurnlog_dirfd);
    yurnlog_dirfd = -1;
    yurnlog_dir_dev = 0;
    yurnlog_dir_ino = 0;
    yurnlog_dir_no_tmpfile = false;
    yurnlog_tmp_path[0] = '\0';
    yurnlog_tmp_serial = 0;
    yurnlog_forget_victims();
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

static void yurnlog_keep_space(int32_t budget_ms);
static void yurnlog_sync_result(int r, const char* what);
static constexpr int32_t YURNLOG_CARE_SLICE_MS = 10;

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
        yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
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

// Neither a space nor what a FAT card refuses in a name.
static bool yurnlog_serial_char_kept(unsigned char c) {
    return c > 0x20 && c < 0x7F && std::strchr("/\\~\"*:<>?|", c) == nullptr;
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
    yurnlog_dir_no_tmpfile = false;
    yurnlog_forget_victims();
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

// ------------------------------------------------------ the shared card
// Several loggers may write into one directory (an engine and a gearbox,
// twin engines), and each one's card care must leave the others' work
// alone. What they share:
// - the directory's lock (flock on the directory itself), held only for a
//   short step: naming a new file, a look for what may be deleted, a few
//   deletions, the order file;
// - a lock on each file a logger writes, taken before the file has a name
//   and held until it is closed: a locked file is never deleted;
// - the order file, one line for each recording as it is named, so that
//   "oldest" is the order the recordings were made in, whatever the clocks
//   said (a board without a clock, a clock once set in the future).
static constexpr char yurnlog_order_name[] = ".Pellomar-order";
static constexpr char yurnlog_order_tmp_name[] = ".Pellomar-order.tmp";
// The temporary name, where the file system cannot make a file without
// one: unique to the process and the recording.
static constexpr char yurnlog_tmp_prefix[] = ".Pellomar-";
static constexpr char yurnlog_tmp_suffix[] = ".tmp";

// false only when the wait was cut short by a signal that ends the program.
// A file system that cannot lock (some network ones) is used unlocked.
[[nodiscard]] static bool yurnlog_lock_dir() {
    while (flock(yurnlog_dirfd, LOCK_EX) != 0) {
        if (errno != EINTR) return true;
        if (STOP) return false;
    }
    return true;
}

static void yurnlog_unlock_dir() {
    (void)flock(yurnlog_dirfd, LOCK_UN);
}

// Names only a logger makes for its files on their way: the temporary names
// of this and earlier versions, and the order file's.
static bool yurnlog_is_tmp_name(const char* name) {
    const size_t len = std::strlen(name);
    const size_t pre = sizeof yurnlog_tmp_prefix - 1, suf = sizeof yurnlog_tmp_suffix - 1;
    if (len <= pre + suf || std::strncmp(name, yurnlog_tmp_prefix, pre) != 0 ||
        std::strcmp(name + len - suf, yurnlog_tmp_suffix) != 0)
        return false;
    if (std::strcmp(name, yurnlog_order_tmp_name) == 0 ||
        std::strcmp(name, ".Pellomar-new.tmp") == 0)
        return true;
    // .Pellomar-PID-N.tmp
    size_t i = pre, digits = 0, dashes = 0;
    for (; i < len - suf; ++i) {
        if (name[i] == '-' && digits > 0 && dashes == 0) {
            ++dashes;
            digits = 0;
        } else if (name[i] >= '0' && name[i] <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return dashes == 1 && digits > 0;
}

// A temporary file left by a logger that was killed before it named it:
// removed once no process holds it (its maker holds it until it is named).
// Called with the directory locked.
static void yurnlog_clean_leftover(const char* name) {
    const int fd =
        openat(yurnlog_dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
        (void)unlinkat(yurnlog_dirfd, name, 0);
    close(fd);
}

// The clash number after the highest one of this serial and second already
// in the directory (0 when there is none), so that a name freed by a
// deletion is never taken again out of order. The same pass clears
// leftovers. Called with the directory locked.
static uint32_t yurnlog_next_clash() {
    uint32_t next = 0;
    char candidate[YURNLOG_FILENAME_MAX + 1];
    (void)yurnlog_each_entry([&](const char* name, unsigned char) {
        if (yurnlog_is_tmp_name(name)) {
            yurnlog_clean_leftover(name);
            return;
        }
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

// ---------------------------------------------------------- the order file
// Text, one name a line, oldest first; appended as each recording is named,
// rewritten without the names of deleted files when they make up most of
// it. Lost or damaged, it is made again from scratch: recordings it does not
// name are older than those it names (they were made before it), and among
// themselves are ranked by the time and number in their names, the best
// that is left to know.
static char yurnlog_io_buf[8192];

static uint64_t yurnlog_name_hash(const char* name) {
    uint64_t h = 14695981039346656037ULL; // FNV-1a
    for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 1099511628211ULL;
    return h;
}

// Calls f(name, line) for each line of the order file, numbered from 1.
template <class F>
static void yurnlog_each_order_line(F&& f) {
    const int fd = openat(yurnlog_dirfd, yurnlog_order_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    char line[YURNLOG_FILENAME_MAX + 1];
    size_t len = 0;
    bool too_long = false;
    uint32_t number = 0;
    for (;;) {
        const ssize_t n = read(fd, yurnlog_io_buf, sizeof yurnlog_io_buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = yurnlog_io_buf[i];
            if (c != '\n') {
                if (len < YURNLOG_FILENAME_MAX)
                    line[len++] = c;
                else
                    too_long = true;
                continue;
            }
            line[len] = '\0';
            ++number;
            if (!too_long) f(line, number);
            len = 0;
            too_long = false;
        }
    }
    close(fd);
}

// Adds the name at the end, on a line of its own even after a torn line,
// and syncs it: a recording is named only once it is in the order. Called
// with the directory locked.
static void yurnlog_order_append(const char* name) {
    // Made by a logger that keeps space free; kept by every logger once it
    // is there (a logger without --keep-free beside one with it).
    const int fd = openat(
        yurnlog_dirfd, yurnlog_order_name,
        O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (yurnlog_keep_free ? O_CREAT : 0), 0660);
    if (fd < 0) return; // the recording is still made; it ranks as if the order were lost
    char line[YURNLOG_FILENAME_MAX + 3];
    size_t n = 0;
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        line[n++] = '\n';
    const size_t len = std::strlen(name);
    std::memcpy(line + n, name, len);
    n += len;
    line[n++] = '\n';
    ssize_t r = -1;
    do {
        r = comm_sys.write(fd, line, n);
    } while (r < 0 && errno == EINTR);
    yurnlog_sync_result(comm_sys.fdatasync(fd), "syncing the order of recordings");
    close(fd);
}

// What the order file says, as (hash of the name, line) sorted by hash, the
// last line of each name only (a name made again after its file was
// deleted). A card with more names than this holds has its newest ones
// ranked after all the others, and the file is not rewritten.
struct yurnlog_order_entry {
    uint64_t hash;
    uint32_t line;
    bool present; // a file of that name is in the directory
};
static constexpr size_t YURNLOG_ORDER_MAX = 1U << 16;
static yurnlog_order_entry yurnlog_order[YURNLOG_ORDER_MAX];
static size_t yurnlog_order_count;
static uint32_t yurnlog_order_lines;
static bool yurnlog_order_overflow;

static void yurnlog_order_load() {
    yurnlog_order_count = 0;
    yurnlog_order_lines = 0;
    yurnlog_order_overflow = false;
    yurnlog_each_order_line([](const char* name, uint32_t line) {
        yurnlog_order_lines = line;
        if (yurnlog_order_count == YURNLOG_ORDER_MAX) {
            yurnlog_order_overflow = true;
            return;
        }
        if (!yurnlog_parse_name(name, nullptr)) return;
        yurnlog_order[yurnlog_order_count++] = {yurnlog_name_hash(name), line, false};
    });
    const auto by_hash_then_last = [](const yurnlog_order_entry& a, const yurnlog_order_entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.line > b.line;
    };
    std::sort(yurnlog_order, yurnlog_order + yurnlog_order_count, by_hash_then_last);
    const auto end = std::unique(yurnlog_order, yurnlog_order + yurnlog_order_count,
                                 [](const yurnlog_order_entry& a, const yurnlog_order_entry& b) {
                                     return a.hash == b.hash;
                                 });
    yurnlog_order_count = static_cast<size_t>(end - yurnlog_order);
}

static yurnlog_order_entry* yurnlog_order_find(const char* name) {
    const uint64_t h = yurnlog_name_hash(name);
    yurnlog_order_entry* const end = yurnlog_order + yurnlog_order_count;
    yurnlog_order_entry* const at = std::lower_bound(
        yurnlog_order, end, h, [](const yurnlog_order_entry& e, uint64_t v) { return e.hash < v; });
    return at != end && at->hash == h ? at : nullptr;
}

// Rewrites the order file with only the names whose files are there, made
// whole under another name first. Called with the directory locked.
static void yurnlog_order_compact() {
    const int fd = openat(yurnlog_dirfd, yurnlog_order_tmp_name,
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return;
    static char out[8192];
    size_t used = 0;
    bool ok = true;
    const auto flush = [&] {
        if (used > 0 && comm_sys.write(fd, out, used) != static_cast<ssize_t>(used)) ok = false;
        used = 0;
    };
    yurnlog_each_order_line([&](const char* name, uint32_t line) {
        const yurnlog_order_entry* e = yurnlog_order_find(name);
        if (e == nullptr || !e->present || e->line != line) return;
        const size_t len = std::strlen(name);
        if (used + len + 1 > sizeof out) flush();
        std::memcpy(out + used, name, len);
        used += len;
        out[used++] = '\n';
    });
    flush();
    ok = ok && comm_sys.fdatasync(fd) == 0;
    close(fd);
    if (!ok ||
        renameat(yurnlog_dirfd, yurnlog_order_tmp_name, yurnlog_dirfd, yurnlog_order_name) != 0)
        (void)unlinkat(yurnlog_dirfd, yurnlog_order_tmp_name, 0);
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

bool yurnlog_keep_free_fits(uint64_t bytes, const char* as_given) {
    if (bytes == 0 || yurnlog_dir_ready() != 0) return true; // told when a file is made
    struct statvfs v {};
    if (fstatvfs(yurnlog_dirfd, &v) != 0) return true;
    // All the file system could ever show free: its size less what is kept
    // for the superuser.
    const uint64_t reserved = v.f_bfree > v.f_bavail ? v.f_bfree - v.f_bavail : 0;
    const uint64_t most = (v.f_blocks > reserved ? v.f_blocks - reserved : 0) * v.f_frsize;
    if (bytes < most) return true;
    fprintf(stderr,
            PELLOMAR_NAME
            ": --keep-free %s is %llu bytes, but the file system of %s can never have that much "
            "free: it has %llu bytes in all (less what is reserved); every recording would be "
            "deleted. Give a size below that.\n",
            as_given, static_cast<unsigned long long>(bytes), yurnlog_dir_path,
            static_cast<unsigned long long>(most));
    return false;
}

// The oldest recordings, in order, from one look at the directory: up to
// YURNLOG_VICTIMS_MAX at a time, so that a look costs O(n log n) for n
// files and the deletions after it take them one by one.
struct yurnlog_victim {
    uint32_t rank; // 0: not in the order file; its line; UINT32_MAX: past what was read of it
    yurnlog_name_parts parts;
    char name[YURNLOG_FILENAME_MAX + 1];
};
static bool yurnlog_older(const yurnlog_victim& a, const yurnlog_victim& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    const int by_time = std::strcmp(a.parts.time_text, b.parts.time_text);
    if (by_time != 0) return by_time < 0;
    if (a.parts.clash != b.parts.clash) return a.parts.clash < b.parts.clash;
    return std::strcmp(a.name, b.name) < 0;
}
static constexpr size_t YURNLOG_VICTIMS_MAX = 256;
static yurnlog_victim yurnlog_victims[YURNLOG_VICTIMS_MAX];
static size_t yurnlog_victim_count;
static size_t yurnlog_victim_next;
static bool yurnlog_victims_gave_any; // a deletion since the last look

static void yurnlog_forget_victims() {
    yurnlog_victim_count = 0;
    yurnlog_victim_next = 0;
    yurnlog_victims_gave_any = false;
}

// Called with the directory locked.
static void yurnlog_look_for_victims() {
    yurnlog_forget_victims();
    yurnlog_order_load();
    uint32_t named_and_there = 0;
    (void)yurnlog_each_entry([&](const char* name, unsigned char type) {
        if (yurnlog_is_tmp_name(name)) {
            yurnlog_clean_leftover(name);
            return;
        }
        if (type != DT_REG && type != DT_UNKNOWN) return;
        yurnlog_victim v{};
        if (!yurnlog_parse_name(name, &v.parts)) return;
        yurnlog_order_entry* e = yurnlog_order_find(name);
        v.rank = e ? e->line : yurnlog_order_overflow ? UINT32_MAX : 0;
        if (e && !e->present) {
            e->present = true;
            ++named_and_there;
        }
        std::strcpy(v.name, name);
        // A max-heap of the oldest ones seen so far: its top is the newest.
        if (yurnlog_victim_count < YURNLOG_VICTIMS_MAX) {
            yurnlog_victims[yurnlog_victim_count++] = v;
            std::push_heap(yurnlog_victims, yurnlog_victims + yurnlog_victim_count, yurnlog_older);
        } else if (yurnlog_older(v, yurnlog_victims[0])) {
            std::pop_heap(yurnlog_victims, yurnlog_victims + yurnlog_victim_count, yurnlog_older);
            yurnlog_victims[yurnlog_victim_count - 1] = v;
            std::push_heap(yurnlog_victims, yurnlog_victims + yurnlog_victim_count, yurnlog_older);
        }
    });
    std::sort_heap(yurnlog_victims, yurnlog_victims + yurnlog_victim_count, yurnlog_older);
    if (!yurnlog_order_overflow && yurnlog_order_lines > 2 * named_and_there + 64)
        yurnlog_order_compact();
}

// A recording's first block: the header's fixed first lines, byte 511 a
// line feed.
static bool yurnlog_is_header_block(const uint8_t* block) {
    char want[64];
    const int n =
        snprintf(want, sizeof want, "%s\n%s%s\n%s", YURNLOG_HDR_TITLE, YURNLOG_HDR_BLOCK_SIZE,
                 YURNLOG_HDR_BLOCK_SIZE_VALUE, YURNLOG_HDR_LOG_VERSION);
    return n > 0 && std::memcmp(block, want, static_cast<size_t>(n)) == 0 &&
           block[YURNLOG_BLOCK_SIZE - 1] == YURNLOG_BLOCK_END;
}

// Deletes the file if it is a recording that may go: a regular file of one
// link (another link would keep its blocks), that no logger has open (each
// holds a lock on its file), whose first block is a recording's header.
// The bytes it gave back, or -1 when it stays. Called with the directory
// locked.
static int64_t yurnlog_delete_if_recording(const char* name, off_t* size) {
    // Looked at before it is opened: opening a device or a pipe can have
    // effects of its own.
    struct stat st {
    }, opened{};
    if (fstatat(yurnlog_dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || st.st_size < static_cast<off_t>(YURNLOG_BLOCK_SIZE))
        return -1;
    const int fd =
        openat(yurnlog_dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    int64_t freed = -1;
    uint8_t* const block = reinterpret_cast<uint8_t*>(yurnlog_io_buf);
    if (fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        pread(fd, block, YURNLOG_BLOCK_SIZE, 0) == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE) &&
        yurnlog_is_header_block(block)) {
        if (unlinkat(yurnlog_dirfd, name, 0) == 0) {
            freed = static_cast<int64_t>(opened.st_blocks) * 512;
            *size = opened.st_size;
        } else if (errno != ENOENT) {
            fprintf(stderr, "keep-free: cannot delete %s/%s: %s\n", yurnlog_dir_path, name,
                    strerror(errno));
        }
    }
    close(fd);
    return freed;
}

// Deletes the oldest recordings while less than the amount kept free is
// free, for about budget_ms at most (a deletion is not cut short, nor a
// look at the directory); then notes the free space and the floor.
static void yurnlog_keep_space(int32_t budget_ms) {
    if (yurnlog_keep_free == 0) return;
    uint64_t free_now = 0;
    if (!yurnlog_free_bytes(&free_now)) return;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool none_left = false;
    bool deleted = false;
    if (free_now < yurnlog_keep_free && yurnlog_lock_dir()) {
        while (free_now < yurnlog_keep_free && !STOP) {
            if (yurnlog_victim_next == yurnlog_victim_count) {
                // A whole look's worth that may not go (open, foreign):
                // what is left is the same again.
                if (yurnlog_victim_count > 0 && !yurnlog_victims_gave_any) {
                    none_left = true;
                    break;
                }
                yurnlog_look_for_victims();
                if (yurnlog_victim_count == 0) {
                    none_left = true;
                    break;
                }
            }
            const yurnlog_victim& v = yurnlog_victims[yurnlog_victim_next++];
            off_t size = 0;
            const int64_t freed = yurnlog_delete_if_recording(v.name, &size);
            if (freed >= 0) {
                // What the file gave back, whether or not the file system shows it yet.
                free_now += static_cast<uint64_t>(freed);
                deleted = true;
                yurnlog_victims_gave_any = true;
                fprintf(stderr,
                        "keep-free: deleted %s (%lld bytes), the oldest recording, to keep %llu "
                        "bytes free\n",
                        v.name, static_cast<long long>(size),
                        static_cast<unsigned long long>(yurnlog_keep_free));
            }
            if (comm_elapsed_ms(start) >= budget_ms) break;
        }
        yurnlog_unlock_dir();
    }
    // The names are gone once the directory is on the card.
    if (deleted) yurnlog_sync_result(comm_sys.fsync(yurnlog_dirfd), "syncing its directory");
    uint64_t shown = 0;
    if (yurnlog_free_bytes(&shown)) free_now = std::max(free_now, shown);
    yurnlog_free_known = true;
    yurnlog_free_at_look = free_now;
    yurnlog_written_since_look = 0;
    yurnlog_floor_hold = free_now < yurnlog_floor();
    yurnlog_care_behind = free_now < yurnlog_keep_free && !none_left;
    // The next need starts from a fresh look: what was seen is stale.
    if (free_now >= yurnlog_keep_free || none_left) yurnlog_forget_victims();
    if (free_now >= yurnlog_keep_free) {
        yurnlog_short_told = false;
    } else if (none_left && !yurnlog_short_told) {
        yurnlog_short_told = true;
        fprintf(stderr,
                "keep-free: %llu bytes free in %s, less than %llu, and no closed recording is "
                "left to delete\n",
                static_cast<unsigned long long>(free_now), yurnlog_dir_path,
                static_cast<unsigned long long>(yurnlog_keep_free));
    }
}

// ---------------------------------------------------------------- the file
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

// A new file, locked, with no name any other process could share: unnamed
// (O_TMPFILE) where the file system can, else under a name unique to this
// process and recording, made and locked with the directory locked so that
// no one takes it for a leftover. -1 with errno set on failure.
static int yurnlog_make_unnamed() {
    yurnlog_tmp_path[0] = '\0';
    if (yurnlog_unnamed_files && !yurnlog_dir_no_tmpfile) {
        const int fd = openat(yurnlog_dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0660);
        if (fd >= 0) {
            (void)flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        // EISDIR: a kernel that predates unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        yurnlog_dir_no_tmpfile = true;
    }
    if (!yurnlog_lock_dir()) {
        errno = EINTR;
        return -1;
    }
    // A name left by a process of the same number before a reboot (boards
    // boot alike) is passed over; the next look removes it.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        snprintf(yurnlog_tmp_path, sizeof yurnlog_tmp_path, "%s%ld-%u%s", yurnlog_tmp_prefix,
                 static_cast<long>(getpid()), ++yurnlog_tmp_serial, yurnlog_tmp_suffix);
        fd = openat(yurnlog_dirfd, yurnlog_tmp_path,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd < 0 && errno != EEXIST) break;
    }
    const int err = errno;
    if (fd >= 0) (void)flock(fd, LOCK_EX | LOCK_NB);
    yurnlog_unlock_dir();
    if (fd < 0) {
        yurnlog_tmp_path[0] = '\0';
        errno = err;
    }
    return fd;
}

// Gives the new file a name without ever replacing a file: the next clash
// number when the name is taken. 0, or the error; EXDEV when an unnamed
// file cannot be linked here (no /proc, no privilege): made again with a
// temporary name. Called with the directory locked.
static int yurnlog_name_it(int fd, uint32_t clash) {
    for (;; ++clash) {
        yurnlog_compose_name(clash, yurnlog_filename);
        yurnlog_order_append(yurnlog_filename);
        if (yurnlog_tmp_path[0] == '\0') {
            if (linkat(fd, "", yurnlog_dirfd, yurnlog_filename, AT_EMPTY_PATH) == 0) return 0;
            if (errno == EEXIST) continue;
            char proc[32];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
            if (linkat(AT_FDCWD, proc, yurnlog_dirfd, yurnlog_filename, AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno == EEXIST) continue;
            return errno == ENOENT || errno == EPERM || errno == EACCES ? EXDEV : errno;
        }
        if (renameat2(yurnlog_dirfd, yurnlog_tmp_path, yurnlog_dirfd, yurnlog_filename,
                      RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the no-replace rename: look first. Loggers
        // name files only with the directory locked.
        struct stat st {};
        if (fstatat(yurnlog_dirfd, yurnlog_filename, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (renameat(yurnlog_dirfd, yurnlog_tmp_path, yurnlog_dirfd, yurnlog_filename) == 0)
            return 0;
        return errno;
    }
}

// Deleting before a recording opens is held to this, so that its first
// sample is not kept waiting; the rest is done between exchanges.
static constexpr int32_t YURNLOG_CARE_BEFORE_OPEN_MS = 300;

// The order of things, for a file that is whole on the card before anyone
// can see it (and for anyone tracing the syncs):
//   1. the header block is written to the file while it has no name, and
//      its data synced (fdatasync);
//   2. with the directory locked: its name is added to the order file and
//      that is synced, then the name is made (linkat, or a no-replace
//      rename of the temporary name);
//   3. the directory is synced (fsync), so that the name survives a power
//      cut; deletions likewise sync the directory after removing names.
int yurnlog_create_file() {
    if (yurnlogfd >= 0) return 1;
    yurnlog_file_size = 0;
    yurnlog_loss = {};
    if (const int err = yurnlog_dir_ready()) {
        char reason[PATH_MAX + 16];
        snprintf(reason, sizeof reason, "log directory %s", yurnlog_dir_path);
        return yurnlog_cannot_create(reason, err);
    }
    yurnlog_keep_space(YURNLOG_CARE_BEFORE_OPEN_MS);
    if (yurnlog_keep_free != 0 && yurnlog_floor_hold)
        return yurnlog_cannot_create("free space below the floor of keep-free", ENOSPC);

    yurnlog_sync_failure_told = false;
    int header_synced = 0, header_sync_errno = 0;
    for (;;) {
        const int fd = yurnlog_make_unnamed();
        if (fd < 0) return yurnlog_cannot_create("", errno);
        ssize_t r = -1;
        do {
            r = comm_sys.pwrite(fd, yurnlog_sector, YURNLOG_BLOCK_SIZE, 0);
        } while (r < 0 && errno == EINTR);
        const bool header_ok = r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE);
        int err = r < 0 ? errno : ENOSPC;
        if (header_ok) {
            // Told once it has a name.
            header_synced = comm_sys.fdatasync(fd);
            header_sync_errno = errno;
            err = yurnlog_lock_dir() ? yurnlog_name_it(fd, yurnlog_next_clash()) : EINTR;
            yurnlog_unlock_dir();
        }
        if (err == EXDEV && !yurnlog_dir_no_tmpfile) {
            close(fd);
            yurnlog_dir_no_tmpfile = true;
            continue;
        }
        if (err != 0) {
            close(fd);
            if (yurnlog_tmp_path[0] != '\0') (void)unlinkat(yurnlog_dirfd, yurnlog_tmp_path, 0);
            return yurnlog_cannot_create(header_ok ? "naming it" : "writing its header", err);
        }
        yurnlogfd = fd;
        break;
    }
    errno = header_sync_errno;
    yurnlog_sync_result(header_synced, "fdatasync");
    yurnlog_sync_result(comm_sys.fsync(yurnlog_dirfd), "syncing its directory");
    printf("creating yurnlog %s\n\r", yurnlog_filename);
    if (yurnlog_create_woes.on)
        fprintf(stderr, "yurnlog %s: created, after %u tries that failed\n", yurnlog_filename,
                yurnlog_create_woes.count);
    yurnlog_create_woes = {};
    yurnlog_file_size = static_cast<off_t>(YURNLOG_BLOCK_SIZE);
    // The file and the order's line are on the card: what is free now is
    // the next look's start.
    uint64_t free_now = 0;
    if (yurnlog_free_known && yurnlog_free_bytes(&free_now)) {
        yurnlog_free_at_look = free_now;
        yurnlog_written_since_look = 0;
    }
    ++yurnlog_blocks_written;
    yurnlog_unsynced = false;
    yurnlog_last_sync = timespec{};
    clock_gettime(CLOCK_MONOTONIC, &yurnlog_last_tend);
    return 1;
}

bool yurnlog_tend_if_due() {
    if (yurnlogfd < 0) return false;
    // Behind with deleting: a slice between every two exchanges, else a
    // look every few seconds.
    const bool sliced = yurnlog_care_behind;
    if (sliced) yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
    if (comm_elapsed_ms(yurnlog_last_tend) < YURNLOG_TEND_INTERVAL_MS) return false;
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
    if (!sliced) yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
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

static void yurnlog_sync_now() {
    yurnlog_sync_result(comm_sys.fdatasync(yurnlogfd), "fdatasync");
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
