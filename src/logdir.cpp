// logdir: the log directory and the care of the card.
//
// Every look at the directory goes through one descriptor, found again by
// the directory's path; everything shared with other loggers on the card is
// done with the directory locked. All state is static and fixed in size.
#include "logdir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "logblock.h"
#include "lognames.h"
#include "pellomar_version.h"
#include "sys.h"

// ------------------------------------------------ state (all of the module's)
logdir_state_t logdir_state;
logdir_settings_t logdir_settings;
static auto& yurnlog_dir_dev = logdir_state.yurnlog_dir_dev;
static auto& yurnlog_dir_ino = logdir_state.yurnlog_dir_ino;
static auto& yurnlog_keep_free = logdir_settings.yurnlog_keep_free;
static auto& yurnlog_free_known = logdir_state.yurnlog_free_known;
static auto& yurnlog_free_at_look = logdir_state.yurnlog_free_at_look;
static auto& yurnlog_written_since_look = logdir_state.yurnlog_written_since_look;
static auto& yurnlog_floor_hold = logdir_state.yurnlog_floor_hold;
static auto& yurnlog_short_told = logdir_state.yurnlog_short_told;
static auto& yurnlog_care_behind = logdir_state.yurnlog_care_behind;
static auto& yurnlog_care_blind = logdir_state.yurnlog_care_blind;
static auto& yurnlog_last_tend = logdir_state.yurnlog_last_tend;
static auto& yurnlog_victim_count = logdir_state.yurnlog_victim_count;
static auto& yurnlog_victim_next = logdir_state.yurnlog_victim_next;
static auto& yurnlog_victims_gave_any = logdir_state.yurnlog_victims_gave_any;

void logdir_state_reset() {
    if (yurnlog_dirfd >= 0) close(yurnlog_dirfd);
    logdir_state = {};
}

void logdir_settings_reset() {
    logdir_settings = {};
}
static void yurnlog_forget_victims();
// ---------------------------------------------------------------------------

uint64_t yurnlog_floor() {
    return std::min(YURNLOG_FREE_FLOOR, yurnlog_keep_free / 2);
}

static void yurnlog_keep_space(int32_t budget_ms);
static constexpr int32_t YURNLOG_CARE_SLICE_MS = 10;

// Between two looks at the free space, what has been written since the last
// one tells when the floor is near: then a look at once (deleting what can
// be deleted), unless the last one was too recent, in which case the blocks
// wait for the next.
bool yurnlog_below_floor() {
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

void yurnlog_care_written(size_t bytes) {
    yurnlog_written_since_look += bytes;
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

int yurnlog_dir_ready() {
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
// false, with errno set, when the directory could not be read to its end.
template <class F>
static bool yurnlog_each_entry(F&& f) {
    const int fd = openat(yurnlog_dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    for (;;) {
        const ssize_t n = comm_sys.getdents64(fd, yurnlog_dirents, sizeof yurnlog_dirents);
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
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

// false only when the wait was cut short by a signal that ends the program.
// A file system that cannot lock (some network ones) is used unlocked.
bool yurnlog_lock_dir() {
    while (flock(yurnlog_dirfd, LOCK_EX) != 0) {
        if (errno != EINTR) return true;
        if (STOP) return false;
    }
    return true;
}

void yurnlog_unlock_dir() {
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
uint32_t yurnlog_next_clash() {
    uint32_t next = 0;
    (void)yurnlog_each_entry([&](const char* name, unsigned char) {
        if (yurnlog_is_tmp_name(name)) {
            yurnlog_clean_leftover(name);
            return;
        }
        uint32_t clash = 0;
        if (yurnlog_name_of_these_parts(name, &clash) && clash >= next && clash < UINT32_MAX)
            next = clash + 1;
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
void yurnlog_order_append(const char* name) {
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
    if (comm_sys.fstatvfs(yurnlog_dirfd, &v) != 0) return false;
    *out = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    return true;
}

// Card care that cannot look (the free space, the directory's entries):
// told once when it starts, with the error, and again once it has worked
// in between.
static void yurnlog_care_cannot(const char* what) {
    if (yurnlog_care_blind) return;
    yurnlog_care_blind = true;
    fprintf(stderr, "keep-free: cannot read %s of %s: %s; nothing deleted until it can\n", what,
            yurnlog_dir_path, strerror(errno));
}

bool yurnlog_keep_free_fits(uint64_t bytes, const char* as_given) {
    if (bytes == 0 || yurnlog_dir_ready() != 0) return true; // told when a file is made
    struct statvfs v {};
    if (comm_sys.fstatvfs(yurnlog_dirfd, &v) != 0) return true; // told at the first look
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

static void yurnlog_forget_victims() {
    yurnlog_victim_count = 0;
    yurnlog_victim_next = 0;
    yurnlog_victims_gave_any = false;
}

// false, with errno set, when the directory could not be read: what was
// seen of it is then forgotten. Called with the directory locked.
static bool yurnlog_look_for_victims() {
    yurnlog_forget_victims();
    yurnlog_order_load();
    uint32_t named_and_there = 0;
    const bool read = yurnlog_each_entry([&](const char* name, unsigned char type) {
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
    if (!read) {
        const int err = errno;
        yurnlog_forget_victims();
        errno = err;
        return false;
    }
    std::sort_heap(yurnlog_victims, yurnlog_victims + yurnlog_victim_count, yurnlog_older);
    if (!yurnlog_order_overflow && yurnlog_order_lines > 2 * named_and_there + 64)
        yurnlog_order_compact();
    return true;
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
    if (!yurnlog_free_bytes(&free_now)) {
        yurnlog_care_cannot("the free space");
        return;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool none_left = false;
    bool unreadable = false;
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
                if (!yurnlog_look_for_victims()) {
                    unreadable = true;
                    break;
                }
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
        const int err = errno;
        yurnlog_unlock_dir();
        errno = err;
    }
    if (unreadable)
        yurnlog_care_cannot("the entries");
    else
        yurnlog_care_blind = false;
    // The names are gone once the directory is on the card.
    if (deleted) yurnlog_sync_result(comm_sys.fsync(yurnlog_dirfd), "syncing its directory");
    uint64_t shown = 0;
    if (yurnlog_free_bytes(&shown)) free_now = std::max(free_now, shown);
    yurnlog_free_known = true;
    yurnlog_free_at_look = free_now;
    yurnlog_written_since_look = 0;
    yurnlog_floor_hold = free_now < yurnlog_floor();
    yurnlog_care_behind = free_now < yurnlog_keep_free && !none_left && !unreadable;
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

// Deleting before a recording opens is held to this, so that its first
// sample is not kept waiting; the rest is done between exchanges.
bool yurnlog_care_before_open(int32_t budget_ms) {
    yurnlog_keep_space(budget_ms);
    return yurnlog_keep_free != 0 && yurnlog_floor_hold;
}

void yurnlog_care_file_opened() {
    uint64_t free_now = 0;
    if (yurnlog_free_known && yurnlog_free_bytes(&free_now)) {
        yurnlog_free_at_look = free_now;
        yurnlog_written_since_look = 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &yurnlog_last_tend);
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
