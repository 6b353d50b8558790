// The update queues on real containers: copies from a second storage directory's container.
#include <gtest/gtest.h>
#include <test_support/wait.h>
#include <vesk/instance_params.h>
#include <vesk/update_progress.h>
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"
#include "update/container_copy_queue.h"
#include "update/loose_file_id_queue.h"

#include <support/fixtures.h>
#include <testlog.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An instance on a dynamic container of its own storage directory.
struct Store {
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
    // The scheduler, the aio instance and the storage path are set on the instance before the
    // container is initialised, as that call receives the whole instance.
    explicit Store(const std::string& dir) {
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult r;
        aio = aioInstanceCreate(desc, &r);
        instance = std::make_unique<veskInstance>();
        instance->aio = aio;
        instance->storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal);
        fs::create_directories(dir);
        // ASSERT_EQ returns from its function and cannot be used in a constructor, so a failure
        // here is recorded and the test runs on.
        EXPECT_EQ(veskSuccess,
                  veskInstanceInitializeContainerDynamic(*instance, dir.c_str(), 0, 8, 0, 0, false, ~0ull, false));
    }
    // The instance goes first because it holds the aio pointer. In the other order its teardown
    // would run with a destroyed aio instance.
    ~Store() {
        instance.reset();
        aioInstanceDestroy(aio);
    }
    veskContainer& C() { return *instance->container; }
};

// Records what a queue reports. Its address is the callbacks' context, and since they may run on
// other threads, the maps and the fired flag are guarded by the mutex.
struct Copies {
    std::mutex mutex;
    std::map<std::string, std::vector<veskResult>> results;
    std::map<std::string, uint64_t> progress;  // last bytes written
    // Set this before arming: the atomic store to armed publishes it, so a callback that sees
    // armed as true also sees the function.
    std::function<void()> onFirstProgress;
    std::atomic<bool> armed{false};
    bool fired = false;
    static void OnProgress(void* ctx, const veskFileInfo& f, const veskUpdateProgress& p) {
        auto* self = static_cast<Copies*>(ctx);
        // The hook is copied under the lock and called after it is released. It calls back into
        // the queue, and a report made from inside that call would otherwise block on this same
        // mutex.
        std::function<void()> fire;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            EXPECT_EQ(f.encodedSize, p.total);
            self->progress[veskKeyText(f.encodingKey).text] = p.written;
            if (!self->fired && self->armed.load() && self->onFirstProgress) {
                self->fired = true;
                fire = self->onFirstProgress;
            }
        }
        if (fire) fire();
    }
    static void OnFile(void* ctx, const veskFileInfo& f, veskResult r) {
        auto* self = static_cast<Copies*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Results are appended, not assigned, so a file reported twice shows up as two entries
        // instead of hiding the first.
        self->results[veskKeyText(f.encodingKey).text].push_back(r);
    }
    // Counts reports, not files: one file reported twice adds 2.
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& [k, v] : results) n += v.size();
        return n;
    }
    // The context here is a bare atomic counter, not a Copies object, which lets the id queue's
    // test use the same callback.
    static void OnShutdown(void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }
};

// Each test starts with a source container of 40 files. An entry in files and the one in contents
// at the same index describe the same file, so both must be filled in step.
struct CopyQueue : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/copy-queueXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        source = std::make_unique<Store>(dir + "/source");
        // The fixed seed gives the same sizes, bytes and keys on each run. Files 0 to 2 get 200 to
        // 999 bytes, the others 1,000 to 60,999.
        std::mt19937 rng(54);
        for (int i = 0; i < 40; ++i) {
            // The first three are small: they are copied one byte at a time too.
            std::string bytes(i < 3 ? 200 + rng() % 800 : 1000 + rng() % 60000, '\0');
            for (char& b : bytes) b = char(rng());
            veskFileInfo f{};
            // The key is random too and is not derived from the contents, so equal keys say
            // nothing about equal bytes; the tests compare the bytes themselves.
            for (auto& b : f.encodingKey.bytes) b = uint8_t(rng());
            f.encodedSize = uint32_t(bytes.size());
            f.eKeySize = 16;
            ASSERT_EQ(veskSuccess, source->C().ReserveAndWriteFile(f.encodingKey, bytes.data(), f.encodedSize));
            files.EmplaceBack(f);
            contents.push_back(bytes);
        }
    }
    void TearDown() override {
        // The container is closed before its directory is removed from under it.
        source.reset();
        fs::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<Store> source;
    ocVector<veskFileInfo> files{g_veskTemporaryMemoryAllocator};
    std::vector<std::string> contents;
};

}  // namespace

