// Extraction of stored files into the installation folder during an update, in the plain mode (one
// job per file) and the partial-compaction mode (the storage's extractor hands out the keys and
// compacts the archives it has emptied), on a real dynamic container opened exclusively.
#include "update/extract_compact.h"
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <support/sample_build.h>
#include "async_state/async_state.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"
#include "maintenance/preservation_set.h"

#include <aio/aio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <test_support/process.h>
#include <test_support/wait.h>

#include "support/qelt_fixtures.h"
#include <testlog.h>

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

namespace fs = std::filesystem;

using samplebuild::ReadAll;

// Files may come and go while this walks: those are skipped.
uint64_t FolderBytes(const std::string& dir) {
    uint64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size;
        const uintmax_t bytes = it->is_regular_file(size) ? it->file_size(size) : 0;
        if (!size) n += bytes;
    }
    return n;
}

veskKey Md5(const std::string& bytes) {
    ocMD5 md5;
    md5.Data(bytes.data(), bytes.size());
    ocHash128 digest;
    md5.Done(digest);
    veskKey k{};
    std::memcpy(k.bytes, digest.bytes, 16);
    return k;
}

// A process killed with the container open releases the shared control file's lock a little after it
// is reaped: waits until nobody holds it.
bool ControlFileFree(const std::string& storageDir) {
    return test_support::WaitUntil([&] {
        const int fd = open((storageDir + "/data/shmem").c_str(), O_RDWR);
        if (fd < 0) return true;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    });
}

struct Extraction {
    std::unique_ptr<qeltest::TempDir> own;
    std::string root;
    std::string storageDir;
    std::string installDir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    veskLooseFileStorage storage;
    std::deque<veskLooseFile> files;
    std::deque<std::string> paths, plain;
    std::mutex mutex;
    std::vector<std::pair<const veskLooseFile*, veskResult>> completed;

    // In a folder of its own, or in root (left in place) when given.
    explicit Extraction(uint8_t openMode, const std::string& at = "")
        : own(at.empty() ? std::make_unique<qeltest::TempDir>() : nullptr),
          root(at.empty() ? own->Path() : at),
          storageDir(root + "/storage"),
          installDir(root + "/game") {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        instance.aio = aio;
        fs::create_directories(storageDir);
        fs::create_directories(installDir);
        instance.storagePath.Assign(storageDir.c_str(), uint32_t(storageDir.size()));
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal));
        EXPECT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(instance, storageDir.c_str(), openMode, 8, 0, 0,
                                                                      false, ~0ull, false));
        instance.containerOpenMode = openMode;
        EXPECT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(&instance), "prod", nullptr, installDir.c_str(), 0,
                                     veskLooseFileStorageContainerless, nullptr, nullptr));
    }
    ~Extraction() {
        storage.Terminate();
        veskInstanceDestroyContainer(instance);
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
    }
    // n stored files of random bytes, each a loose file to write.
    void StoreFiles(uint32_t n, uint32_t size, bool store = true) {
        std::mt19937 rng(7212);
        for (uint32_t i = 0; i < n; ++i) {
            std::string bytes(size + i * 517, '\0');
            for (char& c : bytes) c = char(rng());
            void* encoded = nullptr;
            unsigned encodedSize = 0;
            veskKey eKey{};
            ASSERT_EQ(veskSuccess, veskFileEncode(bytes.data(), unsigned(bytes.size()), "b:{64K*=n}", encoded,
                                                  encodedSize, eKey, veskFileEncodeFlagNone, nullptr, nullptr));
            if (store) {
                ASSERT_EQ(veskSuccess, instance.container->ReserveAndWriteFile(eKey, encoded, encodedSize));
            }
            veskFileEncodeFree(encoded);
            paths.push_back("f" + std::to_string(i) + ".bin");
            plain.push_back(bytes);
            veskLooseFile& lf = files.emplace_back();
            lf.file.contentKey = Md5(bytes);
            lf.file.encodingKey = eKey;
            lf.file.eKeySize = 16;
            lf.file.decodedSize = uint32_t(bytes.size());
            lf.file.encodedSize = encodedSize;
            lf.path = paths.back().c_str();
        }
    }
    static void Progress(void*, const veskFileInfo&, const veskUpdateProgress&) {}
    static void Completion(void* context, const veskLooseFile* file, veskResult r) {
        auto* self = static_cast<Extraction*>(context);
        std::lock_guard<std::mutex> l(self->mutex);
        self->completed.emplace_back(file, r);
    }
    veskResult Run(uint32_t maxDuplicateGiB, const veskBuildPreservationSet* preserved = nullptr,
                   std::vector<const veskLooseFile*> list = {}) {
        if (list.empty())
            for (const veskLooseFile& f : files) list.push_back(&f);
        veskAsyncOp op;
        {
            auto s = instance.async->Start<veskAsyncExtractCompactState>(nullptr, nullptr);
            op = s->m_op;
            s->Start(&storage, list.data(), uint32_t(list.size()), 1ull << 28, maxDuplicateGiB, preserved, &Progress,
                     nullptr, &Completion, this);
        }
        return veskAsyncOpGetResult(&instance, op, nullptr);
    }
};

