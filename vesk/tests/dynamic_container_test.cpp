// The dynamic container over real storage: truncated archives, a storage another process holds,
// a damaged index, reallocations, large span queries and completions inside synchronous reads.
#include "container/dynamic_container.h"
#include <gtest/gtest.h>
#include <qelt/dynamic_container.h>
#include <qelt/reconstruction_header.h>
#include <vesk/file_metadata.h>
#include <vesk/instance_params.h>
#include "container/container.h"
#include "container/repair_marker.h"

#include <poll.h>
#include <pthread.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "statsd/metrics.h"
#include "support/container_probes.h"
#include "support/part_services.h"
#include "support/qelt_fixtures.h"
#include "testlog.h"

namespace {

// Keys are a fixed function of n, so a test can name the same file again after reopening the
// storage. K(1) starts with byte 2, then 49 (37 + 11 + 1). Byte 0 differs for n from 0 to 255,
// which keeps the keys distinct in that range.
veskKey K(unsigned n) {
    veskKey k{};
    for (int i = 0; i < 9; ++i) k.bytes[i] = static_cast<unsigned char>((n * 37 + i * 11 + 1) & 0xFF);
    k.bytes[0] = static_cast<unsigned char>(n + 1);
    k.bytes[15] = 0x5A;
    return k;
}

// A file that cannot be opened reads as an empty string. Binary mode leaves line ends untouched,
// so the result can be compared byte for byte.
std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using probes::CountLines;
using probes::Metrics;

// Members are destroyed in reverse order of declaration, so `dir` goes last, after the container
// and the threads that worked on it.
struct Fixture {
    qeltest::TempDir dir;
    aioInstance* aio = nullptr;
    parts::TaskThreads threads;
    veskMetrics forwarder{nullptr};
    Metrics metrics;
    std::unique_ptr<veskDynamicContainer> c;
    Fixture() { forwarder.SetReportMetricFunc(&Metrics::On, &metrics); }
    // May be called repeatedly on one fixture: the aio instance is created once and reused, the
    // container is replaced. When Initialize fails, `c` still holds the new, unopened container.
    veskResult Open(uint8_t mode, uint32_t pages = 0, bool reclaim = false) {
        if (aio == nullptr) {
            aioResult r;
            aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        }
        // The assignment destroys the previous container before Initialize runs on its successor,
        // so a second Open does not compete with the first one's hold on the storage.
        c = std::make_unique<veskDynamicContainer>(threads.ContainerServices(), forwarder);
        veskDynamicContainerParams p{};
        p.openMode = mode;
        p.storageDirectory = dir.Path().c_str();
        p.aio = aio;
        p.maxOpenArchives = 8;
        p.cachedBufferCount = pages;
        p.cachedBufferSize = 4096;
        p.freeSpaceReclamation = reclaim;
        return c->Initialize(p);
    }
    // The container was given the aio instance in its parameters, so it has to go before the
    // instance is destroyed.
    ~Fixture() {
        c.reset();
        if (aio) aioInstanceDestroy(aio);
    }
};

// One line from the child, waiting at most the deadline; empty when none came.
std::string ReceiveWithin(const qeltest::Child& child, int seconds) {
    struct pollfd p {child.fromChild, POLLIN, 0};
    // poll returns 0 at the deadline and -1 on an error, and both give the empty string. A closed
    // pipe also counts as ready, so a child that exits early ends the wait.
    if (poll(&p, 1, seconds * 1000) != 1) return "";
    return child.Receive();
}

// The archive is cut while the container has it open, so its index still lists 4000 resident bytes
// until a read runs into the missing part.
TEST(DynamicContainer, TruncatedArchiveLeavesTheTailNonResident) {
    Fixture f;
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate));
    std::vector<unsigned char> data(4000, 3);
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(5), data.data(), 4000));
    // Of the 2510 bytes kept, the test expects 2000 to be payload, which puts the start of the
    // payload at byte 510. The quotes keep the shell from splitting the path.
    ASSERT_EQ(0, std::system(("truncate -s 2510 '" + f.dir.Join("data.000") + "'").c_str()));
    std::vector<unsigned char> out(4000);
    testlog::Clear();
    // This read finds the damage. The checks below depend on it, because it is what changes the
    // recorded residency.
    EXPECT_EQ(veskNotAvailable, f.c->ReadFile(K(5), out.data(), 0, 4000));
    EXPECT_EQ(1u, CountLines("vesk|3|Detected truncated read for key " + std::string(veskKeyText(K(5)).text) +
                             ". Marking file non resident"));
    veskSpan missing[4];
    ASSERT_EQ(1u, f.c->GetNonResidentFileSpans(K(5), missing, 4, veskSpan{0, 4000}));
    EXPECT_EQ((veskSpan{2000, 2000}), missing[0]);
    // The first half stays readable; one truncated read does not discard the whole file.
    EXPECT_EQ(veskSuccess, f.c->ReadFile(K(5), out.data(), 0, 2000));
    EXPECT_EQ(veskNotAvailable, f.c->ReadFile(K(5), out.data(), 0, 4000));
    veskFileMetaData m{};
    const veskKey k = K(5);
    ASSERT_EQ(veskSuccess, f.c->GetFilesContainerState(&k, 1, &m));
    EXPECT_EQ(1u, m.containerState);
}