TEST_F(CopyQueue, CopiesEqualTheSourceWithAnyBufferSize) {
    // The buffer is the limit divided by 16 slots, kept between 1 byte and 16 MiB: 64 MiB gives 4
    // MiB, 80,000 gives 5,000, 0 is raised to 1, and 1 TiB would give 64 GiB but is cut to 16 MiB.
    // With 1-byte buffers only the three small files are copied, at most 2,997 bytes in all.
    struct Case {
        uint64_t limit;
        uint32_t buffer;
        int files;
    } cases[] = {{64ull << 20, 4u << 20, 40}, {16 * 5000, 5000, 40}, {0, 1, 3}, {1ull << 40, 16u << 20, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // The limit is part of the directory name, so each case copies into an empty container and
        // cannot pass on files left by the one before.
        Store target(dir + "/target-" + std::to_string(c.limit));
        Copies copies;
        ocVector<veskFileInfo> list(g_veskTemporaryMemoryAllocator);
        for (int i = 0; i < c.files; ++i) list.EmplaceBack(files[i]);
        {
            // The inner scope destroys the queue before the results are read below without the
            // lock, and before the container it writes to is closed.
            veskContainerCopyQueue queue;
            queue.Initialize(&target.C(), &source->C(), &Copies::OnProgress, &Copies::OnFile, &copies);
            queue.AllocateBuffers(c.limit);
            EXPECT_EQ(c.buffer, queue.BufferSize());
            queue.AllocateBuffers(c.limit);  // the same size again changes nothing
            queue.Enqueue(list);
            ASSERT_TRUE(test_support::WaitUntil([&] { return copies.Count() == size_t(c.files); }));
            // Shutdown answers in one of two ways: it returns true when the queue is idle, or the
            // callback raises this counter later. The wait accepts either.
            std::atomic<int> shutdowns{0};
            // Idle once every job has ended (the last slot may still be letting go).
            ASSERT_TRUE(test_support::WaitUntil(
                [&] { return queue.Shutdown(&Copies::OnShutdown, &shutdowns) || shutdowns.load() == 1; }));
        }
        for (int i = 0; i < c.files; ++i) {
            const veskFileInfo& f = list[i];
            const std::string key = veskKeyText(f.encodingKey).text;
            // Comparing with a vector of one entry checks two things at once: the file succeeded,
            // and it was reported once.
            EXPECT_EQ(std::vector<veskResult>{veskSuccess}, copies.results[key]) << key;
            EXPECT_EQ(f.encodedSize, copies.progress[key]);
            std::string got(f.encodedSize, '\0');
            ASSERT_EQ(veskSuccess, target.C().ReadFile(f.encodingKey, got.data(), 0, f.encodedSize));
            // The strings are compared inside EXPECT_TRUE so that a mismatch prints the key and
            // not up to 60 KB of binary data.
            EXPECT_TRUE(got == contents[i]) << key;
        }
    }
}

TEST_F(CopyQueue, CancelRemainingEndsRunningJobsAtTheirNextChunkAndDropsTheWaiting) {
    Store target(dir + "/target");
    Copies copies;
    veskContainerCopyQueue queue;
    queue.Initialize(&target.C(), &source->C(), &Copies::OnProgress, &Copies::OnFile, &copies);
    // 1,024 bytes over 16 slots make the 64. Even the smallest possible file, 200 bytes, then
    // needs four chunks, and one of 60,999 bytes needs 954.
    queue.AllocateBuffers(16 * 64);  // 64-byte chunks: every copy is still running at the first progress
    // The hook runs inside a progress callback, so this also exercises cancelling from within the
    // queue's own report.
    copies.onFirstProgress = [&] { queue.CancelRemaining(); };
    queue.Enqueue(files);
    copies.armed.store(true);  // the next progress after every job was queued
    // Only the jobs on the 16 slots end, each with 2.
    ASSERT_TRUE(test_support::WaitUntil([&] { return copies.Count() > 0; }));
    std::atomic<int> shutdowns{0};
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return queue.Shutdown(&Copies::OnShutdown, &shutdowns) || shutdowns.load() == 1; }));
    // A small copy may have finished before the cancel; the others on slots end with veskCancelled.
    size_t cancelled = 0, done = 0;
    for (auto& [key, results] : copies.results) {
        ASSERT_EQ(1u, results.size()) << key;
        cancelled += results[0] == veskCancelled;
        done += results[0] == veskSuccess;
    }
    // The two counts must add up to the number of reports, so a result other than success or
    // cancellation fails here.
    EXPECT_EQ(copies.Count(), cancelled + done);
    EXPECT_GE(cancelled, 1u);
    // Each slot runs one job at a time, so at most one running copy per slot can be cancelled.
    EXPECT_LE(cancelled, size_t(veskContainerCopyQueue::kSlotCount));
    // Waiting jobs are dropped without a report, so fewer than 40 results arrive. Code that waits
    // for one report per file would hang after a cancel.
    EXPECT_LT(copies.Count(), files.Size());
}

