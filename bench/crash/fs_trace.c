/* fs_trace: an LD_PRELOAD library that records, in order, every operation
 * of the program it is loaded into that changes what a power cut would
 * leave in one directory: file creation (O_CREAT, O_TMPFILE), writes with
 * their offset and bytes, truncation, fsync/fdatasync of files and of the
 * directory, rename, link (also of an O_TMPFILE file by AT_EMPTY_PATH or
 * /proc/self/fd/N) and unlink. crash_states builds power-cut states from
 * the trace. flock and reads change nothing on the card and are not traced.
 *
 * Environment:
 *   FS_TRACE_FILE  the trace, one line an operation (below); required
 *   FS_TRACE_DIR   the directory whose files are traced (an absolute path)
 *   FS_TRACE_CARD_BYTES  a card of that many bytes: statvfs and fstatvfs
 *                  answer its free space (the size of the directory's files
 *                  taken from it), and a write that would need more than is
 *                  left writes what fits (a short write), then fails with
 *                  ENOSPC, as a full card does
 *
 * Lines: "T KIND ARGS", T the CLOCK_MONOTONIC nanoseconds at which the call
 * returned, names relative to the directory, INO the file's inode number:
 *   create INO NAME | tmpfile INO | write INO OFFSET LEN HEX | trunc INO LEN
 *   fsync INO | fdatasync INO | dirsync | rename OLD NEW | link INO NAME
 *   unlink NAME | close INO
 * Only calls that succeeded are written (a short write with the bytes it
 * wrote). The program is single-threaded; so is this. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_FDS 4096

static int trace_fd = -1;
static char dir_path[PATH_MAX];
static unsigned long long card_bytes;
/* What each descriptor is: 0 untraced, 1 the directory, 2 a file in it. */
static unsigned char fd_kind[MAX_FDS];
static ino_t fd_ino[MAX_FDS];

static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_close)(int);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_unlinkat)(int, const char*, int);

/* The next definition of a function, as a function pointer (ISO C has no
 * conversion from void*; POSIX promises the bytes are the same). */
#define NEXT(fn, name)                                                                             \
    do {                                                                                           \
        void* sym = dlsym(RTLD_NEXT, name);                                                        \
        memcpy(&(fn), &sym, sizeof(fn));                                                           \
    } while (0)

