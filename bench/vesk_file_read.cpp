// The file read of stored files against its floor, in one run:
// - sequential whole reads of 256 stored 1 MiB "b:256K*=z" files, one after the other, against
//   qelDynamicReadFile of the whole encoded file and veskFileDecode on the calling thread;
// - random 4 KiB span reads of one stored 64 MiB file, against qelDynamicReadFile of the covering
//   blocks and veskSpanDecode on the calling thread.
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "codec/decoding.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "container/dynamic_container.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Ends the process through abort, which runs no destructors, so the storage folder stays on disk
// after a failure.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "file read benchmark: %s\n", what);
    std::abort();
}

// Used for encoding, for the file info, for the header size and for the reference decode; all four
// must name the same layout.
constexpr const char* kESpec = "b:256K*=z";
constexpr uint32_t kFiles = 256;
constexpr uint32_t kFileSize = 1u << 20;
// 64 MiB in blocks of 256 KiB makes 256 blocks for the random spans to fall in.
constexpr uint32_t kLargeSize = 64u << 20;
constexpr uint32_t kSpanSize = 4096;
constexpr uint32_t kSpanReads = 2000;  // per iteration

struct Stored {
    std::string dir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    std::vector<veskFileInfo> files;
    veskFileInfo large{};
    // Parsed once during set-up, so the span reference does not time the parsing. Owned here and
    // freed in the destructor.
    const veskEncodingHeader* largeHeader = nullptr;
    std::vector<uint32_t> spanOffsets;

    // Takes the generator by reference, so each call continues its sequence and the files differ
    // from one another.
    static std::vector<unsigned char> Content(std::mt19937& rng, uint32_t size) {
        // Half text-like runs, half noise, as stored game files tend to be.
        std::vector<unsigned char> data(size);
        // One draw decides each run of 256 bytes. A noise run then takes a draw per byte, the
        // other kind repeats the letters a to g; the test on size cuts off a last run that is not
        // full.
        for (uint32_t j = 0; j < size; j += 256) {
            const bool noise = rng() % 2 == 0;
            for (uint32_t k = j; k < j + 256 && k < size; ++k)
                data[k] = noise ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>('a' + k % 7);
        }
        return data;
    }
    // Encodes the data, writes it to the container under the key the encoder gave, and returns the
    // file info that both kinds of read need.
    veskFileInfo Store(const std::vector<unsigned char>& data) {
        void* out = nullptr;
        unsigned outSize = 0;
        veskKey key{};
        if (veskFileEncode(data.data(), uint32_t(data.size()), kESpec, out, outSize, key, veskFileEncodeFlagNone,
                           nullptr, nullptr) != veskSuccess)
            Fail("encode");
        if (instance.container->ReserveAndWriteFile(key, out, outSize) != veskSuccess) Fail("store");
        veskFileEncodeFree(out);
        veskFileInfo info{};
        info.contentKey = veskKeyFromMd5(data.data(), data.size());
        info.decodedSize = uint32_t(data.size());
        info.encodingKey = key;
        info.encodedSize = outSize;
        // Points at the constant string, so it stays valid for as long as the file info is kept.
        info.espec = kESpec;
        info.eKeySize = 16;
        return info;
    }

