// Writing the installation folder's files out of the container during an update: the plain mode (a
// job per file, the stored copies dropped one by one, the archives left with holes) against the
// partial-compaction mode (the storage's extractor hands out the keys archive by archive and
// compacts each archive it has emptied), over the same exclusive container of VESK_BENCH_EXTRACT_MIB
// MiB (default 2048) of 1 MiB files. Each reports the storage and installation folders' peak disk
// use (allocated blocks, sampled every 10 ms) and that peak above the starting size.
#include <benchmark/benchmark.h>
#include <vesk/instance_params.h>
#include <vesk/key.h>
#include "async_state/async_state.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"
#include "update/extract_compact.h"

#include <aio/aio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The set-up fills each file as 64-bit words, so this must stay a multiple of 8.
constexpr uint32_t kFileSize = 1u << 20;

// Unset, non-numeric, zero and negative values all fall back to the default. Extract calls this
// for both the file count and the duplicate limit, so the two agree as long as the environment
// does not change.
uint64_t Mib() {
    const char* v = std::getenv("VESK_BENCH_EXTRACT_MIB");
    return v != nullptr && std::atoi(v) > 0 ? uint64_t(std::atoi(v)) : 2048;
}

// Allocated bytes below dir; files may come and go while this walks.
uint64_t DiskBytes(const std::string& dir) {
    uint64_t n = 0;
    std::error_code ec;
    // The error_code forms keep a folder that vanishes mid-walk from throwing. An error ends the
    // walk and the sum so far is returned, so a single sample can be low.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // st_blocks counts 512-byte units whatever the file system's block size is. Holes have no
        // blocks, so an archive with holes counts for less than its length. A file deleted between
        // the listing and lstat is skipped.
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += uint64_t(st.st_blocks) * 512;
    }
    return n;
}

// An exclusive container in a folder of its own holding the files, and the loose files to write.
struct Extraction {
    std::string root, storageDir, installDir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    veskLooseFileStorage storage;
    // Deques, because emplace_back leaves existing elements where they are. Each file's path
    // points into a string of paths, and a vector that grew would move short strings together with
    // their characters.
    std::deque<veskLooseFile> files;
    std::deque<std::string> paths;
    // Counted by Completion through the context pointer; atomic so that completions on different
    // threads can add to it.
    std::atomic<uint32_t> failed{0};
    bool ok = true;

    // Builds the folders, instance, container and storage in that order, then encodes and stores
    // count files. A failure clears ok, which the caller must check before Run.
    explicit Extraction(uint32_t count) {
        // A writable array, since mkdtemp replaces the X characters in place. If it fails, root
        // stays empty and the destructor skips the removal.
        char tmpl[] = "/tmp/bench-extractXXXXXX";
        if (!mkdtemp(tmpl)) {
            ok = false;
            return;
        }
        root = tmpl;
        storageDir = root + "/storage";
        installDir = root + "/game";
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        instance.aio = aio;
        fs::create_directories(storageDir);
        fs::create_directories(installDir);
        instance.storagePath.Assign(storageDir.c_str(), uint32_t(storageDir.size()));
        ok = veskInstanceInitializeTaskScheduler(&instance, 4, ~0ull, ocThreadPriorityNormal) == veskSuccess &&
             veskInstanceInitializeContainerDynamic(instance, storageDir.c_str(), 2, 8, 0, 0, false, ~0ull, false) ==
                 veskSuccess;
        instance.containerOpenMode = 2;
        ok = ok && storage.Initialize(veskInstanceLooseFileServices(&instance), "prod", nullptr, installDir.c_str(), 0,
                                      veskLooseFileStorageContainerless, nullptr, nullptr) == veskSuccess;
        std::vector<uint64_t> bytes(kFileSize / 8);
        // A xorshift generator, whose state must not be zero or it would stay zero. The state
        // carries on from file to file, so contents differ within a run and repeat between runs.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (uint32_t i = 0; ok && i < count; ++i) {
            for (uint64_t& w : bytes) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            void* encoded = nullptr;
            unsigned encodedSize = 0;
            veskKey eKey{};
            ok = veskFileEncode(bytes.data(), kFileSize, "b:{64K*=n}", encoded, encodedSize, eKey,
                                veskFileEncodeFlagNone, nullptr, nullptr) == veskSuccess &&
                 instance.container->ReserveAndWriteFile(eKey, encoded, encodedSize) == veskSuccess;
            veskFileEncodeFree(encoded);
            std::string& path = paths.emplace_back(std::to_string(i));
            path += ".bin";
            // Entry i of files and of paths describe the same file, which the size check in
            // Extract relies on.
            veskLooseFile& lf = files.emplace_back();
            lf.file.contentKey = veskKeyFromMd5(bytes.data(), kFileSize);
            lf.file.encodingKey = eKey;
            lf.file.eKeySize = 16;
            lf.file.decodedSize = kFileSize;
            lf.file.encodedSize = encodedSize;
            // Taken only after the suffix is appended, because appending may move the characters.
            lf.path = paths.back().c_str();
        }
    }
    // Tears down in reverse: the storage first, then the container it uses, then the aio instance,
    // and the folder once nothing works in it.
    ~Extraction() {
        storage.Terminate();
        veskInstanceDestroyContainer(instance);
        // instance is a member and is destroyed after this body, so it must not keep a pointer to
        // the aio instance freed on the next line.
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        if (!root.empty()) fs::remove_all(root);
    }
    static void Progress(void*, const veskFileInfo&, const veskUpdateProgress&) {}
    static void Completion(void* context, const veskLooseFile*, veskResult r) {
        if (r != veskSuccess) ++static_cast<Extraction*>(context)->failed;
    }
    // Extracts all files as one operation and returns its result; failures of single files are
    // counted in failed instead.
    veskResult Run(uint32_t maxDuplicateGiB) {
        std::vector<const veskLooseFile*> list;
        for (const veskLooseFile& f : files) list.push_back(&f);
        veskAsyncOp op;
        {
            // The inner scope lets go of the state handle before the result is asked for; the
            // copied op is what identifies the operation afterwards.
            auto s = instance.async->Start<veskAsyncExtractCompactState>(nullptr, nullptr);
            op = s->m_op;
            s->Start(&storage, list.data(), uint32_t(list.size()), 1ull << 28, maxDuplicateGiB, nullptr, &Progress,
                     nullptr, &Completion, this);
        }
        return veskAsyncOpGetResult(&instance, op, nullptr);
    }
};

