// logorder: the order the recordings on the card were made in.
//
// Text, one name a line, oldest first. Lost or damaged, it is made again
// from scratch. A recording it does not name (made before it, or when it
// could not be added to) takes its place by the time in its name, before
// the first named one that is later, and among its like by the time and
// number in their names: the best that is left to know, and never the
// oldest for want of a line. All state is static and fixed in size.
#include "card/logorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card/logblock.h"
#include "card/logdir.h"
#include "card/lognames.h"
#include "sys.h"

// What the order file says, as (hash of the name, line) sorted by hash. A
// card with more names than this holds has its newest ones ranked after
// all the others, and the file is not rewritten.
struct yurnlog_order_entry {
    uint64_t hash;
    uint32_t line;
    bool present; // a file of that name is in the directory
};
static constexpr size_t YURNLOG_ORDER_MAX = 1U << 16;

// The times of the order's names as the lines go: each line whose name is
// later than every name before it (its time as the digits of its time
// text, in two halves so that an entry is 12 bytes), so that a name the
// order lacks finds its place by its time.
struct yurnlog_order_step {
    uint32_t time_high, time_low;
    uint32_t line;
    [[nodiscard]] uint64_t time() const { return uint64_t{time_high} << 32 | time_low; }
};

// ------------------------------------------------ state (all of the module's)
// The table is storage: only its first yurnlog_order_count entries mean
// anything, so the reset leaves it.
static yurnlog_order_entry yurnlog_order[YURNLOG_ORDER_MAX];
static yurnlog_order_step yurnlog_order_steps_table[YURNLOG_ORDER_MAX];
static_assert(sizeof(yurnlog_order_step) == 12);
logorder_state_t logorder_state;

void logorder_state_reset() {
    logorder_state = {};
}
// ---------------------------------------------------------------------------

static char yurnlog_order_buf[8192];

static uint64_t yurnlog_name_hash(const char* name) {
    uint64_t h = 14695981039346656037ULL; // FNV-1a
    for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 1099511628211ULL;
    return h;
}

