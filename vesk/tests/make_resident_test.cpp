// Making stored files resident from a sample build on nginx (and the fault server, and a host
// callback that holds its requests): only missing blocks travel, merged; bad bytes are fetched again
// elsewhere; the make-resident queue runs its jobs on eight slots by priority.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include <vesk/file_metadata.h>
#include <vesk/instance_params.h>
#include <vesk/update_progress.h>
#include "async_state/async_make_resident.h"
#include "async_state/async_util.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "update/make_resident_queue.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <test_support/wait.h>
#include <testlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace samplebuild;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

struct Progress {
    std::mutex mutex;
    uint64_t done = 0, total = 0;
    int calls = 0;
    static bool On(void* context, veskInstance*, uint64_t done, uint64_t total) {
        auto* self = static_cast<Progress*>(context);
        std::lock_guard<std::mutex> g(self->mutex);
        self->done = done;
        self->total = total;
        ++self->calls;
        return true;
    }
};

std::string Range(uint64_t offset, uint64_t size) {
    return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1);
}

struct MakeResident : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write("--archives 3 --patch-archives 0 --files 3 --file-size 160000"));
        ASSERT_TRUE(nginx.Start(build.dir));
        names.addresses["cdn.test"] = {"127.0.0.2"};
        storage = build.dir + "/storage";
        for (const auto& f : build.files)
            if (f.Blocks() && f.decodedSize > 0) files.push_back(&f);
        ASSERT_GT(files.size(), 3u);
        testlog::Clear();
    }
    // Host names of four nodes for a held host callback (which ignores their addresses).
    std::vector<std::string> GatedNodes() {
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.6", "127.0.0.7"};
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) {
            out.push_back("node" + std::to_string(i) + ".test");
            names.addresses[out.back()] = {addresses[i]};
        }
        return out;
    }
    // Configurations and indexes from nginx into storage, for engines that cannot download them.
    void StoreIndexes() {
        Engine e(storage, nginx.port, build.cdnConfig, names);
        ASSERT_EQ(veskSuccess, e.Indexes());
    }
    // The file made resident by file info (its CDN place looked up) with a progress callback.
    veskResult Make(Engine& e, const Build::File& f, Progress* progress = nullptr, uint32_t offset = 0,
                    uint32_t size = 0, const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header = {}) {
        veskAsyncOp op;
        {
            auto s = e.instance->async->Start<veskAsyncFileMakeResidentState>(nullptr, progress);
            op = s->m_op;
            s->MakeResident(build.Info(f), header, offset, size, progress ? &Progress::On : nullptr, veskInvalidKey,
                            0);
        }
        return veskAsyncOpGetResult(e.instance.get(), op, nullptr);
    }
    std::string Stored(Engine& e, const Build::File& f) {
        std::string out(f.size, '\0');
        if (e.instance->container->ReadFile(KeyOf(f.eKey), out.data(), 0, f.size) != veskSuccess) return {};
        return out;
    }
    const veskEncodingHeader* HeaderOf(const Build::File& f) {
        const std::string encoded = build.Encoded(f);
        unsigned size = 0;
        veskResult r;
        return veskEncodingHeaderCreate(KeyOf(f.eKey), 16, encoded.data(), unsigned(encoded.size()), true, size, &r);
    }
    // The file with the most blocks.
    const Build::File& Largest() {
        const Build::File* best = files[0];
        for (const Build::File* f : files) best = f->size > best->size ? f : best;
        return *best;
    }
    Build build;
    cdnpeers::Nginx nginx;
    Hosts names;
    std::string storage;
    std::vector<const Build::File*> files;
};

}  // namespace

