// The container streamer taking 256 MiB of "b:256K*=z" files in 64 KiB pieces into a dynamic
// container with a destination, beside a per-block MD5 check, veskBlockDecode and
// qelDynamicWriteFile of the same blocks.
#include <qelt/dynamic_container.h>
#include <vesk/encoding_header.h>
#include "codec/decoding.h"
#include "container/dynamic_container.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"

#include <benchmark/benchmark.h>

#include "support/bench_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kESpec = "b:256K*=z";
constexpr uint32_t kFileSize = 16u << 20;
constexpr uint32_t kFiles = 16;  // 256 MiB in all
constexpr uint32_t kPiece = 64u << 10;

struct Files {
    std::string dir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    using File = benchsupport::EncodedFile;
    std::vector<File> files;
    std::vector<unsigned char> destination = std::vector<unsigned char>(kFileSize);

    Files() {
        char tmpl[] = "/tmp/vesk-bench-streamer-XXXXXX";
        dir = mkdtemp(tmpl);
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        instance.aio = aio;
        if (veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal) != veskSuccess)
            std::abort();
        if (veskInstanceInitializeContainerDynamic(instance, dir.c_str(), 3, 16, 0, 0, false, ~0ull, false) !=
            veskSuccess)
            std::abort();
        files = benchsupport::EncodeSampleFiles(kFiles, kFileSize, kESpec);
    }
    ~Files() {
        for (File& f : files) veskEncodingHeaderDestroy(f.header);
        veskInstanceDestroyContainer(instance);
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Files& Data() {
    static Files f;
    return f;
}

void OnDone(void* context, veskResult r, ocSpan<const veskSpan>, unsigned) {
    if (r != veskSuccess) std::abort();
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

void BM_ContainerStreamer(benchmark::State& state) {
    Files& d = Data();
    for (auto _ : state) {
        for (Files::File& f : d.files) {
            veskFileInfo info{};
            info.encodingKey = f.key;
            info.eKeySize = 16;
            info.decodedSize = kFileSize;
            info.encodedSize = uint32_t(f.encoded.size());
            info.espec = kESpec;
            std::atomic<int> done{0};
            veskFileStreamerStorage storage;
            if (storage.PrepareForContainerFile(veskInstanceStreamerServices(d.instance), info,
                                                veskSpan{0, info.encodedSize}, &OnDone, nullptr, d.destination.data(),
                                                kFileSize, 0, nullptr, &done, nullptr) != veskSuccess)
                std::abort();
            for (uint32_t at = 0; at < info.encodedSize; at += kPiece)
                storage.Get()->OnData(f.encoded.data() + at, std::min(kPiece, info.encodedSize - at));
            storage.Get()->Finish();
            while (done.load() == 0) std::this_thread::yield();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}
BENCHMARK(BM_ContainerStreamer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockDecodeAndWrite(benchmark::State& state) {
    Files& d = Data();
    qelDynamicContainer* storage = static_cast<veskDynamicContainer*>(d.instance.container)->Storage();
    std::vector<unsigned char> block;
    for (auto _ : state) {
        for (Files::File& f : d.files) {
            const qelKey128& key = reinterpret_cast<const qelKey128&>(f.key);
            if (qelDynamicReserveSpaceForFile(storage, key, uint32_t(f.encoded.size())) != qelResult::Success)
                std::abort();
            const veskEncodingHeader& h = *f.header;
            uint32_t offset = h.HeaderSize(), decoded = 0;
            qelDynamicWriteFile(storage, key, qelSpan{0, offset}, f.encoded.data(), qelWriteFlagNone);
            for (uint32_t i = 0; i < h.blockCount; ++i) {
                const auto& b = h.blocks[i];
                veskKey hash;
                std::memcpy(hash.bytes, b.hash, 16);
                const unsigned char* bytes = f.encoded.data() + offset;
                if (!veskVerifyHash(hash, 16, bytes, b.encodedSize)) std::abort();
                if (qelDynamicWriteFile(storage, key, qelSpan{offset, b.encodedSize}, bytes, qelWriteFlagNone) !=
                    qelResult::Success)
                    std::abort();
                block.assign(bytes, bytes + b.encodedSize);
                if (veskBlockDecode(d.destination.data() + decoded, b.decodedSize, block.data(), b.encodedSize, i, hash,
                                    16, false, nullptr, nullptr, false, nullptr, nullptr) != veskSuccess)
                    std::abort();
                offset += b.encodedSize;
                decoded += b.decodedSize;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}
BENCHMARK(BM_BlockDecodeAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
