// The read queue with 16 reads in flight of block files of 64 KiB to 1 MiB from a dynamic container,
// beside the same container reads followed by veskFileDecode on two threads of our own.
#include <vesk/instance_params.h>
#include "codec/file_encoder.h"
#include "container/container.h"
#include "container/dynamic_container.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kESpec = "b:256K*=z";
constexpr uint32_t kFiles = 64;
constexpr uint32_t kInFlight = 16;

struct Stored {
    std::string dir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    struct File {
        veskKey key;
        uint32_t decoded, encoded;
    };
    std::vector<File> files;
    uint64_t decodedBytes = 0;

    Stored() {
        char tmpl[] = "/tmp/vesk-bench-queue-XXXXXX";
        dir = mkdtemp(tmpl);
        aioResult r;
        aioInstanceDesc desc;
        desc.useOsCache = true;  // both sides read through the operating system's cache
        aio = aioInstanceCreate(desc, &r);
        instance.aio = aio;
        if (veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal) != veskSuccess)
            std::abort();
        if (veskInstanceInitializeContainerDynamic(instance, dir.c_str(), 3, 16, 0, 0, false, ~0ull, false) !=
            veskSuccess)
            std::abort();
        instance.readQueue->Initialize(kInFlight);
        std::mt19937 rng(11);
        for (uint32_t i = 0; i < kFiles; ++i) {
            const uint32_t size = (64u << 10) + rng() % ((1u << 20) - (64u << 10));
            std::vector<unsigned char> data(size);
            // Compressible text-like content.
            for (uint32_t j = 0; j < size; ++j)
                data[j] = static_cast<unsigned char>('a' + (rng() % 16 == 0 ? rng() % 26 : j % 7));
            void* out = nullptr;
            unsigned outSize = 0;
            veskKey key{};
            if (veskFileEncode(data.data(), size, kESpec, out, outSize, key, veskFileEncodeFlagNone, nullptr,
                               nullptr) != veskSuccess)
                std::abort();
            if (instance.container->ReserveAndWriteFile(key, out, outSize) != veskSuccess) std::abort();
            veskFileEncodeFree(out);
            files.push_back({key, size, outSize});
            decodedBytes += size;
        }
    }
    ~Stored() {
        veskInstanceDestroyContainer(instance);
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Stored& Storage() {
    static Stored s;
    return s;
}

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    uint32_t done = 0;
    bool failed = false;
    static void On(void* context, veskResult r) {
        auto* c = static_cast<Counter*>(context);
        std::lock_guard<std::mutex> hold(c->m);
        if (r != veskSuccess) c->failed = true;
        ++c->done;
        c->cv.notify_all();
    }
};

void BM_ReadQueue(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<std::vector<unsigned char>> outs(kFiles);
    for (uint32_t i = 0; i < kFiles; ++i) outs[i].resize(s.files[i].decoded);
    for (auto _ : state) {
        Counter c;
        for (uint32_t i = 0; i < kFiles; ++i) {
            const Stored::File& f = s.files[i];
            uint64_t id = 0;
            s.instance.readQueue->ReadAndDecode(f.key, 16, kESpec, veskEncodingBlock, nullptr, veskSpan{0, f.encoded},
                                                veskSpan{0, f.decoded}, outs[i].data(), 0, 1, 0, &Counter::On, &c, &id,
                                                nullptr);
        }
        std::unique_lock<std::mutex> hold(c.m);
        c.cv.wait(hold, [&] { return c.done == kFiles; });
        if (c.failed) std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.decodedBytes));
}
BENCHMARK(BM_ReadQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reads and decodes, by hand: two threads each read a file whole and decode it.
void BM_ReadThenDecodeOnTwoThreads(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<std::vector<unsigned char>> outs(kFiles), encoded(kFiles);
    for (uint32_t i = 0; i < kFiles; ++i) {
        outs[i].resize(s.files[i].decoded);
        encoded[i].resize(s.files[i].encoded);
    }
    for (auto _ : state) {
        std::atomic<uint32_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            for (uint32_t i; (i = next.fetch_add(1)) < kFiles;) {
                const Stored::File& f = s.files[i];
                if (s.instance.container->ReadFile(f.key, encoded[i].data(), 0, f.encoded) != veskSuccess ||
                    veskFileDecode(outs[i].data(), f.decoded, encoded[i].data(), f.encoded, f.key, kESpec, 16, false,
                                   nullptr, nullptr, true) != veskSuccess)
                    failed = true;
            }
        };
        std::thread a(work), b(work);
        a.join();
        b.join();
        if (failed) std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.decodedBytes));
}
BENCHMARK(BM_ReadThenDecodeOnTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