TEST_F(MakeResident, OnlyWhatIsMissingTravelsInMergedBlockRanges) {
    Engine e(storage, nginx.port, build.cdnConfig, names);
    ASSERT_EQ(veskSuccess, e.Indexes());
    // Nothing stored: each file is one range, without its header first.
    for (const Build::File* f : files) {
        SCOPED_TRACE(f->eKey);
        const size_t before = nginx.Log(0).size();
        Progress progress;
        ASSERT_EQ(veskSuccess, Make(e, *f, &progress));
        EXPECT_EQ(build.Encoded(*f), Stored(e, *f));
        const auto log = nginx.Log(before + 1);
        EXPECT_EQ(std::vector<std::string>{Range(f->offset, f->size)},
                  RangesOf(std::vector<std::string>(log.begin() + before, log.end()), f->object));
        EXPECT_EQ(f->size, progress.total);
        EXPECT_EQ(f->size, progress.done);
    }
    // All resident: the header is read from storage and nothing is asked.
    size_t before = nginx.Log(0).size();
    for (const Build::File* f : files) EXPECT_EQ(veskSuccess, Make(e, *f));
    EXPECT_EQ(before, nginx.Log(0).size());
    // Blocks 1 and 2 gone, and the one before the last: two ranges, block-aligned; the resident
    // blocks between them are more than the gap allowed.
    const Build::File& f = Largest();
    const veskEncodingHeader* header = HeaderOf(f);
    ASSERT_NE(nullptr, header);
    ASSERT_GE(header->blockCount, 6u);
    const veskKey eKey = KeyOf(f.eKey);
    const veskSpan b1 = veskEncodingHeaderBlockIndexToESpan(*header, 1);
    const veskSpan b2 = veskEncodingHeaderBlockIndexToESpan(*header, 2);
    const veskSpan late = veskEncodingHeaderBlockIndexToESpan(*header, header->blockCount - 2);
    // Cut so that only parts of blocks are gone: the ranges still cover whole blocks.
    ASSERT_EQ(veskSuccess, e.instance->container->RemoveFileSpan(eKey, b1.offset + 10, b1.size - 10));
    ASSERT_EQ(veskSuccess, e.instance->container->RemoveFileSpan(eKey, b2.offset, 5));
    ASSERT_EQ(veskSuccess, e.instance->container->RemoveFileSpan(eKey, late.offset + 7, 1));
    before = nginx.Log(0).size();
    Progress progress;
    ASSERT_EQ(veskSuccess, Make(e, f, &progress));
    EXPECT_EQ(build.Encoded(f), Stored(e, f));
    auto log = nginx.Log(before + 2);
    auto ranges = RangesOf(std::vector<std::string>(log.begin() + before, log.end()), f.object);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::string> expected{Range(f.offset + b1.offset, b1.size + b2.size),
                                      Range(f.offset + late.offset, late.size)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ranges);
    EXPECT_EQ(b1.size + b2.size + late.size, progress.total);
    EXPECT_EQ(progress.total, progress.done);
    veskEncodingHeaderDestroy(header);
}

