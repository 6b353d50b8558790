/*
 * Does unsigned arithmetic on numbers of any length, held as 32-bit words with the lowest first,
 * and offers it through the SBig functions. The Big routines do the work on BigBuffer values, and
 * the SBig functions unwrap the handles and mostly lend the result's own BigStack for temporaries.
 * Zero is a number without significant words, and the arithmetic routines trim their results, so
 * sizes follow the value. There is no sign: a subtraction that would go below zero wraps around.
 * Powers to an odd modulus of more than one word take a faster Montgomery path; the other cases
 * use plain division.
 */
#include "Ostrel/BigNum.h"

#include <algorithm>
#include <cstring>

namespace Ostrel {

void BigBuffer::SetCount(uint32_t count) {
    // Words dropped at the low end are really removed first, so that index 0 is the lowest live
    // word again. Kept words survive and new ones are zero, which is why callers that need all
    // zeros set the count to 0 and then to the size. Data pointers must be fetched after this
    // call.
    if (m_start) {
        m_words.erase(m_words.begin(), m_words.begin() + m_start);
        m_start = 0;
    }
    m_words.resize(count);
}

void BigBuffer::DropLow(uint32_t count) {
    if (count >= Count()) {
        SetCount(0);
        return;
    }
    // Only moves the start, so a shift by whole words copies nothing; the next SetCount reclaims
    // the space.
    m_start += count;
}

uint32_t BigBuffer::Significant() const {
    // Leading zero words do not count, so a buffer holding {5, 0} has one significant word and a
    // buffer of zeros has none.
    uint32_t n = Count();
    const uint32_t* p = Data();
    while (n && !p[n - 1]) --n;
    return n;
}

void BigBuffer::Trim() {
    const uint32_t n = Significant();
    if (n != Count()) m_words.resize(m_start + n);
    if (!n) {
        m_words.clear();
        m_start = 0;
    }
}

void BigBuffer::SetWord(uint32_t word) {
    // Zero becomes an empty buffer. Index 0 is right on the next line because SetCount has reset
    // the start.
    SetCount(word ? 1 : 0);
    if (word) m_words[0] = word;
}

void BigBuffer::CopyFrom(const BigBuffer& other) {
    if (this == &other) return;
    // Copies the significant words alone, so the copy comes out trimmed even when the source is
    // not.
    const uint32_t n = other.Significant();
    m_words.assign(other.Data(), other.Data() + n);
    m_start = 0;
}

BigNum::BigNum() : m_data(new BigData) {}

BigNum::~BigNum() {
    // Each BigNum owns the BigData its constructor made.
    delete m_data;
}

namespace Big {

namespace {

// Takes k slots of a stack for one routine and gives them back on every path. A stack that is
// already full lends locally owned buffers instead.
class Scratch {
public:
    // Borrowed slots keep whatever the last user left in them, so each routine must size or set
    // them before reading. Scratch objects nest and are released in reverse order, which keeps
    // depth exact.
    Scratch(BigStack& stack, uint32_t k) : m_stack(stack), m_taken(k) {
        if (stack.depth + k <= BigStack::k_slots) {
            m_base = stack.slots + stack.depth;
            stack.depth += k;
        } else {
            m_own.resize(k);
            m_base = m_own.data();
            // Nothing was taken from the stack, so the destructor must give nothing back.
            m_taken = 0;
        }
    }
    ~Scratch() { m_stack.depth -= m_taken; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    BigBuffer& operator[](uint32_t i) { return m_base[i]; }

private:
    BigStack& m_stack;
    uint32_t m_taken;
    BigBuffer* m_base;
    std::vector<BigBuffer> m_own;
};

inline uint32_t LeadingZeros(uint32_t w) {
    // The builtin is undefined for 0, hence the separate answer of 32.
    return w ? static_cast<uint32_t>(__builtin_clz(w)) : 32;
}

inline uint64_t Load2(const uint32_t* p) {
    // Copied with memcpy because p may be aligned for 32 bits only. The lower word lands in the
    // lower half on a little-endian host, which the two-word loops below depend on.
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void Store2(uint32_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// r[0..n) += a[0..n) * m; returns the carry word. Two words a step: the carry chain is what
// bounds these loops, and a step of 64 bits halves it.
inline uint32_t AddMul1(uint32_t* r, const uint32_t* a, uint32_t n, uint32_t m) {
    uint64_t carry = 0;
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const unsigned __int128 t = static_cast<unsigned __int128>(Load2(a + i)) * m + Load2(r + i) + carry;
        Store2(r + i, static_cast<uint64_t>(t));
        carry = static_cast<uint64_t>(t >> 64);
    }
    // The odd last word. The carry still fits: after each two-word step it is at most m, so it
    // stays below 2^32.
    if (i < n) {
        const uint64_t t = static_cast<uint64_t>(a[i]) * m + r[i] + carry;
        r[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    return static_cast<uint32_t>(carry);
}

// r[0..n) -= a[0..n) * m; returns the borrow word.
inline uint32_t SubMul1(uint32_t* r, const uint32_t* a, uint32_t n, uint32_t m) {
    uint64_t carry = 0;
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const unsigned __int128 p = static_cast<unsigned __int128>(Load2(a + i)) * m + carry;
        const uint64_t low = static_cast<uint64_t>(p);
        const uint64_t before = Load2(r + i);
        Store2(r + i, before - low);
        // The high half of the product moves up, plus one if the subtraction wrapped. With single
        // words r = 5, a = 3 and m = 4, 5 - 12 leaves 0xFFFFFFF9 and a borrow of 1.
        carry = static_cast<uint64_t>(p >> 64) + (before < low ? 1 : 0);
    }
    if (i < n) {
        const uint64_t p = static_cast<uint64_t>(a[i]) * m + carry;
        const uint32_t low = static_cast<uint32_t>(p);
        const uint32_t before = r[i];
        r[i] = before - low;
        carry = (p >> 32) + (before < low ? 1 : 0);
    }
    return static_cast<uint32_t>(carry);
}

// r[0..n) -= a[0..n); returns the borrow.
inline uint32_t SubN(uint32_t* r, const uint32_t* a, uint32_t n) {
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t t = static_cast<uint64_t>(r[i]) - a[i] - borrow;
        r[i] = static_cast<uint32_t>(t);
        // When the 64-bit difference wraps, its top bit is set, and that bit is the borrow.
        borrow = static_cast<uint32_t>(t >> 63);
    }
    return borrow;
}

// r[0..n) += a[0..n); returns the carry.
inline uint32_t AddN(uint32_t* r, const uint32_t* a, uint32_t n) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        carry += static_cast<uint64_t>(r[i]) + a[i];
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return static_cast<uint32_t>(carry);
}

// Compares the n + 1 words at r (top word r[n]) with the n words at v.
inline bool AtLeast(const uint32_t* r, const uint32_t* v, uint32_t n) {
    // A word above v's length makes r larger at once. Equal numbers also count as at least, so the
    // caller subtracts once more and gets zero.
    if (r[n]) return true;
    for (uint32_t i = n; i-- > 0;) {
        if (r[i] != v[i]) return r[i] > v[i];
    }
    return true;
}

uint32_t ModSmall(const BigBuffer& a, uint32_t b) {
    uint64_t rem = 0;
    // Takes the words from the top, as in long division; b must not be zero. For the words {5, 1},
    // which are 2^32 + 5, and b = 7 the remainders are 1 and then 2.
    for (uint32_t i = a.Significant(); i-- > 0;) rem = ((rem << 32) | a[i]) % b;
    return static_cast<uint32_t>(rem);
}

}  // namespace

int Compare(const BigBuffer& a, const BigBuffer& b) {
    const uint32_t na = a.Significant(), nb = b.Significant();
    // With leading zeros ignored, the longer number is the larger, and only equal lengths need a
    // look at the words.
    if (na != nb) return na > nb ? 1 : -1;
    for (uint32_t i = na; i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

uint32_t BitLen(const BigBuffer& a) {
    const uint32_t n = a.Significant();
    // For the words {0, 1} this is 64 - 31 = 33 bits.
    return n ? 32 * n - LeadingZeros(a[n - 1]) : 0;
}

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b) {
    const uint32_t na = a.Significant(), nb = b.Significant();
    const uint32_t n = std::max(na, nb);
    // Growing r first is safe when it is an operand: the new words are zero.
    r.SetCount(n + 1);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pr = r.Data();
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        carry += static_cast<uint64_t>(i < na ? pa[i] : 0) + (i < nb ? pb[i] : 0);
        pr[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    pr[n] = static_cast<uint32_t>(carry);
    r.Trim();
}

void Add(BigBuffer& r, const BigBuffer& a, uint32_t b) {
    const uint32_t na = a.Significant();
    // The length of a is taken before and its pointer after this call, so that r may be the same
    // buffer as a.
    r.SetCount(na + 1);
    const uint32_t* pa = a.Data();
    uint32_t* pr = r.Data();
    uint64_t carry = b;
    for (uint32_t i = 0; i < na; ++i) {
        carry += pa[i];
        pr[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    pr[na] = static_cast<uint32_t>(carry);
    r.Trim();
}

void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b) {
    const uint32_t na = a.Significant(), nb = b.Significant();
    // The caller must see to it that a is not below b. Otherwise the result wraps at the longer
    // length: 3 - 5 gives 0xFFFFFFFE.
    const uint32_t n = std::max(na, nb);
    r.SetCount(n);
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    uint32_t* pr = r.Data();
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t t = static_cast<uint64_t>(i < na ? pa[i] : 0) - (i < nb ? pb[i] : 0) - borrow;
        pr[i] = static_cast<uint32_t>(t);
        borrow = static_cast<uint32_t>(t >> 63);
    }
    r.Trim();
}

void Sub(BigBuffer& r, const BigBuffer& a, uint32_t b) {
    const uint32_t na = a.Significant();
    // At least one word, so that subtracting from zero wraps within 32 bits: 0 - 1 gives
    // 0xFFFFFFFF.
    const uint32_t n = std::max<uint32_t>(na, 1);
    r.SetCount(n);
    const uint32_t* pa = a.Data();
    uint32_t* pr = r.Data();
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t t = static_cast<uint64_t>(i < na ? pa[i] : 0) - (i == 0 ? b : 0) - borrow;
        pr[i] = static_cast<uint32_t>(t);
        borrow = static_cast<uint32_t>(t >> 63);
    }
    r.Trim();
}

void Mul(BigBuffer& r, const BigBuffer& a, uint32_t b) {
    const uint32_t na = a.Significant();
    // One word more than a, for the final carry. In place it works too, as each word is read
    // before it is written.
    r.SetCount(na + 1);
    const uint32_t* pa = a.Data();
    uint32_t* pr = r.Data();
    uint64_t carry = 0;
    for (uint32_t i = 0; i < na; ++i) {
        const uint64_t t = static_cast<uint64_t>(pa[i]) * b + carry;
        pr[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    pr[na] = static_cast<uint32_t>(carry);
    r.Trim();
}

void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack) {
    // The rows below read a and b after r has been partly written, so a shared buffer needs a
    // separate result.
    if (&r == &a || &r == &b) {
        Scratch s(stack, 1);
        Mul(s[0], a, b, stack);
        r.CopyFrom(s[0]);
        return;
    }
    const uint32_t na = a.Significant(), nb = b.Significant();
    r.SetCount(0);
    if (!na || !nb) return;
    // The count went to 0 above, so all na + nb words start at zero, as adding the rows requires.
    r.SetCount(na + nb);
    uint32_t* pr = r.Data();
    const uint32_t* pa = a.Data();
    const uint32_t* pb = b.Data();
    // Row j adds a times one word of b at offset j. Its carry goes to word j + na, which no
    // earlier row has reached.
    for (uint32_t j = 0; j < nb; ++j) pr[j + na] = AddMul1(pr + j, pa, na, pb[j]);
    r.Trim();
}

void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack) {
    if (&r == &a) {
        Scratch s(stack, 1);
        Square(s[0], a, stack);
        r.CopyFrom(s[0]);
        return;
    }
    const uint32_t n = a.Significant();
    r.SetCount(0);
    if (!n) return;
    r.SetCount(2 * n);
    uint32_t* pr = r.Data();
    // For the words {3, 2} the cross product 6 doubles to 12 in word 1, and the squares 9 and 4 go
    // to words 0 and 2, giving {9, 12, 4}.
    const uint32_t* pa = a.Data();
    // Each cross product once, then doubled, then the squares on the diagonal.
    for (uint32_t i = 0; i + 1 < n; ++i) pr[i + n] = AddMul1(pr + 2 * i + 1, pa + i + 1, n - i - 1, pa[i]);
    uint32_t top = 0;
    for (uint32_t i = 0; i < 2 * n; ++i) {
        const uint32_t w = pr[i];
        pr[i] = (w << 1) | top;
        top = w >> 31;
    }
    uint64_t carry = 0;
    // Each square spans two words, so the diagonal is added in pairs with one carry running
    // through.
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t sq = static_cast<uint64_t>(pa[i]) * pa[i];
        uint64_t t = static_cast<uint64_t>(pr[2 * i]) + static_cast<uint32_t>(sq) + carry;
        pr[2 * i] = static_cast<uint32_t>(t);
        t = static_cast<uint64_t>(pr[2 * i + 1]) + (sq >> 32) + (t >> 32);
        pr[2 * i + 1] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    r.Trim();
}

void Div(BigBuffer* q, uint32_t* r, const BigBuffer& a, uint32_t b) {
    // A divisor of zero does not trap: quotient and remainder both come out as zero.
    if (!b) {
        if (q) q->SetZero();
        if (r) *r = 0;
        return;
    }
    const uint32_t na = a.Significant();
    uint64_t rem = 0;
    if (q) {
        q->SetCount(na);  // in place when q is a: word i is read before it is written
        const uint32_t* pa = a.Data();
        uint32_t* pq = q->Data();
        for (uint32_t i = na; i-- > 0;) {
            // rem is below b, so the quotient of this step fits into 32 bits.
            const uint64_t cur = (rem << 32) | pa[i];
            pq[i] = static_cast<uint32_t>(cur / b);
            rem = cur % b;
        }
        q->Trim();
    } else {
        rem = ModSmall(a, b);
    }
    if (r) *r = static_cast<uint32_t>(rem);
}

void Div(BigBuffer* q, BigBuffer* r, const BigBuffer& a, const BigBuffer& b, BigStack& stack) {
    // Long division one 32-bit digit at a time. All work happens in scratch copies and the results
    // are written at the end, so q and r may share buffers with a and b. A divisor of zero gives
    // zero for both.
    const uint32_t nb = b.Significant();
    if (!nb) {
        if (q) q->SetZero();
        if (r) r->SetZero();
        return;
    }
    const uint32_t na = a.Significant();
    if (na < nb) {
        // The remainder is copied before the quotient is cleared, because q may be the same buffer
        // as a.
        if (r) r->CopyFrom(a);
        if (q && q != r) q->SetZero();
        return;
    }
    // The general loop looks at the divisor's two top words, so a divisor of one word goes to the
    // simple routine.
    if (nb == 1) {
        uint32_t rem = 0;
        const uint32_t divisor = b[0];
        Div(q, &rem, a, divisor);
        if (r) r->SetWord(rem);
        return;
    }
    Scratch s(stack, 3);
    BigBuffer& u = s[0];
    BigBuffer& v = s[1];
    BigBuffer& quotient = s[2];
    // Normalise so that the divisor's top word has its top bit set.
    const uint32_t shift = LeadingZeros(b[nb - 1]);
    v.SetCount(nb);
    // One extra word takes the bits shifted out at the top, and gives the first window its word at
    // index nb.
    u.SetCount(na + 1);
    {
        const uint32_t* pb = b.Data();
        uint32_t* pv = v.Data();
        for (uint32_t i = nb; i-- > 0;) pv[i] = shift ? (pb[i] << shift) | (i ? pb[i - 1] >> (32 - shift) : 0) : pb[i];
        const uint32_t* pa = a.Data();
        uint32_t* pu = u.Data();
        pu[na] = shift ? pa[na - 1] >> (32 - shift) : 0;
        for (uint32_t i = na; i-- > 0;) pu[i] = shift ? (pa[i] << shift) | (i ? pa[i - 1] >> (32 - shift) : 0) : pa[i];
    }
    if (q) {
        quotient.SetCount(0);
        quotient.SetCount(na - nb + 1);
    }
    uint32_t* pu = u.Data();
    const uint32_t* pv = v.Data();
    const uint64_t v1 = pv[nb - 1], v2 = pv[nb - 2];
    for (uint32_t j = na - nb + 1; j-- > 0;) {
        uint32_t* window = pu + j;
        // The digit from the top two words of the window and of the divisor: exact but for a rare
        // one too many, which the borrow shows and one addition mends.
        const uint64_t top = (static_cast<uint64_t>(window[nb]) << 32) | window[nb - 1];
        // The digit is capped at the largest 32-bit value when the plain quotient would not fit.
        uint64_t digit = window[nb] >= v1 ? 0xFFFFFFFFull : top / v1;
        uint64_t rest = top - digit * v1;
        // The divisor's second word corrects the estimate. Once rest has outgrown 32 bits the
        // estimate cannot be too large by this test, and shifting rest would overflow.
        while (rest <= 0xFFFFFFFFull && digit * v2 > ((rest << 32) | window[nb - 2])) {
            --digit;
            rest += v1;
        }
        const uint32_t borrow = digit ? SubMul1(window, pv, nb, static_cast<uint32_t>(digit)) : 0;
        // The top word could not cover the borrow, so the digit was one too large. Adding the
        // divisor back carries out of the top and cancels the wrap.
        const bool over = borrow > window[nb];
        window[nb] -= borrow;
        if (over) {
            window[nb] += AddN(window, pv, nb);
            --digit;
        }
        // Leaves the window below the divisor, which the estimate for the next digit relies on.
        while (AtLeast(window, pv, nb)) {
            window[nb] -= SubN(window, pv, nb);
            ++digit;
        }
        if (q) quotient[j] = static_cast<uint32_t>(digit);
    }
    if (r) {
        r->SetCount(nb);
        uint32_t* pr = r->Data();
        // The low nb words of u now hold the remainder, still shifted left by the normalisation,
        // and this shifts it back.
        for (uint32_t i = 0; i < nb; ++i) pr[i] = shift ? (pu[i] >> shift) | (pu[i + 1] << (32 - shift)) : pu[i];
        r->Trim();
    }
    if (q) {
        quotient.Trim();
        q->CopyFrom(quotient);
    }
}

void MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack) {
    // The full product goes to scratch, so r may be any of the operands. A modulus of zero gives
    // zero through Div.
    Scratch s(stack, 1);
    // Squaring is recognised by address, not by value: two equal numbers in different buffers take
    // the ordinary product.
    if (&a == &b) {
        Square(s[0], a, stack);
    } else {
        Mul(s[0], a, b, stack);
    }
    Div(nullptr, &r, s[0], m, stack);
}

namespace {

// Montgomery arithmetic on 64-bit limbs for odd moduli: no division inside the exponent loop.
// Numbers are n limbs below the modulus, in the form x·2^(64n) mod m.
// r[0..n) += a[0..n) * m on 64-bit limbs; returns the carry limb.
inline uint64_t MulAddRow(uint64_t* r, const uint64_t* a, uint32_t n, uint64_t m) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned __int128 t = static_cast<unsigned __int128>(a[i]) * m + r[i] + carry;
        r[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
    return carry;
}

// Holds the modulus and the constants derived from it for one power. The modulus must be odd, or
// the inverse below does not exist. Multiply writes to the shared work area, so one object serves
// one computation at a time.
class Montgomery {
public:
    explicit Montgomery(const BigBuffer& m) {
        const uint32_t words = m.Significant();
        m_n = (words + 1) / 2;
        m_mod = ToLimbs(m, m_n);
        // Newton's iteration doubles the correct low bits of the inverse each step: 1, 2, 4, ... 64.
        uint64_t inverse = m_mod[0];
        // For a modulus limb of 3, 3 * 3 = 9 is 1 modulo 8; one step gives -21, and 3 * -21 = -63
        // is 1 modulo 64.
        for (int i = 0; i < 6; ++i) inverse *= 2 - m_mod[0] * inverse;
        // The negative inverse, so that adding the right multiple of the modulus turns a limb into
        // zero rather than leaving a difference to subtract.
        m_negInverse = 0 - inverse;
        m_work.resize(2 * m_n);
    }

