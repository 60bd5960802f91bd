/* alloc_count: an LD_PRELOAD shim that counts the heap allocations of the
 * program it is loaded into, to show that the logger allocates nothing
 * once it is logging.
 *
 * Every call of malloc, calloc, realloc, aligned_alloc, posix_memalign,
 * memalign, valloc and pvalloc counts one (operator new of the C++ library
 * goes through malloc, and so does stdio's buffer). The calls are passed on
 * to the C library's own allocator through its __libc_ entry points, which
 * needs no dlsym() and so no allocation of its own. With ALLOC_COUNT_FILE
 * set, "signal N" is appended to that file on SIGUSR1 and "exit N" at exit.
 * free is not interposed: releasing memory is not the question. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "shim_report.h"

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static unsigned long long allocations;
static const char* report_path;

static void count_one(void) {
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
}

static unsigned long long count_now(void) {
    return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    count_one();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    count_one();
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
    count_one();
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
    count_one();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count_one();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count_one();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) {
    count_one();
    return __libc_valloc(size);
}

void* pvalloc(size_t size) {
    count_one();
    return __libc_pvalloc(size);
}

static void on_reading(int sig) {
    (void)sig;
    shim_report(report_path, "signal", count_now());
}

__attribute__((constructor)) static void alloc_count_start(void) {
    report_path = getenv("ALLOC_COUNT_FILE");
    if (report_path != NULL) shim_install_handler(SIGUSR1, on_reading);
}

__attribute__((destructor)) static void alloc_count_end(void) {
    shim_report(report_path, "exit", count_now());
}
