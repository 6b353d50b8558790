// Non-cryptographic hashes of byte ranges and texts (lookup2, lookup3, FNV), a 128-bit hash from
// MD5, and hexadecimal digit conversions. Every function is pure.
#pragma once

#include <cstdint>

#include "Ostrel/Digest.h"

namespace Ostrel::Util {

uint32_t Lookup2(const void* data, uint32_t length, uint32_t seed);
uint32_t Lookup2(const char* text, uint32_t seed);
uint32_t Lookup2(char* text, uint32_t seed);
// Lookup2 with 'A' to 'Z' folded to lower case first.
uint32_t Lookup2I(const void* data, uint32_t length, uint32_t seed);

// lookup3
uint32_t hashword(const uint32_t* k, uint64_t length, uint32_t initval);
void hashword2(const uint32_t* k, uint64_t length, uint32_t* pc, uint32_t* pb);
uint32_t hashlittle(const void* key, uint64_t length, uint32_t initval);
void hashlittle2(const void* key, uint64_t length, uint32_t* pc, uint32_t* pb);
uint32_t hashbig(const void* key, uint64_t length, uint32_t initval);

// FNV continuing from a start value (the offset basis for a new hash).
uint32_t FNV1(const void* data, uint32_t length, uint32_t start);
uint32_t FNV1(const char* text, uint32_t start);
uint32_t FNV1(char* text, uint32_t start);
uint32_t FNV1a(const void* data, uint32_t length, uint32_t start);
uint32_t FNV1a(const char* text, uint32_t start);
uint32_t FNV1a(char* text, uint32_t start);
uint64_t FNV1a_64(const void* data, uint32_t length, uint64_t start);
uint64_t FNV1a_64(const char* text, uint64_t start);
uint64_t FNV1a_64(char* text, uint64_t start);

// FNV-1a from the standard offset bases; the I forms upper-case every byte first.
uint32_t Hash32(const void* data, uint32_t length);
uint32_t Hash32(const char* text);
uint32_t Hash32(char* text);
uint32_t Hash32I(const void* data, uint32_t length);
uint32_t Hash32I(const char* text);
uint32_t Hash32I(char* text);
uint64_t Hash64(const void* data, uint32_t length);
uint64_t Hash64(const char* text);
uint64_t Hash64(char* text);
uint64_t Hash64I(const void* data, uint32_t length);
uint64_t Hash64I(const char* text);
uint64_t Hash64I(char* text);

// The MD5 digest of the input.
Digest<16> Hash128(const void* data, uint32_t length);
Digest<16> Hash128(const char* text);
Digest<16> Hash128(char* text);

// 0 to 15 for a hexadecimal digit of either case, 0 for every other character.
int32_t xtoi(char c);
// The upper-case digit of the low four bits.
char itox(uint8_t v);

}  // namespace Ostrel::Util
