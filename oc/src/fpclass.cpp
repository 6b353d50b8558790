/*
 * Sorts a float or double into zero, subnormal, normal, infinite or one of three NaN kinds, using
 * integer tests on a copy of its bits.
 */
#include "oc/float.h"

#include <cstring>

int ocClassify(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    uint32_t exponent = (bits >> 23) & 0xFF;
    uint32_t fraction = bits & 0x7FFFFF;
    if (exponent == 0xFF) {
        if (fraction == 0) return ocFloatInfinite;
        // The fraction is nonzero here, so a clear top fraction bit means a signaling NaN.
        if ((bits & 0x400000) == 0) return ocFloatSignalingNaN;
        // The indefinite NaN has the sign and the top fraction bit set and the rest of the
        // fraction clear; x86 produces it for invalid operations such as 0/0. It must be tested
        // before the general quiet case.
        if ((bits & 0x807FFFFF) == 0x80400000) return ocFloatIndefiniteNaN;
        return ocFloatQuietNaN;
    }
    if (exponent != 0) return ocFloatNormal;
    return fraction == 0 ? ocFloatZero : ocFloatSubnormal;
}

int ocClassify(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    uint64_t exponent = (bits >> 52) & 0x7FF;
    uint64_t fraction = bits & 0xFFFFFFFFFFFFFull;
    if (exponent == 0x7FF) {
        if (fraction == 0) return ocFloatInfinite;
        if ((bits & 0x8000000000000ull) == 0) return ocFloatSignalingNaN;
        if ((bits & 0x800FFFFFFFFFFFFFull) == 0x8008000000000000ull) return ocFloatIndefiniteNaN;
        return ocFloatQuietNaN;
    }
    if (exponent != 0) return ocFloatNormal;
    return fraction == 0 ? ocFloatZero : ocFloatSubnormal;
}
