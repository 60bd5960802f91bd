// logfile: the recording's file, made whole before anyone can see it.
//
// The header block is written to a file without a name (or under one unique
// to this process), then the file is named with the directory locked, never
// replacing a file; blocks after it go through the block writer, held back
// at keep-free's floor. All state is static and fixed in size.
#include "card/logfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys.h"

// ------------------------------------------------ state (all of the module's)
logfile_settings_t logfile_settings;
static struct {
    yurnlog_trouble yurnlog_create_woes; // files that could not be made
    // The new file's temporary name while it has one; empty for an unnamed one.
    char yurnlog_tmp_path[40];
    unsigned yurnlog_tmp_serial; // the N of .Pellomar-PID-N.tmp
} logfile_state;

void logfile_state_reset() {
    logfile_state = {};
}

void logfile_settings_reset() {
    logfile_settings = {};
}
// ---------------------------------------------------------------------------

void logfile_set_name(const char* serial_field, size_t serial_size, const char* time_text) {
    lognames_set_parts(serial_field, serial_size, time_text);
    yurnlog_compose_name(0, yurnlog_filename);
}

void yurnlog_write_block() {
    if (yurnlogfd < 0) return; // no file: its creation failed and was told
    if (yurnlog_below_floor()) {
        yurnlog_block_held_at_floor(yurnlog_floor());
        return;
    }
    if (logblock_write()) yurnlog_care_written(YURNLOG_BLOCK_SIZE);
}

static int yurnlog_cannot_create(const char* reason, int err) {
    if (yurnlog_trouble_start(logfile_state.yurnlog_create_woes)) {
        fprintf(stderr, "yurnlog %s: cannot create: %s%s%s; trying again with every recording\n",
                yurnlog_filename, reason, *reason ? ": " : "", strerror(err));
    } else if (yurnlog_trouble_remind(logfile_state.yurnlog_create_woes)) {
        fprintf(stderr, "yurnlog %s: still cannot create: %s%s%s; %u tries\n", yurnlog_filename,
                reason, *reason ? ": " : "", strerror(err),
                logfile_state.yurnlog_create_woes.count);
    }
    return 0;
}

