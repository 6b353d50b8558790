// Encoding a 256 MiB file under "b:256K*=z" one-shot and streamed, against zlib and OpenSSL doing
// the same work directly; the chunker against the bare gear recurrence.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>
#include "codec/cdc.h"
#include "codec/codec_stream.h"
#include "codec/file_encoder.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// Times the block encoder, whole and streamed, against direct compress2 and MD5 calls, and the
// chunker against a bare hash loop. Two data sets are built on first use from fixed seeds: Source,
// compressible text for the encoders, and Noise, random bytes for the chunking pair. Each
// benchmark fetches its data before its timed loop. The reference and stream encoders refill one
// output buffer, whereas the whole-file encoder hands back a buffer that is freed inside the loop.
constexpr size_t kSize = 256u << 20;
constexpr size_t kBlock = 256u << 10;

const std::vector<unsigned char>& Source() {
    static std::vector<unsigned char> data = [] {
        // Text-like content: words from a small vocabulary with some noise.
        std::vector<unsigned char> d(kSize);
        std::mt19937 rng(42);
        static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, "};
        size_t i = 0;
        while (i < kSize) {
            if (rng() % 16 == 0) {
                d[i++] = static_cast<unsigned char>(rng());
                continue;
            }
            // The second test cuts off the last word where it would run past the end of the
            // buffer.
            for (const char* w = words[rng() % 7]; *w && i < kSize; ++w) d[i++] = static_cast<unsigned char>(*w);
        }
        return d;
    }();
    return data;
}

void BM_VeskFileEncode(benchmark::State& state) {
    const auto& src = Source();
    for (auto _ : state) {
        void* out = nullptr;
        unsigned size = 0;
        veskKey eKey;
        if (veskFileEncode(src.data(), unsigned(src.size()), "b:256K*=z", out, size, eKey, veskFileEncodeFlagNone,
                           nullptr, nullptr) != veskSuccess)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
        // Freed in each iteration so that outputs do not pile up; the release is part of the
        // measured time.
        veskFileEncodeFree(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// compress2 at level 9 and an MD5 of every encoded block, into one output buffer.
void BM_ReferenceCompressMd5(benchmark::State& state) {
    const auto& src = Source();
    const uLong bound = compressBound(kBlock);
    // Room for 1024 blocks of worst-case size plus one codec byte each, so the packed output
    // cannot overrun.
    std::vector<unsigned char> out(kSize / kBlock * (bound + 1));
    unsigned char digest[16];
    for (auto _ : state) {
        size_t at = 0;
        for (size_t i = 0; i < kSize; i += kBlock) {
            // compress2 takes n as the room available and returns the compressed length in it, so
            // it is reset for each block.
            uLongf n = bound;
            out[at] = 'Z';
            compress2(out.data() + at + 1, &n, src.data() + i, kBlock, 9);
            // n is now the compressed length, and n + 1 takes in the 'Z' byte. at advances by the
            // same amount, which packs the blocks without gaps.
            EVP_Digest(out.data() + at, n + 1, digest, nullptr, EVP_md5(), nullptr);
            benchmark::DoNotOptimize(digest);
            at += n + 1;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// Accepts whatever it is handed and stores nothing, so the benchmark keeps just the bytes Process
// writes to out.
veskResult Keep(void*, const void*, unsigned) {
    return veskSuccess;
}

// The stream encoder fed 64 KiB at a time, writing into one output buffer.
void BM_VeskStreamEncode64K(benchmark::State& state) {
    const auto& src = Source();
    std::vector<unsigned char> in(src), out(kSize + kSize / 8);
    for (auto _ : state) {
        veskFileStreamEncoder enc;
        enc.Initialize(kSize, "b:256K*=z", 0, Keep, nullptr, nullptr, nullptr, nullptr, nullptr);
        // pos is the input consumed, avail the input released so far and outPos the output
        // written, all counted from the start of the file.
        size_t pos = 0, avail = 0, outPos = 0;
        while (pos < kSize) {
            avail = std::min(kSize, avail + (64u << 10));
            size_t p = 0, c = 0;
            // Input that is offered but not consumed is offered again together with the next 64
            // KiB. If the first call took 0 bytes, the second would see 131072 bytes from position
            // 0.
            if (enc.Process(out.data() + outPos, out.size() - outPos, in.data() + pos, avail - pos, p, c) !=
                veskSuccess) {
                state.SkipWithError("encode failed");
                break;
            }
            pos += c;
            outPos += p;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

constexpr size_t kChunkBuffer = 64u << 20;
constexpr size_t kChunkTotal = 1u << 30;

const std::vector<unsigned char>& Noise() {
    static std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(kChunkBuffer);
        std::mt19937_64 rng(7);
        // The buffer size is a multiple of 8, so the last copy ends exactly at its end.
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t x = rng();
            std::memcpy(&v[i], &x, 8);
        }
        return v;
    }();
    return d;
}

// 1 GiB cut at an average of 64 KiB (the 64 MiB buffer sixteen times).
void BM_VeskChunker(benchmark::State& state) {
    const auto& d = Noise();
    // One stream object serves all rounds and iterations, and is created and destroyed outside the
    // timed loop.
    veskCdcStream* cdc = veskCdcStreamCreate(64u << 10);
    for (auto _ : state) {
        size_t blocks = 0;
        for (size_t round = 0; round < kChunkTotal / kChunkBuffer; ++round) {
            size_t at = 0;
            while (at < d.size()) {
                uint32_t cut = 0;
                // cut is a length counted from at. When the call does not succeed, the rest of the
                // buffer becomes the last chunk and the round ends.
                if (veskCdcStreamRead(cdc, d.data() + at, d.size() - at, cut) != veskSuccess)
                    cut = uint32_t(d.size() - at);
                at += cut;
                ++blocks;
            }
        }
        benchmark::DoNotOptimize(blocks);
    }
    veskCdcStreamDestroy(cdc);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkTotal));
}

// The same recurrence over every byte, with no mask tests and no skipped minimum.
void BM_ReferenceGearLoop(benchmark::State& state) {
    const auto& d = Noise();
    const uint64_t* g = veskCdcGearMask();
    const uint64_t* l = veskCdcGearMaskL();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t round = 0; round < kChunkTotal / kChunkBuffer; ++round) {
            uint64_t h = 0;
            for (size_t i = 0; i + 1 < d.size(); i += 2) {
                // Takes two bytes per step. If l holds each gear value doubled, two single steps,
                // ((h << 1) + g[a]) << 1 plus g[b], become (h << 2) + l[a] + g[b]. The buffer
                // length is even, so no byte is left over.
                h = (h << 2) + l[d[i]];
                h += g[d[i + 1]];
            }
            // Folding h into sum, which is kept below, stops the compiler from dropping the loop
            // as unused.
            sum += h;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkTotal));
}

}  // namespace

BENCHMARK(BM_VeskFileEncode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceCompressMd5)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_VeskStreamEncode64K)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_VeskChunker)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReferenceGearLoop)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
