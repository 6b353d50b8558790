// The residency store shared by two processes as loose-file storage opens it, and the hard-link
// store over a trie-directory container, each checked against the storage library's own answers.
#include "container/residency_container.h"
#include <gtest/gtest.h>
#include <qelt/residency_container.h>
#include <qelt/trie_directory.h>
#include <vesk/memory.h>
#include "container/dynamic_container.h"
#include "statsd/metrics.h"

#include <poll.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "statsd/metrics.h"
#include "support/container_probes.h"
#include "support/qelt_fixtures.h"
#include "testlog.h"

namespace {

// Byte i is n * 13 + i * 7 + 1 modulo 256, so K(1) begins 0e 15 1c in hex. Different small n give
// different first bytes.
veskLooseFileStorageKey K(unsigned n) {
    veskLooseFileStorageKey k;
    for (int i = 0; i < 16; ++i) k.bytes[i] = static_cast<unsigned char>(n * 13 + i * 7 + 1);
    return k;
}

// Views the same 16 bytes as the storage library's key type without a copy. It depends on both
// types having the same layout, and the reference is good only as long as k lives.
const qelKey128& Q(const veskLooseFileStorageKey& k) {
    return reinterpret_cast<const qelKey128&>(k);
}

using probes::CountLines;
using probes::Metrics;

// Bounds the wait for the child: a timeout gives an empty string, so the comparison in the test
// fails instead of the test hanging.
std::string ReceiveWithin(const qeltest::Child& child, int seconds) {
    struct pollfd p {child.fromChild, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) != 1) return "";
    return child.Receive();
}

// Ends a child that is still around when the test returns early, which would otherwise wait for a
// line that never comes.
struct ChildGuard {
    qeltest::Child& c;
    ~ChildGuard() {
        if (c.pid > 0) {
            c.Kill(SIGKILL);
            c.Wait();
        }
    }
};

