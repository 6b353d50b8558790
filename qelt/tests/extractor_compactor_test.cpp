// The extractor compactor on a real container: damaged records give NeedsRepair, empty archives
// are deleted, packed ones truncated, and cancelling reports queued archives at once.
#include <qelt/extractor_compactor.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

namespace {

qelKey128 Key(uint32_t n) {
    qelKey128 k{};
    std::mt19937 g(n * 15485863u + 11);
    for (int i = 0; i < 9; ++i) k.bytes[i] = uint8_t(g());
    return k;
}

struct Fixture {
    qeltest::TempDir dir;
    aioInstance* aio = nullptr;
    qelDynamicContainer* c = nullptr;
    std::vector<qelKey128> keys;  // 16 header keys of archive 0, then the files
    std::vector<qelCompactionFileSpan> spans;

    explicit Fixture(const std::vector<uint32_t>& sizes) {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        qelDynamicOpenConfig config;
        config.aio = aio;
        EXPECT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadWriteExclusive, config), qelResult::Success);
        for (uint32_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> data(sizes[i], uint8_t(i));
            EXPECT_EQ(qelDynamicReserveAndWriteFile(c, Key(i), data.data(), sizes[i]), qelResult::Success);
        }
        qelKey72 k72[16];
        qelKey128 k128[16];
        EXPECT_EQ(c->index.GenerateSegmentHeaderKeys(0, k72, k128), qelResult::Success);
        for (uint32_t i = 0; i < 16; ++i) {
            keys.push_back(qelKey128FromKey72(k72[i]));
            spans.push_back({i * 30, 30, i});
        }
        for (uint32_t i = 0; i < sizes.size(); ++i) {
            uint64_t archive, offset;
            EXPECT_EQ(qelDynamicGetKeyAddress(c, Key(i), archive, offset), qelResult::Success);
            keys.push_back(Key(i));
            spans.push_back({uint32_t(offset - 30), sizes[i] + 30, 16 + i});
        }
    }
    ~Fixture() {
        qelDynamicClose(c);
        aioInstanceDestroy(aio);
    }
    uint64_t ArchiveSize() {
        struct stat st;
        return stat(dir.Join("data.000").c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
    }
};

struct Reports {
    std::mutex m;
    std::condition_variable cv;
    std::vector<qelCompactionArchive*> done;
    static void On(void* self, qelCompactionArchive* a) {
        Reports& r = *static_cast<Reports*>(self);
        std::lock_guard<std::mutex> hold(r.m);
        r.done.push_back(a);
        r.cv.notify_all();
    }
    void Wait(size_t n) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return done.size() >= n; });
    }
};

const qelCompactionCommonConfig kSettings{};
const qelCompactionAlgorithmType kDefrag = qelCompactionAlgorithmType::Defrag;

