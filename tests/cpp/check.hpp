// The check macro of the C++ unit tests: prints one line per failed check; main returns the
// number of failures.
#pragma once

#include <cstdio>

inline int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
            ++failures;                                                      \
        }                                                                    \
    } while (0)
