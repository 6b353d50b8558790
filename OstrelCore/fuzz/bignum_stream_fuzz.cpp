// Numbers read from the stream form, written back, and checked through division and gcd.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Ostrel/BigNum.h"

namespace {

// Two numbers are read back to back from one input, the second starting where the first stopped,
// and arithmetic identities then judge the results. A broken identity aborts, which the fuzzer
// reports as a crash. Num ties each handle to its scope.
struct Num {
    Ostrel::BigData* d = nullptr;
    Num() { SBigNew(&d); }
    ~Num() { SBigDel(d); }
    operator Ostrel::BigData*() const { return d; }
};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);
    Num a, b, q, r, t, g;
    uint32_t used = 0, more = 0;
    SBigFromStream(a, data, length, &used);
    Check(used <= length);
    SBigFromStream(b, data + used, length - used, &more);
    Check(more <= length - used);

    // The input bytes may not be the form the writer would choose, so the round trip compares the
    // value and the length consumed instead of the bytes.
    std::vector<uint8_t> form;
    SBigToStreamArray(a, &form, false);
    uint32_t again = 0;
    SBigFromStream(t, form.data(), static_cast<uint32_t>(form.size()), &again);
    Check(again == form.size() && SBigCompare(t, a) == 0);

    // a = q·b + r with r < b, whatever the operands.
    if (!SBigIsZero(b)) {
        SBigDiv(q, a, b);
        SBigMod(r, a, b);
        Check(SBigCompare(r, b) < 0);
        SBigMul(t, q, b);
        SBigAdd(t, t, r);
        Check(SBigCompare(t, a) == 0);
        // With b nonzero the gcd is at least 1. A zero g would make both remainders 0 and the
        // checks empty.
        SBigGcd(g, a, b);
        SBigMod(t, a, g);
        Check(SBigIsZero(t));
        SBigMod(t, b, g);
        Check(SBigIsZero(t));
    }
    SBigSquare(t, a);
    SBigMul(q, a, a);
    Check(SBigCompare(t, q) == 0);
    return 0;
}