__attribute__((constructor)) static void fs_trace_start(void) {
    NEXT(real_openat, "openat");
    NEXT(real_write, "write");
    NEXT(real_pwrite64, "pwrite64");
    NEXT(real_fsync, "fsync");
    NEXT(real_fdatasync, "fdatasync");
    NEXT(real_ftruncate64, "ftruncate64");
    NEXT(real_close, "close");
    NEXT(real_renameat2, "renameat2");
    NEXT(real_linkat, "linkat");
    NEXT(real_unlinkat, "unlinkat");
    const char* file = getenv("FS_TRACE_FILE");
    const char* dir = getenv("FS_TRACE_DIR");
    const char* card = getenv("FS_TRACE_CARD_BYTES");
    if (card != NULL) card_bytes = strtoull(card, NULL, 10);
    if (file == NULL || dir == NULL || realpath(dir, dir_path) == NULL) return;
    trace_fd = real_openat(AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void put_all(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = real_write(trace_fd, p, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

/* One line: the time, then the formatted text, then for writes the bytes in
 * hexadecimal. errno is kept for the caller. */
static void trace(const void* bytes, size_t len, const char* fmt, ...) {
    if (trace_fd < 0) return;
    const int saved = errno;
    char line[2 * PATH_MAX + 128];
    int n = snprintf(line, sizeof line, "%lld ", now_ns());
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    va_end(ap);
    put_all(line, (size_t)n);
    if (bytes != NULL) {
        static const char hex[] = "0123456789abcdef";
        char chunk[1024];
        size_t c = 0;
        chunk[c++] = ' ';
        for (size_t i = 0; i < len; ++i) {
            if (c + 2 > sizeof chunk) {
                put_all(chunk, c);
                c = 0;
            }
            const unsigned char b = ((const unsigned char*)bytes)[i];
            chunk[c++] = hex[b >> 4];
            chunk[c++] = hex[b & 15];
        }
        put_all(chunk, c);
    }
    put_all("\n", 1);
    errno = saved;
}

/* The directory a descriptor (or AT_FDCWD) stands for, into out. */
static int fd_path(int fd, char* out, size_t size) {
    if (fd == AT_FDCWD) return getcwd(out, size) != NULL ? 0 : -1;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return -1;
    out[n] = '\0';
    return 0;
}

/* true when (dirfd, path) names an entry of the traced directory; its name
 * into base. */
static int in_dir(int dirfd, const char* path, char* base) {
    if (trace_fd < 0 || path == NULL || path[0] == '\0') return 0;
    char full[2 * PATH_MAX + 2];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char d[PATH_MAX];
        if (fd_path(dirfd, d, sizeof d) != 0) return 0;
        snprintf(full, sizeof full, "%s/%s", d, path);
    }
    char* slash = strrchr(full, '/');
    if (slash == NULL || slash[1] == '\0') return 0;
    snprintf(base, PATH_MAX, "%s", slash + 1);
    *slash = '\0';
    char parent[PATH_MAX];
    if (realpath(full[0] ? full : "/", parent) == NULL) return 0;
    return strcmp(parent, dir_path) == 0;
}

static int is_dir_itself(int dirfd, const char* path) {
    char full[PATH_MAX], real[PATH_MAX];
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char d[PATH_MAX];
        if (fd_path(dirfd, d, sizeof d) != 0) return 0;
        if (snprintf(full, sizeof full, "%s/%s", d, path) >= (int)sizeof full) return 0;
    }
    return realpath(full, real) != NULL && strcmp(real, dir_path) == 0;
}

static int traced_file(int fd) {
    return fd >= 0 && fd < MAX_FDS && fd_kind[fd] == 2;
}

static void note_fd(int fd, unsigned char kind) {
    if (fd < 0 || fd >= MAX_FDS) return;
    struct stat st;
    fd_kind[fd] = kind;
    fd_ino[fd] = kind != 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

static int traced_openat(int dirfd, const char* path, int flags, mode_t mode) {
    char base[PATH_MAX];
    if (trace_fd < 0) return real_openat(dirfd, path, flags, mode);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        const int fd = real_openat(dirfd, path, flags, mode);
        if (fd >= 0 && is_dir_itself(dirfd, path)) {
            note_fd(fd, 2);
            trace(NULL, 0, "tmpfile %llu", (unsigned long long)fd_ino[fd]);
        }
        return fd;
    }
    const int ours = in_dir(dirfd, path, base);
    struct stat st;
    const int existed = ours && fstatat(dirfd, path, &st, 0) == 0;
    const int fd = real_openat(dirfd, path, flags, mode);
    if (fd < 0) return fd;
    if (ours && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        note_fd(fd, 2);
        if (!existed) trace(NULL, 0, "create %llu %s", (unsigned long long)st.st_ino, base);
        if (existed && (flags & O_TRUNC))
            trace(NULL, 0, "trunc %llu 0", (unsigned long long)st.st_ino);
    } else if (is_dir_itself(dirfd, path)) {
        note_fd(fd, 1);
    } else if (fd < MAX_FDS) {
        fd_kind[fd] = 0;
    }
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return traced_openat(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return traced_openat(AT_FDCWD, path, flags, mode);
}

/* The large-file names take the same arguments. */
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int creat(const char* path, mode_t mode) {
    return traced_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* The bytes the card still has: its size less the directory's files. */
static unsigned long long card_free(void) {
    DIR* d = opendir(dir_path);
    unsigned long long used = 0;
    if (d != NULL) {
        const struct dirent* e;
        while ((e = readdir(d)) != NULL) {
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                used += (unsigned long long)st.st_size;
        }
        closedir(d);
    }
    return used < card_bytes ? card_bytes - used : 0;
}

/* How much of a write of len at offset fits on the card; -1 with ENOSPC
 * when nothing does. */
static ssize_t card_fit(int fd, size_t len, off64_t offset) {
    if (card_bytes == 0 || !traced_file(fd)) return (ssize_t)len;
    struct stat st;
    if (fstat(fd, &st) != 0) return (ssize_t)len;
    const unsigned long long end = (unsigned long long)offset + len;
    const unsigned long long size = (unsigned long long)st.st_size;
    const unsigned long long grows = end > size ? end - size : 0;
    const unsigned long long room = card_free();
    if (grows <= room) return (ssize_t)len;
    const unsigned long long fits = len - (grows - room);
    if (fits == 0 || grows - room > len) {
        errno = ENOSPC;
        return -1;
    }
    return (ssize_t)fits;
}

static ssize_t traced_pwrite(int fd, const void* buf, size_t len, off64_t offset) {
    const ssize_t fit = card_fit(fd, len, offset);
    if (fit < 0) return -1;
    const ssize_t r = real_pwrite64(fd, buf, (size_t)fit, offset);
    if (r > 0 && traced_file(fd))
        trace(buf, (size_t)r, "write %llu %lld %zd", (unsigned long long)fd_ino[fd],
              (long long)offset, r);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset) {
    return traced_pwrite(fd, buf, len, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t offset) {
    return traced_pwrite(fd, buf, len, offset);
}

ssize_t write(int fd, const void* buf, size_t len) {
    if (!traced_file(fd)) return real_write(fd, buf, len);
    /* Opened to append, the write goes to the end whatever the offset. */
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    const off64_t at = flags >= 0 && (flags & O_APPEND) && fstat(fd, &st) == 0
                           ? (off64_t)st.st_size
                           : lseek64(fd, 0, SEEK_CUR);
    const ssize_t fit = card_fit(fd, len, at);
    if (fit < 0) return -1;
    const ssize_t r = real_write(fd, buf, (size_t)fit);
    if (r > 0)
        trace(buf, (size_t)r, "write %llu %lld %zd", (unsigned long long)fd_ino[fd], (long long)at,
              r);
    return r;
}

/* Gathered into one write, as the card sees it. */
static ssize_t traced_pwritev(int fd, const struct iovec* iov, int n, off64_t offset) {
    static ssize_t (*real)(int, const struct iovec*, int, off64_t);
    if (real == NULL) NEXT(real, "pwritev64");
    if (!traced_file(fd)) return real(fd, iov, n, offset);
    size_t len = 0;
    for (int i = 0; i < n; ++i) len += iov[i].iov_len;
    char* all = malloc(len ? len : 1);
    if (all == NULL) return real(fd, iov, n, offset);
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        memcpy(all + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    const ssize_t r = traced_pwrite(fd, all, len, offset);
    free(all);
    return r;
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t offset) {
    return traced_pwritev(fd, iov, n, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int n, off64_t offset) {
    return traced_pwritev(fd, iov, n, offset);
}

static int traced_sync(int fd, int (*call)(int), const char* kind) {
    const int r = call(fd);
    if (r == 0 && fd >= 0 && fd < MAX_FDS) {
        if (fd_kind[fd] == 1) trace(NULL, 0, "dirsync");
        if (fd_kind[fd] == 2) trace(NULL, 0, "%s %llu", kind, (unsigned long long)fd_ino[fd]);
    }
    return r;
}

int fsync(int fd) {
    return traced_sync(fd, real_fsync, "fsync");
}

int fdatasync(int fd) {
    return traced_sync(fd, real_fdatasync, "fdatasync");
}

static int traced_ftruncate(int fd, off64_t len) {
    const int r = real_ftruncate64(fd, len);
    if (r == 0 && traced_file(fd))
        trace(NULL, 0, "trunc %llu %lld", (unsigned long long)fd_ino[fd], (long long)len);
    return r;
}

int ftruncate(int fd, off_t len) {
    return traced_ftruncate(fd, len);
}

int ftruncate64(int fd, off64_t len) {
    return traced_ftruncate(fd, len);
}

int close(int fd) {
    const int traced = traced_file(fd);
    const ino_t ino = traced ? fd_ino[fd] : 0;
    if (fd >= 0 && fd < MAX_FDS) fd_kind[fd] = 0;
    const int r = real_close(fd);
    if (traced) trace(NULL, 0, "close %llu", (unsigned long long)ino);
    return r;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned flags) {
    char from[PATH_MAX], to[PATH_MAX];
    const int ours = in_dir(olddirfd, oldpath, from) && in_dir(newdirfd, newpath, to);
    const int r = real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    if (r == 0 && ours) trace(NULL, 0, "rename %s %s", from, to);
    return r;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) {
    return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

/* The inode a link's source stands for, or 0 when it is not one of ours. */
static ino_t link_source(int olddirfd, const char* oldpath, int flags) {
    struct stat st;
    if ((flags & AT_EMPTY_PATH) && oldpath[0] == '\0')
        return traced_file(olddirfd) ? fd_ino[olddirfd] : 0;
    int n = -1;
    if (sscanf(oldpath, "/proc/self/fd/%d", &n) == 1) return traced_file(n) ? fd_ino[n] : 0;
    char base[PATH_MAX];
    if (!in_dir(olddirfd, oldpath, base) || fstatat(olddirfd, oldpath, &st, 0) != 0) return 0;
    return st.st_ino;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    char to[PATH_MAX];
    const ino_t ino = link_source(olddirfd, oldpath, flags);
    const int ours = ino != 0 && in_dir(newdirfd, newpath, to);
    const int r = real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    if (r == 0 && ours) trace(NULL, 0, "link %llu %s", (unsigned long long)ino, to);
    return r;
}

int link(const char* oldpath, const char* newpath) {
    return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int unlinkat(int dirfd, const char* path, int flags) {
    char base[PATH_MAX];
    const int ours = in_dir(dirfd, path, base);
    const int r = real_unlinkat(dirfd, path, flags);
    if (r == 0 && ours) trace(NULL, 0, "unlink %s", base);
    return r;
}

int unlink(const char* path) {
    return unlinkat(AT_FDCWD, path, 0);
}

#define CARD_STATVFS(v)                                                                            \
    do {                                                                                           \
        const unsigned long long unit = 4096, left = card_free();                                  \
        (v)->f_bsize = (v)->f_frsize = unit;                                                       \
        (v)->f_blocks = card_bytes / unit;                                                         \
        (v)->f_bfree = (v)->f_bavail = left / unit;                                                \
    } while (0)

/* statvfs and fstatvfs, in both sizes: the system's answer, with the
 * card's space when there is a card. */
#define CARD_ANSWER(fn, arg_t, buf_t)                                                              \
    int fn(arg_t at, struct buf_t* v) {                                                            \
        static int (*real)(arg_t, struct buf_t*);                                                  \
        if (real == NULL) NEXT(real, #fn);                                                         \
        const int r = real(at, v);                                                                 \
        if (r == 0 && card_bytes != 0) CARD_STATVFS(v);                                            \
        return r;                                                                                  \
    }

CARD_ANSWER(fstatvfs, int, statvfs)
CARD_ANSWER(statvfs, const char*, statvfs)
CARD_ANSWER(fstatvfs64, int, statvfs64)
CARD_ANSWER(statvfs64, const char*, statvfs64)
