/* shim_report: how the benchmark's preloaded shims hand a count to the
 * bench script. A shim appends one line, "LABEL COUNT", to the file its
 * environment variable names: on its signal while the program runs, so the
 * script can take a reading at a moment of its choosing, and once more at
 * exit. Everything here is async-signal-safe (open, write, close and no
 * stdio), since the signal may arrive in the middle of anything. */
#ifndef PELLOMAR_BENCH_SHIM_REPORT_H
#define PELLOMAR_BENCH_SHIM_REPORT_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

static void shim_report(const char* path, const char* label, unsigned long long count) {
    if (path == NULL || path[0] == '\0') return;
    char line[64];
    size_t n = strlen(label);
    if (n > 32) n = 32;
    memcpy(line, label, n);
    line[n++] = ' ';
    char digits[24];
    size_t d = 0;
    do {
        digits[d++] = (char)('0' + count % 10);
        count /= 10;
    } while (count != 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    const int saved = errno; /* the interrupted code may be about to read it */
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w;
        do {
            w = write(fd, line, n);
        } while (w < 0 && errno == EINTR);
        close(fd);
    }
    errno = saved;
}

/* SA_RESTART keeps the reading from cutting short the calls that can be
 * restarted; the program's poll() and usleep() return early either way and
 * must cope with that already, as with any signal. */
static void shim_install_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

#endif
