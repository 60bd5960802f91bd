/* sync_count: an LD_PRELOAD shim that counts the fsync and fdatasync calls
 * of the program it is loaded into, and with SYNC_COUNT_NOOP=1 turns them
 * into no-ops, so that the cost of the logger's durability can be measured
 * as the difference between two runs.
 *
 * The real calls are made with syscall(), which needs no dlsym(). With
 * SYNC_COUNT_FILE set, "signal N" is appended to that file on SIGUSR2 and
 * "exit N" at exit. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shim_report.h"

static unsigned long long syncs;
static const char* report_path;
static int noop;

static unsigned long long count_now(void) {
    return __atomic_load_n(&syncs, __ATOMIC_RELAXED);
}

static int counted_sync(long call, int fd) {
    __atomic_add_fetch(&syncs, 1, __ATOMIC_RELAXED);
    if (noop) return 0;
    return (int)syscall(call, fd);
}

int fsync(int fd) {
    return counted_sync(SYS_fsync, fd);
}

int fdatasync(int fd) {
    return counted_sync(SYS_fdatasync, fd);
}

static void on_reading(int sig) {
    (void)sig;
    shim_report(report_path, "signal", count_now());
}

__attribute__((constructor)) static void sync_count_start(void) {
    const char* n = getenv("SYNC_COUNT_NOOP");
    noop = n != NULL && n[0] == '1';
    report_path = getenv("SYNC_COUNT_FILE");
    if (report_path != NULL) shim_install_handler(SIGUSR2, on_reading);
}

__attribute__((destructor)) static void sync_count_end(void) {
    shim_report(report_path, "exit", count_now());
}
