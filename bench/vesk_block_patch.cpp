// A 256 MiB container target made wholly from base blocks (16 MiB segments of the base in another
// order) by the block-diff patch operation, against the container's own reads, MD5 and writes of
// the same ranges, in the same run.
#include <benchmark/benchmark.h>

#include <aio/aio.h>
#include <oc/md5.h>
#include <vesk/encoding_header.h>
#include "async_state/async_state.h"
#include "async_state/block_patch.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "instance/instance.h"
#include "support/bench_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSize = 256u << 20;
// Must divide kSize and be a whole number of 256 KiB blocks, so that moving segments moves whole
// blocks: 16 segments of 64 blocks each.
constexpr uint32_t kSegment = 16u << 20;
constexpr const char* kESpec = "b:{256K*=n}";

// Stores the base and a small patch file in a container and prepares the record that makes the
// target from them. Both benchmarks share it.
struct Fixture : benchsupport::StoredInstance {
    veskFileInfo target{};
    veskFileBlockDiffPatchRecord record{};
    std::string targetBytes;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // base offset, size: the target's ranges in order
    veskKey baseKey{};

    Fixture() : StoredInstance("bench-block-patch") {

        // A fixed seed gives the same content and the same segment order on every run.
        std::mt19937 rng(131);
        std::string content(kSize, '\0');
        for (size_t i = 0; i < content.size(); i += 4) {
            const uint32_t v = rng();
            std::memcpy(&content[i], &v, 4);
        }
        std::vector<uint32_t> order(kSize / kSegment);
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::string permuted;
        permuted.reserve(kSize);
        // Segment s = 3, for example, is copied from 48 MiB into the content.
        for (uint32_t s : order) permuted.append(content, size_t(s) * kSegment, kSegment);

        void* out = nullptr;
        unsigned size = 0;
        veskFileEncode(content.data(), kSize, kESpec, out, size, baseKey, veskFileEncodeFlagNone, nullptr, nullptr);
        // Copied before the free, because the encoder allocates its output and the same pointer
        // takes the target's encoding next.
        const std::string base(static_cast<const char*>(out), size);
        veskFileEncodeFree(out);
        veskKey targetKey{};
        veskFileEncode(permuted.data(), kSize, kESpec, out, size, targetKey, veskFileEncodeFlagNone, nullptr, nullptr);
        targetBytes.assign(static_cast<const char*>(out), size);
        veskFileEncodeFree(out);
        instance->container->ReserveAndWriteFile(baseKey, base.data(), uint32_t(base.size()));

        // Base and target have the same 1024 blocks and so the same header size, which is why this
        // one value serves for both below.
        const uint32_t baseHeader = veskEncodingHeaderGetSize(kSize / (256u << 10), false);
        // A patch data file that carries only the target's header.
        std::string patch;
        patch += char(1);
        patch += char(20);
        // Appends a 32-bit number with its low byte first: 0x0102 becomes 02 01 00 00.
        auto le = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) patch += char(v >> (8 * i));
        };
        // The 18 is the length of what precedes the header bytes: two single bytes and four
        // numbers of 4 bytes. The header therefore ends at 18 + baseHeader, and the closing zero
        // byte brings the file to one more, the next number.
        le(18 + baseHeader);
        le(18 + baseHeader + 1);
        le(0);
        le(18);
        patch.append(targetBytes, 0, baseHeader);
        patch += '\0';
        const veskKey patchKey = veskKeyFromMd5(patch.data(), patch.size());
        instance->container->ReserveAndWriteFile(patchKey, patch.data(), uint32_t(patch.size()));

        target.encodingKey = targetKey;
        target.encodedSize = uint32_t(targetBytes.size());
        target.decodedSize = kSize;
        target.espec = kESpec;
        target.eKeySize = 16;
        record.baseKey = baseKey;
        // The record's base and target sizes cover only the headers; the blocks behind them are
        // left to the patch operation.
        record.baseSize = baseHeader;
        record.patchKey = patchKey;
        record.patchDecodedSize = record.patchEncodedSize = uint32_t(patch.size());
        record.patchESpec = "n";
        record.targetSize = baseHeader;
        record.keySize = 16;
        // The reference copies the same ranges: each segment of the base's encoded blocks.
        const uint32_t segmentEncoded = kSegment / (256u << 10) * ((256u << 10) + 1);
        // A block takes 256 KiB plus one byte once encoded, so a segment takes 64 * 262145 =
        // 16777280 bytes. Segment 2 starts 33554560 bytes after the base's header.
        for (uint32_t s : order) runs.emplace_back(baseHeader + s * segmentEncoded, segmentEncoded);
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_BlockPatchOperation(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        veskAsyncOp op;
        {
            auto s = f.instance->async->Start<veskAsyncFileBlockPatchState>(nullptr, nullptr);
            // Copied out before the block ends and releases the state handle; the wait below needs
            // only this.
            op = s->m_op;
            s->Start(f.target, f.record, 64u << 20, nullptr, nullptr, nullptr, false, nullptr);
        }
        if (veskAsyncOpGetResult(f.instance.get(), op, nullptr) != veskSuccess) state.SkipWithError("patch failed");
        state.PauseTiming();
        // Untimed, and needed so that the next pass has to make the target again.
        f.instance->container->RemoveFile(f.target.encodingKey);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_ContainerReadHashWrite(benchmark::State& state) {
    Fixture& f = Get();
    // Larger than any run, each of which is 16777280 bytes.
    std::vector<unsigned char> buffer(64u << 20);
    veskKey key = f.target.encodingKey;
    // A changed last byte gives a key of its own, so this copy never stands in for the target that
    // the patch operation makes.
    key.bytes[15] ^= 0xFF;
    for (auto _ : state) {
        f.instance->container->ReserveFile(key, f.target.encodedSize);
        // Starts behind the target's header, which this reference does not write; the runs then
        // follow each other without gaps.
        uint64_t at = f.record.targetSize;
        for (auto [offset, size] : f.runs) {
            f.instance->container->ReadFile(f.baseKey, buffer.data(), offset, size);
            ocMD5 md5;
            md5.Data(buffer.data(), size);
            ocHash128 digest;
            md5.Done(digest);
            benchmark::DoNotOptimize(digest);
            f.instance->container->WriteFile(key, buffer.data(), at, size);
            at += size;
        }
        state.PauseTiming();
        f.instance->container->RemoveFile(key);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

// Both sides run in one process on the same container and fixture, four passes each.
BENCHMARK(BM_ContainerReadHashWrite)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_BlockPatchOperation)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK_MAIN();
