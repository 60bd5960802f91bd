// cardcare: --keep-free, the care of the card's free space.
//
// Looks at the directory and deletions are made with the directory locked,
// a few at a time, and never touch a file another logger has open. All
// state is static and fixed in size.
#include "card/cardcare.h"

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

#include "card/logblock.h"
#include "card/logdir.h"
#include "card/lognames.h"
#include "card/logorder.h"
#include "card/logsent.h"
#include "pellomar_version.h"
#include "sys.h"

// The oldest recordings, in order, from one look at the directory: up to
// YURNLOG_VICTIMS_MAX at a time, so that a look costs O(n log n) for n
// files and the deletions after it take them one by one.
struct yurnlog_victim {
    bool sent;     // the far side holds it (logsent): it goes before any that was not
    uint64_t rank; // the order file's (logorder's yurnlog_order_rank)
    yurnlog_name_parts parts;
    char name[YURNLOG_FILENAME_MAX + 1];
};
static constexpr size_t YURNLOG_VICTIMS_MAX = 256;

// ------------------------------------------------ state (all of the module's)
cardcare_settings_t cardcare_settings;
void cardcare_settings_reset() {
    cardcare_settings = {};
}

// The list is storage: only its first yurnlog_victim_count entries mean
// anything, so the reset leaves it.
static yurnlog_victim yurnlog_victims[YURNLOG_VICTIMS_MAX];
// The newest of the lists tried so far, while yurnlog_victims_past.
static yurnlog_victim yurnlog_victim_past;
cardcare_state_t cardcare_state;

void cardcare_state_reset() {
    cardcare_state = {};
}
// ---------------------------------------------------------------------------

static bool yurnlog_keep_space(int32_t budget_ms);
static constexpr int32_t YURNLOG_CARE_SLICE_MS = 10;

uint64_t yurnlog_floor() {
    return std::min(YURNLOG_FREE_FLOOR, cardcare_settings.yurnlog_keep_free / 2);
}

// Between two looks at the free space, what has been written since the last
// one tells when the floor is near: then a look at once (deleting what can
// be deleted), unless the last one was too recent, in which case the blocks
// wait for the next.
bool yurnlog_below_floor() {
    if (cardcare_settings.yurnlog_keep_free == 0 || cardcare_state.yurnlog_floor_hold ||
        !cardcare_state.yurnlog_free_known)
        return cardcare_state.yurnlog_floor_hold;
    if (cardcare_state.yurnlog_written_since_look + YURNLOG_BLOCK_SIZE + yurnlog_floor() <=
        cardcare_state.yurnlog_free_at_look)
        return false;
    if (sys_elapsed_ms(cardcare_state.yurnlog_last_tend) < YURNLOG_TEND_INTERVAL_MS) {
        cardcare_state.yurnlog_floor_hold = true;
    } else {
        sys_calls.clock_gettime(CLOCK_MONOTONIC, &cardcare_state.yurnlog_last_tend);
        (void)yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
    }
    return cardcare_state.yurnlog_floor_hold;
}

void yurnlog_care_written(size_t bytes) {
    cardcare_state.yurnlog_written_since_look += bytes;
}

void yurnlog_set_keep_free(uint64_t bytes) {
    cardcare_settings.yurnlog_keep_free = bytes;
}

// The free bytes, and the free inodes in `names` (UINT64_MAX where the file
// system does not count them, as vfat).
static bool yurnlog_free_bytes(uint64_t* out, uint64_t* names = nullptr) {
    struct statvfs v {};
    if (sys_calls.fstatvfs(logdir_state.yurnlog_dirfd, &v) != 0) return false;
    *out = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    if (names != nullptr) *names = v.f_files > 0 ? v.f_favail : UINT64_MAX;
    return true;
}

// Card care that cannot look (the free space, the directory's entries):
// told once when it starts, with the error, and again once it has worked
// in between.
static void yurnlog_care_cannot(const char* what) {
    if (cardcare_state.yurnlog_care_blind) return;
    cardcare_state.yurnlog_care_blind = true;
    fprintf(stderr, "keep-free: cannot read %s of %s: %s; nothing deleted until it can\n", what,
            logdir_state.yurnlog_dir_path, strerror(errno));
}

bool yurnlog_keep_free_fits(uint64_t bytes, const char* as_given) {
    if (bytes == 0 || yurnlog_dir_ready() != 0) return true; // told when a file is made
    struct statvfs v {};
    if (sys_calls.fstatvfs(logdir_state.yurnlog_dirfd, &v) != 0)
        return true; // told at the first look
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
            as_given, static_cast<unsigned long long>(bytes), logdir_state.yurnlog_dir_path,
            static_cast<unsigned long long>(most));
    return false;
}

