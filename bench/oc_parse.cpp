// Integer parsing: ocFromChars and ocScanInt against std::from_chars and strtoull.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "oc/parse.h"

namespace {

// Times turning decimal text into integers, one string per iteration, with ocFromChars and
// ocScanInt beside their standard counterparts. Each benchmark builds the same 4096 strings from a
// fixed seed before its loop and then cycles through them. The parsed value and the second result,
// a length or end pointer, both go to DoNotOptimize, so the compiler can't drop either.
std::vector<std::string> Numbers() {
    std::vector<std::string> v(4096);
    std::mt19937_64 rng(1);
    // The random shift of 0 to 63 bits varies the length: unshifted values have up to 20 digits,
    // and a shift of 63 leaves just 0 or 1.
    for (auto& s : v) s = std::to_string(rng() >> (rng() % 64));
    return v;
}

void BM_ocFromChars_u64(benchmark::State& state) {
    const auto numbers = Numbers();
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index because 4096 is a power of two: 4096 & 4095 is 0. Changing the
        // count in Numbers means changing the mask too.
        const std::string& s = numbers[i++ & 4095];
        uint64_t v = 0;
        bool overflow;
        size_t n = ocFromChars(s.data(), s.size(), v, overflow);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ocFromChars_u64);

void BM_std_from_chars_u64(benchmark::State& state) {
    const auto numbers = Numbers();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& s = numbers[i++ & 4095];
        uint64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(r.ptr);
    }
}
BENCHMARK(BM_std_from_chars_u64);

void BM_ocFromChars_u32(benchmark::State& state) {
    auto numbers = Numbers();
    // Nine digits reach at most 999999999, which fits in 32 bits; a tenth digit could pass the
    // limit of 4294967295.
    for (auto& s : numbers) s = s.substr(0, 9);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& s = numbers[i++ & 4095];
        uint32_t v = 0;
        bool overflow;
        size_t n = ocFromChars(s.data(), s.size(), v, overflow);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ocFromChars_u32);

void BM_std_from_chars_u32(benchmark::State& state) {
    auto numbers = Numbers();
    for (auto& s : numbers) s = s.substr(0, 9);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& s = numbers[i++ & 4095];
        uint32_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(r.ptr);
    }
}
BENCHMARK(BM_std_from_chars_u32);

void BM_ocScanInt_u64(benchmark::State& state) {
    const auto numbers = Numbers();
    size_t i = 0;
    for (auto _ : state) {
        const char* end;
        // No length is passed, here or to strtoull, so c_str() supplies the terminator that ends
        // the digits.
        uint64_t v = ocScanInt<uint64_t>(numbers[i++ & 4095].c_str(), &end, 10);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_ocScanInt_u64);

void BM_strtoull(benchmark::State& state) {
    const auto numbers = Numbers();
    size_t i = 0;
    for (auto _ : state) {
        char* end;
        uint64_t v = strtoull(numbers[i++ & 4095].c_str(), &end, 10);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_strtoull);

}  // namespace

BENCHMARK_MAIN();
