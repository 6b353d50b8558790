// 10,000 stored files of 16 KiB read by content key in one public read batch, beside the same
// files read from the storage library and decoded by hand on as many threads as the instance has
// task threads.
#include "async_state/async_state.h"
#include "container/container.h"
#include "file_streamer/read_queue.h"
#include "vesk_table_builder.h"

#include <oc/md5.h>
#include <qelt/dynamic_container.h>
#include <vesk/vesk.h>
#include "codec/decoding.h"
#include "codec/file_encoder.h"
#include "container/dynamic_container.h"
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

constexpr const char* kESpec = "b:{16K*=z}";
constexpr uint32_t kFiles = 10000;
constexpr uint32_t kFileSize = 16u << 10;
constexpr uint32_t kThreads = 2;

struct Stored {
    std::string dir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    std::vector<benchtable::File> files;
    uint64_t decodedBytes = 0;

    Stored() {
        char tmpl[] = "/tmp/vesk-bench-public-XXXXXX";
        dir = mkdtemp(tmpl);
        aioResult r;
        aioInstanceDesc desc;
        desc.useOsCache = true;  // both sides read through the operating system's cache
        aio = aioInstanceCreate(desc, &r);
        instance.aio = aio;
        if (veskInstanceInitializeTaskScheduler(&instance, kThreads, ~0ull, ocThreadPriorityNormal) != veskSuccess)
            std::abort();
        if (veskInstanceInitializeContainerDynamic(instance, dir.c_str(), 3, 200, 16, 0, false, ~0ull, false) !=
            veskSuccess)
            std::abort();
        instance.readQueue->Initialize(16);
        std::mt19937 rng(53);
        std::vector<unsigned char> data(kFileSize);
        for (uint32_t i = 0; i < kFiles; ++i) {
            for (uint32_t j = 0; j < kFileSize; ++j)
                data[j] = static_cast<unsigned char>('a' + (rng() % 16 == 0 ? rng() % 26 : j % 7));
            benchtable::File f{};
            ocMD5 md5;
            md5.Data(data.data(), data.size());
            ocHash128 digest;
            md5.Done(digest);
            std::memcpy(f.contentKey.bytes, digest.bytes, 16);
            void* out = nullptr;
            unsigned outSize = 0;
            if (veskFileEncode(data.data(), kFileSize, kESpec, out, outSize, f.eKey, veskFileEncodeFlagNone, nullptr,
                               nullptr) != veskSuccess)
                std::abort();
            if (instance.container->ReserveAndWriteFile(f.eKey, out, outSize) != veskSuccess) std::abort();
            veskFileEncodeFree(out);
            f.decodedSize = kFileSize;
            f.encodedSize = outSize;
            files.push_back(f);
            decodedBytes += kFileSize;
        }
        benchtable::Load(*instance.encodingTableStore, files, kESpec);
        instance.encodingTable = instance.encodingTableStore;
        instance.initialized = true;
    }
    ~Stored() {
        instance.async->Terminate();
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
    static void On(void* context, veskInstance* instance, veskAsyncOp op) {
        auto* c = static_cast<Counter*>(context);
        const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
        std::lock_guard<std::mutex> hold(c->m);
        if (r != veskSuccess) c->failed = true;
        ++c->done;
        c->cv.notify_all();
    }
};

void BM_PublicReadBatch(benchmark::State& state) {
    Stored& s = Storage();
    std::vector<std::vector<unsigned char>> outs(kFiles, std::vector<unsigned char>(kFileSize));
    for (auto _ : state) {
        Counter c;
        veskReadBatch* batch = veskReadBatchCreate(&s.instance);
        for (uint32_t i = 0; i < kFiles; ++i)
            veskReadBatchFileReadWithKeyAsync(batch, s.files[i].contentKey, 16, outs[i].data(), kFileSize,
                                              &Counter::On, &c, veskReadPriorityNormal, 0);
        veskReadBatchSubmit(batch);
        std::unique_lock<std::mutex> hold(c.m);
        c.cv.wait(hold, [&] { return c.done == kFiles; });
        if (c.failed) std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.decodedBytes));
}
BENCHMARK(BM_PublicReadBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the storage library's read and the decoder, by hand, on as many threads.
void BM_Reference_ReadFileThenDecode(benchmark::State& state) {
    Stored& s = Storage();
    qelDynamicContainer* storage = static_cast<veskDynamicContainer*>(s.instance.container)->Storage();
    std::vector<std::vector<unsigned char>> outs(kFiles, std::vector<unsigned char>(kFileSize));
    for (auto _ : state) {
        std::atomic<uint32_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            std::vector<unsigned char> encoded;
            for (uint32_t i; (i = next.fetch_add(1)) < kFiles;) {
                const benchtable::File& f = s.files[i];
                encoded.resize(f.encodedSize);
                qelKey128 key;
                std::memcpy(&key, f.eKey.bytes, sizeof key);
                uint32_t bytes = 0;
                if (qelDynamicReadFile(storage, key, qelSpan{0, f.encodedSize}, encoded.data(), bytes) !=
                        qelResult::Success ||
                    veskFileDecode(outs[i].data(), kFileSize, encoded.data(), f.encodedSize, f.eKey, kESpec, 16, false,
                                   nullptr, nullptr, true) != veskSuccess)
                    failed = true;
            }
        };
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(work);
        for (auto& t : threads) t.join();
        if (failed) std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.decodedBytes));
}
BENCHMARK(BM_Reference_ReadFileThenDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