    uint32_t Limbs() const { return m_n; }

    std::vector<uint64_t> ToLimbs(const BigBuffer& a, uint32_t n) const {
        std::vector<uint64_t> limbs(n, 0);
        // Short numbers are padded with zero limbs, and words beyond n limbs are ignored. With n =
        // 2 the words {1, 2, 3} become the limbs 0x0000000200000001 and 3.
        const uint32_t count = std::min(a.Significant(), 2 * n);
        for (uint32_t i = 0; i < count; ++i) limbs[i / 2] |= static_cast<uint64_t>(a[i]) << (32 * (i % 2));
        return limbs;
    }

    void FromLimbs(BigBuffer& r, const std::vector<uint64_t>& limbs) const {
        // An odd number of words leaves a zero at the top, which the Trim at the end removes.
        r.SetCount(2 * m_n);
        for (uint32_t i = 0; i < m_n; ++i) {
            r[2 * i] = static_cast<uint32_t>(limbs[i]);
            r[2 * i + 1] = static_cast<uint32_t>(limbs[i] >> 32);
        }
        r.Trim();
    }

    // out = a·b / 2^(64n) mod m; out may be a or b. The full product first (a square takes each
    // cross product once), then n reduction rows over it; what is left is below 2m.
    void Multiply(std::vector<uint64_t>& out, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        using u128 = unsigned __int128;
        const uint32_t n = m_n;
        // Everything is computed in the work area, and out is written only after a and b have been
        // read for the last time.
        uint64_t* w = m_work.data();
        std::fill(m_work.begin(), m_work.end(), 0);
        const uint64_t* pa = a.data();
        if (&a == &b) {
            for (uint32_t i = 0; i + 1 < n; ++i) w[i + n] = MulAddRow(w + 2 * i + 1, pa + i + 1, n - i - 1, pa[i]);
            uint64_t top = 0;
            for (uint32_t i = 0; i < 2 * n; ++i) {
                const uint64_t v = w[i];
                w[i] = (v << 1) | top;
                top = v >> 63;
            }
            uint64_t carry = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const u128 square = static_cast<u128>(pa[i]) * pa[i];
                u128 x = static_cast<u128>(w[2 * i]) + static_cast<uint64_t>(square) + carry;
                w[2 * i] = static_cast<uint64_t>(x);
                x = static_cast<u128>(w[2 * i + 1]) + static_cast<uint64_t>(square >> 64) +
                    static_cast<uint64_t>(x >> 64);
                w[2 * i + 1] = static_cast<uint64_t>(x);
                carry = static_cast<uint64_t>(x >> 64);
            }
        } else {
            for (uint32_t j = 0; j < n; ++j) w[j + n] = MulAddRow(w + j, pa, n, b[j]);
        }
        const uint64_t* pm = m_mod.data();
        uint64_t extra = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // The factor is chosen so that this row makes limb i zero. After n rows the low half
            // is gone, which is the division by 2^(64n).
            const uint64_t carry = MulAddRow(w + i, pm, n, w[i] * m_negInverse);
            // extra is the carry out of limb i + n; it belongs to the next limb, where the next
            // row adds it.
            const u128 x = static_cast<u128>(w[i + n]) + carry + extra;
            w[i + n] = static_cast<uint64_t>(x);
            extra = static_cast<uint64_t>(x >> 64);
        }
        const uint64_t* t = w + n;
        // A carry beyond the top limb means that the value exceeds the modulus. Otherwise the
        // limbs are compared from the top, and an exact match is subtracted as well, giving zero.
        bool subtract = extra != 0;
        if (!subtract) {
            subtract = true;
            for (uint32_t j = n; j-- > 0;) {
                if (t[j] != pm[j]) {
                    subtract = t[j] > pm[j];
                    break;
                }
            }
        }
        out.resize(n);
        if (subtract) {
            uint64_t borrow = 0;
            for (uint32_t j = 0; j < n; ++j) {
                const u128 d = static_cast<u128>(t[j]) - pm[j] - borrow;
                out[j] = static_cast<uint64_t>(d);
                // A wrapped 128-bit difference has all upper bits set, so its lowest upper bit is
                // the borrow.
                borrow = static_cast<uint64_t>(d >> 64) & 1;
            }
        } else {
            std::copy(t, t + n, out.begin());
        }
    }

private:
    uint32_t m_n = 0;
    std::vector<uint64_t> m_mod;
    uint64_t m_negInverse = 0;
    std::vector<uint64_t> m_work;
};

// base^e mod m for an odd m, with the same fixed 2-bit window as the general form.
void PowModOdd(BigBuffer& r, const BigBuffer& base, const BigBuffer& e, const BigBuffer& m, BigStack& stack) {
    // Takes the exponent two bits at a time from the top: two squarings, then a product with
    // base^1, base^2 or base^3. For 27, binary 01 10 11, the powers are 1, then 4 + 2 = 6, then 24
    // + 3 = 27. The exponent must not be zero, or acc would stay empty.
    Montgomery mont(m);
    const uint32_t n = mont.Limbs();
    std::vector<uint64_t> table[4];
    {
        // base·2^(64n) mod m: the one division of the whole power.
        Scratch s(stack, 2);
        const uint32_t nb = base.Significant();
        s[0].SetCount(0);
        // Placing the base 2n words up multiplies it by 2^(64n); the words below are zero.
        s[0].SetCount(2 * n + nb);
        std::copy(base.Data(), base.Data() + nb, s[0].Data() + 2 * n);
        s[0].Trim();
        Div(nullptr, &s[1], s[0], m, stack);
        table[1] = mont.ToLimbs(s[1], n);
    }
    mont.Multiply(table[2], table[1], table[1]);
    mont.Multiply(table[3], table[2], table[1]);
    std::vector<uint64_t> acc;
    bool leading = true;
    for (uint32_t i = e.Significant(); i-- > 0;) {
        const uint32_t word = e[i];
        for (int shift = 30; shift >= 0; shift -= 2) {
            const uint32_t digit = (word >> shift) & 3;
            if (leading) {
                // Leading zero digits are skipped, since there is nothing to square yet.
                if (!digit) continue;
                leading = false;
                acc = table[digit];
                continue;
            }
            mont.Multiply(acc, acc, acc);
            mont.Multiply(acc, acc, acc);
            if (digit) mont.Multiply(acc, acc, table[digit]);
        }
    }
    // Out of the Montgomery form: multiply by 1.
    std::vector<uint64_t> one(n, 0);
    one[0] = 1;
    // Multiplying by a plain 1 divides by 2^(64n) once, which takes the factor out again.
    mont.Multiply(acc, acc, one);
    mont.FromLimbs(r, acc);
}

}  // namespace

void PowMod(BigBuffer& r, const BigBuffer& base, const BigBuffer& e, const BigBuffer& m, BigStack& stack) {
    const uint32_t ne = e.Significant();
    // An exponent of zero gives 1 before the modulus is looked at.
    if (!ne) {
        r.SetWord(1);
        return;
    }
    if (!m.Significant()) {
        r.SetZero();
        return;
    }
    // The Montgomery path needs an odd modulus; moduli of a single word go through the general
    // loop, where division is the simple routine.
    if ((m[0] & 1) && m.Significant() > 1) {
        PowModOdd(r, base, e, m, stack);
        return;
    }
    Scratch s(stack, 4);
    BigBuffer* table[4] = {nullptr, &s[0], &s[1], &s[2]};
    BigBuffer& acc = s[3];
    // The base is copied unreduced. That is enough, because each product below is reduced.
    s[0].CopyFrom(base);
    MulMod(s[1], s[0], s[0], m, stack);
    MulMod(s[2], s[1], s[0], m, stack);
    acc.SetWord(1);
    bool leading = true;
    for (uint32_t i = ne; i-- > 0;) {
        const uint32_t word = e[i];
        for (int shift = 30; shift >= 0; shift -= 2) {
            const uint32_t digit = (word >> shift) & 3;
            if (leading) {
                if (!digit) continue;
                // Unlike in PowModOdd, the first digit goes through the products below, starting
                // from 1, so that even a one-digit exponent yields a reduced result.
                leading = false;
            }
            MulMod(acc, acc, acc, m, stack);
            MulMod(acc, acc, acc, m, stack);
            if (digit) MulMod(acc, acc, *table[digit], m, stack);
        }
    }
    r.CopyFrom(acc);
}

void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack) {
    Scratch s(stack, 3);
    const bool aLarger = Compare(a, b) >= 0;
    BigBuffer* x = &s[0];
    BigBuffer* y = &s[1];
    BigBuffer* t = &s[2];
    // Starting with the larger number saves a first division that would only swap the two.
    x->CopyFrom(aLarger ? a : b);
    y->CopyFrom(aLarger ? b : a);
    // Euclid's algorithm, swapping pointers instead of copying. For 12 and 18 the pairs are (18,
    // 12), (12, 6) and (6, 0), giving 6. If one number is zero the other is the result.
    while (y->Significant()) {
        Div(nullptr, t, *x, *y, stack);
        std::swap(x, y);
        std::swap(y, t);
    }
    r.CopyFrom(*x);
}

void InvMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack) {
    if (!m.Significant()) {
        r.SetZero();
        return;
    }
    // Extended Euclid that tracks the coefficient of a alone. For a = 3 and m = 7 the quotients
    // are 0, 2 and 3, the coefficient ends as 2 with a negative sign, and 7 - 2 = 5 is the
    // inverse, since 15 is 1 modulo 7.
    Scratch s(stack, 7);
    BigBuffer* u = &s[0];
    BigBuffer* v = &s[1];
    BigBuffer* rem = &s[2];
    BigBuffer& quotient = s[3];
    BigBuffer* xPrev = &s[4];
    BigBuffer* xCur = &s[5];
    BigBuffer* xNext = &s[6];
    u->CopyFrom(a);
    v->CopyFrom(m);
    xPrev->SetWord(1);
    xCur->SetZero();
    // Magnitudes of the coefficients of a; their signs alternate, the k-th being (-1)^k.
    bool negative = false;
    while (true) {
        Div(&quotient, rem, *u, *v, stack);
        negative = !negative;
        if (!rem->Significant()) break;
        // Because the signs alternate, the next magnitude is a sum, and no signed numbers are
        // needed.
        Mul(*xNext, quotient, *xCur, stack);
        Add(*xNext, *xNext, *xPrev);
        std::swap(xPrev, xCur);
        std::swap(xCur, xNext);
        std::swap(u, v);
        std::swap(v, rem);
    }
    // xCur is the coefficient of the last non-zero remainder (the gcd).
    if (negative && xCur->Significant()) {
        Sub(*xCur, m, *xCur);
    }
    Div(nullptr, &r, *xCur, m, stack);
}

