// The containers' per-call cost: ReadFile and GetFilesContainerState through the dynamic container
// beside the storage calls they forward to, and the memory container's span queries beside a
// byte-by-byte walk of a std::vector<bool>.
#include <qelt/dynamic_container.h>
#include <vesk/file_metadata.h>
#include "container/dynamic_container.h"
#include "container/memory_container.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The first four bytes hold i, low byte first, so different numbers always give different keys.
// Bytes 5 and 8 wrap at 256: for i = 300 they are 2100 mod 256 = 52 and 3900 mod 256 = 60. The
// fixed last byte keeps the key for 0 from being all zeros.
veskKey KeyOf(uint32_t i) {
    veskKey k{};
    for (int b = 0; b < 4; ++b) k.bytes[b] = uint8_t(i >> (8 * b));
    k.bytes[5] = uint8_t(i * 7);
    k.bytes[8] = uint8_t(i * 13);
    k.bytes[15] = 1;
    return k;
}

// One storage, written once per process: files of the two read sizes and many small ones for the
// state queries.
struct Stored {
    // The first 256 keys are files of 256 KiB, 64 MiB in all. The other 99,744 hold 64 bytes each
    // and serve only the state queries.
    static constexpr uint32_t kReadFiles = 256;
    static constexpr uint32_t kStateKeys = 100000;
    std::string dir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    veskDynamicContainer* container = nullptr;
    std::vector<veskKey> keys;