TEST(DynamicContainer, ExclusiveOpenWhileAnotherProcessHoldsIt) {
    Fixture f;  // no threads yet: the child is forked first
    // The child opens the storage through qelt directly and reports "open" only once it holds it.
    // A failed open returns 1 instead, without writing the line.
    qeltest::Child holder = qeltest::Fork([&](int in, int out) {
        qelDynamicOpenConfig config;
        qelDynamicContainer* c = nullptr;
        if (qelDynamicOpen(c, f.dir.Path().c_str(), qelDynamicOpenOrCreate, config) != qelResult::Success) return 1;
        qeltest::WriteLine(out, "open");
        // Blocks until the parent sends a line, which keeps the storage held during the parent's
        // two opens.
        qeltest::ReadLine(in);
        qelDynamicClose(c);
        return 0;
    });
    // A failed ASSERT returns from the test at once and would leave the child waiting for its
    // line. The destructor covers that exit too. The pid check matters because kill() treats zero
    // and negative pids as process groups.
    struct Guard {
        qeltest::Child& c;
        ~Guard() {
            if (c.pid > 0) {
                c.Kill(SIGKILL);
                c.Wait();
            }
        }
    } guard{holder};
    // The bounded wait turns a stuck child into a failed comparison instead of a hanging test.
    ASSERT_EQ("open", ReceiveWithin(holder, 120));
    testlog::Clear();
    EXPECT_EQ(veskContainerLocked, f.Open(veskDynamicContainerReadWrite));
    EXPECT_EQ(1u, CountLines("Failed to open dynamic container at '" + f.dir.Path() + "'. Error (11): QeltLocked"));
    // A locked storage is not a damaged one. A container entry left here would make a later writer
    // rebuild the storage empty.
    EXPECT_FALSE(veskRepairMarkerExists(f.dir.Path().c_str()));
    // Shared, beside it.
    EXPECT_EQ(veskSuccess, f.Open(veskDynamicContainerOpenOrCreate));
    f.c.reset();
    holder.Send("close");
    EXPECT_EQ(0, holder.Wait());
}