// maxDuplicateGiB 0 forces partial compaction; the plain mode's limit is above the container's size.
void Extract(benchmark::State& state, bool partial) {
    const uint32_t count = uint32_t((Mib() << 20) / kFileSize);
    uint64_t peak = 0, above = 0, start = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Extraction uses up the stored copies, so each iteration needs a newly filled container,
        // built with the timer paused.
        auto e = std::make_unique<Extraction>(count);
        if (!e->ok) return state.SkipWithError("container set-up failed");
        ::sync();
        // Read after the sync, so that blocks the file system allocates late are already in the
        // starting size.
        start = DiskBytes(e->root);
        std::atomic<bool> done{false};
        // Starting from start keeps high - start from wrapping below zero when the folders only
        // shrink.
        std::atomic<uint64_t> high{start};
        std::thread watch([&] {
            while (!done) {
                // Load and store are separate steps, which is enough because this thread is the
                // only writer until it is joined.
                high = std::max<uint64_t>(high, DiskBytes(e->root));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        state.ResumeTiming();
        // The limit is in GiB and the shift rounds down, so 2 is added: 2048 MiB gives 4, and 1500
        // MiB gives 1 + 2 = 3.
        const veskResult r = e->Run(partial ? 0 : uint32_t((Mib() >> 10) + 2));
        state.PauseTiming();
        done = true;
        watch.join();
        // One last sample after the join, for growth since the watcher's final walk.
        high = std::max<uint64_t>(high, DiskBytes(e->root));
        peak = std::max<uint64_t>(peak, high);
        above = std::max<uint64_t>(above, high - start);
        const bool good = r == veskSuccess && e->failed == 0;
        // Checks the size of every 97th file only: with 2048 files that is 0, 97 and so on to
        // 2037, 22 files in all.
        for (size_t i = 0; good && i < e->files.size(); i += 97)
            if (fs::file_size(e->installDir + "/" + e->paths[i]) != kFileSize) return state.SkipWithError("short file");
        e.reset();
        // The timer must be running when control returns to the loop head, where the library stops
        // it after the last iteration.
        state.ResumeTiming();
        if (!good) return state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count) * kFileSize);
    // start is the last iteration's value while the two peaks are maxima over the iterations; with
    // one iteration they belong together.
    state.counters["start_disk_MiB"] = double(start) / double(1 << 20);
    state.counters["peak_disk_MiB"] = double(peak) / double(1 << 20);
    state.counters["peak_above_start_MiB"] = double(above) / double(1 << 20);
}

void BM_ExtractPlain(benchmark::State& state) { Extract(state, false); }
void BM_ExtractPartialCompaction(benchmark::State& state) { Extract(state, true); }

}  // namespace

// One iteration, as each fills a whole container. Real time, because the calling thread's CPU time
// would leave out work done on the scheduler's threads.
BENCHMARK(BM_ExtractPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExtractPartialCompaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
