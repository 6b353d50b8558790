// Salsa20 key stream over a buffer, against libsodium's crypto_stream_salsa20_xor_ic.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include "codec/salsa20.h"

#include <cstring>
#include <vector>

namespace {
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kNonce[8] = {8, 7, 6, 5, 4, 3, 2, 1};

void BM_VeskSalsa20(benchmark::State& state) {
    std::vector<unsigned char> buf(size_t(state.range(0)), 0x5A);
    for (auto _ : state) {
        veskSalsa20 s(kKey, 256, kNonce, 0);
        s.Process(buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_SodiumSalsa20(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    std::vector<unsigned char> buf(size_t(state.range(0)), 0x5A);
    for (auto _ : state) {
        crypto_stream_salsa20_xor_ic(buf.data(), buf.data(), buf.size(), kNonce, 0, kKey);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Both give the same key stream.
void BM_SameOutput(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    std::vector<unsigned char> a(4096 + 17, 0), b(4096 + 17, 0);
    veskSalsa20(kKey, 256, kNonce, 3).Process(a.data(), a.size());
    crypto_stream_salsa20_xor_ic(b.data(), b.data(), b.size(), kNonce, 3, kKey);
    if (a != b) state.SkipWithError("key streams differ");
    for (auto _ : state) benchmark::DoNotOptimize(a.data());
}
}  // namespace

BENCHMARK(BM_SameOutput)->Iterations(1);
BENCHMARK(BM_VeskSalsa20)->Arg(256 << 10)->Arg(16 << 20);
BENCHMARK(BM_SodiumSalsa20)->Arg(256 << 10)->Arg(16 << 20);
BENCHMARK_MAIN();