namespace {

struct SmallPrimes {
    uint32_t count = 0;
    // The odd primes up to 1021 are exactly 171, so this size and the limit in the loop below must
    // change together.
    uint32_t primes[171];
    SmallPrimes() {
        for (uint32_t n = 3; n <= 1021; n += 2) {
            bool prime = true;
            for (uint32_t d = 3; d * d <= n; d += 2) {
                if (n % d == 0) {
                    prime = false;
                    break;
                }
            }
            if (prime) primes[count++] = n;
        }
    }
};

const SmallPrimes& Primes() {
    // Built at the first call and shared from then on.
    static const SmallPrimes p;
    return p;
}

}  // namespace

bool IsPrime(const BigBuffer& n, BigStack& stack) {
    const uint32_t count = n.Significant();
    // Even numbers and zero are turned away here and 1 on the next line, so the rest can rely on
    // an odd number of at least 3.
    if (!count || !(n[0] & 1)) return false;
    if (count == 1 && n[0] == 1) return false;
    const SmallPrimes& small = Primes();
    for (uint32_t i = 0; i < small.count; ++i) {
        // A number divisible by a small prime is prime only if it is that prime.
        if (ModSmall(n, small.primes[i]) == 0) return count == 1 && n[0] == small.primes[i];
    }
    Scratch s(stack, 4);
    BigBuffer& minusOne = s[0];
    BigBuffer& d = s[1];
    BigBuffer& x = s[2];
    BigBuffer& base = s[3];
    Sub(minusOne, n, 1);
    // Splits n - 1 into d times a power of two: for 13, 12 is 3 * 2^2. The loop ends because n - 1
    // is even and not zero.
    uint32_t twos = 0;
    while (!((minusOne.Word(twos / 32) >> (twos % 32)) & 1)) ++twos;
    Shr(d, minusOne, twos);
    static constexpr uint32_t k_bases[] = {3, 5, 7, 11, 13, 17};
    for (uint32_t a : k_bases) {
        base.SetWord(a);
        if (Compare(base, n) >= 0) break;
        PowMod(x, base, d, n, stack);
        // Miller-Rabin: for a prime n, the base to the power d is 1 or n - 1, or a later squaring
        // reaches n - 1. A base that meets this proves nothing, so the next one is tried.
        if ((x.Significant() == 1 && x[0] == 1) || Compare(x, minusOne) == 0) continue;
        bool found = false;
        // At most twos - 1 squarings, as one more would give base^(n - 1).
        for (uint32_t k = 1; k < twos && !found; ++k) {
            MulMod(x, x, x, n, stack);
            found = Compare(x, minusOne) == 0;
        }
        if (!found) return false;
    }
    // Finally 2^n must be 2 modulo n, as it is for each odd prime. Passing all rounds makes n very
    // probably prime.
    base.SetWord(2);
    PowMod(x, base, n, n, stack);
    return x.Significant() == 1 && x[0] == 2;
}

