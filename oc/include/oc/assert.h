// ocAssert: a bound that the caller must keep, checked in every build. The standard assert is
// gone wherever NDEBUG is defined, and so from the optimised builds that the tests and the program
// run in. A broken bound is a fault of the calling code, never of input (input gets a result code
// where it enters): it names the condition and its place on standard error and aborts, as assert
// does.
#pragma once

[[noreturn]] void _ocAssertFailed(const char* condition, const char* file, unsigned line, const char* function);

#define ocAssert(condition) \
    (__builtin_expect(!!(condition), 1) ? (void)0 : _ocAssertFailed(#condition, __FILE__, __LINE__, __func__))
