// fuzz_check: how a fuzz target says that an input broke a property.
//
// libFuzzer keeps any input that makes the process abort, so a violated
// property prints what was wrong and aborts. It is an abort, not an assert,
// so that the checks stay whatever the build type. It writes to descriptor
// 2 itself: a target may have sent the stdio streams that the code under
// test prints on elsewhere.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            dprintf(STDERR_FILENO, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);        \
            dprintf(STDERR_FILENO, __VA_ARGS__);                                                   \
            dprintf(STDERR_FILENO, "\n");                                                          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
