// The legacy archive format's name hash (four kinds over one scramble table) and its word cipher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_SVAEncrypt {

namespace HashType {
enum HashKind : uint32_t {
    kTablePosition = 0,
    kNameCheckLow = 1,
    kNameCheckHigh = 2,
    kFileKey = 3,
};
}  // namespace HashType

// 5 rows of 256 words; row 4 drives the cipher.
const uint32_t* ScrambleTable();
uint32_t CipherStartValue();
uint32_t CipherKeyAddend();
uint32_t HashTableKey();
uint32_t BlockTableKey();

uint32_t Hash(const char* name, uint32_t kind);
// Whole little-endian words only; the last 0 to 3 bytes stay as they are.
void Encrypt(void* data, size_t byteCount, uint32_t key);
void Decrypt(void* data, size_t byteCount, uint32_t key);

}  // namespace System_SVAEncrypt

namespace System_SFile {
// Low half the kind-1 hash, high half the kind-2 hash.
uint64_t ComputeHashCheck(const char* name);
}  // namespace System_SFile