// A new file, locked, with no name any other process could share: unnamed
// (O_TMPFILE) where the file system can, else under a name unique to this
// process and recording, made and locked with the directory locked so that
// no one takes it for a leftover. -1 with errno set on failure.
static int yurnlog_make_unnamed() {
    logfile_state.yurnlog_tmp_path[0] = '\0';
    if (logfile_settings.yurnlog_unnamed_files && !logdir_state.yurnlog_dir_no_tmpfile) {
        const int fd = sys_calls.openat(logdir_state.yurnlog_dirfd, ".",
                                        O_TMPFILE | O_WRONLY | O_CLOEXEC, 0660);
        if (fd >= 0) {
            (void)sys_calls.flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        // EISDIR: a kernel that predates unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        logdir_state.yurnlog_dir_no_tmpfile = true;
    }
    if (!yurnlog_lock_dir()) {
        errno = EINTR;
        return -1;
    }
    // A name left by a process of the same number before a reboot (boards
    // boot alike) is passed over; the next look removes it.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        snprintf(logfile_state.yurnlog_tmp_path, sizeof logfile_state.yurnlog_tmp_path,
                 "%s%ld-%u%s", yurnlog_tmp_prefix, static_cast<long>(getpid()),
                 ++logfile_state.yurnlog_tmp_serial, yurnlog_tmp_suffix);
        fd = sys_calls.openat(logdir_state.yurnlog_dirfd, logfile_state.yurnlog_tmp_path,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd < 0 && errno != EEXIST) break;
    }
    const int err = errno;
    if (fd >= 0) (void)sys_calls.flock(fd, LOCK_EX | LOCK_NB);
    yurnlog_unlock_dir();
    if (fd < 0) {
        logfile_state.yurnlog_tmp_path[0] = '\0';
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
        yurnlog_order_append(yurnlog_filename, cardcare_settings.yurnlog_keep_free != 0);
        if (logfile_state.yurnlog_tmp_path[0] == '\0') {
            if (sys_calls.linkat(fd, "", logdir_state.yurnlog_dirfd, yurnlog_filename,
                                 AT_EMPTY_PATH) == 0)
                return 0;
            if (errno == EEXIST) continue;
            char proc[32];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
            if (sys_calls.linkat(AT_FDCWD, proc, logdir_state.yurnlog_dirfd, yurnlog_filename,
                                 AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno == EEXIST) continue;
            return errno == ENOENT || errno == EPERM || errno == EACCES ? EXDEV : errno;
        }
        if (renameat2(logdir_state.yurnlog_dirfd, logfile_state.yurnlog_tmp_path,
                      logdir_state.yurnlog_dirfd, yurnlog_filename, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the no-replace rename: look first. Loggers
        // name files only with the directory locked.
        struct stat st {};
        if (sys_calls.fstatat(logdir_state.yurnlog_dirfd, yurnlog_filename, &st,
                              AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (sys_calls.renameat(logdir_state.yurnlog_dirfd, logfile_state.yurnlog_tmp_path,
                               logdir_state.yurnlog_dirfd, yurnlog_filename) == 0)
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
    yurnlog_block_file_starting();
    if (const int err = yurnlog_dir_ready()) {
        char reason[PATH_MAX + 16];
        snprintf(reason, sizeof reason, "log directory %s", logdir_state.yurnlog_dir_path);
        return yurnlog_cannot_create(reason, err);
    }
    if (yurnlog_care_before_open(YURNLOG_CARE_BEFORE_OPEN_MS))
        return yurnlog_cannot_create("free space below the floor of keep-free", ENOSPC);
    // Terminated while deleting: no recording to start.
    if (STOP) return 0;

    yurnlog_sync_tell_anew();
    int header_synced = 0, header_sync_errno = 0;
    // A card out of inodes or directory entries: a recording deleted for
    // one, then tried again, a few times at most.
    int names_freed = 0;
    for (;;) {
        const int fd = yurnlog_make_unnamed();
        if (fd < 0 && errno == ENOSPC && names_freed < 3 && yurnlog_care_out_of_names()) {
            ++names_freed;
            continue;
        }
        if (fd < 0) return yurnlog_cannot_create("", errno);
        const bool header_ok = yurnlog_block_write_header(fd);
        int err = header_ok ? 0 : errno;
        if (header_ok) {
            // Told once it has a name.
            header_synced = sys_calls.fdatasync(fd);
            header_sync_errno = errno;
            err = yurnlog_lock_dir() ? yurnlog_name_it(fd, yurnlog_next_clash()) : EINTR;
            yurnlog_unlock_dir();
        }
        if (err == EXDEV && !logdir_state.yurnlog_dir_no_tmpfile) {
            sys_calls.close(fd);
            logdir_state.yurnlog_dir_no_tmpfile = true;
            continue;
        }
        if (err != 0) {
            sys_calls.close(fd);
            if (logfile_state.yurnlog_tmp_path[0] != '\0')
                (void)sys_calls.unlinkat(logdir_state.yurnlog_dirfd, logfile_state.yurnlog_tmp_path,
                                         0);
            if (err == ENOSPC && names_freed < 3 && yurnlog_care_out_of_names()) {
                ++names_freed;
                continue;
            }
            return yurnlog_cannot_create(header_ok ? "naming it" : "writing its header", err);
        }
        yurnlog_block_file_opened(fd);
        break;
    }
    errno = header_sync_errno;
    yurnlog_sync_result(header_synced, "fdatasync");
    yurnlog_sync_result(sys_calls.fsync(logdir_state.yurnlog_dirfd), "syncing its directory");
    printf("creating yurnlog %s\n\r", yurnlog_filename);
    if (logfile_state.yurnlog_create_woes.on)
        fprintf(stderr, "yurnlog %s: created, after %u tries that failed\n", yurnlog_filename,
                logfile_state.yurnlog_create_woes.count);
    logfile_state.yurnlog_create_woes = {};
    yurnlog_care_file_opened();
    return 1;
}