    // The task threads and the container must be up before Store can write. The large file is
    // stored last, and its header is then read back from the container.
    Stored() {
        char tmpl[] = "/tmp/vesk-bench-read-XXXXXX";
        dir = mkdtemp(tmpl);
        aioResult r;
        aioInstanceDesc desc;
        desc.useOsCache = true;  // both sides read through the operating system's cache
        aio = aioInstanceCreate(desc, &r);
        instance.aio = aio;
        if (veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal) != veskSuccess)
            Fail("task threads");
        if (veskInstanceInitializeContainerDynamic(instance, dir.c_str(), 3, 16, 0, 0, false, ~0ull, false) !=
            veskSuccess)
            Fail("container");
        instance.readQueue->Initialize(16);
        std::mt19937 rng(108);
        for (uint32_t i = 0; i < kFiles; ++i) files.push_back(Store(Content(rng, kFileSize)));
        large = Store(Content(rng, kLargeSize));
        unsigned headerSize = 0;
        // The header's length follows from the layout and the decoded size, so exactly that many
        // leading bytes of the encoded file are read and parsed.
        if (veskEncodingHeaderGetSize(kESpec, kLargeSize, headerSize) != veskSuccess) Fail("header size");
        std::vector<unsigned char> head(headerSize);
        if (instance.container->ReadFile(large.encodingKey, head.data(), 0, headerSize) != veskSuccess)
            Fail("header read");
        veskResult hr;
        largeHeader = veskEncodingHeaderCreate(large.encodingKey, 16, head.data(), headerSize, true, headerSize, &hr);
        if (largeHeader == nullptr) Fail("header parse");
        // The remainder is below kLargeSize - kSpanSize, so no span runs past the end. Offsets are
        // not aligned: one of 262000 ends at 266096 and so crosses the block boundary at 262144.
        for (uint32_t i = 0; i < kSpanReads; ++i) spanOffsets.push_back(rng() % (kLargeSize - kSpanSize));
    }
    ~Stored() {
        veskEncodingHeaderDestroy(largeHeader);
        veskInstanceDestroyContainer(instance);
        // instance is destroyed after this body, so its pointer is cleared before the aio instance
        // goes away.
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// Set up on the first call and shared by all four benchmarks, so each side reads the same files;
// it is torn down at normal process exit.
Stored& Storage() {
    static Stored s;
    return s;
}

// Starts one read and returns its result. With whole set, offset and size are ignored and the
// decoded size from info gives the length, so buffer must hold that much.
veskResult ReadOne(Stored& s, const veskFileInfo& info, void* buffer, uint32_t offset, uint32_t size, bool whole) {
    veskAsyncOp op;
    {
        // The handle goes out of scope before the result is asked for; the copied op carries on
        // for it.
        auto state = s.instance.async->Start<veskAsyncFileReadState>(nullptr, nullptr);
        op = state->m_op;
        if (whole)
            state->StartRead(info, buffer, info.decodedSize, veskReadPriorityNormal, veskReadFlagLocalOnly);
        else
            state->StartRead(info, buffer, uint64_t(offset), size, veskReadPriorityNormal, veskReadFlagLocalOnly);
    }
    return veskAsyncOpGetResult(&s.instance, op, nullptr);
}

void BM_FileReadWhole(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<unsigned char> out(kFileSize);
    for (auto _ : state)
        for (const veskFileInfo& f : s.files)
            if (ReadOne(s, f, out.data(), 0, 0, true) != veskSuccess) std::abort();
    // Counts decoded bytes, 256 MiB per iteration, as the reference does, so the two rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
// Real time, since CPU time of the calling thread would miss work done on the task threads.
BENCHMARK(BM_FileReadWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceWhole(benchmark::State& state) {
    Stored& s = Storage();
    // Noise hardly compresses and the encoding adds a header, so an encoded file can exceed its
    // decoded size; twice the size leaves room for that.
    std::vector<unsigned char> out(kFileSize), encoded(2 * kFileSize);
    for (auto _ : state)
        for (const veskFileInfo& f : s.files)
            if (s.instance.container->ReadFile(f.encodingKey, encoded.data(), 0, f.encodedSize) != veskSuccess ||
                veskFileDecode(out.data(), f.decodedSize, encoded.data(), f.encodedSize, f.encodingKey, kESpec, 16,
                               false, nullptr, nullptr, true) != veskSuccess)
                std::abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_ReferenceWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileReadSpans(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<unsigned char> out(kSpanSize);
    for (auto _ : state)
        for (uint32_t offset : s.spanOffsets)
            if (ReadOne(s, s.large, out.data(), offset, kSpanSize, false) != veskSuccess) std::abort();
    state.SetItemsProcessed(int64_t(state.iterations()) * kSpanReads);
}
BENCHMARK(BM_FileReadSpans)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceSpans(benchmark::State& state) {
    Stored& s = Storage();
    // A span of 4096 bytes touches at most two blocks, which sets the decoded size. The encoded
    // buffer has room for twice that, as blocks of noise may grow a little.
    std::vector<unsigned char> decoded(2 * (256u << 10) + kSpanSize), encoded(4 * (256u << 10));
    for (auto _ : state)
        for (uint32_t offset : s.spanOffsets) {
            // eSpan receives the encoded range to read, and blocks the decoded range of the whole
            // blocks that cover the span.
            veskSpan eSpan{}, blocks{};
            if (veskEncodingHeaderTranslateSpan(s.largeHeader, veskSpan{offset, kSpanSize}, eSpan, &blocks) !=
                    veskSuccess ||
                s.instance.container->ReadFile(s.large.encodingKey, encoded.data(), eSpan.offset, eSpan.size) !=
                    veskSuccess ||
                veskSpanDecode(decoded.data(), blocks, encoded.data(), eSpan, s.largeHeader, nullptr, false, nullptr,
                               nullptr, true, s.instance.scratchPool, nullptr) != veskSuccess)
                std::abort();
            // The buffer starts at the first covering block, not at the span. For offset 262000
            // the blocks start at 0, so the span begins at index 262000; for offset 300000 they
            // start at 262144 and it begins at 37856.
            benchmark::DoNotOptimize(decoded[offset - blocks.offset]);
        }
    // An item is one span, so this rate and that of BM_FileReadSpans are both spans per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kSpanReads);
}
BENCHMARK(BM_ReferenceSpans)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
