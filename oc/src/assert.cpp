/*
 * Prints the failed condition and its source position to stderr, then aborts.
 */
#include "oc/assert.h"

#include <cstdio>
#include <cstdlib>

void _ocAssertFailed(const char* condition, const char* file, unsigned line, const char* function) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::abort();
}