void Shl(BigBuffer& r, const BigBuffer& a, uint32_t bits) {
    const uint32_t na = a.Significant();
    if (!na) {
        r.SetZero();
        return;
    }
    const uint32_t words = bits / 32, shift = bits % 32;
    // One extra word for the bits pushed out at the top. Shifting {1} by 33 moves it one word and
    // one bit, to {0, 2}.
    r.SetCount(na + words + 1);
    uint32_t* pr = r.Data();
    const uint32_t* pa = a.Data();  // after the resize, when a is r
    // From the top down, so that a shift in place reads each word before it is overwritten.
    for (uint32_t i = na + 1; i-- > 0;) {
        const uint32_t high = i < na ? pa[i] : 0;
        const uint32_t low = i ? pa[i - 1] : 0;
        pr[i + words] = shift ? (high << shift) | (low >> (32 - shift)) : high;
    }
    // Cleared after the loop, since in a shift in place these words are still being read until
    // then.
    std::fill(pr, pr + words, 0u);
    r.Trim();
}

void Shr(BigBuffer& r, const BigBuffer& a, uint32_t bits) {
    const uint32_t na = a.Significant();
    const uint32_t words = bits / 32, shift = bits % 32;
    if (words >= na) {
        r.SetZero();
        return;
    }
    // A shift in place by whole words needs no copying; the low words are just dropped.
    if (&r == &a && !shift) {
        r.Trim();
        r.DropLow(words);
        return;
    }
    const uint32_t n = na - words;
    // In place, the buffer must keep its length until the loop is done, because the words to be
    // moved lie above n.
    if (&r != &a) r.SetCount(n);
    uint32_t* pr = r.Data();
    const uint32_t* pa = a.Data();
    // From the bottom up, for the same reason.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t low = pa[i + words];
        const uint32_t high = i + words + 1 < na ? pa[i + words + 1] : 0;
        // Shifting {0, 2} right by 33 starts at word 1, where 2 >> 1 gives 1.
        pr[i] = shift ? (low >> shift) | (high << (32 - shift)) : low;
    }
    r.SetCount(n);
    r.Trim();
}