// A read-only open leaves a container entry per open; the next writer rebuilds the storage, says so
// once, drops the container entries and keeps what else the marker holds.
TEST(DynamicContainer, DamagedIndexIsRebuiltByTheNextWriter) {
    Fixture f;
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate));
    std::vector<unsigned char> data(300, 9);
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(1), data.data(), 300));
    f.c.reset();
    {
        // A segment header slot naming a key the index does not know.
        std::fstream file(f.dir.Join("data.000"), std::ios::in | std::ios::out | std::ios::binary);
        uint8_t header[30];
        qelKey128 unknown{};
        unknown.bytes[0] = 0x77;
        // The span passed in, offset 60 and length 30, matches the place the header is written to
        // below. Offset 60 is the third 30-byte slot, counting from the start of the archive.
        ASSERT_TRUE(qelReconstructionHeaderSerialize(header, 30, unknown, qelFileSpan{60, 30},
                                                     qelIndexChannelSegmentHeader));
        file.seekp(60);
        file.write(reinterpret_cast<char*>(header), 30);
    }
    for (int open = 0; open < 2; ++open) EXPECT_EQ(veskNeedsRepair, f.Open(veskDynamicContainerReadOnly));
    // The whole text is compared, so this also shows that the second open appends its line rather
    // than replacing the first.
    EXPECT_EQ("0|\n0|\n", ReadText(f.dir.Join("RepairMarker.psv")));
    EXPECT_EQ(0644u, qeltest::FileMode(f.dir.Join("RepairMarker.psv")));

    testlog::Clear();
    EXPECT_EQ(veskSuccess, f.Open(veskDynamicContainerOpenOrCreate));
    EXPECT_EQ(1u, CountLines("vesk|3|Storage '" + f.dir.Path() +
                             "' needed repair and was rebuilt empty; what it held is fetched again."));
    // K(1) was written completely before the damage and is still lost: the rebuild does not
    // salvage intact files.
    EXPECT_FALSE(f.c->IsFileResident(K(1)));
    EXPECT_FALSE(veskRepairMarkerExists(f.dir.Path().c_str()));
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(1), data.data(), 300));
    f.c.reset();
    // The same read-only mode that reported veskNeedsRepair above now succeeds, and the file
    // written after the rebuild is there.
    EXPECT_EQ(veskSuccess, f.Open(veskDynamicContainerReadOnly));
    EXPECT_TRUE(f.c->IsFileResident(K(1)));
}

// Data entries: their files go at the next writer's open, and so do the entries; a key the
// storage does not hold is dropped as well, and the marker goes once nothing is left in it.
TEST(DynamicContainer, FilesTheMarkerNamesGoAtTheNextOpen) {
    Fixture f;
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate));
    std::vector<unsigned char> data(300, 5);
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(1), data.data(), 300));
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(2), data.data(), 300));
    // One key the storage holds and one it does not, so both ways of clearing an entry are
    // exercised by a single open.
    f.c->CreateDataRepairMarker(K(1));
    f.c->CreateDataRepairMarker(K(9));
    f.c.reset();
    // Data entries do not block a read-only open, unlike container entries. Such an open also
    // leaves both the named file and the marker alone.
    EXPECT_EQ(veskSuccess, f.Open(veskDynamicContainerReadOnly));
    EXPECT_TRUE(f.c->IsFileResident(K(1)));
    f.c.reset();
    EXPECT_TRUE(veskRepairMarkerExists(f.dir.Path().c_str()));
    EXPECT_EQ(veskSuccess, f.Open(veskDynamicContainerOpenOrCreate));
    EXPECT_FALSE(f.c->IsFileResident(K(1)));
    // K(2) has the same bytes and size as K(1) but is not named in the marker, so it must survive.
    EXPECT_TRUE(f.c->IsFileResident(K(2)));
    EXPECT_FALSE(veskRepairMarkerExists(f.dir.Path().c_str()));
}

TEST(DynamicContainer, ReservingAgainWithAnotherSizeReallocatesOnce) {
    Fixture f;
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate));
    std::vector<unsigned char> data(100, 4);
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(2), data.data(), 100));
    testlog::Clear();
    EXPECT_EQ(veskSuccess, f.c->ReserveFile(K(2), 100));  // the same size: kept
    EXPECT_TRUE(f.c->IsFileResident(K(2)));
    // The metric lines are not cleared anywhere in this test, so this also shows that the open and
    // the first reservation reported nothing. The counts below are cumulative: one, then two.
    EXPECT_TRUE(f.metrics.lines.empty());
    EXPECT_EQ(veskSuccess, f.c->ReserveFile(K(2), 150));
    EXPECT_EQ(1u, CountLines("vesk|3|Reallocating already reserved file due to size mismatch using key " +
                             std::string(veskKeyText(K(2)).text) + ". New size is 150 bytes."));
    ASSERT_EQ(1u, f.metrics.lines.size());
    EXPECT_EQ("vesk.dynamic_container.reserve.file_already_exists:1|c\n", f.metrics.lines[0]);
    uint32_t size = 0;
    EXPECT_EQ(veskSuccess, f.c->GetFileSize(K(2), size));
    EXPECT_EQ(150u, size);
    // The reallocation from 100 to 150 bytes does not carry the old contents over.
    EXPECT_FALSE(f.c->IsFileResident(K(2)));
    // Reserve-and-write over another size counts too and leaves the new bytes resident.
    std::vector<unsigned char> more(70, 8), out(70);
    EXPECT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(2), more.data(), 70));
    EXPECT_EQ(2u, f.metrics.lines.size());
    EXPECT_EQ(veskSuccess, f.c->ReadFile(K(2), out.data(), 0, 70));
    EXPECT_EQ(more, out);
}

