// Deciphering downloaded objects in 16 KiB pieces at odd offsets, against libsodium's Salsa20 over
// the same amount from the piece's block.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include "kestrin/kestrin.h"

#include <vector>

namespace {
constexpr size_t kPiece = 16384;
// 4 MiB. Offsets wrap at this size, which is a multiple of 64, so wrapping leaves the position
// within a 64-byte block unchanged.
constexpr size_t kObject = 4 << 20;

void BM_KestrinProcess(benchmark::State& state) {
    veskEncryptionKey key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = uint8_t(i * 13 + 1);
    veskKey object{};
    for (int i = 0; i < 16; ++i) object.bytes[i] = uint8_t(0xA0 + i);
    std::vector<unsigned char> buf(kPiece, 0x5A);
    uint64_t offset = 7;
    for (auto _ : state) {
        veskKestrinProcess(buf.data(), kPiece, offset, key, object);
        // The step is 16397 = 256 * 64 + 13, so the position inside a 64-byte block moves by 13
        // each time: offset 7 is followed by 16404, which lies 20 bytes into its block.
        offset = (offset + kPiece + 13) % kObject;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}

void BM_SodiumSalsa20Piece(benchmark::State& state) {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    unsigned char key[32] = {};
    const unsigned char nonce[8] = {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    std::vector<unsigned char> buf(kPiece, 0x5A);
    uint64_t offset = 7;
    for (auto _ : state) {
        // The counter is in 64-byte blocks: offset 16404 gives block 256, and the remaining 20
        // bytes are dropped. Input and output are the same buffer.
        crypto_stream_salsa20_xor_ic(buf.data(), buf.data(), kPiece, nonce, offset / 64, key);
        offset = (offset + kPiece + 13) % kObject;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPiece);
}
BENCHMARK(BM_KestrinProcess);
BENCHMARK(BM_SodiumSalsa20Piece);
}  // namespace

BENCHMARK_MAIN();