TEST_F(CopyQueue, FailuresEndTheJobWithTheirResult) {
    Store target(dir + "/target");
    Copies copies;
    veskContainerCopyQueue queue;
    queue.Initialize(&target.C(), &source->C(), &Copies::OnProgress, &Copies::OnFile, &copies);
    queue.AllocateBuffers(1 << 20);
    ocVector<veskFileInfo> list(g_veskTemporaryMemoryAllocator);
    list.EmplaceBack(files[0]);
    list.EmplaceBack(files[1]);
    // Flipping all bits of one byte gives a key that is sure to differ. The list holds copies, so
    // the fixture's own entries stay as they were.
    list[0].encodingKey.bytes[0] ^= 0xFF;  // not in the source
    list[1].encodedSize += 100;             // the source holds less than asked
    // The log is emptied first so that the message looked for below must come from this enqueue.
    testlog::Clear();
    queue.Enqueue(list);
    ASSERT_TRUE(test_support::WaitUntil([&] { return copies.Count() == 2; }));
    for (int i = 0; i < 2; ++i) {
        // The lookup uses the altered key. If no report came, operator[] makes an empty vector and
        // the size check fails cleanly instead of reading a missing entry.
        auto& r = copies.results[veskKeyText(list[i].encodingKey).text];
        ASSERT_EQ(1u, r.size());
        EXPECT_NE(veskSuccess, r[0]);
    }
    EXPECT_TRUE(testlog::Contains("Failed to transfer alternate source file ["));
    // After a shutdown new jobs end at once with veskNotSupported.
    std::atomic<int> shutdowns{0};
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return queue.Shutdown(&Copies::OnShutdown, &shutdowns) || shutdowns.load() == 1; }));
    ocVector<veskFileInfo> late(g_veskTemporaryMemoryAllocator);
    late.EmplaceBack(files[2]);
    queue.Enqueue(late);
    // There is no wait before this check: the refusal has to be reported before Enqueue returns.
    EXPECT_EQ(std::vector<veskResult>{veskNotSupported}, copies.results[veskKeyText(files[2].encodingKey).text]);
}