    Stored() {
        char tmpl[] = "/tmp/vesk-bench-container-XXXXXX";
        dir = mkdtemp(tmpl);
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        container = new veskDynamicContainer(veskInstanceContainerServices(&instance), *instance.metrics);
        veskDynamicContainerParams p{};
        p.openMode = veskDynamicContainerCreate;
        p.storageDirectory = dir.c_str();
        p.aio = aio;
        p.maxOpenArchives = 16;
        if (container->Initialize(p) != veskSuccess) std::abort();
        // Every file is written from the start of this one buffer, so the small files repeat its
        // first 64 bytes.
        std::vector<uint8_t> bytes(256 * 1024);
        std::mt19937 rng(5);
        for (auto& b : bytes) b = uint8_t(rng());
        for (uint32_t i = 0; i < kStateKeys; ++i) {
            keys.push_back(KeyOf(i));
            const uint32_t size = i < kReadFiles ? 256 * 1024 : 64;
            if (container->ReserveAndWriteFile(keys.back(), bytes.data(), size) != veskSuccess) std::abort();
        }
    }
    // The container goes first because it was set up with aio, and the folder is removed only
    // after both are gone. The instance, being a member, outlives the container that uses its
    // services.
    ~Stored() {
        delete container;
        aioInstanceDestroy(aio);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Views a veskKey as the storage's key type without copying, so both must have the same size
    // and layout. BM_StorageGetFileStates takes the address of Q(0) as the start of the whole key
    // array.
    const qelKey128& Q(uint32_t i) const { return reinterpret_cast<const qelKey128&>(keys[i]); }
};

Stored& Storage() {
    static Stored s;
    return s;
}

void BM_ContainerReadFile(benchmark::State& state) {
    Stored& s = Storage();
    const uint32_t size = uint32_t(state.range(0));
    std::vector<uint8_t> out(size);
    uint32_t i = 0;
    for (auto _ : state) {
        if (s.container->ReadFile(s.keys[i], out.data(), 0, size) != veskSuccess) std::abort();
        benchmark::DoNotOptimize(out.data());
        // Cycles through the first 256 keys only. Those files are 256 KiB long, so both read sizes
        // fit inside them.
        i = (i + 1) % Stored::kReadFiles;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_ContainerReadFile)->Arg(4096)->Arg(256 * 1024);

void BM_StorageReadFile(benchmark::State& state) {
    Stored& s = Storage();
    const uint32_t size = uint32_t(state.range(0));
    std::vector<uint8_t> out(size);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t bytes = 0;
        // Reads the same keys and sizes from the container's own storage, so the gap to
        // BM_ContainerReadFile is what the container adds per call.
        if (qelDynamicReadFile(s.container->Storage(), s.Q(i), qelSpan{0, size}, out.data(), bytes) !=
            qelResult::Success)
            std::abort();
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % Stored::kReadFiles;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_StorageReadFile)->Arg(4096)->Arg(256 * 1024);

void BM_ContainerGetFilesContainerState(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<veskFileMetaData> files(s.keys.size());
    for (auto _ : state) {
        // One call asks for all 100,000 keys, and the item count below turns its time into a rate
        // per key.
        if (s.container->GetFilesContainerState(s.keys.data(), uint32_t(s.keys.size()), files.data()) != veskSuccess)
            std::abort();
        benchmark::DoNotOptimize(files.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.keys.size()));
}
BENCHMARK(BM_ContainerGetFilesContainerState)->Unit(benchmark::kMillisecond);

void BM_StorageGetFileStates(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<qelDynamicFileState> states(s.keys.size());
    for (auto _ : state) {
        if (qelDynamicGetFileStates(s.container->Storage(), &s.Q(0), uint32_t(s.keys.size()), states.data()) !=
            qelResult::Success)
            std::abort();
        benchmark::DoNotOptimize(states.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.keys.size()));
}
BENCHMARK(BM_StorageGetFileStates)->Unit(benchmark::kMillisecond);

// 64 MiB whose residency alternates in runs of 1 byte to 64 KiB.
struct Runs {
    static constexpr uint32_t kSize = 64u << 20;
    veskMemoryContainer container;
    // One bit per byte of the file, set wherever the constructor writes to the container, so both
    // benchmarks look at the same runs.
    std::vector<bool> model;
    veskKey key = KeyOf(1);
    Runs() : model(kSize) {
        if (container.ReserveFile(key, kSize) != veskSuccess) std::abort();
        std::mt19937 rng(9);
        std::vector<uint8_t> fill(64 * 1024, 1);
        uint32_t pos = 0;
        bool resident = false;
        while (pos < kSize) {
            // Draws a power of two from 1 to 65,536 and then a length from 1 up to it, which makes
            // short runs common. A first draw of 4, for example, gives a run of 1 to 16 bytes. The
            // largest run equals the size of fill, so WriteFile never reads past it.
            uint32_t length = 1u << (rng() % 17);
            length = 1 + rng() % length;
            // Cuts the last run so that the loop ends exactly at kSize.
            if (length > kSize - pos) length = kSize - pos;
            if (resident) {
                container.WriteFile(key, fill.data(), pos, length);
                for (uint32_t i = pos; i < pos + length; ++i) model[i] = true;
            }
            pos += length;
            // Each run has at least one byte and the state flips every time, so neighbouring runs
            // never join. The file starts with a run that is not resident.
            resident = !resident;
        }
    }
};

Runs& Residency() {
    static Runs r;
    return r;
}

void BM_MemoryContainerSpans(benchmark::State& state) {
    Runs& r = Residency();
    // Room for 65,536 spans. Runs average a little under 4 KiB, so roughly 17,000 are expected,
    // about half of each kind.
    std::vector<veskSpan> spans(1 << 16);
    uint64_t found = 0;
    for (auto _ : state) {
        found +=
            r.container.GetResidentFileSpans(r.key, spans.data(), uint32_t(spans.size()), veskSpan{0, Runs::kSize});
        found += r.container.GetNonResidentFileSpans(r.key, spans.data(), uint32_t(spans.size()),
                                                     veskSpan{0, Runs::kSize});
        benchmark::DoNotOptimize(spans.data());
    }
    benchmark::DoNotOptimize(found);
    // Each iteration covers the file twice, once per query, hence the factor 2.
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * Runs::kSize);
}
BENCHMARK(BM_MemoryContainerSpans)->Unit(benchmark::kMillisecond);

void BM_VectorBoolWalk(benchmark::State& state) {
    Runs& r = Residency();
    std::vector<veskSpan> spans(1 << 16);
    uint64_t found = 0;
    for (auto _ : state) {
        // Two passes, resident bytes first and then the others, matching the two queries of
        // BM_MemoryContainerSpans.
        for (bool sought : {true, false}) {
            uint32_t count = 0;
            uint32_t i = 0;
            while (i < Runs::kSize) {
                if (r.model[i] != sought) {
                    ++i;
                    continue;
                }
                const uint32_t start = i;
                while (i < Runs::kSize && r.model[i] == sought) ++i;
                // Spans beyond the capacity are still counted but not stored.
                if (count < spans.size()) spans[count] = {start, i - start};
                ++count;
            }
            found += count;
        }
        benchmark::DoNotOptimize(spans.data());
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * Runs::kSize);
}
BENCHMARK(BM_VectorBoolWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