// The child records K(1) and keeps its store open while the parent opens the same folder and
// records K(2). After both have closed, a third store must show the work of each.
TEST(ResidencyContainer, TwoProcessesOpenItAsLooseFileStorageDoes) {
    qeltest::TempDir dir;
    // Forked before this process has any thread.
    qeltest::Child other = qeltest::Fork([&](int in, int out) {
        veskMetrics forwarder{nullptr};
        veskResidencyContainer store(forwarder);
        // Each failing step returns its own exit code, so the status tells which call went wrong.
        if (store.Initialize({veskDynamicContainerOpenOrCreate, dir.Path().c_str(), nullptr}) != veskSuccess) return 1;
        // With false the file is reserved but holds nothing yet; with true, as for K(2) below, it
        // counts as resident at once.
        if (store.ReserveFile(K(1), 5000, false) != veskSuccess) return 2;
        if (store.UpdateResidency(K(1), {0, 1000}, true) != veskSuccess) return 3;
        // Sent only after the updates, so the parent starts with K(1) recorded and the store still
        // open here.
        qeltest::WriteLine(out, "open");
        // Blocks with the store open until the parent has finished its own part.
        qeltest::ReadLine(in);
        store.Terminate();
        return 0;
    });
    ChildGuard guard{other};
    ASSERT_EQ("open", ReceiveWithin(other, 120));
    veskMetrics forwarder{nullptr};
    Metrics metrics;
    forwarder.SetReportMetricFunc(&Metrics::On, &metrics);
    {
        // The inner scope ends this store before the child is told to close, so neither process
        // has it open when it is opened again below.
        veskResidencyContainer store(forwarder);
        ASSERT_EQ(veskSuccess, store.Initialize({veskDynamicContainerOpenOrCreate, dir.Path().c_str(), nullptr}));
        ASSERT_EQ(veskSuccess, store.ReserveFile(K(2), 300, true));
        EXPECT_TRUE(store.IsFileResident(K(2)));
    }
    other.Send("close");
    // Exit code 0 confirms that each of the child's steps succeeded, and waiting ensures that its
    // store is closed.
    EXPECT_EQ(0, other.Wait());

    veskResidencyContainer store(forwarder);
    ASSERT_EQ(veskSuccess, store.Initialize({veskDynamicContainerOpenOrCreate, dir.Path().c_str(), nullptr}));
    qelResidencyContainer* q = store.Storage();
    // What each process recorded is there, and the storage agrees.
    EXPECT_TRUE(store.IsFileReserved(K(1)));
    EXPECT_TRUE(store.IsFileSpanResident(K(1), {0, 1000}));
    EXPECT_FALSE(store.IsFileResident(K(1)));
    EXPECT_EQ(qelResult::NotResident, qelResidencyIsFileResident(q, Q(K(1))));
    EXPECT_EQ(qelResult::Success, qelResidencyIsFileResident(q, Q(K(2))));
    veskSpan64 spans[4];
    ASSERT_EQ(1u, store.GetNonResidentFileSpans(K(1), spans, 4, {0, 5000}));
    // Spans are offset and length: with bytes 0 to 999 of 5000 present, the gap starts at 1000 and
    // is 4000 long.
    EXPECT_EQ((veskSpan64{1000, 4000}), spans[0]);
    ASSERT_EQ(1u, store.GetResidentFileSpans(K(1), spans, 4, {0, 5000}));
    EXPECT_EQ((veskSpan64{0, 1000}), spans[0]);
    // An unknown key is missing as a whole, counted even without room.
    EXPECT_EQ(1u, store.GetNonResidentFileSpans(K(9), spans, 4, {7, 1ull << 40}));
    EXPECT_EQ((veskSpan64{7, 1ull << 40}), spans[0]);
    // With no room for spans the call still returns the count, so a caller can ask for the number
    // first.
    EXPECT_EQ(1u, store.GetNonResidentFileSpans(K(9), nullptr, 0, {7, 8}));
    EXPECT_EQ(0u, store.GetResidentFileSpans(K(9), spans, 4, {7, 8}));
    ocVector<veskLooseFileStorageKey> keys(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(veskSuccess, store.CollectAllKeys(keys));
    // One key from each process; the queries for K(9) must not have created an entry.
    ASSERT_EQ(2u, keys.Size());

    // Reserving again with another size: one warning, one count, a fresh reservation.
    testlog::Clear();
    ASSERT_EQ(veskSuccess, store.ReserveFile(K(1), 6000, false));
    EXPECT_EQ(1u, CountLines("vesk|3|Reallocating loose file '" + std::string(veskLooseKeyText(K(1)).text) +
                             "' due to size mismatch"));
    ASSERT_EQ(1u, metrics.lines.size());
    EXPECT_EQ("vesk.residency_container.reserve.file_already_exists:1|c\n", metrics.lines[0]);
    uint64_t size = 0;
    EXPECT_EQ(qelResult::Success, qelResidencyGetFileSize(q, Q(K(1)), size));
    EXPECT_EQ(6000u, size);
    // The first 1000 bytes were resident before, so even one missing byte at the front shows that
    // the new reservation kept nothing of the old state.
    EXPECT_FALSE(store.IsFileSpanResident(K(1), {0, 1}));
    ASSERT_EQ(veskSuccess, store.ReserveFile(K(1), 6000, false));  // the same size: no reallocation
    EXPECT_EQ(1u, metrics.lines.size());
    EXPECT_EQ(veskSuccess, store.UpdateResidency(K(1), {0, 6000}, true));
    EXPECT_TRUE(store.IsFileResident(K(1)));
    // Clears bytes 10 to 19 in a file that was fully resident, and the storage library is then
    // asked directly.
    EXPECT_EQ(veskSuccess, store.UpdateResidency(K(1), {10, 10}, false));
    EXPECT_EQ(qelResult::NotResident, qelResidencyIsFileSpanResident(q, Q(K(1)), qelFileSpan64{10, 10}));
    EXPECT_EQ(veskSuccess, store.RemoveFile(K(2)));
    EXPECT_EQ(qelResult::NotReserved, qelResidencyIsFileReserved(q, Q(K(2))));
}

// Changes are refused with veskInvalidParameter, queries answer false or zero, and nothing is
// logged for any of them.
TEST(ResidencyContainer, AllZeroKeysNeverReachTheStorage) {
    qeltest::TempDir dir;
    veskMetrics forwarder{nullptr};
    veskResidencyContainer store(forwarder);
    ASSERT_EQ(veskSuccess, store.Initialize({veskDynamicContainerCreate, dir.Path().c_str(), nullptr}));
    const veskLooseFileStorageKey zero(veskKey{});
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, store.ReserveFile(zero, 10, true));
    EXPECT_EQ(veskInvalidParameter, store.UpdateResidency(zero, {0, 10}, true));
    EXPECT_EQ(veskInvalidParameter, store.RemoveFile(zero));
    EXPECT_FALSE(store.IsFileReserved(zero));
    EXPECT_FALSE(store.IsFileResident(zero));
    EXPECT_FALSE(store.IsFileSpanResident(zero, {0, 1}));
    veskSpan64 s[2];
    // Differs from an unknown but valid key, for which the whole requested span is reported as
    // missing.
    EXPECT_EQ(0u, store.GetNonResidentFileSpans(zero, s, 2, {0, 10}));
    EXPECT_EQ(0u, store.GetResidentFileSpans(zero, s, 2, {0, 10}));
    EXPECT_TRUE(testlog::Lines().empty());
    // Asks the storage library itself, past the wrapper, that no entry was made.
    EXPECT_EQ(qelResult::NotReserved, qelResidencyIsFileReserved(store.Storage(), Q(zero)));

    veskResidencyContainer missing(forwarder);
    EXPECT_EQ(veskInvalidParameter, missing.Initialize({0, nullptr, nullptr}));
    EXPECT_TRUE(testlog::Contains("Storage directory is required to initialize the residency container."));
}