TEST_F(MakeResident, SpansOfAFileAndRefusals) {
    Engine e(storage, nginx.port, build.cdnConfig, names);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const Build::File& f = Largest();
    const veskEncodingHeader* header = HeaderOf(f);
    ASSERT_NE(nullptr, header);
    auto entry = e.instance->encodingHeaderCache->AddHeader(KeyOf(f.eKey), header, nullptr);
    const veskSpan b3 = veskEncodingHeaderBlockIndexToESpan(*entry->header, 3);
    struct Row {
        const char* name;
        uint32_t offset, size;
        bool withHeader;
        veskResult result;
        const char* message;
    } rows[] = {
        {"past the end", f.size - 10, 11, true, veskInvalidParameter,
         "Requested make resident span lies outside the bounds of the file."},
        {"a part without a header", 0, f.size - 1, false, veskInvalidParameter,
         "Cannot make span resident without an encoding header."},
        {"inside block 3, widened to it", b3.offset + 3, 2, true, veskSuccess, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testlog::Clear();
        const size_t before = nginx.Log(0).size();
        const veskResult r = Make(e, f, nullptr, row.offset, row.size,
                                  row.withHeader ? entry : ocRefCountPtr<const veskEncodingHeaderCache::Entry>());
        EXPECT_EQ(row.result, r);
        if (row.message != nullptr) {
            EXPECT_TRUE(testlog::Contains(row.message));
            EXPECT_EQ(before, nginx.Log(0).size());
        }
    }
    // Only block 3 came.
    EXPECT_TRUE(e.instance->container->IsFileSpanResident(KeyOf(f.eKey), b3));
    EXPECT_FALSE(e.instance->container->IsFileResident(KeyOf(f.eKey)));
    auto log = nginx.Log(1);
    EXPECT_EQ(std::vector<std::string>{Range(f.offset + b3.offset, b3.size)}, RangesOf(log, f.object));
    // The whole file with the header known and only block 3 stored: the header's own bytes come on a
    // stream of their own, the blocks around block 3 in two ranges, and the file is whole.
    const size_t before = log.size();
    const uint32_t headerSize = entry->header->HeaderSize();
    EXPECT_EQ(veskSuccess, Make(e, f, nullptr, 0, 0, entry));
    EXPECT_TRUE(e.instance->container->IsFileResident(KeyOf(f.eKey)));
    EXPECT_EQ(build.Encoded(f), Stored(e, f));
    log = nginx.Log(before + 3);
    auto ranges = RangesOf(std::vector<std::string>(log.begin() + long(before), log.end()), f.object);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::string> expected{Range(f.offset, headerSize),
                                      Range(f.offset + headerSize, b3.offset - headerSize),
                                      Range(f.offset + b3.offset + b3.size, f.size - b3.offset - b3.size)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ranges);
    // Downloads off: not supported, nothing asked.
    Engine off(build.dir + "/storage-off", nginx.port, build.cdnConfig, names, {});
    testlog::Clear();
    EXPECT_EQ(veskNotSupported, Make(off, f));
    EXPECT_TRUE(testlog::Contains("Make-resident functionality is not supported when downloading is disabled."));
}

TEST_F(MakeResident, BadBytesAreFetchedAgainOnAnotherNodeAndNoNodeLeftIsNotAvailable) {
    StoreIndexes();
    cdnpeers::FaultServer flip;
    ASSERT_TRUE(flip.Start("127.0.0.4", nginx.port, build.dir + "/root", "flip"));
    {
        // The flipping node alone: every attempt is bad and the retry finds no other node.
        names.addresses["cdn.test"] = {"127.0.0.4"};
        Engine e(storage, nginx.port, build.cdnConfig, names);
        ASSERT_EQ(veskSuccess, e.Indexes());
        const Build::File& f = *files[0];
        testlog::Clear();
        EXPECT_EQ(veskNotAvailable, Make(e, f));
        EXPECT_TRUE(testlog::Contains("Failed to make e-span (0, " + std::to_string(f.size) + ") resident."));
        EXPECT_TRUE(testlog::Contains("Failed to make file resident. C-Key: " + f.cKey));
        EXPECT_EQ(1u, e.PenalisedNodes());
        EXPECT_FALSE(e.instance->container->IsFileResident(KeyOf(f.eKey)));
    }
    {
        // Beside nginx: the flipping node's failures move to nginx; every file ends right.
        names.addresses["flip.test"] = {"127.0.0.4"};
        names.addresses["cdn.test"] = {"127.0.0.2"};
        Engine e(storage, nginx.port, build.cdnConfig, names, {"flip.test", "cdn.test"});
        ASSERT_EQ(veskSuccess, e.Indexes());
        for (const Build::File* f : files) {
            SCOPED_TRACE(f->eKey);
            (void)e.instance->container->RemoveFile(KeyOf(f->eKey));
            ASSERT_EQ(veskSuccess, Make(e, *f));
            EXPECT_EQ(build.Encoded(*f), Stored(e, *f));
        }
    }
    flip.Stop();
    // Every node answers 404.
    cdnpeers::FaultServer missing;
    ASSERT_TRUE(missing.Start("127.0.0.5", nginx.port, build.dir + "/root", "404"));
    names.addresses["cdn.test"] = {"127.0.0.5"};
    Engine e(storage, nginx.port, build.cdnConfig, names);
    ASSERT_EQ(veskSuccess, e.Indexes());
    (void)e.instance->container->RemoveFile(KeyOf(files[1]->eKey));
    EXPECT_EQ(veskNotAvailable, Make(e, *files[1]));
}

TEST_F(MakeResident, ACancelEndsWithCancelledOnceEveryStreamHasEnded) {
    GatedHost host;
    host.cdn = build.cdn;
    StoreIndexes();
    Engine e(storage, nginx.port, build.cdnConfig, names, {"cdn.test"}, &GatedHost::Download, &host,
             &GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const Build::File& f = Largest();
    // Resident but for blocks 1, 3 and 5: three streams.
    const std::string encoded = build.Encoded(f);
    const veskKey eKey = KeyOf(f.eKey);
    ASSERT_EQ(veskSuccess, e.instance->container->ReserveAndWriteFile(eKey, encoded.data(), f.size));
    const veskEncodingHeader* header = HeaderOf(f);
    ASSERT_GE(header->blockCount, 6u);
    for (unsigned b : {1u, 3u, 5u}) {
        const veskSpan s = veskEncodingHeaderBlockIndexToESpan(*header, b);
        ASSERT_EQ(veskSuccess, e.instance->container->RemoveFileSpan(eKey, s.offset, s.size));
    }
    veskEncodingHeaderDestroy(header);
    const size_t asked = host.asked;
    veskAsyncOp op;
    {
        auto s = e.instance->async->Start<veskAsyncFileMakeResidentState>(nullptr, nullptr);
        op = s->m_op;
        s->MakeResident(build.Info(f), nullptr, veskInvalidKey, 0);
    }
    ASSERT_TRUE(host.AwaitHeld(3));
    EXPECT_FALSE(veskAsyncOpIsComplete(e.instance.get(), op));
    veskAsyncOpCancel(e.instance.get(), op);
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
    EXPECT_EQ(0u, host.HeldCount());
    EXPECT_EQ(asked + 3, host.asked);
}

// Blocks 1 to 4 missing: one stream, whose blocks 1 and 3 arrive damaged. Those two alone are
// streamed again, and the file ends resident.
TEST_F(MakeResident, TheBadSpansOfAStreamAreStreamedAgainEachOnItsOwn) {
    GatedHost host;
    host.cdn = build.cdn;
    StoreIndexes();
    Engine e(storage, nginx.port, build.cdnConfig, names, GatedNodes(), &GatedHost::Download, &host,
             &GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const Build::File& f = Largest();
    const std::string encoded = build.Encoded(f);
    const veskKey eKey = KeyOf(f.eKey);
    ASSERT_EQ(veskSuccess, e.instance->container->ReserveAndWriteFile(eKey, encoded.data(), f.size));
    const veskEncodingHeader* header = HeaderOf(f);
    ASSERT_GE(header->blockCount, 6u);
    veskSpan b[5];
    for (unsigned i = 1; i <= 4; ++i) {
        b[i] = veskEncodingHeaderBlockIndexToESpan(*header, i);
        ASSERT_EQ(veskSuccess, e.instance->container->RemoveFileSpan(eKey, b[i].offset, b[i].size));
    }
    veskEncodingHeaderDestroy(header);
    veskAsyncOp op;
    {
        auto s = e.instance->async->Start<veskAsyncFileMakeResidentState>(nullptr, nullptr);
        op = s->m_op;
        s->MakeResident(build.Info(f), nullptr, veskInvalidKey, 0);
    }
    ASSERT_TRUE(host.AwaitHeld(1));
    GatedHost::Held first = host.Take(0);
    EXPECT_EQ(f.offset + b[1].offset, first.offset);
    EXPECT_EQ(b[1].size + b[2].size + b[3].size + b[4].size, first.size);
    host.Serve(first, 206, {10, b[1].size + b[2].size + 20});
    ASSERT_TRUE(host.AwaitHeld(2));
    std::set<std::pair<uint64_t, uint32_t>> again;
    for (int i = 0; i < 2; ++i) {
        GatedHost::Held h = host.Take(0);
        again.emplace(h.offset, h.size);
        host.Serve(h);
    }
    EXPECT_EQ((std::set<std::pair<uint64_t, uint32_t>>{{f.offset + b[1].offset, b[1].size},
                                                        {f.offset + b[3].offset, b[3].size}}),
              again);
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
    EXPECT_EQ(3u, host.asked);
    EXPECT_EQ(encoded, Stored(e, f));
}

// A file past 128 MiB with its header known and nothing stored: the header on its own, then block
// ranges of at most 128 MiB that cover the rest.
TEST_F(MakeResident, ALargeFileComesInRangesOfAtMost128MiB) {
#if defined(PARLON_SANITIZE) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a 200 MiB file is too slow under the sanitizers";
#endif
    constexpr uint32_t kSize = 200u << 20;
    veskFileInfo info{};
    veskKey eKey{};
    std::string objectHex;
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> entry;
    Engine e(storage, nginx.port, build.cdnConfig, names);
    {
        std::vector<unsigned char> data(kSize);
        std::mt19937_64 rng(113);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        void* out = nullptr;
        unsigned outSize = 0;
        ASSERT_EQ(veskSuccess, veskFileEncode(data.data(), kSize, "b:{1M*=n}", out, outSize, eKey,
                                              veskFileEncodeFlagNone, nullptr, nullptr));
        objectHex = Hex(eKey);
        const std::string path = build.cdn + "/data/" + TriePath(objectHex);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        {
            std::ofstream o(path, std::ios::binary);
            o.write(static_cast<const char*>(out), outSize);
        }
        unsigned headerSize = 0;
        veskResult r;
        const veskEncodingHeader* h = veskEncodingHeaderCreate(eKey, 16, out, outSize, true, headerSize, &r);
        ASSERT_NE(nullptr, h);
        entry = e.instance->encodingHeaderCache->AddHeader(eKey, h, nullptr);
        info.contentKey = veskKeyFromMd5(data.data(), kSize);
        info.decodedSize = kSize;
        info.encodingKey = eKey;
        info.encodedSize = outSize;
        info.espec = "b:{1M*=n}";
        info.eKeySize = 16;
        veskFileEncodeFree(out);
    }
    ASSERT_GT(info.encodedSize, veskAsyncFileMakeResidentState::kMaxDownloadSpan);
    Progress progress;
    veskAsyncOp op;
    {
        auto s = e.instance->async->Start<veskAsyncFileMakeResidentState>(nullptr, &progress);
        op = s->m_op;
        // The CDN place given: the loose object itself.
        s->MakeResident(info, entry, 0, 0, &Progress::On, eKey, 0);
    }
    ASSERT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
    EXPECT_TRUE(e.instance->container->IsFileResident(eKey));
    EXPECT_EQ(info.encodedSize, progress.total);
    EXPECT_EQ(info.encodedSize, progress.done);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const std::string& r : RangesOf(nginx.Log(3), objectHex)) {
        ASSERT_EQ(0u, r.rfind("bytes=", 0)) << r;
        const uint64_t first = std::stoull(r.substr(6)), last = std::stoull(r.substr(r.find('-') + 1));
        ranges.emplace_back(first, last + 1 - first);
    }
    std::sort(ranges.begin(), ranges.end());
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ((std::pair<uint64_t, uint64_t>{0, entry->header->HeaderSize()}), ranges[0]);
    uint64_t at = 0;
    for (auto [offset, size] : ranges) {
        EXPECT_EQ(at, offset);
        EXPECT_LE(size, uint64_t(veskAsyncFileMakeResidentState::kMaxDownloadSpan));
        at = offset + size;
    }
    EXPECT_EQ(info.encodedSize, at);
    (void)e.instance->container->RemoveFile(eKey);
    std::filesystem::remove(build.cdn + "/data/" + TriePath(objectHex));
}

namespace {

struct QueueReports {
    std::mutex mutex;
    std::map<std::string, std::vector<veskResult>> results;  // by e-key
    std::vector<std::string> order;
    std::atomic<int> shutdowns{0};
    std::atomic<uint32_t> mostRunning{0};
    veskFileMakeResidentQueue* queue = nullptr;
    static void OnProgress(void* context, const veskFileInfo&, const veskUpdateProgress& p) {
        auto* self = static_cast<QueueReports*>(context);
        EXPECT_LE(p.written, p.total);
        const uint32_t running = self->queue->RunningCount();
        uint32_t seen = self->mostRunning.load();
        while (running > seen && !self->mostRunning.compare_exchange_weak(seen, running)) {
        }
    }
    static void OnComplete(void* context, const veskFileInfo& file, veskCdnKeyLookupType, bool fetchHeader,
                           veskResult r) {
        auto* self = static_cast<QueueReports*>(context);
        EXPECT_FALSE(fetchHeader);
        std::lock_guard<std::mutex> g(self->mutex);
        self->results[Hex(file.encodingKey)].push_back(r);
        self->order.push_back(Hex(file.encodingKey));
    }
    static void OnShutdown(void* context) { ++static_cast<QueueReports*>(context)->shutdowns; }
    size_t Count() {
        std::lock_guard<std::mutex> g(mutex);
        return order.size();
    }
};

}  // namespace

TEST_F(MakeResident, TheQueueRunsEightJobsAtATimeHigherPriorityFirst) {
    GatedHost host;
    host.cdn = build.cdn;
    StoreIndexes();
    // Four nodes: a node takes only a few requests at a time.
    const std::vector<std::string> four = GatedNodes();
    Engine e(storage, nginx.port, build.cdnConfig, names, four, &GatedHost::Download, &host, &GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    ASSERT_GE(files.size(), 5u);
    QueueReports reports;
    veskFileMakeResidentQueue queue;
    reports.queue = &queue;
    queue.Initialize(e.instance.get(), nullptr, &QueueReports::OnProgress, nullptr, &QueueReports::OnComplete,
                     &reports);
    // Twelve jobs of priority 1 (files repeat once the build's run out).
    std::vector<const Build::File*> jobs;
    for (size_t i = 0; jobs.size() < 12; ++i) jobs.push_back(files[i % (files.size() - 1)]);
    for (const Build::File* f : jobs) queue.Enqueue(build.Info(*f), veskCdnKeyLookupData, veskReadPriorityNormal);
    ASSERT_TRUE(host.AwaitHeld(8));
    EXPECT_EQ(8u, queue.RunningCount());
    EXPECT_EQ(4u, queue.WaitingCount());
    // A priority-2 job is the next to start.
    const Build::File& urgent = *files.back();
    queue.Enqueue(build.Info(urgent), veskCdnKeyLookupData, veskReadPriorityHigh);
    host.Serve(host.Take(0));
    ASSERT_TRUE(test_support::WaitUntil([&] { return host.asked == 9; }));
    {
        std::lock_guard<std::mutex> g(host.mutex);
        const auto& next = host.held.back();
        EXPECT_EQ(urgent.offset, next.offset);
        EXPECT_NE(std::string::npos, next.path.find(urgent.object));
    }
    // The rest, served as they come.
    while (reports.Count() < jobs.size() + 1) {
        if (host.HeldCount() != 0)
            host.Serve(host.Take(0));
        else
            ASSERT_TRUE(test_support::WaitUntil([&] { return host.HeldCount() != 0 || reports.Count() == 13; }));
    }
    EXPECT_LE(reports.mostRunning.load(), veskFileMakeResidentQueue::kSlots);
    for (auto& [key, results] : reports.results)
        for (veskResult r : results) EXPECT_EQ(veskSuccess, r) << key;
    for (const Build::File* f : files) EXPECT_EQ(build.Encoded(*f), Stored(e, *f)) << f->eKey;
    // Idle (the last slot lets go just after its job reported): shut down at once; a job after that
    // ends with veskNotSupported, started nowhere.
    ASSERT_TRUE(test_support::WaitUntil([&] { return queue.RunningCount() == 0; }));
    EXPECT_TRUE(queue.Shutdown(&QueueReports::OnShutdown, &reports));
    const size_t asked = host.asked;
    queue.Enqueue(build.Info(*files[0]), veskCdnKeyLookupData, veskReadPriorityNormal);
    EXPECT_EQ(veskNotSupported, reports.results[files[0]->eKey].back());
    EXPECT_EQ(asked, host.asked);
    EXPECT_FALSE(queue.Shutdown(&QueueReports::OnShutdown, &reports));
    EXPECT_EQ(0, reports.shutdowns.load());
}

TEST_F(MakeResident, AQueueShutDownWhileJobsRunCallsBackOnceAfterTheLast) {
    GatedHost host;
    host.cdn = build.cdn;
    StoreIndexes();
    Engine e(storage, nginx.port, build.cdnConfig, names, GatedNodes(), &GatedHost::Download, &host,
             &GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    QueueReports reports;
    veskFileMakeResidentQueue queue;
    reports.queue = &queue;
    queue.Initialize(e.instance.get(), nullptr, nullptr, nullptr, &QueueReports::OnComplete, &reports);
    // Eight running, three waiting: those are dropped without a report.
    for (int i = 0; i < 11; ++i)
        queue.Enqueue(build.Info(*files[size_t(i) % files.size()]), veskCdnKeyLookupData, veskReadPriorityNormal);
    ASSERT_TRUE(host.AwaitHeld(8));
    EXPECT_FALSE(queue.Shutdown(&QueueReports::OnShutdown, &reports));
    ASSERT_TRUE(test_support::WaitUntil([&] { return reports.shutdowns.load() == 1; }));
    EXPECT_EQ(8u, reports.Count());
    for (auto& [key, results] : reports.results)
        for (veskResult r : results) EXPECT_EQ(veskCancelled, r) << key;
    EXPECT_EQ(0u, queue.RunningCount());
    EXPECT_EQ(0u, queue.WaitingCount());
    EXPECT_FALSE(queue.Shutdown(&QueueReports::OnShutdown, &reports));
    EXPECT_EQ(1, reports.shutdowns.load());
}

namespace {
struct RecordReports {
    std::mutex mutex;
    std::vector<std::pair<std::string, veskResult>> results;
    int headerOnly = 0;
    static void OnComplete(void* context, const veskFileInfo& file, veskCdnKeyLookupType, bool fetchHeader,
                           veskResult r) {
        auto* self = static_cast<RecordReports*>(context);
        std::lock_guard<std::mutex> g(self->mutex);
        self->results.emplace_back(Hex(file.encodingKey), r);
        self->headerOnly += fetchHeader;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(mutex);
        return results.size();
    }
};
}  // namespace

TEST_F(MakeResident, UpdateRecordsMakeTheirRangesResidentOrFetchOnlyHeaders) {
    veskEncodingHeaderCache cache(64);
    for (bool fetchHeader : {false, true}) {
        SCOPED_TRACE(fetchHeader ? "headers" : "ranges");
        Engine e(storage + (fetchHeader ? "-h" : "-r"), nginx.port, build.cdnConfig, names);
        ASSERT_EQ(veskSuccess, e.Indexes());
        ocVector<veskUpdatePartiallyResidentFile> records(g_veskTemporaryMemoryAllocator);
        for (const Build::File* f : files) {
            veskUpdatePartiallyResidentFile& r = records.EmplaceBack();
            r.fileInfo = build.Info(*f);
            if (fetchHeader) {
                r.span = {0, f->size};  // no header known: the fetch reads one
            } else {
                // The second half of the file, with its parsed header.
                r.span = {f->size / 2, f->size - f->size / 2};
                r.header = cache.AddHeader(KeyOf(f->eKey), HeaderOf(*f), nullptr);
            }
        }
        RecordReports reports;
        const size_t before = nginx.Log(0).size();
        {
            veskFileMakeResidentQueue queue;
            queue.Initialize(e.instance.get(), nullptr, nullptr, nullptr, &RecordReports::OnComplete, &reports);
            queue.Enqueue(records, fetchHeader);
            ASSERT_TRUE(test_support::WaitUntil([&] { return reports.Count() == records.Size(); }));
            ASSERT_TRUE(test_support::WaitUntil([&] { return queue.RunningCount() == 0; }));
            EXPECT_TRUE(queue.Shutdown(nullptr, nullptr));
        }
        for (auto& [key, r] : reports.results) EXPECT_EQ(veskSuccess, r) << key;
        EXPECT_EQ(fetchHeader ? int(records.Size()) : 0, reports.headerOnly);
        EXPECT_GT(nginx.Log(before + 1).size(), before);
        if (!fetchHeader)
            for (const Build::File* f : files) {
                const uint32_t half = f->size / 2;
                std::string got(f->size - half, '\0');
                ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f->eKey), got.data(), half,
                                                                         uint32_t(got.size())));
                EXPECT_EQ(build.Encoded(*f).substr(half), got) << f->eKey;
            }
    }
}

TEST_F(MakeResident, DroppedJobsGiveBackTheirHeaderAtOnce) {
    GatedHost host;
    host.cdn = build.cdn;
    StoreIndexes();
    Engine e(storage, nginx.port, build.cdnConfig, names, GatedNodes(), &GatedHost::Download, &host,
             &GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    veskEncodingHeaderCache cache(4);
    const Build::File& f = Largest();
    auto entry = cache.AddHeader(KeyOf(f.eKey), HeaderOf(f), nullptr);
    const int32_t base = entry->GetRefCount();
    ocVector<veskUpdatePartiallyResidentFile> records(g_veskTemporaryMemoryAllocator);
    for (int i = 0; i < 20; ++i) records.EmplaceBack(veskUpdatePartiallyResidentFile{build.Info(f), {1, 100}, entry});
    RecordReports reports;
    veskFileMakeResidentQueue queue;
    queue.Initialize(e.instance.get(), nullptr, nullptr, nullptr, &RecordReports::OnComplete, &reports);
    queue.Enqueue(records, false);
    records.Clear();
    ASSERT_TRUE(host.AwaitHeld(8));
    EXPECT_GE(entry->GetRefCount(), base + 20);  // the running operations hold one more each
    // The twelve waiting jobs go at once, with their references; the running ones end cancelled.
    queue.CancelRemaining();
    EXPECT_EQ(0u, queue.WaitingCount());
    ASSERT_TRUE(test_support::WaitUntil([&] { return queue.RunningCount() == 0; }));
    EXPECT_EQ(base, entry->GetRefCount());
    EXPECT_EQ(8u, reports.Count());
}

TEST_F(MakeResident, CancelRemainingStopsTheRunningJobsAndTheQueueGoesOn) {
    GatedHost host;
    host.cdn = build.cdn;
    StoreIndexes();
    Engine e(storage, nginx.port, build.cdnConfig, names, GatedNodes(), &GatedHost::Download, &host,
             &GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    QueueReports reports;
    veskFileMakeResidentQueue queue;
    reports.queue = &queue;
    queue.Initialize(e.instance.get(), nullptr, nullptr, nullptr, &QueueReports::OnComplete, &reports);
    for (int i = 0; i < 10; ++i)
        queue.Enqueue(build.Info(*files[size_t(i) % files.size()]), veskCdnKeyLookupData, veskReadPriorityNormal);
    ASSERT_TRUE(host.AwaitHeld(8));
    queue.CancelRemaining();
    ASSERT_TRUE(test_support::WaitUntil([&] { return reports.Count() == 8; }));
    EXPECT_EQ(0u, queue.WaitingCount());
    ASSERT_TRUE(test_support::WaitUntil([&] { return queue.RunningCount() == 0; }));
    for (auto& [key, results] : reports.results)
        for (veskResult r : results) EXPECT_EQ(veskCancelled, r) << key;
    // Not shut down: a new job runs.
    queue.Enqueue(build.Info(*files[0]), veskCdnKeyLookupData, veskReadPriorityNormal);
    ASSERT_TRUE(host.AwaitHeld(1));
    host.Serve(host.Take(0));
    ASSERT_TRUE(test_support::WaitUntil([&] { return reports.Count() == 9; }));
    EXPECT_EQ(veskSuccess, reports.results[files[0]->eKey].back());
    EXPECT_TRUE(queue.Shutdown(&QueueReports::OnShutdown, &reports));
}
