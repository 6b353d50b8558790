// Unsigned multi-precision integers for the archive library's strong signatures: arithmetic,
// modular arithmetic, primes, a pseudo-random generator, bitwise operations and conversions to
// little-endian bytes, decimal text and a length-prefixed stream form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel {

// A magnitude: 32-bit words, least significant first, beginning at a start index inside the
// vector. Words past the end count as 0.
class BigBuffer {
public:
    uint32_t Count() const { return static_cast<uint32_t>(m_words.size()) - m_start; }
    uint32_t* Data() { return m_words.data() + m_start; }
    const uint32_t* Data() const { return m_words.data() + m_start; }
    uint32_t& operator[](uint32_t i) { return m_words[m_start + i]; }
    uint32_t operator[](uint32_t i) const { return m_words[m_start + i]; }
    uint32_t Word(uint32_t i) const { return i < Count() ? m_words[m_start + i] : 0; }

    // New words are zero; shrinking keeps the storage.
    void SetCount(uint32_t count);
    // Drops the lowest words without moving the rest.
    void DropLow(uint32_t count);
    // Drops most significant zero words; zero ends with no words.
    void Trim();
    uint32_t Significant() const;
    void SetZero() { SetCount(0); }
    void SetWord(uint32_t word);
    void CopyFrom(const BigBuffer& other);

private:
    std::vector<uint32_t> m_words;
    uint32_t m_start = 0;
};

// Reusable temporaries: a routine that needs k of them takes the slots at the depth and gives
// them back before it returns.
struct BigStack {
    static constexpr uint32_t k_slots = 16;
    BigBuffer slots[k_slots];
    uint32_t depth = 0;
};

struct BigData {
    BigBuffer number;
    BigStack stack;
    // The last binary, text or stream form produced; the pointer forms point into it.
    std::vector<uint8_t> output;
};

// Owns one number.
class BigNum {
public:
    BigNum();
    ~BigNum();
    BigNum(const BigNum&) = delete;
    BigNum& operator=(const BigNum&) = delete;
    BigData* Get() const { return m_data; }
    operator BigData*() const { return m_data; }

private:
    BigData* m_data;
};

// The word-vector routines beneath the public functions. A result may be the same buffer as an
// operand. Subtraction assumes a >= b and otherwise keeps the low words of the wrapped difference.
namespace Big {
void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Add(BigBuffer& r, const BigBuffer& a, uint32_t b);
void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Sub(BigBuffer& r, const BigBuffer& a, uint32_t b);
void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void Mul(BigBuffer& r, const BigBuffer& a, uint32_t b);
void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack);
// Either output may be null. A zero divisor gives quotient and remainder 0.
void Div(BigBuffer* q, BigBuffer* r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void Div(BigBuffer* q, uint32_t* r, const BigBuffer& a, uint32_t b);
void MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack);
void PowMod(BigBuffer& r, const BigBuffer& base, const BigBuffer& e, const BigBuffer& m, BigStack& stack);
void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void InvMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack);
bool IsPrime(const BigBuffer& n, BigStack& stack);
void Shl(BigBuffer& r, const BigBuffer& a, uint32_t bits);
void Shr(BigBuffer& r, const BigBuffer& a, uint32_t bits);
void Set2Exp(BigBuffer& r, uint32_t bits);
int Compare(const BigBuffer& a, const BigBuffer& b);
uint32_t BitLen(const BigBuffer& a);
void FromBinary(BigBuffer& r, const uint8_t* bytes, uint32_t length);
void ToBinaryAppend(std::vector<uint8_t>& out, const BigBuffer& a);
// Decimal digits and a terminating NUL.
void ToStr(std::vector<uint8_t>& out, const BigBuffer& a, BigStack& stack);
void ToStream(std::vector<uint8_t>& out, const BigBuffer& a);
}  // namespace Big

}  // namespace Ostrel

// The public functions on number handles; "r" may be the same handle as an operand, and an
// operation takes its scratch space from its result's handle.
void SBigNew(Ostrel::BigData** out);
void SBigDel(Ostrel::BigData* n);
void SBigCopy(Ostrel::BigData* r, const Ostrel::BigData* a);
void SBigSetZero(Ostrel::BigData* r);
void SBigSetOne(Ostrel::BigData* r);
void SBigSet2Exp(Ostrel::BigData* r, uint32_t bits);
void SBigFromUnsigned(Ostrel::BigData* r, uint32_t value);
void SBigToUnsigned(const Ostrel::BigData* a, uint32_t* out);

