#pragma once
// Internal to the runtime: the shortest digits and the rounding step of ryu_dtou, apart, so that the
// value formatter can learn the exact exponent before it picks the number of digits.

#include <cstdint>

// Shortest digits m (no trailing zeros) and exponent e (m * 10^e) of a finite non-zero |v|.
void _ocShortestDigits(double v, uint64_t& m, int32_t& e);

// The rounding of ryu_dtou on digits from _ocShortestDigits: returns the first digit's exponent.
int32_t _ocRoundShortest(uint64_t m, int32_t e, uint64_t& m_out, int32_t n);