namespace {
struct Identified {
    std::mutex mutex;
    std::map<veskLooseFile*, std::vector<veskResult>> results;
    static void OnDone(void* ctx, veskLooseFile* f, veskResult r) {
        auto* self = static_cast<Identified*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->results[f].push_back(r);
    }
    // Counts distinct files, unlike Copies::Count: a second report for the same file does not
    // raise it and is caught by the one-entry comparison instead.
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};
}  // namespace

TEST(LooseFileIdQueue, IdentifiesInstalledFilesAndMarksTheOthersMissing) {
    char tmpl[] = "/tmp/id-queueXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl, installDir = dir + "/game";
    {
        Store store(dir + "/storage");
        veskLooseFileStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(store.instance.get()), "prod", nullptr,
                                     installDir.c_str(), 0, veskLooseFileStorageResidency, nullptr, nullptr));
        const fixtures::File& f = fixtures::Krne().Get("plain_z");
        // The list keeps pointers to these files, and each file points at the characters of its
        // path. A deque leaves existing elements in place when it grows at the end; a vector could
        // move them and leave those pointers dangling.
        std::deque<veskLooseFile> files;
        std::deque<std::string> paths;
        ocVector<veskLooseFile*> list(g_veskTemporaryMemoryAllocator);
        // 12 right copies, one changed byte, one name outside the folder (refused: 3, reported as 0).
        for (int i = 0; i < 14; ++i) {
            paths.push_back(i == 13 ? "../escape.bin" : "Data/file" + std::to_string(i) + ".bin");
            veskLooseFile& lf = files.emplace_back();
            lf.file.contentKey = fixtures::Md5(f.source.data(), f.source.size());
            lf.file.encodingKey = f.eKey;
            lf.file.eKeySize = 16;
            lf.file.decodedSize = f.decodedSize;
            lf.file.encodedSize = uint32_t(f.encoded.size());
            lf.file.espec = f.ESpecOrNull();
            lf.path = paths.back().c_str();
            // All 14 entries share one content key, so the path is the only input here that
            // differs between them.
            lf.storageKey = veskLooseFileGenerateResidencyKey(lf.file.contentKey, lf.path);
            if (i < 13) {
                fixtures::Bytes b = f.source;
                // One bit changes and the size stays right, so the difference can be found only in
                // the contents.
                if (i == 12) b[7] ^= 1;
                const std::string path = installDir + "/" + lf.path;
                fs::create_directories(fs::path(path).parent_path());
                // The temporary stream is closed at the end of this statement, so the file is
                // written out before the queue reads it.
                std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
            }
            list.EmplaceBack(&lf);
        }
        Identified identified;
        veskLooseFileIdQueue queue;
        queue.Initialize(store.instance.get(), &storage, false, nullptr, nullptr, &Identified::OnDone, &identified,
                         nullptr, nullptr);
        queue.Enqueue(list);
        ASSERT_TRUE(test_support::WaitUntil([&] { return identified.Count() == list.Size(); }));
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].path);
            // The result tells whether the identification ran, and the finding is in the action.
            // The changed file and the refused path therefore also report veskSuccess, with
            // kDownload as their action.
            EXPECT_EQ(std::vector<veskResult>{veskSuccess}, identified.results[&files[i]]);
            EXPECT_EQ(i < 12 ? veskLooseFileAction::kNothing : veskLooseFileAction::kDownload, files[i].action);
        }
        EXPECT_FALSE(fs::exists(dir + "/escape.bin"));
        std::atomic<int> shutdowns{0};
        ASSERT_TRUE(test_support::WaitUntil(
            [&] { return queue.Shutdown(&Copies::OnShutdown, &shutdowns) || shutdowns.load() == 1; }));
        // The storage ends after the queue that uses it has shut down and before the store whose
        // services it was given is destroyed at the end of the scope.
        storage.Terminate();
    }
    fs::remove_all(dir);
}
