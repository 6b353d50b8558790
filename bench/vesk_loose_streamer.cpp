// The loose-file streamer taking 1 GiB of "b:256K*=z" files in 64 KiB pieces into loose files of an
// installation folder, beside veskBlockDecode (with its block check) and pwrite of the same blocks.
#include <vesk/encoding_header.h>
#include "codec/decoding.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <benchmark/benchmark.h>

#include "support/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kESpec = "b:256K*=z";
constexpr uint32_t kFileSize = 16u << 20;
constexpr uint32_t kFiles = 64;  // 1 GiB in all
constexpr uint32_t kPiece = 64u << 10;

struct Files {
    std::string dir;
    std::string install;
    aioInstance* aio = nullptr;
    veskInstance instance;
    veskLooseFileStorage storage;
    // Adds the install-relative path to an encoded sample. The encoding header it carries is freed
    // by ~Files, not by File itself.
    struct File : benchsupport::EncodedFile {
        std::string path;
    };
    std::vector<File> files;

    Files() {
        char tmpl[] = "/tmp/vesk-bench-loose-XXXXXX";
        dir = mkdtemp(tmpl);
        install = dir + "/install";
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        instance.aio = aio;
        instance.storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        if (veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal) != veskSuccess)
            std::abort();
        if (storage.Initialize(veskInstanceLooseFileServices(&instance), nullptr, nullptr, install.c_str(), 0,
                               veskLooseFileStorageContainerless, nullptr, nullptr) != veskSuccess)
            std::abort();
        uint32_t i = 0;
        for (benchsupport::EncodedFile& e : benchsupport::EncodeSampleFiles(kFiles, kFileSize, kESpec)) {
            // Spreads the files over four folders: file 5 becomes d1/f5.bin.
            files.push_back(File{std::move(e), "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin"});
            ++i;
        }
    }
    ~Files() {
        for (File& f : files) veskEncodingHeaderDestroy(f.header);
        // The storage is terminated before the aio instance goes away, and the instance's borrowed
        // pointer is cleared before that, as the instance member outlives this body.
        storage.Terminate();
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Files& Data() {
    // Encoding 1 GiB of samples happens once, on the first call. Both benchmarks make that call
    // before their timing loop.
    static Files f;
    return f;
}

// Completion callback of the streamer; context is the caller's done counter. The counter rises
// only on success, so a failure has to abort here, or the caller would spin for ever.
void OnDone(void* context, veskResult r, ocSpan<const veskSpan>, unsigned) {
    if (r != veskSuccess) std::abort();
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

void BM_LooseStreamer(benchmark::State& state) {
    Files& d = Data();
    for (auto _ : state) {
        for (Files::File& f : d.files) {
            // The record and its borrowed path and spec must stay alive until done is raised,
            // which the wait at the end of this loop body ensures.
            veskLooseFile file;
            file.file.encodingKey = f.key;
            file.file.eKeySize = 16;
            file.file.decodedSize = kFileSize;
            file.file.encodedSize = uint32_t(f.encoded.size());
            file.file.espec = kESpec;
            file.path = f.path.c_str();
            std::atomic<int> done{0};
            // Declared after file and done so that it is destroyed before them; it was given
            // pointers to both.
            veskFileStreamerStorage s;
            // The span runs from 0 to the encoded size, so the whole file is requested and the
            // pieces fed below cover it without gaps.
            if (s.PrepareForLooseFile(veskInstanceStreamerServices(d.instance), &d.storage, &file,
                                      veskSpan{0, file.file.encodedSize}, &OnDone, nullptr, &done, nullptr,
                                      false) != veskSuccess)
                std::abort();
            // The last piece is cut to what remains: 150000 encoded bytes would go in as 65536,
            // 65536 and 18928.
            for (uint32_t at = 0; at < file.file.encodedSize; at += kPiece)
                s.Get()->OnData(f.encoded.data() + at, std::min(kPiece, file.file.encodedSize - at));
            // Called once all pieces are in. Completion is reported through OnDone, possibly from
            // another thread, so the loop waits on the atomic and not on this call's return.
            s.Get()->Finish();
            while (done.load() == 0) std::this_thread::yield();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}
BENCHMARK(BM_LooseStreamer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockDecodeAndPwrite(benchmark::State& state) {
    Files& d = Data();
    // Both buffers live outside the loops, so their capacity is reused from block to block and
    // allocation soon drops out of the measurement.
    std::vector<unsigned char> block, decoded;
    for (auto _ : state) {
        for (Files::File& f : d.files) {
            const std::string path = d.install + "/" + f.path;
            // Without O_TRUNC, later iterations overwrite the same bytes of an existing file in
            // place.
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            if (fd < 0) std::abort();
            const veskEncodingHeader& h = *f.header;
            // offset walks the encoded bytes from behind the header, while at walks the decoded
            // file; each grows by its own block size.
            uint32_t offset = h.HeaderSize(), at = 0;
            for (uint32_t i = 0; i < h.blockCount; ++i) {
                const auto& b = h.blocks[i];
                veskKey hash;
                std::memcpy(hash.bytes, b.hash, 16);
                // Decoding works on a copy, which leaves f.encoded as it was for later iterations.
                // The copy is part of the measured time.
                block.assign(f.encoded.data() + offset, f.encoded.data() + offset + b.encodedSize);
                decoded.resize(b.decodedSize);
                if (veskBlockDecode(decoded.data(), b.decodedSize, block.data(), b.encodedSize, i, hash, 16, false,
                                    nullptr, nullptr, true, nullptr, nullptr) != veskSuccess)
                    std::abort();
                // A short write counts as a failure too, since the next block's position assumes
                // that this one was written whole.
                if (pwrite(fd, decoded.data(), b.decodedSize, at) != ssize_t(b.decodedSize)) std::abort();
                offset += b.encodedSize;
                at += b.decodedSize;
            }
            close(fd);
        }
    }
    // Counts decoded bytes, as the streamer benchmark does, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}
BENCHMARK(BM_BlockDecodeAndPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
