// base64 of 1 MiB both ways against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "Bootstrapper/Base64.h"

namespace {

constexpr size_t k_size = 1 << 20;

const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(k_size);
        std::mt19937 rng(62);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

const std::vector<char>& Text() {
    static const std::vector<char> text = [] {
        std::vector<char> t((k_size + 2) / 3 * 4);
        size_t n = t.size();
        prl::base64::Encode(t.data(), n, Data().data(), Data().size());
        return t;
    }();
    return text;
}

void BM_Encode(benchmark::State& state) {
    std::vector<char> out(Text().size() + 1);
    for (auto _ : state) {
        size_t n = out.size();
        prl::base64::Encode(out.data(), n, Data().data(), Data().size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_Encode);

void BM_EVP_EncodeBlock(benchmark::State& state) {
    std::vector<unsigned char> out(Text().size() + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), Data().data(), static_cast<int>(Data().size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_EVP_EncodeBlock);

void BM_Decode(benchmark::State& state) {
    std::vector<uint8_t> out(Text().size() / 4 * 3);
    for (auto _ : state) {
        size_t n = out.size();
        prl::base64::Decode(out.data(), n, Text().data(), Text().size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_Decode);

void BM_EVP_DecodeBlock(benchmark::State& state) {
    std::vector<unsigned char> out(Text().size() / 4 * 3);
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Text().data()),
                        static_cast<int>(Text().size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}
BENCHMARK(BM_EVP_DecodeBlock);

}  // namespace

BENCHMARK_MAIN();