TEST(ExtractorCompactor, DamagedRecordsNeedRepair) {
    Fixture f({100, 200});
    Reports reports;
    qelExtractorCompactor compactor(f.c, &Reports::On, &reports);
    ASSERT_EQ(compactor.Initialize(&kSettings, {f.keys.data(), f.keys.size()}, &kDefrag, 1, 1 << 20),
              qelResult::Success);
    struct Case {
        const char* name;
        std::vector<qelCompactionFileSpan> spans;
        uint32_t archive;
        const char* message;
    };
    std::vector<qelCompactionFileSpan> fifteen(f.spans.begin(), f.spans.begin() + 15);
    std::vector<qelCompactionFileSpan> overlapping = f.spans;
    overlapping.back().offset -= 10;
    std::vector<qelCompactionFileSpan> pastTheEnd = f.spans;
    pastTheEnd.back().offset = (1u << 30) - 20;
    std::vector<qelCompactionFileSpan> badHeader(f.spans.begin(), f.spans.begin() + 16);
    badHeader.back().size = 20;
    const Case cases[] = {
        {"15 header keys", fifteen, 0, "Archive 0 is missing segment header keys."},
        {"overlap", overlapping, 0, "Overlapping spans detected."},
        {"past the archive", pastTheEnd, 0, "Archive 0 has invalid spans."},
        {"archive number", f.spans, 1023, "Archive 1023 has invalid spans."},
        {"bad header", badHeader, 0, "Archive 0 has bad segment header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qelCompactionArchive archive(ocGetDefaultAllocator());
        archive.archive = c.archive;
        for (const auto& s : c.spans) archive.spans.EmplaceBack(s);
        testlog::Clear();
        EXPECT_EQ(compactor.QueueArchive(&archive), qelResult::NeedsRepair);
        EXPECT_TRUE(testlog::Contains(c.message));
    }
    EXPECT_TRUE(reports.done.empty());
}

TEST(ExtractorCompactor, EmptyArchivesGoAndPackedOnesAreTruncated) {
    Fixture f({100, 200, 300});
    Reports reports;
    qelExtractorCompactor compactor(f.c, &Reports::On, &reports);
    ASSERT_EQ(compactor.Initialize(&kSettings, {f.keys.data(), f.keys.size()}, &kDefrag, 1, 1 << 20),
              qelResult::Success);

    // The last file is gone: the other two already lie back to back.
    ASSERT_EQ(qelDynamicRemoveFile(f.c, f.keys[18]), qelResult::Success);
    qelCompactionArchive packed(ocGetDefaultAllocator());
    for (uint32_t i = 0; i < 18; ++i) packed.spans.EmplaceBack(f.spans[i]);
    EXPECT_EQ(compactor.QueueArchive(&packed), qelResult::NoWork);
    EXPECT_EQ(f.ArchiveSize(), f.spans[17].End());

    ASSERT_EQ(qelDynamicRemoveFile(f.c, f.keys[16]), qelResult::Success);
    ASSERT_EQ(qelDynamicRemoveFile(f.c, f.keys[17]), qelResult::Success);
    qelCompactionArchive empty(ocGetDefaultAllocator());
    for (uint32_t i = 0; i < 16; ++i) empty.spans.EmplaceBack(f.spans[i]);
    EXPECT_EQ(compactor.QueueArchive(&empty), qelResult::NoWork);
    EXPECT_EQ(f.ArchiveSize(), ~0ull);
    qelFileSpanT<unsigned int> span;
    EXPECT_EQ(f.c->index.GetKeyMapping(qelKey72FromKey128(f.keys[0]), qelIndexChannelSegmentHeader, span),
              qelResult::NotReserved);
    EXPECT_TRUE(reports.done.empty());
}

// A crash while an emptied archive's header keys were being deleted (they go one by one, after
// its file): the next run deletes the keys left, without making the file again.
TEST(ExtractorCompactor, AGoneArchiveWithSomeHeaderKeysLeftLosesTheRest) {
    Fixture f({100});
    Reports reports;
    qelExtractorCompactor compactor(f.c, &Reports::On, &reports);
    ASSERT_EQ(compactor.Initialize(&kSettings, {f.keys.data(), f.keys.size()}, &kDefrag, 1, 1 << 20),
              qelResult::Success);
    ASSERT_EQ(qelDynamicRemoveFile(f.c, f.keys[16]), qelResult::Success);
    ASSERT_EQ(f.c->storage->DeleteArchive(0), qelResult::Success);
    ASSERT_EQ(f.c->index.DeleteKeys(f.keys.data(), 5, qelIndexChannelSegmentHeader), qelResult::Success);
    qelCompactionArchive left(ocGetDefaultAllocator());
    for (uint32_t i = 5; i < 16; ++i) left.spans.EmplaceBack(f.spans[i]);
    EXPECT_EQ(compactor.QueueArchive(&left), qelResult::NoWork);
    EXPECT_EQ(f.ArchiveSize(), ~0ull);
    for (uint32_t i = 0; i < 16; ++i) {
        qelFileSpanT<unsigned int> span;
        EXPECT_EQ(f.c->index.GetKeyMapping(qelKey72FromKey128(f.keys[i]), qelIndexChannelSegmentHeader, span),
                  qelResult::NotReserved);
    }
    EXPECT_TRUE(reports.done.empty());
}

TEST(ExtractorCompactor, CancelReportsQueuedArchivesAtOnce) {
    Fixture f({5000, 150000, 150000, 150000});
    ASSERT_EQ(qelDynamicRemoveFile(f.c, f.keys[16]), qelResult::Success);
    Reports reports;
    qelExtractorCompactor compactor(f.c, &Reports::On, &reports);
    ASSERT_EQ(compactor.Initialize(&kSettings, {f.keys.data(), f.keys.size()}, &kDefrag, 1, 64), qelResult::Success);
    // Three records of the same archive stand for three archives queued one after the other.
    std::vector<std::unique_ptr<qelCompactionArchive>> archives;
    for (int i = 0; i < 3; ++i) {
        archives.push_back(std::make_unique<qelCompactionArchive>(ocGetDefaultAllocator()));
        for (uint32_t s = 0; s < f.spans.size(); ++s)
            if (s != 16) archives.back()->spans.EmplaceBack(f.spans[s]);
    }
    ASSERT_EQ(compactor.QueueArchive(archives[0].get()), qelResult::Success);
    ASSERT_EQ(compactor.QueueArchive(archives[1].get()), qelResult::Success);
    ASSERT_EQ(compactor.QueueArchive(archives[2].get()), qelResult::Success);
    compactor.Cancel();
    reports.Wait(3);
    std::lock_guard<std::mutex> hold(reports.m);
    EXPECT_EQ(reports.done[0], archives[1].get());
    EXPECT_EQ(reports.done[1], archives[2].get());
    EXPECT_EQ(archives[1]->result, qelResult::Canceled);
    EXPECT_EQ(archives[2]->result, qelResult::Canceled);
    EXPECT_EQ(reports.done[2], archives[0].get());
    EXPECT_EQ(compactor.QueueArchive(archives[0].get()), qelResult::Canceled);
}

}  // namespace
