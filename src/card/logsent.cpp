// logsent: the manifest read into a table of (hash of the name, hash of
// size and time), sorted by name. All state is static and fixed in size.
#include "card/logsent.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card/logdir.h"
#include "card/lognames.h"
#include "sys.h"

// Turns the manifest's text lines into pairs of hashes and answers from them whether a recording,
// as it stands now, was sent. Loading parses each line, appends a pair and sorts the table at the
// end; a query hashes the name, finds it by binary search and compares the file's current size and
// time with each pair under that name. Queries see only what the last load read, so a load must
// come first. Both use the directory descriptor held by logdir.
struct yurnlog_sent_entry {
    uint64_t name_hash;
    uint64_t file_hash;
};
static constexpr size_t YURNLOG_SENT_MAX = 1U << 16;

// ------------------------------------------------ state (all of the module's)
// The table is storage: only its first yurnlog_sent_count entries mean
// anything, so the reset leaves it.
static yurnlog_sent_entry yurnlog_sent[YURNLOG_SENT_MAX];
logsent_state_t logsent_state;

void logsent_state_reset() {
    logsent_state = {};
}
// ---------------------------------------------------------------------------

static char yurnlog_sent_buf[8192];

// Takes an unsigned char so that a byte of 0x80 or more is not sign-extended into the upper bits.
// The product wraps modulo 2^64.
static uint64_t yurnlog_hash_step(uint64_t h, unsigned char c) {
    return (h ^ c) * 1099511628211ULL; // FNV-1a
}
static constexpr uint64_t YURNLOG_HASH_START = 14695981039346656037ULL;

// Feeds size, then time, low byte first. Loader and lookup must both hash through here, or no
// entry would ever match.
static uint64_t yurnlog_file_hash(uint64_t size, int64_t mtime_ns) {
    uint64_t h = YURNLOG_HASH_START;
    for (int i = 0; i < 8; ++i)
        h = yurnlog_hash_step(h, static_cast<unsigned char>(size >> (8 * i)));
    const auto t = static_cast<uint64_t>(mtime_ns);
    for (int i = 0; i < 8; ++i) h = yurnlog_hash_step(h, static_cast<unsigned char>(t >> (8 * i)));
    return h;
}

// A decimal number of up to 19 digits from p to end; false for anything else.
static bool yurnlog_decimal(const char* p, const char* end, uint64_t* out) {
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum cannot overflow. A
    // minus sign fails the digit test.
    if (p == end || end - p > 19) return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *out = v;
    return true;
}

// "NAME SIZE MTIME_NS", the name one a logger makes.
static void yurnlog_sent_line(const char* line, size_t len) {
    const char* const end = line + len;
    const char* a = std::find(line, end, ' ');
    if (a == end) return;
    const char* b = std::find(a + 1, end, ' ');
    uint64_t size = 0, mtime = 0;
    // The second number must run to the end of the line, so a third field or a trailing carriage
    // return rejects it.
    if (b == end || !yurnlog_decimal(a + 1, b, &size) || !yurnlog_decimal(b + 1, end, &mtime))
        return;
    char name[YURNLOG_FILENAME_MAX + 1];
    const auto name_len = static_cast<size_t>(a - line);
    if (name_len > YURNLOG_FILENAME_MAX) return;
    std::copy(line, a, name);
    name[name_len] = '\0';
    if (!yurnlog_parse_name(name, nullptr) || logsent_state.yurnlog_sent_count == YURNLOG_SENT_MAX)
        return;
    uint64_t h = YURNLOG_HASH_START;
    for (size_t i = 0; i < name_len; ++i)
        h = yurnlog_hash_step(h, static_cast<unsigned char>(name[i]));
    yurnlog_sent[logsent_state.yurnlog_sent_count++] = {
        h, yurnlog_file_hash(size, static_cast<int64_t>(mtime))};
}

void yurnlog_sent_load() {
    // Emptied before the open, so a failed open leaves no entries from an earlier load.
    logsent_state.yurnlog_sent_count = 0;
    const int fd = sys_calls.openat(logdir_state.yurnlog_dirfd, yurnlog_sent_name,
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    logsent_state.yurnlog_sent_exists = fd >= 0;
    if (fd < 0) return;
    // A name a logger makes, a space and two numbers of up to 20 digits;
    // anything longer is cut short and skipped.
    static constexpr size_t line_max = YURNLOG_FILENAME_MAX + 1 + 20 + 1 + 20;
    static char line[line_max];
    // Kept across reads, since a line may begin in one 8192-byte chunk and end in the next.
    size_t len = 0;
    bool too_long = false;
    for (;;) {
        const ssize_t n = sys_calls.read(fd, yurnlog_sent_buf, sizeof yurnlog_sent_buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop like end of file: complete lines so far still count, and an
        // unfinished last one is never parsed.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = yurnlog_sent_buf[i];
            if (c != '\n') {
                if (len < sizeof line)
                    line[len++] = c;
                else
                    too_long = true;
                continue;
            }
            if (!too_long) yurnlog_sent_line(line, len);
            len = 0;
            too_long = false;
        }
    }
    sys_calls.close(fd);
    std::sort(yurnlog_sent, yurnlog_sent + logsent_state.yurnlog_sent_count,
              [](const yurnlog_sent_entry& x, const yurnlog_sent_entry& y) {
                  return x.name_hash < y.name_hash;
              });
}

bool yurnlog_was_sent(const char* name) {
    uint64_t h = YURNLOG_HASH_START;
    for (const char* p = name; *p; ++p) h = yurnlog_hash_step(h, static_cast<unsigned char>(*p));
    const yurnlog_sent_entry* const end = yurnlog_sent + logsent_state.yurnlog_sent_count;
    const yurnlog_sent_entry* e =
        std::lower_bound(static_cast<const yurnlog_sent_entry*>(yurnlog_sent), end, h,
                         [](const yurnlog_sent_entry& x, uint64_t v) { return x.name_hash < v; });
    struct stat st {};
    // The end test must precede the dereference, as an empty table gives end at once.
    if (e == end || e->name_hash != h ||
        sys_calls.fstatat(logdir_state.yurnlog_dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Nanoseconds, as in the manifest: 2 s and 5 ns give 2000000005.
    const uint64_t file = yurnlog_file_hash(static_cast<uint64_t>(st.st_size),
                                            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                                st.st_mtim.tv_nsec);
    // A name may be listed several times with different sizes or times; these entries are adjacent
    // after sorting, and one match is enough.
    for (; e != end && e->name_hash == h; ++e)
        if (e->file_hash == file) return true;
    return false;
}

// True even when the manifest opened but held no valid line.
bool yurnlog_sent_kept() {
    return logsent_state.yurnlog_sent_exists;
}