void Set2Exp(BigBuffer& r, uint32_t bits) {
    r.SetCount(0);
    // Bit 35 needs two words, with 1 << 3 = 8 in the second.
    r.SetCount(bits / 32 + 1);
    r[bits / 32] = 1u << (bits % 32);
}

void FromBinary(BigBuffer& r, const uint8_t* bytes, uint32_t length) {
    r.SetCount(0);
    r.SetCount((length + 3) / 4);
    uint32_t* pr = r.Data();
    // The lowest byte comes first: 01 02 03 04 05 gives the words 0x04030201 and 5. Zero bytes at
    // the end add nothing to the value.
    for (uint32_t j = 0; j < length; ++j) pr[j / 4] |= static_cast<uint32_t>(bytes[j]) << (8 * (j % 4));
    r.Trim();
}

namespace {

uint32_t BinaryLength(const BigBuffer& a) {
    // Whole bytes without leading zeros: 256 has 9 bits and takes 2 bytes, and zero takes none.
    return (BitLen(a) + 7) / 8;
}

}  // namespace

void ToBinaryAppend(std::vector<uint8_t>& out, const BigBuffer& a) {
    const uint32_t length = BinaryLength(a);
    const size_t at = out.size();
    out.resize(at + length);
    for (uint32_t j = 0; j < length; ++j) out[at + j] = static_cast<uint8_t>(a[j / 4] >> (8 * (j % 4)));
}

void ToStr(std::vector<uint8_t>& out, const BigBuffer& a, BigStack& stack) {
    const size_t at = out.size();
    if (!a.Significant()) {
        out.push_back('0');
    } else {
        Scratch s(stack, 1);
        BigBuffer& t = s[0];
        t.CopyFrom(a);
        // Nine digits per division: the same digits as dividing by 10 each time.
        while (t.Significant()) {
            uint32_t chunk = 0;
            Div(&t, &chunk, t, 1000000000u);
            const bool last = !t.Significant();
            // Inner chunks are written with all nine digits, the last one without leading zeros.
            // 1000000005 yields the chunks 5 and 1, so 5 is padded with eight zeros before the 1,
            // and the reversal puts the digits in order.
            for (int k = 0; k < 9 && (!last || chunk); ++k) {
                out.push_back(static_cast<uint8_t>('0' + chunk % 10));
                chunk /= 10;
            }
        }
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    }
    out.push_back('\0');
}

void ToStream(std::vector<uint8_t>& out, const BigBuffer& a) {
    uint32_t length = BinaryLength(a);
    uint8_t digits[8];
    uint32_t count = 0;
    do {
        // The length is written in base 255, so no digit can equal the 0xFF that ends it. A length
        // of 300 becomes 1, 45, 0xFF, and zero becomes 0, 0xFF.
        digits[count++] = static_cast<uint8_t>(length % 255);
        length /= 255;
    } while (length);
    // Most significant digit first, the order the reader takes them in.
    while (count) out.push_back(digits[--count]);
    out.push_back(0xFF);
    ToBinaryAppend(out, a);
}

}  // namespace Big

}  // namespace Ostrel

using Ostrel::BigData;
namespace Big = Ostrel::Big;

void SBigNew(BigData** out) {
    // The caller owns the new object and returns it through SBigDel.
    if (out) *out = new BigData;
}

void SBigDel(BigData* n) {
    delete n;
}

void SBigCopy(BigData* r, const BigData* a) {
    r->number.CopyFrom(a->number);
}

void SBigSetZero(BigData* r) {
    r->number.SetZero();
}

void SBigSetOne(BigData* r) {
    r->number.SetWord(1);
}

void SBigSet2Exp(BigData* r, uint32_t bits) {
    Big::Set2Exp(r->number, bits);
}

void SBigFromUnsigned(BigData* r, uint32_t value) {
    r->number.SetWord(value);
}

void SBigToUnsigned(const BigData* a, uint32_t* out) {
    // Gives the lowest 32 bits; higher words are dropped without notice.
    if (out) *out = a->number.Word(0);
}

void SBigAdd(BigData* r, const BigData* a, const BigData* b) {
    Big::Add(r->number, a->number, b->number);
}