// The file alternates 10 written bytes with 10 unwritten ones over 6000 bytes, giving 300 resident
// spans and 300 gaps. Run 0 is {0, 10} and its gap {10, 10}; the last gap is {5990, 10}.
TEST(DynamicContainer, SpanQueriesBeyondTheStackCapacity) {
    Fixture f;
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate));
    constexpr uint32_t kRuns = 300;
    ASSERT_EQ(veskSuccess, f.c->ReserveFile(K(3), kRuns * 20));
    const unsigned char ten[10] = {};
    for (uint32_t i = 0; i < kRuns; ++i) ASSERT_EQ(veskSuccess, f.c->WriteFile(K(3), ten, i * 20, 10));
    // 299 and 300 sit on either side of the real span count, and 1000 leaves slots unused.
    for (uint32_t capacity : {1u, 64u, 65u, 299u, 300u, 1000u}) {
        // The extra slot and the {1, 1} fill act as a sentinel. Real spans here are 10 bytes long,
        // so an overrun cannot pass for the fill.
        std::vector<veskSpan> spans(capacity + 1, veskSpan{1, 1});
        // The return value is the total number of spans, not the number written: capacity 1 still
        // returns 300 but stores only {0, 10}. A caller must clamp it before walking the buffer.
        EXPECT_EQ(kRuns, f.c->GetResidentFileSpans(K(3), spans.data(), capacity, veskSpan{0, kRuns * 20}));
        const uint32_t written = capacity < kRuns ? capacity : kRuns;
        for (uint32_t i = 0; i < written; ++i) ASSERT_EQ((veskSpan{i * 20, 10}), spans[i]) << capacity;
        EXPECT_EQ((veskSpan{1, 1}), spans[written]) << capacity;
        EXPECT_EQ(kRuns, f.c->GetNonResidentFileSpans(K(3), spans.data(), capacity, veskSpan{0, kRuns * 20}));
        for (uint32_t i = 0; i < written; ++i) ASSERT_EQ((veskSpan{i * 20 + 10, 10}), spans[i]) << capacity;
    }
    veskSpan one{};
    // An unknown key counts as wholly non-resident, and the answer is the queried range itself.
    EXPECT_EQ(1u, f.c->GetNonResidentFileSpans(K(99), &one, 1, veskSpan{5, 50}));
    EXPECT_EQ((veskSpan{5, 50}), one);
    // With capacity 0 a null buffer is accepted, so a caller can ask for the count first.
    EXPECT_EQ(1u, f.c->GetNonResidentFileSpans(K(99), nullptr, 0, veskSpan{5, 50}));
    EXPECT_EQ(0u, f.c->GetResidentFileSpans(K(99), &one, 1, veskSpan{5, 50}));
}

