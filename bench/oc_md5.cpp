// MD5 throughput of ocMD5 against OpenSSL's MD5 over the same buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "oc/md5.h"

namespace {

// Hashes a whole buffer in one go per iteration, once with ocMD5 and once with OpenSSL's EVP
// calls. Both benchmarks fill their buffer from the same fixed seed, so they digest identical
// bytes, at 4 KiB, 1 MiB and 16 MiB. The buffer is built before the timed loop, and the rate comes
// from iterations times buffer size.
std::vector<unsigned char> Buffer(size_t n) {
    std::vector<unsigned char> b(n);
    std::mt19937 rng(1);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

void BM_ocMD5(benchmark::State& state) {
    const auto buf = Buffer(size_t(state.range(0)));
    for (auto _ : state) {
        ocMD5 m;
        m.Data(buf.data(), buf.size());
        ocHash128 h;
        m.Done(h);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSSL_MD5(benchmark::State& state) {
    const auto buf = Buffer(size_t(state.range(0)));
    // Allocated once and initialized again by each pass, so the cost of the context's allocation
    // stays out of the timing.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md5 = EVP_md5();
    for (auto _ : state) {
        unsigned char out[16];
        unsigned int n = 0;
        EVP_DigestInit_ex(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, buf.data(), buf.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ocMD5)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_OpenSSL_MD5)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