void SBigAdd(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigSub(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigInc(Ostrel::BigData* r, const Ostrel::BigData* a);
void SBigDec(Ostrel::BigData* r, const Ostrel::BigData* a);
void SBigMul(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigSquare(Ostrel::BigData* r, const Ostrel::BigData* a);
// Division, reduction and inversion by zero give 0.
void SBigDiv(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigMod(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigMulMod(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b, const Ostrel::BigData* m);
// a^0 is 1.
void SBigPow(Ostrel::BigData* r, const Ostrel::BigData* a, uint32_t e);
void SBigPowMod(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* e, const Ostrel::BigData* m);
// Meaningful when gcd(a, m) = 1.
void SBigInvMod(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* m);
void SBigGcd(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);

void SBigAnd(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigOr(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
void SBigXor(Ostrel::BigData* r, const Ostrel::BigData* a, const Ostrel::BigData* b);
// Complements the significant words of a.
void SBigNot(Ostrel::BigData* r, const Ostrel::BigData* a);
void SBigShl(Ostrel::BigData* r, const Ostrel::BigData* a, uint32_t bits);
void SBigShr(Ostrel::BigData* r, const Ostrel::BigData* a, uint32_t bits);

int SBigCompare(const Ostrel::BigData* a, const Ostrel::BigData* b);
bool SBigIsZero(const Ostrel::BigData* a);
bool SBigIsOne(const Ostrel::BigData* a);
bool SBigIsEven(const Ostrel::BigData* a);
bool SBigIsOdd(const Ostrel::BigData* a);
// 2 counts as composite (even numbers are rejected first).
bool SBigIsPrime(const Ostrel::BigData* a);
// The highest set bit's index plus 1; 0 for zero.
void SBigBitLen(const Ostrel::BigData* a, uint32_t* out);

void SBigFromBinary(Ostrel::BigData* r, const void* bytes, uint32_t length);
void SBigToBinaryArray(const Ostrel::BigData* a, std::vector<uint8_t>* out, bool append);
// Copies at most capacity bytes; *length is the number copied.
void SBigToBinaryBuffer(Ostrel::BigData* a, void* buffer, uint32_t capacity, uint32_t* length);
// Points into a's handle until its next conversion or deletion.
void SBigToBinaryPtr(Ostrel::BigData* a, const uint8_t** bytes, uint32_t* length);

// Every character up to the terminator is taken as a digit, unchecked.
void SBigFromStr(Ostrel::BigData* r, const char* text);
void SBigToStrArray(Ostrel::BigData* a, std::string* out, bool append);
// At most capacity - 1 characters and a terminator; nothing when capacity is 0.
void SBigToStrBuffer(Ostrel::BigData* a, char* buffer, uint32_t capacity);
void SBigToStrPtr(Ostrel::BigData* a, const char** text);

// The stream form: the binary form's byte length in base-255 digits, most significant first, a
// 0xFF byte, then the binary form. *consumed counts digits, terminator and binary bytes.
void SBigFromStream(Ostrel::BigData* r, const void* bytes, uint32_t length, uint32_t* consumed);
void SBigToStreamArray(const Ostrel::BigData* a, std::vector<uint8_t>* out, bool append);
void SBigToStreamBuffer(Ostrel::BigData* a, void* buffer, uint32_t capacity, uint32_t* length);
void SBigToStreamPtr(Ostrel::BigData* a, const uint8_t** bytes, uint32_t* length);

// A pseudo-random number below limit (0 when limit is 0); state is advanced. A state of fewer
// than two significant words starts from a fixed default.
void SBigRand(Ostrel::BigData* r, const Ostrel::BigData* limit, Ostrel::BigData* state);
// A prime of exactly bits bits derived from start with gcd(r - 1, e) = 1 (any prime when e = 1).
// False, r = 0, when no such prime exists (bits < 2, e zero or even, or a small range exhausted).
bool SBigFindPrime(Ostrel::BigData* r, uint32_t bits, const Ostrel::BigData* start, const Ostrel::BigData* e);
