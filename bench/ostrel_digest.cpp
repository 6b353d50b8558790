// MD5 and SHA-1 throughput of the older core against OpenSSL, and its CRC-32 wrapper against zlib.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "Ostrel/Digest.h"

namespace {

// Runs the MD5, SHA-1 and CRC-32 functions of Ostrel::Util and those of OpenSSL and zlib over one
// shared 1 MiB buffer. Data() builds the buffer on its first call from a fixed seed, and Report
// turns the iteration count into bytes per second. The two small CRC benchmarks instead take 16
// bytes per call and report time only.
const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(1 << 20);
        std::mt19937 rng(1);
        for (auto& c : d) c = static_cast<unsigned char>(rng());
        return d;
    }();
    return data;
}

void Report(benchmark::State& state) {
    // Correct only for a benchmark whose every iteration covers the whole of Data() once.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().size()));
}

void OstrelMD5(benchmark::State& state) {
    Ostrel::Util::Digest<16> d;
    for (auto _ : state) {
        Ostrel::Util::MD5::Hash(d, Data().data(), uint32_t(Data().size()));
        benchmark::DoNotOptimize(d);
    }
    Report(state);
}

void OstrelSHA1(benchmark::State& state) {
    Ostrel::Util::Digest<20> d;
    for (auto _ : state) {
        Ostrel::Util::SHA1::Hash(d, Data().data(), uint32_t(Data().size()));
        benchmark::DoNotOptimize(d);
    }
    Report(state);
}

// Shared body of the two OpenSSL benchmarks, with md choosing the algorithm. The output has room
// for the largest digest, of which MD5 fills 16 bytes and SHA-1 fills 20.
void OpenSSL(benchmark::State& state, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot call sets up and finishes a digest each time, so that overhead is timed
        // too, spread over 1 MiB.
        EVP_Digest(Data().data(), Data().size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    Report(state);
}
void OpenSSLMD5(benchmark::State& state) {
    OpenSSL(state, EVP_md5());
}
void OpenSSLSHA1(benchmark::State& state) {
    OpenSSL(state, EVP_sha1());
}

void OstrelCRC32(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Ostrel::Util::CRC32(Data().data(), uint32_t(Data().size()), 0));
    Report(state);
}

void ZlibCRC32(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, Data().data(), uInt(Data().size())));
    Report(state);
}

// Small pieces show any per-call cost of the wrapper.
void OstrelCRC32Small(benchmark::State& state) {
    uint32_t crc = 0;
    for (auto _ : state) {
        // Feeding the result back in makes each call depend on the one before, so the processor
        // can't overlap them and the full cost per call shows.
        crc = Ostrel::Util::CRC32(Data().data(), 16, crc);
        benchmark::DoNotOptimize(crc);
    }
}

void ZlibCRC32Small(benchmark::State& state) {
    uLong crc = 0;
    for (auto _ : state) {
        crc = crc32(crc, Data().data(), 16);
        benchmark::DoNotOptimize(crc);
    }
}

}  // namespace

BENCHMARK(OstrelMD5);
BENCHMARK(OpenSSLMD5);
BENCHMARK(OstrelSHA1);
BENCHMARK(OpenSSLSHA1);
BENCHMARK(OstrelCRC32);
BENCHMARK(ZlibCRC32);
BENCHMARK(OstrelCRC32Small);
BENCHMARK(ZlibCRC32Small);
BENCHMARK_MAIN();
