// Binary-diff patches over a 64 MiB pair: veskBsPatchApply against zlib's uncompress of the three
// blocks plus a plain add-and-copy pass over the triples, and the patcher with a 4 MiB budget
// against the whole-buffer form, in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include "patch/bspatch.h"

#include "../vesk/tests/support/bspatch_feed.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kSize = 64u << 20;

// What a binary diff of a rebuilt file looks like: long runs of base bytes with sparse changes
// (difference bytes mostly zero), short inserted runs, small seeks.
struct Fixture {
    // The patch holds the other three in compressed form. They are kept unpacked too, so that the
    // zlib reference knows the exact size of each buffer.
    bsfeed::Bytes base, patch, control, difference, extra;
    std::vector<bsfeed::Triple> triples;
    size_t newSize = 0;
    Fixture() {
        std::mt19937 rng(140);
        base.resize(kSize);
        for (auto& c : base) c = static_cast<unsigned char>(rng());
        int64_t basePos = 0;
        // Stops 64 KiB short of the limit. A triple adds at most 20479 + 255 bytes, so the new
        // file stays below kSize.
        while (newSize < kSize - (64u << 10)) {
            const int64_t x = 4096 + int64_t(rng() % 16384);
            const int64_t y = int64_t(rng() % 256);
            int64_t z = int64_t(rng() % 64) - 32;
            // Keeps the next add run, at most 20479 bytes, inside the base. Near the end it seeks
            // back to the middle: from 67080000, z is -33540000 and the next run starts at
            // 33540000.
            if (basePos + x + z < 0 || basePos + x + z + 32768 > int64_t(kSize)) z = -(basePos + x) / 2;
            for (int64_t i = 0; i < x; ++i)
                difference.push_back(rng() % 61 == 0 ? static_cast<unsigned char>(rng()) : 0);
            for (int64_t i = 0; i < y; ++i) extra.push_back(static_cast<unsigned char>(rng()));
            triples.push_back({x, y, z});
            // Inserted bytes come from the extra block, so y moves the output position but not the
            // base position.
            basePos += x + z;
            newSize += size_t(x + y);
        }
        control = bsfeed::ControlBytes(triples);
        patch = bsfeed::Make(triples, difference, extra, int64_t(newSize), 6);
    }
};

const Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_BsPatchApply(benchmark::State& state) {
    const Fixture& f = Get();
    std::vector<unsigned char> out(f.newSize);
    for (auto _ : state) {
        if (veskBsPatchApply(out.data(), uint32_t(out.size()), f.base.data(), uint32_t(f.base.size()), f.patch.data(),
                             uint32_t(f.patch.size())) != veskSuccess)
            state.SkipWithError("apply failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.newSize));
}

// zlib's one-call inflate of each block into buffers of the known sizes, then the triples.
void BM_ZlibUncompressAndAddCopy(benchmark::State& state) {
    const Fixture& f = Get();
    // Allocated before the loop, so the timed part reuses the same buffers.
    std::vector<unsigned char> out(f.newSize), control(f.control.size()), difference(f.difference.size()),
        extra(f.extra.size());
    const unsigned char* p = f.patch.data();
    // The patch starts with 32 bytes of header. The compressed control size is read from byte 8
    // and the difference size from byte 16, low byte first; the low four bytes are enough for a
    // patch of this size.
    const size_t c =
        f.patch.size() > 32 ? size_t(p[8]) | size_t(p[9]) << 8 | size_t(p[10]) << 16 | size_t(p[11]) << 24 : 0;
    const size_t d = size_t(p[16]) | size_t(p[17]) << 8 | size_t(p[18]) << 16 | size_t(p[19]) << 24;
    for (auto _ : state) {
        // uncompress takes the buffer's capacity in n and leaves the produced size there, so n is
        // set again before each call.
        uLongf n = uLongf(control.size());
        uncompress(control.data(), &n, p + 32, uLong(c));
        n = uLongf(difference.size());
        uncompress(difference.data(), &n, p + 32 + c, uLong(d));
        n = uLongf(extra.size());
        // The header gives no size for the extra block here; it is whatever remains after the
        // other two.
        uncompress(extra.data(), &n, p + 32 + c + d, uLong(f.patch.size() - 32 - c - d));
        size_t newPos = 0, dPos = 0, ePos = 0;
        int64_t basePos = 0;
        // Walks the fixture's triples rather than the control bytes just inflated; that inflate is
        // there for its cost.
        for (const bsfeed::Triple& t : f.triples) {
            // Each output byte is the base byte plus the difference, wrapped to 8 bits: 250 + 10
            // gives 4. A zero difference leaves the base byte as it is.
            for (int64_t i = 0; i < t.x; ++i)
                out[newPos + size_t(i)] =
                    static_cast<unsigned char>(difference[dPos + size_t(i)] + f.base[size_t(basePos + i)]);
            newPos += size_t(t.x);
            dPos += size_t(t.x);
            std::memcpy(out.data() + newPos, extra.data() + ePos, size_t(t.y));
            newPos += size_t(t.y);
            ePos += size_t(t.y);
            // The base advances past the added bytes and then by the seek, which may be negative.
            basePos += t.x + t.z;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.newSize));
}

// The same patch through the patcher with a 4 MiB budget, to be set against the whole-buffer call
// above.
void BM_BsDiffPatcher4MiB(benchmark::State& state) {
    const Fixture& f = Get();
    // Kept across passes instead of being made anew in each.
    bsfeed::Bytes out;
    for (auto _ : state) {
        if (bsfeed::ApplyPatcher(f.base.data(), uint32_t(f.base.size()), f.patch.data(), uint32_t(f.patch.size()),
                                 4u << 20, out) != veskSuccess)
            state.SkipWithError("patcher failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.newSize));
}

}  // namespace

BENCHMARK(BM_BsPatchApply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibUncompressAndAddCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BsDiffPatcher4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