// Sets up a hard-link store in its own folder. Member order matters: the store is built with a
// reference to the forwarder, so the forwarder must come first, and the folder is declared before
// both so that it is destroyed last.
struct HardLinks {
    qeltest::TempDir dir;
    aioInstance* aio = nullptr;
    veskMetrics forwarder{nullptr};
    Metrics metrics;
    veskHardLinkContainer store{forwarder};
    HardLinks() {
        aioResult r;
        // Created before Initialize, which takes the pointer.
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        forwarder.SetReportMetricFunc(&Metrics::On, &metrics);
        EXPECT_EQ(veskSuccess, store.Initialize({veskDynamicContainerCreate, dir.Path().c_str(), aio}));
    }
    ~HardLinks() {
        // The store is shut down while the aio instance it was given still exists.
        store.Terminate();
        aioInstanceDestroy(aio);
    }
    // Finds the file behind a key by asking the storage library, so a test can alter it without
    // the store knowing. The root is normalised first, as the path is built from that form.
    std::string PathOf(const veskLooseFileStorageKey& k) {
        char path[1024];
        char root[1024];
        qelTrieDirectoryNormalizeRootPath(root, sizeof root, dir.Path().c_str());
        qelTrieDirectoryGetPath(path, sizeof path, root, Q(k));
        return path;
    }
};

TEST(HardLinkContainer, ReserveWriteReadScanAndReallocate) {
    HardLinks h;
    qelTrieDirectoryContainer* q = h.store.Storage();
    std::vector<unsigned char> data(10000);
    // The values repeat every 256 bytes. 6000 is not a multiple of that, so a second part written
    // or read at the wrong offset would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 3);
    ASSERT_EQ(veskSuccess, h.store.ReserveFile(K(1), 10000));
    EXPECT_TRUE(h.store.IsFileReserved(K(1)));
    EXPECT_FALSE(h.store.IsFileResident(K(1)));
    ASSERT_EQ(veskSuccess, h.store.WriteFile(K(1), data.data(), 0, 6000));
    EXPECT_TRUE(h.store.IsFileSpanResident(K(1), {0, 6000}));
    // Bytes 5000 to 6999 are only half written, and a span counts as resident only when all of it
    // is there.
    EXPECT_FALSE(h.store.IsFileSpanResident(K(1), {5000, 2000}));
    veskSpan s[4];
    ASSERT_EQ(1u, h.store.GetNonResidentFileSpans(K(1), s, 4, {0, 10000}));
    EXPECT_EQ((veskSpan{6000, 4000}), s[0]);
    ASSERT_EQ(veskSuccess, h.store.WriteFile(K(1), data.data() + 6000, 6000, 4000));
    EXPECT_TRUE(h.store.IsFileResident(K(1)));
    EXPECT_EQ(qelResult::Success, qelTrieDirectoryIsFileResident(q, Q(K(1))));
    std::vector<unsigned char> out(10000);
    ASSERT_EQ(veskSuccess, h.store.ReadFile(K(1), out.data(), 0, 10000));
    EXPECT_EQ(data, out);
    // A key that was never reserved gives veskNotFound, while a known file with missing bytes
    // gives veskNotAvailable, as the next read shows.
    EXPECT_EQ(veskNotFound, h.store.ReadFile(K(5), out.data(), 0, 1));
    EXPECT_EQ(veskSuccess, h.store.UpdateResidency(K(1), {100, 100}, false));
    // The read covers bytes 0 to 299 and so runs into the cleared span from 100 to 199, although
    // the data on disk was not touched.
    EXPECT_EQ(veskNotAvailable, h.store.ReadFile(K(1), out.data(), 0, 300));
    EXPECT_EQ(veskSuccess, h.store.UpdateResidency(K(1), {100, 100}, true));

    ASSERT_EQ(veskSuccess, h.store.ReserveFile(K(2), 50));
    // Collects what the scan reports. The lambda captures nothing, so it can serve as a plain
    // callback and reaches this object through the context pointer.
    struct Seen {
        std::vector<std::pair<std::string, uint64_t>> files;
    } seen;
    ASSERT_EQ(veskSuccess, h.store.ScanContainerFiles(
                               [](void* c, const veskLooseFileStorageKey& k, uint64_t size) {
                                   static_cast<Seen*>(c)->files.push_back({veskLooseKeyText(k).text, size});
                               },
                               &seen));
    // K(2) is listed although it was only reserved and never written.
    ASSERT_EQ(2u, seen.files.size());

    testlog::Clear();
    // Asking for 70 bytes where 50 were reserved replaces the reservation, with one warning and
    // one metric.
    ASSERT_EQ(veskSuccess, h.store.ReserveFile(K(2), 70));
    EXPECT_EQ(1u, CountLines("Reallocating loose file '" + std::string(veskLooseKeyText(K(2)).text) + "'"));
    ASSERT_EQ(1u, h.metrics.lines.size());
    EXPECT_EQ("vesk.hard_link_container.reserve.file_already_exists:1|c\n", h.metrics.lines[0]);
    uint64_t size = 0;
    EXPECT_EQ(qelResult::Success, qelTrieDirectoryGetFileSize(q, Q(K(2)), size));
    EXPECT_EQ(70u, size);
    const veskLooseFileStorageKey both[2] = {K(1), K(2)};
    EXPECT_EQ(veskSuccess, h.store.RemoveFiles(both, 2));
    EXPECT_FALSE(h.store.IsFileReserved(K(1)));
    EXPECT_EQ(qelResult::NotReserved, qelTrieDirectoryIsFileReserved(q, Q(K(2))));
}

