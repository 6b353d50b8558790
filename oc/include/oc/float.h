#pragma once
// Shortest decimal text of doubles, rounding to n significant digits, and float classification.

#include <cstdint>

// Shortest text of v in the compact form "1.2345e6" (lower case, "-" for a set sign bit, "nan",
// "inf", "0e0"). The _n form writes at most 24 characters and no NUL; the plain buffered form adds
// the NUL (25 characters at most). Both return the length without the NUL.
int d2s_buffered_n(double v, char* result);
int d2s_buffered(double v, char* result);
// A malloc'ed copy of the text; the caller frees it.
char* d2s(double v);

// Rounds the shortest digits of v (non-negative, finite) to n significant digits (more than 17 are
// given as 17).
// m receives the digits, the result is the decimal exponent of the first digit. Rounding is half up
// on the shortest digits. With n 0 the digits are 0 or 1 (one unit of the place above the first
// digit), with n below 0 they are 0.
int32_t ryu_dtou(double v, uint64_t& m, int32_t n);

// Class numbers of ocClassify.
enum : int {
    ocFloatSubnormal = -2,
    ocFloatNormal = -1,
    ocFloatZero = 0,
    ocFloatInfinite = 1,
    ocFloatQuietNaN = 2,
    ocFloatSignalingNaN = 3,
    ocFloatIndefiniteNaN = 4,  // sign set, the quiet bit the only fraction bit
};

int ocClassify(float v);
int ocClassify(double v);