TEST(DynamicContainer, OpenModesAddressesScansAndBatches) {
    Fixture f;
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate));
    // Sized for the largest of the three files below, which are 500, 501 and 502 bytes long.
    std::vector<unsigned char> data(502, 1);
    for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(i), data.data(), 500 + i));
    veskFileAddress a{};
    ASSERT_EQ(veskSuccess, f.c->GetFileAddress(K(1), a));
    EXPECT_EQ(0u, a.layout);
    EXPECT_EQ(a.archive, a.fifth);
    EXPECT_EQ(veskNotFound, f.c->GetFileAddress(K(40), a));
    struct Seen {
        std::vector<std::pair<veskKey, uint32_t>> files;
    } seen;
    ASSERT_EQ(veskSuccess, f.c->ScanContainerFiles(
                               [](void* c, const veskKey& k, uint32_t size) {
                                   static_cast<Seen*>(c)->files.push_back({k, size});
                               },
                               &seen));
    EXPECT_EQ(3u, seen.files.size());

    // A batch reservation hands out write handles.
    struct Batch {
        unsigned next = 10;
        std::vector<qelDynamicWriteHandle> handles;
        std::vector<veskKey> keys;
    } batch;
    // The first callback supplies keys and sizes, K(10) and then K(11), and would return false at
    // 12. The second receives the handles; it stores key and handle together, so equal indexes in
    // the two vectors belong to the same file.
    ASSERT_EQ(veskSuccess, f.c->ReserveFiles(
                               2,
                               [](void* c, veskKey& key, uint32_t& size) {
                                   auto* b = static_cast<Batch*>(c);
                                   if (b->next == 12) return false;
                                   key = K(b->next++);
                                   size = 64;
                                   return true;
                               },
                               [](void* c, const veskKey& key, qelDynamicWriteHandle&& h) {
                                   auto* b = static_cast<Batch*>(c);
                                   b->keys.push_back(key);
                                   b->handles.push_back(h);
                               },
                               &batch));
    ASSERT_EQ(2u, batch.handles.size());
    unsigned char bytes[64];
    std::memset(bytes, 0x42, sizeof bytes);
    EXPECT_EQ(veskSuccess, f.c->WriteFileHandle(batch.handles[0], bytes, 0, 64));
    // Writing through a handle is followed by an explicit completion of the range before residency
    // is checked. WriteFile by key, as in the span test, needs no such call.
    EXPECT_EQ(veskSuccess, f.c->CompleteFileHandle(batch.handles[0], 0, 64));
    EXPECT_TRUE(f.c->IsFileResident(batch.keys[0]));
    f.c.reset();

    testlog::Clear();
    // Reclamation is requested together with read-only mode. The open still succeeds; the option
    // is dropped with a warning.
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerReadOnly, 0, true));
    EXPECT_EQ(1u, CountLines("vesk|3|Attempting to enable free space reclamation on a read-only container has no "
                             "effect. Disabling."));
    EXPECT_FALSE(f.c->SupportsWrites());
    EXPECT_NE(veskSuccess, f.c->ReserveFile(K(20), 10));
    EXPECT_FALSE(f.c->SupportsLRUEvictAndCompact());
    veskCompactionEvictConfig config{};
    EXPECT_NE(veskSuccess, f.c->LRUEvictAndCompact(ocDuration(1000000), config, nullptr));
    f.c->Terminate();
    // K(1) is in the storage, yet a terminated container answers false instead of failing, so
    // false alone does not prove that a file is absent.
    EXPECT_FALSE(f.c->IsFileResident(K(1)));
    EXPECT_EQ(veskUnknownFailure, f.c->RemoveFile(K(1)));  // NotOpened

    testlog::Clear();
    // Built directly because Fixture::Open sets a storage directory on each call. Being declared
    // after `f`, it is destroyed before the services and forwarder it borrows.
    veskDynamicContainer missing(f.threads.ContainerServices(), f.forwarder);
    veskDynamicContainerParams p{};
    EXPECT_EQ(veskInvalidParameter, missing.Initialize(p));
    EXPECT_TRUE(testlog::Contains("Storage directory is required to initialize the dynamic container."));
}

TEST(DynamicContainer, CompletionsInsideASynchronousReadArriveOnATaskThread) {
    Fixture f;
    // The one test here that starts a task thread, because the completions it looks for have to be
    // delivered on one.
    ASSERT_EQ(veskSuccess, f.threads.Start(1));
    // Two cached buffers of 4096 bytes hold 8 KiB, far less than the 4 MiB file.
    ASSERT_EQ(veskSuccess, f.Open(veskDynamicContainerCreate, 2));
    constexpr uint32_t kSize = 4 << 20;
    std::vector<unsigned char> data(kSize);
    // The multiplication repeats every 256 bytes, so the shifted term adds 1 for each 4096-byte
    // page: byte 0 is 0 and byte 4096 is 1. Data from a neighbouring page therefore does not
    // compare equal.
    for (uint32_t i = 0; i < kSize; ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    ASSERT_EQ(veskSuccess, f.c->ReserveAndWriteFile(K(7), data.data(), kSize));

    int deferred = 0;
    // A fatal failure inside the helper returns only from the helper; the macro makes this test
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(probes::RaceSyncAndAsyncReads(*f.c, K(7), data.data(), deferred));
    // The overlap depends on timing. With no deferred completion the case was not exercised, so
    // the run is reported as skipped rather than passed.
    if (deferred == 0) GTEST_SKIP() << "no completion met a synchronous read in time";
    f.c.reset();
}

}  // namespace
