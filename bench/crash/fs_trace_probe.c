/* fs_trace_probe: the file-system calls fs_trace must see, in a known order,
 * for fs_trace_test: run with fs_trace preloaded and DIR traced.
 * Prints the results of the two writes that meet the card's end. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
    /* A file with no name, given one through its descriptor. */
    const int a = openat(dir, ".", O_TMPFILE | O_WRONLY, 0640);
    flock(a, LOCK_EX); /* changes nothing on the card */
    if (pwrite(a, "\x01\x02\x03\x04", 4, 0) != 4 || fdatasync(a) != 0 ||
        linkat(a, "", dir, "a.yurnlog", AT_EMPTY_PATH) != 0)
        return 3;
    /* Another, written at its offset, named through /proc. */
    const int b = openat(dir, ".", O_TMPFILE | O_WRONLY, 0640);
    const struct iovec two[2] = {{"\x05\x06", 2}, {"\x07", 1}};
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", b);
    if (write(b, "\xaa\xbb\xcc", 3) != 3 || write(b, "\xdd\xee", 2) != 2 ||
        pwritev(b, two, 2, 5) != 3 || linkat(AT_FDCWD, proc, dir, "b.yurnlog", AT_SYMLINK_FOLLOW) ||
        ftruncate(b, 4) != 0 || fsync(dir) != 0 ||
        renameat2(dir, "b.yurnlog", dir, "c.yurnlog", RENAME_NOREPLACE) != 0 ||
        unlinkat(dir, "a.yurnlog", 0) != 0)
        return 4;
    /* Not in the directory: not traced. */
    const int other = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (other < 0 || write(other, "x", 1) != 1 || fsync(other) != 0) return 5;
    close(other);
    /* A file made by name; the card ends 596 bytes into it. */
    const int c = openat(dir, "d.yurnlog", O_WRONLY | O_CREAT | O_EXCL, 0640);
    char block[1000];
    memset(block, 0x5a, sizeof block);
    const ssize_t first = pwrite(c, block, sizeof block, 0);
    const ssize_t second = pwrite(c, block, sizeof block, first);
    printf("%zd %zd %s\n", first, second, second < 0 ? strerror(errno) : "");
    close(a);
    close(b);
    close(c);
    return 0;
}
