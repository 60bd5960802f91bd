// logdir: the log directory, and what every logger on the card shares there.
//
// Every look at the directory goes through one descriptor, found again by
// the directory's path; a name is chosen only with the directory locked.
// All state is static and fixed in size.
#include "card/logdir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card/lognames.h"
#include "sys.h"

// ------------------------------------------------ state (all of the module's)
logdir_state_t logdir_state;

void logdir_state_reset() {
    if (logdir_state.yurnlog_dirfd >= 0) sys_calls.close(logdir_state.yurnlog_dirfd);
    logdir_state = {};
}
// ---------------------------------------------------------------------------

void yurnlog_set_log_dir(const char* path) {
    if (path != nullptr) {
        std::strncpy(logdir_state.yurnlog_dir_path, path, sizeof logdir_state.yurnlog_dir_path - 1);
        logdir_state.yurnlog_dir_path[sizeof logdir_state.yurnlog_dir_path - 1] = '\0';
    } else if (getcwd(logdir_state.yurnlog_dir_path, sizeof logdir_state.yurnlog_dir_path) ==
               nullptr) {
        std::strcpy(logdir_state.yurnlog_dir_path, ".");
    }
    if (logdir_state.yurnlog_dirfd >= 0) sys_calls.close(logdir_state.yurnlog_dirfd);
    logdir_state.yurnlog_dirfd = -1;
}

bool yurnlog_dir_replaced() {
    struct stat open_dir {
    }, at_path{};
    if (logdir_state.yurnlog_dirfd < 0 ||
        sys_calls.fstat(logdir_state.yurnlog_dirfd, &open_dir) != 0 || open_dir.st_nlink == 0)
        return true;
    if (sys_calls.fstatat(AT_FDCWD, logdir_state.yurnlog_dir_path, &at_path, 0) != 0) return true;
    return at_path.st_dev != logdir_state.yurnlog_dir_dev ||
           at_path.st_ino != logdir_state.yurnlog_dir_ino;
}

int yurnlog_dir_ready() {
    if (logdir_state.yurnlog_dir_path[0] == '\0') yurnlog_set_log_dir(nullptr);
    if (!yurnlog_dir_replaced()) return 0;
    if (logdir_state.yurnlog_dirfd >= 0) sys_calls.close(logdir_state.yurnlog_dirfd);
    logdir_state.yurnlog_dirfd = sys_calls.openat(AT_FDCWD, logdir_state.yurnlog_dir_path,
                                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (logdir_state.yurnlog_dirfd < 0) return errno;
    struct stat st {};
    if (sys_calls.fstat(logdir_state.yurnlog_dirfd, &st) != 0) return errno;
    logdir_state.yurnlog_dir_dev = st.st_dev;
    logdir_state.yurnlog_dir_ino = st.st_ino;
    logdir_state.yurnlog_dir_no_tmpfile = false;
    ++logdir_state.yurnlog_dir_opened;
    return 0;
}

// Read with getdents64 into a static buffer: opendir would allocate.
alignas(8) static char yurnlog_dirents[8192];

bool yurnlog_each_entry(yurnlog_entry_fn f, void* context) {
    const int fd =
        sys_calls.openat(logdir_state.yurnlog_dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    for (;;) {
        const ssize_t n = sys_calls.getdents64(fd, yurnlog_dirents, sizeof yurnlog_dirents);
        if (n < 0) {
            const int err = errno;
            sys_calls.close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(yurnlog_dirents + at);
            f(context, d->d_name, d->d_type);
            at += d->d_reclen;
        }
    }
    sys_calls.close(fd);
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
// - the order file (logorder), one line for each recording as it is named.

// A file system that cannot lock (some network ones) is used unlocked.
bool yurnlog_lock_dir() {
    while (sys_calls.flock(logdir_state.yurnlog_dirfd, LOCK_EX) != 0) {
        if (errno != EINTR) return true;
        if (STOP) return false;
    }
    return true;
}

void yurnlog_unlock_dir() {
    (void)sys_calls.flock(logdir_state.yurnlog_dirfd, LOCK_UN);
}

bool yurnlog_is_tmp_name(const char* name) {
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

// A temporary file left by a logger that was killed before it named it.
void yurnlog_clean_leftover(const char* name) {
    const int fd = sys_calls.openat(logdir_state.yurnlog_dirfd, name,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat st {};
    if (sys_calls.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        sys_calls.flock(fd, LOCK_EX | LOCK_NB) == 0)
        (void)sys_calls.unlinkat(logdir_state.yurnlog_dirfd, name, 0);
    sys_calls.close(fd);
}

// The clash number after the highest one of this serial and second already
// in the directory (0 when there is none), so that a name freed by a
// deletion is never taken again out of order. The same pass clears
// leftovers.
uint32_t yurnlog_next_clash() {
    uint32_t next = 0;
    const bool read = yurnlog_each_entry([&](const char* name, unsigned char) {
        if (yurnlog_is_tmp_name(name)) {
            yurnlog_clean_leftover(name);
            return;
        }
        uint32_t clash = 0;
        if (yurnlog_name_of_these_parts(name, &clash) && clash >= next && clash < UINT32_MAX)
            next = clash + 1;
    });
    if (read) {
        logdir_state.yurnlog_clash_blind = false;
    } else if (!logdir_state.yurnlog_clash_blind) {
        logdir_state.yurnlog_clash_blind = true;
        fprintf(stderr,
                "log directory %s: cannot read its entries: %s; new files take the first free "
                "name (none is replaced) until it can\n",
                logdir_state.yurnlog_dir_path, strerror(errno));
    }
    return next;
}