void SBigSub(BigData* r, const BigData* a, const BigData* b) {
    // Inherits the wrap-around of Big::Sub, so the caller has to compare first when b may be
    // larger.
    Big::Sub(r->number, a->number, b->number);
}

void SBigInc(BigData* r, const BigData* a) {
    Big::Add(r->number, a->number, 1u);
}

void SBigDec(BigData* r, const BigData* a) {
    Big::Sub(r->number, a->number, 1u);
}

void SBigMul(BigData* r, const BigData* a, const BigData* b) {
    // Temporaries come from the result's stack, here and in the calls below, so one result handle
    // must not be used by two threads at once.
    Big::Mul(r->number, a->number, b->number, r->stack);
}

void SBigSquare(BigData* r, const BigData* a) {
    Big::Square(r->number, a->number, r->stack);
}

void SBigDiv(BigData* r, const BigData* a, const BigData* b) {
    // Dividing by zero gives zero rather than an error; SBigMod does the same.
    Big::Div(&r->number, nullptr, a->number, b->number, r->stack);
}

void SBigMod(BigData* r, const BigData* a, const BigData* b) {
    Big::Div(nullptr, &r->number, a->number, b->number, r->stack);
}

void SBigMulMod(BigData* r, const BigData* a, const BigData* b, const BigData* m) {
    Big::MulMod(r->number, a->number, b->number, m->number, r->stack);
}

void SBigPow(BigData* r, const BigData* a, uint32_t e) {
    // A separate accumulator lets r and a be the same handle.
    Ostrel::BigBuffer acc;
    acc.SetWord(1);
    for (int bit = 31; bit >= 0; --bit) {
        // Squaring is skipped while the value is still 1. For e = 5, binary 101, the value goes a,
        // a^2, a^4 and then a^5; e = 0 leaves 1.
        if (acc.Significant() > 1 || acc.Word(0) != 1) Big::Square(acc, acc, r->stack);
        if ((e >> bit) & 1) Big::Mul(acc, acc, a->number, r->stack);
    }
    r->number.CopyFrom(acc);
}

void SBigPowMod(BigData* r, const BigData* a, const BigData* e, const BigData* m) {
    Big::PowMod(r->number, a->number, e->number, m->number, r->stack);
}

void SBigInvMod(BigData* r, const BigData* a, const BigData* m) {
    Big::InvMod(r->number, a->number, m->number, r->stack);
}

void SBigGcd(BigData* r, const BigData* a, const BigData* b) {
    Big::Gcd(r->number, a->number, b->number, r->stack);
}

namespace {

template <class Op>
void WordWise(BigData* r, const BigData* a, const BigData* b, Op op) {
    // The lengths are taken before out is resized, because r may be a or b. The shorter operand is
    // extended with zero words.
    const uint32_t na = a->number.Significant(), nb = b->number.Significant();
    const uint32_t n = std::max(na, nb);
    Ostrel::BigBuffer& out = r->number;
    out.SetCount(std::max(out.Count(), n));  // keeps the operand words when r is one of them
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = op(i < na ? a->number[i] : 0u, i < nb ? b->number[i] : 0u);
    }
    out.SetCount(n);
    out.Trim();
}

}  // namespace

void SBigAnd(BigData* r, const BigData* a, const BigData* b) {
    WordWise(r, a, b, [](uint32_t x, uint32_t y) { return x & y; });
}

void SBigOr(BigData* r, const BigData* a, const BigData* b) {
    WordWise(r, a, b, [](uint32_t x, uint32_t y) { return x | y; });
}

void SBigXor(BigData* r, const BigData* a, const BigData* b) {
    WordWise(r, a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}

void SBigNot(BigData* r, const BigData* a) {
    const uint32_t n = a->number.Significant();
    Ostrel::BigBuffer& out = r->number;
    out.SetCount(std::max(out.Count(), n));
    // Flips the significant words only, so the result depends on the length of a: 5 becomes
    // 0xFFFFFFFA, while zero has no words and stays zero.
    for (uint32_t i = 0; i < n; ++i) out[i] = ~a->number[i];
    out.SetCount(n);
    out.Trim();
}

void SBigShl(BigData* r, const BigData* a, uint32_t bits) {
    Big::Shl(r->number, a->number, bits);
}

void SBigShr(BigData* r, const BigData* a, uint32_t bits) {
    Big::Shr(r->number, a->number, bits);
}

int SBigCompare(const BigData* a, const BigData* b) {
    return Big::Compare(a->number, b->number);
}

bool SBigIsZero(const BigData* a) {
    return a->number.Significant() == 0;
}

bool SBigIsOne(const BigData* a) {
    return a->number.Significant() == 1 && a->number[0] == 1;
}

bool SBigIsEven(const BigData* a) {
    return !(a->number.Word(0) & 1);
}

bool SBigIsOdd(const BigData* a) {
    return a->number.Word(0) & 1;
}

bool SBigIsPrime(const BigData* a) {
    // The test's temporaries come from a stack of its own: the handle is only read.
    Ostrel::BigStack stack;
    return Big::IsPrime(a->number, stack);
}

void SBigBitLen(const BigData* a, uint32_t* out) {
    if (out) *out = Big::BitLen(a->number);
}

void SBigFromBinary(BigData* r, const void* bytes, uint32_t length) {
    // A null pointer is read as length 0 and gives the number zero.
    Big::FromBinary(r->number, static_cast<const uint8_t*>(bytes), bytes ? length : 0);
}

void SBigToBinaryArray(const BigData* a, std::vector<uint8_t>* out, bool append) {
    if (!append) out->clear();
    Big::ToBinaryAppend(*out, a->number);
}

void SBigToBinaryPtr(BigData* a, const uint8_t** bytes, uint32_t* length) {
    // The pointer handed out refers to the handle's own output buffer, which the text and stream
    // conversions share. It holds until the next such conversion on the handle or until the handle
    // is deleted.
    a->output.clear();
    Big::ToBinaryAppend(a->output, a->number);
    if (bytes) *bytes = a->output.data();
    if (length) *length = static_cast<uint32_t>(a->output.size());
}

void SBigToBinaryBuffer(BigData* a, void* buffer, uint32_t capacity, uint32_t* length) {
    const uint8_t* bytes = nullptr;
    uint32_t have = 0;
    SBigToBinaryPtr(a, &bytes, &have);
    // A small buffer gets the lowest bytes, since those come first, and length reports what was
    // copied rather than what was needed.
    const uint32_t n = std::min(have, capacity);
    if (n) std::memcpy(buffer, bytes, n);
    if (length) *length = n;
}

void SBigFromStr(BigData* r, const char* text) {
    Ostrel::BigBuffer& n = r->number;
    n.SetZero();
    if (!text) return;
    // Each character multiplies the value by ten and adds its digit, so "12" goes through 1 to 12.
    // Characters are not checked; the text must hold decimal digits alone.
    for (const char* c = text; *c; ++c) {
        Big::Mul(n, n, 10u);
        Big::Add(n, n, static_cast<uint32_t>(*c - '0'));
    }
}

void SBigToStrPtr(BigData* a, const char** text) {
    a->output.clear();
    Big::ToStr(a->output, a->number, a->stack);
    if (text) *text = reinterpret_cast<const char*>(a->output.data());
}

void SBigToStrArray(BigData* a, std::string* out, bool append) {
    const char* text = nullptr;
    SBigToStrPtr(a, &text);
    if (!append) out->clear();
    out->append(text);
}

void SBigToStrBuffer(BigData* a, char* buffer, uint32_t capacity) {
    if (!capacity) return;
    const char* text = nullptr;
    SBigToStrPtr(a, &text);
    // One byte is kept for the terminator. With a capacity of 4, 12345 becomes "123": here the
    // leading digits are the ones kept.
    const size_t n = std::min<size_t>(std::strlen(text), capacity - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void SBigFromStream(BigData* r, const void* bytes, uint32_t length, uint32_t* consumed) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p) length = 0;
    uint64_t size = 0;
    uint32_t at = 0;
    // Reads the base-255 length written by ToStream: 1, 45, 0xFF gives 1 * 255 + 45 = 300.
    while (at < length && p[at] != 0xFF) {
        // Past any length that fits the input the value no longer matters; keep it from wrapping.
        size = std::min<uint64_t>(size * 255 + p[at], UINT32_MAX);
        ++at;
    }
    if (at < length) ++at;  // the terminator
    // A length larger than the input is cut to the bytes that are left, so a shortened stream
    // gives a smaller number and no error.
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(size, length - at));
    Big::FromBinary(r->number, p + at, take);
    if (consumed) *consumed = at + take;
}

