// console: the standard descriptors and the streams to the journal.
//
// The journal stores a line that holds a carriage return as binary ("[57B
// blob data]"), so on a stream that is the journal the "\n\r" that some
// messages end with loses its "\r". Such a stream is the one that
// $JOURNAL_STREAM names by its device and inode; everywhere else the output
// stays as it is.
#include "board/console.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ------------------------------------------------ state (all of the module's)
console_state_t console_state;

void console_state_reset() {
    console_state = {};
}
// ---------------------------------------------------------------------------

// Standard output goes out a line at a time, so that each line reaches the
// journal (or whoever reads a pipe) when it is printed, not a buffer later.
// The buffer is the C library's once it is handed over: no state of ours,
// and no reset touches it.
static char stdout_buffer[BUFSIZ];

void make_standard_descriptors_exist() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free number, which is fd: those below exist.
        (void)open("/dev/null", O_RDWR);
    }
}

static bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

static ssize_t journal_write(void* cookie, const char* buf, size_t size) {
    auto* js = static_cast<journal_stream*>(cookie);
    size_t from = 0;
    for (size_t i = 0; i < size; ++i) {
        const bool drop = buf[i] == '\r' && js->after_line_feed;
        js->after_line_feed = buf[i] == '\n';
        if (!drop) continue;
        if (!write_all(js->fd, buf + from, i - from)) return -1;
        from = i + 1;
    }
    if (!write_all(js->fd, buf + from, size - from)) return -1;
    return static_cast<ssize_t>(size);
}

static bool is_journal_stream(int fd, const char* journal) {
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    return journal != nullptr && std::sscanf(journal, "%llu:%llu", &dev, &ino) == 2 &&
           fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void set_up_standard_output() {
    const char* journal = getenv("JOURNAL_STREAM");
    const cookie_io_functions_t to_journal{nullptr, journal_write, nullptr, nullptr};
    if (is_journal_stream(STDOUT_FILENO, journal)) {
        if (FILE* f = fopencookie(&console_state.journal_out, "w", to_journal)) stdout = f;
    }
    if (is_journal_stream(STDERR_FILENO, journal)) {
        if (FILE* f = fopencookie(&console_state.journal_err, "w", to_journal)) {
            setvbuf(f, nullptr, _IONBF, 0);
            stderr = f;
        }
    }
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
}