// Both modes write every file and drop the stored copies; only partial compaction gives the space
// back, and it needs the container to itself.
TEST(ExtractCompact, BothModesWriteTheFilesAndDropTheStoredCopies) {
    struct Case {
        const char* name;
        uint8_t openMode;
        uint32_t maxDuplicateGiB;
        bool partial;
    } cases[] = {{"plain", 0, 5, false}, {"plain, exclusive below the limit", 2, 5, false},
                 {"partial compaction forced", 2, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::Clear();
        Extraction e(c.openMode);
        e.StoreFiles(24, 200000);
        const uint64_t before = FolderBytes(e.storageDir);
        const uint64_t archive = fs::file_size(e.storageDir + "/data/data.000");
        // The storage folder's largest size while the extraction runs.
        std::atomic<bool> done{false};
        std::atomic<uint64_t> peak{before};
        std::thread watch([&] {
            while (!done) {
                peak = std::max<uint64_t>(peak, FolderBytes(e.storageDir));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const veskResult r = e.Run(c.maxDuplicateGiB);
        done = true;
        watch.join();
        ASSERT_EQ(veskSuccess, r);
        EXPECT_LE(peak.load(), before + archive);
        ASSERT_EQ(e.files.size(), e.completed.size());
        for (const auto& [file, r] : e.completed) EXPECT_EQ(veskSuccess, r) << file->path;
        for (size_t i = 0; i < e.files.size(); ++i) {
            EXPECT_TRUE(ReadAll(e.installDir + "/" + e.paths[i]) == e.plain[i]) << e.paths[i];
            EXPECT_FALSE(e.instance.container->IsFileResident(e.files[i].file.encodingKey)) << e.paths[i];
        }
        EXPECT_EQ(c.partial, testlog::Contains("Partial compaction will be used to extract"));
        // The plain mode leaves holes in the archives; the extractor compacts the archives it emptied.
        if (c.partial) {
            EXPECT_LT(FolderBytes(e.storageDir), before - 24 * 200000 / 2);
        }
    }
}

// With a preservation set, a stored copy that another preserved build shares, or that a build keeps
// as stored data rather than as a loose file, stays; the others go. In both modes.
TEST(ExtractCompact, ThePreservationSetSaysWhichStoredCopiesStay) {
    for (const uint32_t maxDuplicateGiB : {5u, 0u}) {
        SCOPED_TRACE(maxDuplicateGiB == 0 ? "partial compaction" : "plain");
        Extraction e(2);
        e.StoreFiles(12, 100000);
        veskBuildPreservationSet set;
        std::vector<veskKey> keys;
        for (const veskLooseFile& f : e.files) keys.push_back(f.file.encodingKey);
        set.AddKeys(ocSpan<const veskKey>(keys.data(), uint32_t(keys.size())));
        veskKey target{}, other{};
        target.bytes[0] = 1;
        other.bytes[0] = 2;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i % 3 == 1) {
                set.PreserveKey(target, veskBuildPreservationEntryTypeData, keys[i]);  // stored data, not loose
                continue;
            }
            set.PreserveKey(target, veskBuildPreservationEntryTypeLooseFile, keys[i]);
            if (i % 3 == 2) set.PreserveKey(other, veskBuildPreservationEntryTypeLooseFile, keys[i]);  // shared
        }
        ASSERT_EQ(veskSuccess, e.Run(maxDuplicateGiB, &set));
        for (size_t i = 0; i < e.files.size(); ++i) {
            SCOPED_TRACE(e.paths[i]);
            EXPECT_TRUE(ReadAll(e.installDir + "/" + e.paths[i]) == e.plain[i]);
            EXPECT_EQ(i % 3 != 0, e.instance.container->IsFileResident(keys[i]));
            if (i % 3 != 0) {
                // What stays is still readable whole.
                std::string back(e.files[i].file.encodedSize, '\0');
                EXPECT_EQ(veskSuccess, e.instance.container->ReadFile(keys[i], back.data(), 0, uint32_t(back.size())));
            }
        }
    }
}

// Killed with SIGKILL while the extractor works, then run again over what is left: every file ends up
// written exactly, and until then each one is either written or still stored.
TEST(ExtractCompact, AKilledPartialCompactionResumes) {
#if defined(PARLON_SANITIZE) || defined(__SANITIZE_ADDRESS__)
    const int delays[] = {10};
#else
    const int delays[] = {0, 10, 40};
#endif
    constexpr uint32_t kFiles = 40, kSize = 400000;
    for (const int delay : delays) {
        SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
        qeltest::TempDir dir;
        // In children of their own: this process binds the container only after them.
        test_support::Process writer;
        ASSERT_TRUE(writer.Fork([&] {
            Extraction e(2, dir.Path());
            e.StoreFiles(kFiles, kSize);
            for (const veskLooseFile& f : e.files)
                if (!e.instance.container->IsFileResident(f.file.encodingKey)) return 1;
            return e.files.size() == kFiles ? 0 : 1;
        }));
        const int stored = writer.Wait();
        ASSERT_TRUE(WIFEXITED(stored) && WEXITSTATUS(stored) == 0);
        ASSERT_TRUE(ControlFileFree(dir.Path() + "/storage"));
        test_support::Process child;
        ASSERT_TRUE(child.Fork([&] {
            Extraction e(2, dir.Path());
            e.StoreFiles(kFiles, kSize, false);
            return int(e.Run(0));
        }));
        // From the first file the extractor writes on.
        const std::string game = dir.Path() + "/game";
        ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(game) && !fs::is_empty(game); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        child.Stop();  // SIGKILL, reaped
        ASSERT_TRUE(ControlFileFree(dir.Path() + "/storage"));
        Extraction e(2, dir.Path());
        e.StoreFiles(kFiles, kSize, false);
        std::vector<const veskLooseFile*> left;
        for (size_t i = 0; i < e.files.size(); ++i) {
            if (ReadAll(e.installDir + "/" + e.paths[i]) == e.plain[i]) continue;
            EXPECT_TRUE(e.instance.container->IsFileResident(e.files[i].file.encodingKey)) << e.paths[i] << " lost";
            left.push_back(&e.files[i]);
        }
        if (!left.empty()) {
            ASSERT_EQ(veskSuccess, e.Run(0, nullptr, left));
        }
        for (size_t i = 0; i < e.files.size(); ++i)
            EXPECT_TRUE(ReadAll(e.installDir + "/" + e.paths[i]) == e.plain[i]) << e.paths[i];
        // The second run dropped the stored copies of what it wrote (a file the first run wrote
        // may keep its stored copy: a spare, not a loss).
        for (const veskLooseFile* f : left) {
            EXPECT_FALSE(e.instance.container->IsFileResident(f->file.encodingKey)) << f->path;
        }
    }
}

// A forced compaction without exclusive access is refused before anything is written.
TEST(ExtractCompact, ForcedCompactionNeedsExclusiveAccess) {
    Extraction e(0);
    e.StoreFiles(2, 1000);
    testlog::Clear();
    EXPECT_EQ(veskNotSupported, e.Run(0));
    EXPECT_TRUE(testlog::Contains("Cannot force extraction compaction without exclusive container access."));
    EXPECT_TRUE(fs::is_empty(e.installDir));
    EXPECT_TRUE(e.instance.container->IsFileResident(e.files[0].file.encodingKey));
}

}  // namespace