void SBigToStreamArray(const BigData* a, std::vector<uint8_t>* out, bool append) {
    if (!append) out->clear();
    Big::ToStream(*out, a->number);
}

void SBigToStreamPtr(BigData* a, const uint8_t** bytes, uint32_t* length) {
    a->output.clear();
    Big::ToStream(a->output, a->number);
    if (bytes) *bytes = a->output.data();
    if (length) *length = static_cast<uint32_t>(a->output.size());
}

void SBigToStreamBuffer(BigData* a, void* buffer, uint32_t capacity, uint32_t* length) {
    const uint8_t* bytes = nullptr;
    uint32_t have = 0;
    SBigToStreamPtr(a, &bytes, &have);
    const uint32_t n = std::min(have, capacity);
    if (n) std::memcpy(buffer, bytes, n);
    if (length) *length = n;
}

namespace {

constexpr uint64_t k_randDefaultState = 0x9E3779B97F4A7C15ull;

}  // namespace

void SBigRand(BigData* r, const BigData* limit, BigData* state) {
    uint64_t s = k_randDefaultState;
    // A state of fewer than two words falls back to the fixed start value. The same state and
    // limit give the same number, and the state handle is updated for the next call.
    if (state->number.Significant() >= 2) {
        s = static_cast<uint64_t>(state->number[1]) << 32 | state->number[0];
    }
    const uint64_t multiplier = static_cast<uint64_t>(36969) << 32 | 18000;
    Ostrel::BigBuffer acc;
    Ostrel::BigBuffer term;
    // One round for each word of the limit, each shifting the sum up 32 bits and adding a fresh
    // term. A limit of zero runs no round and gives zero.
    const uint32_t rounds = limit->number.Significant();
    for (uint32_t i = 0; i < rounds; ++i) {
        unsigned __int128 p = static_cast<unsigned __int128>(s) * multiplier;
        p += p >> 16;
        s = static_cast<uint64_t>(p);
        Big::Shl(acc, acc, 32);
        const unsigned __int128 add = static_cast<unsigned __int128>(s) + (s >> 32);
        term.SetCount(3);
        term[0] = static_cast<uint32_t>(add);
        term[1] = static_cast<uint32_t>(add >> 32);
        term[2] = static_cast<uint32_t>(add >> 64);
        Big::Add(acc, acc, term);
    }
    // The remainder brings the sum below the limit.
    Big::Div(nullptr, &acc, acc, limit->number, r->stack);
    state->number.SetCount(2);
    state->number[0] = static_cast<uint32_t>(s);
    state->number[1] = static_cast<uint32_t>(s >> 32);
    state->number.Trim();
    // Written last, so that r may be the same handle as limit.
    r->number.CopyFrom(acc);
}

bool SBigFindPrime(BigData* r, uint32_t bits, const BigData* start, const BigData* e) {
    using Ostrel::BigBuffer;
    const BigBuffer& en = e->number;
    const bool anyPrime = en.Significant() == 1 && en[0] == 1;
    // With e zero or even no p - 1 (even) is coprime to it; with fewer than 2 bits there is no range.
    if (bits < 2 || (!anyPrime && !(en.Word(0) & 1))) {
        r->number.SetZero();
        return false;
    }
    Ostrel::BigStack stack;
    BigBuffer lo, candidate, limit, t, g;
    // With lo = 2^(bits - 2), the start value is reduced below lo and 3 * lo is added, which sets
    // the two top bits. For 8 bits and a start of 100 that is 36 + 192 = 228, made odd as 229.
    Big::Set2Exp(lo, bits - 2);
    Big::Div(nullptr, &candidate, start->number, lo, stack);
    Big::Mul(t, lo, 3u);
    Big::Add(candidate, candidate, t);
    if (!(candidate.Word(0) & 1)) Big::Add(candidate, candidate, 1u);
    Big::Set2Exp(limit, bits);
    Big::Sub(limit, limit, 2u);
    // The range holds lo / 2 odd numbers: a small range can be walked through without a match.
    const uint64_t steps = bits < 40 ? (uint64_t{1} << (bits - 2)) / 2 + 2 : UINT64_MAX;
    for (uint64_t step = 0; step < steps; ++step) {
        if (Big::IsPrime(candidate, stack)) {
            if (anyPrime) break;
            // Accepts a prime only if it minus 1 has no factor in common with e. With e = 3, 229
            // fails since 228 is divisible by 3, and the walk goes on to 233.
            Big::Sub(t, candidate, 1u);
            Big::Gcd(g, t, en, stack);
            if (g.Significant() == 1 && g[0] == 1) break;
        }
        Big::Add(candidate, candidate, 2u);
        if (Big::Compare(candidate, limit) > 0) Big::Sub(candidate, candidate, lo);
        // The allowed steps are used up: r becomes zero and the result is false.
        if (step + 1 == steps) {
            r->number.SetZero();
            return false;
        }
    }
    // r is first written here on the way to success, so it may be the same handle as start or e.
    r->number.CopyFrom(candidate);
    return true;
}