// The order file opened, if it is a regular file: a pipe or a device of
// that name is not (opening one does not wait, and it is closed at once).
// -1 with errno set otherwise.
static int yurnlog_order_open(const char* name, int flags) {
    const int fd = sys_calls.openat(logdir_state.yurnlog_dirfd, name,
                                    flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0660);
    if (fd < 0) return -1;
    struct stat st {};
    if (sys_calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys_calls.close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Calls f(name, line) for each line of the order file, numbered from 1.
template <class F>
static void yurnlog_each_order_line(F&& f) {
    const int fd = yurnlog_order_open(yurnlog_order_name, O_RDONLY);
    if (fd < 0) return;
    char line[YURNLOG_FILENAME_MAX + 1];
    size_t len = 0;
    bool too_long = false;
    uint32_t number = 0;
    for (;;) {
        const ssize_t n = sys_calls.read(fd, yurnlog_order_buf, sizeof yurnlog_order_buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = yurnlog_order_buf[i];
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
    sys_calls.close(fd);
}

// The recording is still made: it ranks by its time, and as the newest
// while this logger runs.
static void yurnlog_order_missed_one(const char* name, int err) {
    std::strcpy(logorder_state.yurnlog_order_missed[logorder_state.yurnlog_order_missed_next],
                name);
    logorder_state.yurnlog_order_missed_next =
        (logorder_state.yurnlog_order_missed_next + 1) % YURNLOG_ORDER_MISSED_MAX;
    if (logorder_state.yurnlog_order_failing) return;
    logorder_state.yurnlog_order_failing = true;
    fprintf(stderr,
            "order of recordings %s/%s: cannot add %s: %s; recordings it lacks rank by the time "
            "in their names\n",
            logdir_state.yurnlog_dir_path, yurnlog_order_name, name,
            err == EINVAL ? "not a regular file" : strerror(err));
}

void yurnlog_order_append(const char* name, bool create) {
    const int fd =
        yurnlog_order_open(yurnlog_order_name, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
    if (fd < 0) {
        // No order kept on this card, and none to start: nothing missed.
        if (errno != ENOENT || create) yurnlog_order_missed_one(name, errno);
        return;
    }
    char line[YURNLOG_FILENAME_MAX + 3];
    size_t n = 0;
    struct stat st {};
    char last = '\n';
    if (sys_calls.fstat(fd, &st) == 0 && st.st_size > 0 &&
        sys_calls.pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        line[n++] = '\n';
    const size_t len = std::strlen(name);
    std::memcpy(line + n, name, len);
    n += len;
    line[n++] = '\n';
    ssize_t r = -1;
    do {
        r = sys_calls.write(fd, line, n);
    } while (r < 0 && errno == EINTR);
    const int err = r < 0 ? errno : ENOSPC;
    yurnlog_sync_result(sys_calls.fdatasync(fd), "syncing the order of recordings");
    sys_calls.close(fd);
    if (r != static_cast<ssize_t>(n)) {
        yurnlog_order_missed_one(name, err);
    } else if (logorder_state.yurnlog_order_failing) {
        logorder_state.yurnlog_order_failing = false;
        fprintf(stderr, "order of recordings %s/%s: adding to it works again\n",
                logdir_state.yurnlog_dir_path, yurnlog_order_name);
    }
}

// The digits of a name's time text, as one number: later is larger.
static uint64_t yurnlog_time_number(const char* time_text) {
    uint64_t t = 0;
    for (; *time_text; ++time_text)
        if (*time_text >= '0' && *time_text <= '9')
            t = t * 10 + static_cast<uint64_t>(*time_text - '0');
    return t;
}

void yurnlog_order_load() {
    logorder_state.yurnlog_order_count = 0;
    logorder_state.yurnlog_order_lines = 0;
    logorder_state.yurnlog_order_overflow = false;
    logorder_state.yurnlog_order_steps = 0;
    yurnlog_each_order_line([](const char* name, uint32_t line) {
        logorder_state.yurnlog_order_lines = line;
        if (logorder_state.yurnlog_order_count == YURNLOG_ORDER_MAX) {
            logorder_state.yurnlog_order_overflow = true;
            return;
        }
        yurnlog_name_parts parts{};
        if (!yurnlog_parse_name(name, &parts)) return;
        yurnlog_order[logorder_state.yurnlog_order_count++] = {yurnlog_name_hash(name), line,
                                                               false};
        const uint64_t t = yurnlog_time_number(parts.time_text);
        if (logorder_state.yurnlog_order_steps == 0 ||
            t > yurnlog_order_steps_table[logorder_state.yurnlog_order_steps - 1].time())
            yurnlog_order_steps_table[logorder_state.yurnlog_order_steps++] = {
                static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t), line};
    });
    const auto by_hash_then_last = [](const yurnlog_order_entry& a, const yurnlog_order_entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.line > b.line;
    };
    std::sort(yurnlog_order, yurnlog_order + logorder_state.yurnlog_order_count, by_hash_then_last);
    const auto end = std::unique(yurnlog_order, yurnlog_order + logorder_state.yurnlog_order_count,
                                 [](const yurnlog_order_entry& a, const yurnlog_order_entry& b) {
                                     return a.hash == b.hash;
                                 });
    logorder_state.yurnlog_order_count = static_cast<size_t>(end - yurnlog_order);
}

static yurnlog_order_entry* yurnlog_order_find(const char* name) {
    const uint64_t h = yurnlog_name_hash(name);
    yurnlog_order_entry* const end = yurnlog_order + logorder_state.yurnlog_order_count;
    yurnlog_order_entry* const at = std::lower_bound(
        yurnlog_order, end, h, [](const yurnlog_order_entry& e, uint64_t v) { return e.hash < v; });
    return at != end && at->hash == h ? at : nullptr;
}

uint64_t yurnlog_order_rank(const char* name) {
    yurnlog_order_entry* const e = yurnlog_order_find(name);
    if (e != nullptr) {
        e->present = true;
        return 2 * uint64_t{e->line};
    }
    if (logorder_state.yurnlog_order_overflow) return UINT64_MAX;
    for (const auto& missed : logorder_state.yurnlog_order_missed)
        if (std::strcmp(missed, name) == 0) return UINT64_MAX;
    yurnlog_name_parts parts{};
    if (!yurnlog_parse_name(name, &parts)) return 0;
    const uint64_t t = yurnlog_time_number(parts.time_text);
    const yurnlog_order_step* const begin = yurnlog_order_steps_table;
    const yurnlog_order_step* const end = begin + logorder_state.yurnlog_order_steps;
    const yurnlog_order_step* const later = std::upper_bound(
        begin, end, t, [](uint64_t v, const yurnlog_order_step& s) { return v < s.time(); });
    return 2 * uint64_t{later != end ? later->line : logorder_state.yurnlog_order_lines + 1} - 1;
}

// Made whole under another name first.
static void yurnlog_order_compact() {
    const int fd = yurnlog_order_open(yurnlog_order_tmp_name, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return;
    static char out[8192];
    size_t used = 0;
    bool ok = true;
    const auto flush = [&] {
        if (used > 0 && sys_calls.write(fd, out, used) != static_cast<ssize_t>(used)) ok = false;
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
    ok = ok && sys_calls.fdatasync(fd) == 0;
    sys_calls.close(fd);
    if (!ok || sys_calls.renameat(logdir_state.yurnlog_dirfd, yurnlog_order_tmp_name,
                                  logdir_state.yurnlog_dirfd, yurnlog_order_name) != 0)
        (void)sys_calls.unlinkat(logdir_state.yurnlog_dirfd, yurnlog_order_tmp_name, 0);
}

void yurnlog_order_tidy() {
    if (logorder_state.yurnlog_order_overflow) return;
    const auto there =
        std::count_if(yurnlog_order, yurnlog_order + logorder_state.yurnlog_order_count,
                      [](const yurnlog_order_entry& e) { return e.present; });
    if (logorder_state.yurnlog_order_lines > 2 * static_cast<uint64_t>(there) + 64)
        yurnlog_order_compact();
}
