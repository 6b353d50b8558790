// The Salsa20/20 stream cipher (64-byte key-stream blocks, 64-bit nonce, 64-bit block counter).
#pragma once

#include <vesk/key.h>

#include <cstddef>
#include <cstdint>

class alignas(16) veskSalsa20 {
public:
    // 16-byte key.
    veskSalsa20(const veskEncryptionKey& key, const unsigned char* nonce, unsigned long long counter);
    // keyBits 256 takes a 32-byte key, anything else a 16-byte one.
    veskSalsa20(const unsigned char* key, unsigned keyBits, const unsigned char* nonce,
                unsigned long long counter);

    // XORs the key stream into the buffer. A partial last block uses up a whole key-stream block,
    // so a stream split over several calls must pass multiples of 64 bytes except in the last.
    void Process(void* buffer, size_t length);

    unsigned long long Counter() const { return uint64_t(m_state[8]) | (uint64_t(m_state[9]) << 32); }

    void block64(unsigned char* data);
    void block256(unsigned char* data);

private:
    void Init(const unsigned char* key, bool key32, const unsigned char* nonce, unsigned long long counter);
    void Advance(uint64_t blocks);

    uint32_t m_state[16];
};