static bool yurnlog_older(const yurnlog_victim& a, const yurnlog_victim& b) {
    if (a.sent != b.sent) return a.sent;
    if (a.rank != b.rank) return a.rank < b.rank;
    const int by_time = std::strcmp(a.parts.time_text, b.parts.time_text);
    if (by_time != 0) return by_time < 0;
    if (a.parts.clash != b.parts.clash) return a.parts.clash < b.parts.clash;
    return std::strcmp(a.name, b.name) < 0;
}

static void yurnlog_forget_list() {
    cardcare_state.yurnlog_victim_count = 0;
    cardcare_state.yurnlog_victim_next = 0;
    cardcare_state.yurnlog_victims_gave_any = false;
    cardcare_state.yurnlog_victims_dir = logdir_state.yurnlog_dir_opened;
}

static void yurnlog_forget_victims() {
    yurnlog_forget_list();
    cardcare_state.yurnlog_victims_past = false;
}

// false, with errno set, when the directory could not be read: what was
// seen of it is then forgotten. Past a list already tried, only the
// recordings after its newest are taken (its place found again in the
// order as it is now). Called with the directory locked.
static bool yurnlog_look_for_victims() {
    yurnlog_forget_list();
    yurnlog_order_load();
    if (cardcare_state.yurnlog_victims_past)
        yurnlog_victim_past.rank = yurnlog_order_rank(yurnlog_victim_past.name);
    yurnlog_sent_load();
    const bool read = yurnlog_each_entry([&](const char* name, unsigned char type) {
        if (yurnlog_is_tmp_name(name)) {
            yurnlog_clean_leftover(name);
            return;
        }
        if (type != DT_REG && type != DT_UNKNOWN) return;
        yurnlog_victim v{};
        if (!yurnlog_parse_name(name, &v.parts)) return;
        v.rank = yurnlog_order_rank(name);
        v.sent = yurnlog_was_sent(name);
        std::strcpy(v.name, name);
        if (cardcare_state.yurnlog_victims_past && !yurnlog_older(yurnlog_victim_past, v)) return;
        // A max-heap of the oldest ones seen so far: its top is the newest.
        if (cardcare_state.yurnlog_victim_count < YURNLOG_VICTIMS_MAX) {
            yurnlog_victims[cardcare_state.yurnlog_victim_count++] = v;
            std::push_heap(yurnlog_victims, yurnlog_victims + cardcare_state.yurnlog_victim_count,
                           yurnlog_older);
        } else if (yurnlog_older(v, yurnlog_victims[0])) {
            std::pop_heap(yurnlog_victims, yurnlog_victims + cardcare_state.yurnlog_victim_count,
                          yurnlog_older);
            yurnlog_victims[cardcare_state.yurnlog_victim_count - 1] = v;
            std::push_heap(yurnlog_victims, yurnlog_victims + cardcare_state.yurnlog_victim_count,
                           yurnlog_older);
        }
    });
    if (!read) {
        const int err = errno;
        yurnlog_forget_victims();
        errno = err;
        return false;
    }
    std::sort_heap(yurnlog_victims, yurnlog_victims + cardcare_state.yurnlog_victim_count,
                   yurnlog_older);
    // Not while the place of a list already tried is to be found in it.
    if (!cardcare_state.yurnlog_victims_past) yurnlog_order_tidy();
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
// The bytes it gave back, -1 when it stays, YURNLOG_NO_DELETING when no
// file of the directory can go (a read-only card, a directory it may not
// write). A deletion that fails is told once until one works. Called with
// the directory locked.
static constexpr int64_t YURNLOG_NO_DELETING = -2;
static int64_t yurnlog_delete_if_recording(const char* name, off_t* size) {
    // Looked at before it is opened: opening a device or a pipe can have
    // effects of its own.
    struct stat st {
    }, opened{};
    if (sys_calls.fstatat(logdir_state.yurnlog_dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size < static_cast<off_t>(YURNLOG_BLOCK_SIZE))
        return -1;
    const int fd = sys_calls.openat(logdir_state.yurnlog_dirfd, name,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int64_t freed = -1;
    static uint8_t block[YURNLOG_BLOCK_SIZE];
    if (sys_calls.fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
        opened.st_ino == st.st_ino && sys_calls.flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        sys_calls.pread(fd, block, YURNLOG_BLOCK_SIZE, 0) ==
            static_cast<ssize_t>(YURNLOG_BLOCK_SIZE) &&
        yurnlog_is_header_block(block)) {
        if (sys_calls.unlinkat(logdir_state.yurnlog_dirfd, name, 0) == 0) {
            freed = static_cast<int64_t>(opened.st_blocks) * 512;
            *size = opened.st_size;
            cardcare_state.yurnlog_delete_told = false;
        } else if (errno != ENOENT) {
            const int err = errno;
            if (!cardcare_state.yurnlog_delete_told)
                fprintf(stderr,
                        "keep-free: cannot delete %s/%s: %s; not told again until a deletion "
                        "works\n",
                        logdir_state.yurnlog_dir_path, name, strerror(err));
            cardcare_state.yurnlog_delete_told = true;
            if (err == EROFS || err == EACCES) freed = YURNLOG_NO_DELETING;
        }
    }
    sys_calls.close(fd);
    return freed;
}

// Deletes the oldest recordings while less than the amount kept free is
// free or too few inodes are, for about budget_ms at most (a deletion is
// not cut short, nor a look at the directory); then notes the free space
// and the floor. true when something was deleted.
static bool yurnlog_keep_space(int32_t budget_ms) {
    if (cardcare_settings.yurnlog_keep_free == 0) return false;
    uint64_t free_now = 0;
    uint64_t names_free = 0;
    if (!yurnlog_free_bytes(&free_now, &names_free)) {
        yurnlog_care_cannot("the free space");
        return false;
    }
    // What was seen of a directory no longer the log directory is not in it.
    if (cardcare_state.yurnlog_victims_dir != logdir_state.yurnlog_dir_opened)
        yurnlog_forget_victims();
    const auto bytes_short = [&] { return free_now < cardcare_settings.yurnlog_keep_free; };
    const auto names_short = [&] {
        return cardcare_state.yurnlog_names_short || names_free < YURNLOG_NAMES_FREE_MIN;
    };
    timespec start{};
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &start);
    bool none_left = false;
    bool unreadable = false;
    bool deleted = false;
    bool no_deleting = false;
    if ((bytes_short() || names_short()) && yurnlog_lock_dir()) {
        while ((bytes_short() || names_short()) && !STOP) {
            if (cardcare_state.yurnlog_victim_next == cardcare_state.yurnlog_victim_count) {
                if (cardcare_state.yurnlog_victim_count > 0) {
                    // The whole directory's worth, and none of it may go
                    // (open, foreign): what is left is the same again.
                    if (cardcare_state.yurnlog_victim_count < YURNLOG_VICTIMS_MAX &&
                        !cardcare_state.yurnlog_victims_gave_any) {
                        none_left = true;
                        break;
                    }
                    // The next look goes past this list, so that a list's
                    // worth that may not go hides none of the others.
                    yurnlog_victim_past = yurnlog_victims[cardcare_state.yurnlog_victim_count - 1];
                    cardcare_state.yurnlog_victims_past = true;
                }
                if (!yurnlog_look_for_victims()) {
                    unreadable = true;
                    break;
                }
                if (cardcare_state.yurnlog_victim_count == 0) {
                    none_left = true;
                    break;
                }
            }
            const yurnlog_victim& v = yurnlog_victims[cardcare_state.yurnlog_victim_next++];
            off_t size = 0;
            const int64_t freed = yurnlog_delete_if_recording(v.name, &size);
            if (freed == YURNLOG_NO_DELETING) {
                no_deleting = true;
                break;
            }
            if (freed >= 0) {
                const char* never_sent =
                    v.sent || !yurnlog_sent_kept() ? "" : ", which was never sent";
                if (bytes_short())
                    fprintf(stderr,
                            "keep-free: deleted %s (%lld bytes), the oldest recording%s, to keep "
                            "%llu bytes free\n",
                            v.name, static_cast<long long>(size), never_sent,
                            static_cast<unsigned long long>(cardcare_settings.yurnlog_keep_free));
                else
                    fprintf(stderr,
                            "keep-free: deleted %s (%lld bytes), the oldest recording%s, for an "
                            "inode or directory entry: %s has bytes free but no room for new "
                            "files\n",
                            v.name, static_cast<long long>(size), never_sent,
                            logdir_state.yurnlog_dir_path);
                // What the file gave back, whether or not the file system shows it yet.
                free_now += static_cast<uint64_t>(freed);
                if (names_free != UINT64_MAX) ++names_free;
                cardcare_state.yurnlog_names_short = false;
                deleted = true;
                cardcare_state.yurnlog_victims_gave_any = true;
            }
            if (sys_elapsed_ms(start) >= budget_ms) break;
        }
        const int err = errno;
        yurnlog_unlock_dir();
        errno = err;
    }
    if (unreadable)
        yurnlog_care_cannot("the entries");
    else
        cardcare_state.yurnlog_care_blind = false;
    // The names are gone once the directory is on the card.
    if (deleted)
        yurnlog_sync_result(sys_calls.fsync(logdir_state.yurnlog_dirfd), "syncing its directory");
    uint64_t shown = 0;
    uint64_t names_shown = 0;
    if (yurnlog_free_bytes(&shown, &names_shown)) {
        free_now = std::max(free_now, shown);
        names_free = std::max(names_free, names_shown);
    } else {
        yurnlog_care_cannot("the free space");
    }
    // Nothing more can go: the new file's creation tells what it meets.
    if (none_left || no_deleting) cardcare_state.yurnlog_names_short = false;
    cardcare_state.yurnlog_free_known = true;
    cardcare_state.yurnlog_free_at_look = free_now;
    cardcare_state.yurnlog_written_since_look = 0;
    cardcare_state.yurnlog_floor_hold = free_now < yurnlog_floor();
    const bool wanting = bytes_short() || names_short();
    cardcare_state.yurnlog_care_behind = wanting && !none_left && !unreadable && !no_deleting;
    // The next need starts from a fresh look: what was seen is stale.
    if (!wanting || none_left || no_deleting) yurnlog_forget_victims();
    if (!bytes_short()) {
        cardcare_state.yurnlog_short_told = false;
    } else if (none_left && !cardcare_state.yurnlog_short_told) {
        cardcare_state.yurnlog_short_told = true;
        fprintf(stderr,
                "keep-free: %llu bytes free in %s, less than %llu, and no closed recording is "
                "left to delete\n",
                static_cast<unsigned long long>(free_now), logdir_state.yurnlog_dir_path,
                static_cast<unsigned long long>(cardcare_settings.yurnlog_keep_free));
    }
    return deleted;
}

// Deleting before a recording opens is held to this, so that its first
// sample is not kept waiting; the rest is done between exchanges.
bool yurnlog_care_before_open(int32_t budget_ms) {
    (void)yurnlog_keep_space(budget_ms);
    return cardcare_settings.yurnlog_keep_free != 0 && cardcare_state.yurnlog_floor_hold;
}

bool yurnlog_care_out_of_names() {
    uint64_t free_now = 0;
    if (cardcare_settings.yurnlog_keep_free == 0 || !yurnlog_free_bytes(&free_now) ||
        free_now < yurnlog_floor())
        return false;
    cardcare_state.yurnlog_names_short = true;
    const bool one_went = yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
    cardcare_state.yurnlog_names_short = false;
    return one_went;
}

void yurnlog_care_file_opened() {
    uint64_t free_now = 0;
    if (cardcare_state.yurnlog_free_known) {
        if (yurnlog_free_bytes(&free_now)) {
            cardcare_state.yurnlog_free_at_look = free_now;
            cardcare_state.yurnlog_written_since_look = 0;
        } else {
            // The last look's figure stands, less what has been written since.
            yurnlog_care_cannot("the free space");
        }
    }
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &cardcare_state.yurnlog_last_tend);
}

bool yurnlog_tend_if_due() {
    if (yurnlogfd < 0) return false;
    // Behind with deleting: a slice between every two exchanges, else a
    // look every few seconds.
    const bool sliced = cardcare_state.yurnlog_care_behind;
    if (sliced) (void)yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
    if (sys_elapsed_ms(cardcare_state.yurnlog_last_tend) < YURNLOG_TEND_INTERVAL_MS) return false;
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &cardcare_state.yurnlog_last_tend);
    struct stat st {};
    if (sys_calls.fstat(yurnlogfd, &st) == 0 && st.st_nlink == 0) {
        fprintf(stderr, "yurnlog %s: the file was removed from %s; ending the recording\n",
                yurnlog_filename, logdir_state.yurnlog_dir_path);
        return true;
    }
    if (yurnlog_dir_replaced()) {
        fprintf(stderr, "log directory %s is gone or was replaced; ending the recording in it\n",
                logdir_state.yurnlog_dir_path);
        return true;
    }
    if (!sliced) (void)yurnlog_keep_space(YURNLOG_CARE_SLICE_MS);
    return false;
}