// The store still believes in 8000 resident bytes after the file has been cut short; the read must
// notice and correct the record.
TEST(HardLinkContainer, TruncatedFileLeavesItsTailNonResident) {
    HardLinks h;
    std::vector<unsigned char> data(8000, 0x33);
    ASSERT_EQ(veskSuccess, h.store.ReserveFile(K(3), 8000));
    ASSERT_EQ(veskSuccess, h.store.WriteFile(K(3), data.data(), 0, 8000));
    // Shortens the file from outside, so the residency data is left as it was.
    ASSERT_EQ(0, std::system(("truncate -s 3000 '" + h.PathOf(K(3)) + "'").c_str()));
    std::vector<unsigned char> out(8000);
    testlog::Clear();
    EXPECT_EQ(veskNotAvailable, h.store.ReadFile(K(3), out.data(), 0, 8000));
    EXPECT_EQ(1u, CountLines("vesk|3|Detected truncated read for key " + std::string(veskLooseKeyText(K(3)).text) +
                             ". Marking file span non resident"));
    // The read found 3000 bytes, so bytes 3000 to 7999 lose their residency and the front stays
    // readable.
    EXPECT_FALSE(h.store.IsFileSpanResident(K(3), {3000, 5000}));
    EXPECT_TRUE(h.store.IsFileSpanResident(K(3), {0, 3000}));
    EXPECT_EQ(veskSuccess, h.store.ReadFile(K(3), out.data(), 0, 3000));
}

TEST(HardLinkContainer, LinksAreUnsupportedAndZeroKeysRefused) {
    HardLinks h;
    qeltest::TempDir install;
    EXPECT_EQ(veskNotSupported,
              veskHardLinkContainer::AreHardLinksSupported(h.dir.Path().c_str(), install.Path().c_str()));
    ASSERT_EQ(veskSuccess, h.store.ReserveFile(K(4), 10));
    const unsigned char ten[10] = {};
    // The file is completely written first, so missing data cannot be the reason for the refused
    // link.
    ASSERT_EQ(veskSuccess, h.store.WriteFile(K(4), ten, 0, 10));
    EXPECT_EQ(veskNotSupported, h.store.CreateHardLink(install.Join("a").c_str(), K(4)));
    EXPECT_FALSE(h.store.HardLinkExists(K(4), install.Join("a").c_str()));
    const char* paths[1] = {"a"};
    bool flags[1] = {true};
    EXPECT_EQ(veskNotSupported, h.store.HardLinksExist(K(4), install.Path().c_str(), paths, flags, 1));
    const veskLooseFileStorageKey zero(veskKey{});
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, h.store.ReserveFile(zero, 10));
    // flags serves here as a mere one-byte buffer; the key must be refused before it is used.
    EXPECT_EQ(veskInvalidParameter, h.store.WriteFile(zero, flags, 0, 1));
    EXPECT_EQ(veskInvalidParameter, h.store.ReadFile(zero, flags, 0, 1));
    EXPECT_EQ(veskInvalidParameter, h.store.CreateHardLink(install.Join("b").c_str(), zero));
    EXPECT_EQ(veskInvalidParameter, h.store.RemoveFile(zero));
    EXPECT_FALSE(h.store.IsFileReserved(zero));
    EXPECT_FALSE(h.store.HardLinkExists(zero, "x"));
    // Refusing such a key is silent, in contrast to the missing folder below, which is logged.
    EXPECT_TRUE(testlog::Lines().empty());
    veskHardLinkContainer missing(h.forwarder);
    EXPECT_EQ(veskInvalidParameter, missing.Initialize({0, nullptr, nullptr}));
    EXPECT_TRUE(testlog::Contains("Storage directory is required to initialize the hard link container."));
}

}  // namespace
