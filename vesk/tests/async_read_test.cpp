// The file read operation over a memory container of fixture files: whole files and spans through
// the read queue, the decoded-data cache in front, the checks, and what a read ends with when
// storage lacks or spoils the data with downloads off.
#include "async_state/async_read.h"
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include "async_state/async_header_fetch.h"
#include "async_state/async_state.h"
#include "codec/file_encoder.h"
#include "container/memory_container.h"
#include "file_streamer/decoded_data_cache.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "statsd/metrics.h"
#include "support/fixtures.h"
#include "testlog.h"

namespace {

// Metric lines can arrive on task threads while a test reads the list, so both sides take this
// lock.
std::mutex g_metricsLock;
std::vector<std::string> g_metrics;

// Strips the line feed that ends a statsd line, so tests can compare against plain text such as
// "vesk.x:1|c".
void Metric(void*, veskInstance*, const char* line) {
    std::lock_guard<std::mutex> l(g_metricsLock);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    g_metrics.push_back(text);
}

// Counts exact matches. The list is not cleared between tests, so a test must compare counts taken
// before and after its own reads.
size_t MetricCount(const std::string& line) {
    std::lock_guard<std::mutex> l(g_metricsLock);
    return size_t(std::count(g_metrics.begin(), g_metrics.end(), line));
}

// A ready instance with two task threads, whose container already holds the encoded fixture files.
// The cache is left unconnected, so a test that wants it must enable it and set
// instance.decodedDataCache.
struct Reader {
    veskInstance instance;
    veskMemoryContainer* container;
    veskDecodedDataCache cache;
    const fixtures::Set& set = fixtures::Krne();
    Reader() {
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal));
        container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
        instance.container = container;
        instance.keyGetterFunc = fixtures::KeyGetter;
        instance.keyGetterContext = const_cast<fixtures::Set*>(&set);
        instance.readQueue->Initialize(16);
        // Installed before the first read, because the metrics object takes no lock around its
        // callbacks.
        instance.metrics->SetReportMetricFunc(Metric, nullptr);
        for (const fixtures::File& f : set.files)
            EXPECT_EQ(veskSuccess,
                      container->ReserveAndWriteFile(f.eKey, f.encoded.data(), uint32_t(f.encoded.size())));
    }
    // Members are destroyed in reverse order, so cache goes before instance. Clearing the pointer
    // keeps the instance from reaching a destroyed cache.
    ~Reader() { instance.decodedDataCache = nullptr; }
    // Describes a fixture as a read expects it, with both sizes and the e-spec, which may be null.
    veskFileInfo Info(const fixtures::File& f) {
        veskFileInfo info{};
        info.encodingKey = f.eKey;
        info.eKeySize = 16;
        info.decodedSize = f.decodedSize;
        info.encodedSize = uint32_t(f.encoded.size());
        info.espec = f.ESpecOrNull();
        return info;
    }
    // Starts a span read and waits for it.
    veskResult Read(const veskFileInfo& info, void* out, uint64_t offset, uint32_t size, uint32_t flags,
                    uint32_t& bytes) {
        veskAsyncOp op;
        {
            auto state = instance.async->Start<veskAsyncFileReadState>(nullptr, nullptr);
            // The operation handle is copied out because state leaves scope before the wait below.
            op = state->m_op;
            state->StartRead(info, out, offset, size, veskReadPriorityNormal, flags);
        }
        // A value that no case expects, so a wait that failed to write the count would show up in
        // the checks for 0.
        bytes = 12345;
        return veskAsyncOpGetResult(&instance, op, &bytes);
    }
    // Uses the StartRead overload that takes the buffer's size instead of an offset and a length,
    // so the file must fit as a whole.
    veskResult ReadWhole(const veskFileInfo& info, void* out, uint32_t bufferSize, uint32_t& bytes) {
        veskAsyncOp op;
        {
            auto state = instance.async->Start<veskAsyncFileReadState>(nullptr, nullptr);
            op = state->m_op;
            state->StartRead(info, out, bufferSize, veskReadPriorityNormal, 0);
        }
        return veskAsyncOpGetResult(&instance, op, &bytes);
    }
    // Flips one bit of a stored byte, which is certain to differ from the fixture while the file
    // keeps its length.
    void Corrupt(const fixtures::File& f, uint64_t at) {
        unsigned char b = f.encoded[at] ^ 0x40;
        ASSERT_EQ(veskSuccess, container->WriteFile(f.eKey, &b, at, 1));
    }
};

TEST(AsyncFileRead, WholeFilesAndSpans) {
    Reader r;
    // "many_small" decodes to 9000 bytes, so a read of 500 at 8950 yields 50. In 32 bits, 100 +
    // 0xFFFFFFF0 would wrap to 84 and look like a short span, and an offset of 2^32 would turn
    // into 0; both rows catch such narrowing.
    const struct {
        const char* file;
        uint64_t offset;
        uint32_t size;
        veskResult result;
        uint32_t read;  // 0 with an offset of 0: the whole file
    } cases[] = {
        {"many_small", 0, 0, veskSuccess, 0},
        {"many_small", 250, 1000, veskSuccess, 1000},     // across blocks, off their boundaries
        {"many_small", 8950, 500, veskTruncated, 50},     // cut at the end
        {"many_small", 100, 0xFFFFFFF0u, veskTruncated, 8900},  // offset + size past 2^32
        {"many_small", 9000, 0, veskSuccess, 0},          // at the end, nothing
        {"many_small", 9000, 1, veskInvalidParameter, 0},
        {"many_small", 9001, 0, veskInvalidParameter, 0},
        {"many_small", 1ull << 32, 1, veskInvalidParameter, 0},
        {"mixed", 0, 0, veskSuccess, 0},
        {"mixed", 4000, 9000, veskSuccess, 9000},         // plain, zlib and encrypted blocks
        {"fill_z", 100000, 300000, veskSuccess, 300000},
        {"plain_n", 0, 0, veskSuccess, 0},
        {"plain_n", 10, 100, veskSuccess, 100},           // verified: the whole file, then the span
        {"plain_z", 0, 0, veskSuccess, 0},
        {"plain_e", 0, 0, veskSuccess, 0},
        {"one_z", 0, 0, veskSuccess, 0},
        {"plain_z", 5, 10, veskInvalidParameter, 0},      // a span of a whole-file encoding
        {"encrypted_all", 20000, 100, veskSuccess, 100},
    };
    for (const auto& c : cases) {
        const fixtures::File& f = r.set.Get(c.file);
        SCOPED_TRACE(std::string(c.file) + " @" + std::to_string(c.offset) + "+" + std::to_string(c.size));
        // The 16 extra bytes keep out[read] inside the buffer even after a whole-file read, and
        // the 0xCC fill reveals a write past the range.
        std::vector<unsigned char> out(f.decodedSize + 16, 0xCC);
        uint32_t read = 0;
        ASSERT_EQ(c.result, r.Read(r.Info(f), out.data(), c.offset, c.size, 0, read));
        if (c.result != veskSuccess && c.result != veskTruncated) {
            EXPECT_EQ(0u, read);
            continue;
        }
        // A zero in the table stands for the whole file just at offset 0. The row at offset 9000
        // also has zero, and there it really means that no bytes are read.
        const uint32_t expected = c.read == 0 && c.offset == 0 ? f.decodedSize : c.read;
        ASSERT_EQ(expected, read);
        EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + c.offset, read));
        EXPECT_EQ(0xCC, out[read]);  // nothing past the range
    }
    // Whole-file forms want room for all of it.
    const fixtures::File& f = r.set.Get("many_small");
    // Exactly the decoded size with nothing to spare: one byte less must be refused, and this much
    // must be enough.
    std::vector<unsigned char> out(f.decodedSize);
    uint32_t read = 0;
    // Clears earlier messages so that the match below can come from the next read alone.
    testlog::Clear();
    EXPECT_EQ(veskBufferTooSmall, r.ReadWhole(r.Info(f), out.data(), f.decodedSize - 1, read));
    EXPECT_TRUE(testlog::Contains("with buffer smaller than cSize. Expected 9000, but got 8999."));
    EXPECT_EQ(veskSuccess, r.ReadWhole(r.Info(f), out.data(), f.decodedSize, read));
    EXPECT_EQ(f.decodedSize, read);
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data(), f.decodedSize));
}

TEST(AsyncFileRead, ASpanAfterANonAlignedOneComesFromTheCache) {
    Reader r;
    r.cache.SetEnabled(true);
    r.instance.decodedDataCache = &r.cache;
    const fixtures::File& f = r.set.Get("fill_z");  // 256 KiB blocks
    std::vector<unsigned char> out(8192);
    uint32_t read = 0;
    // Ends at byte 4000, inside the first 256 KiB block, so the rest of that block has been
    // decoded too and can be cached.
    ASSERT_EQ(veskSuccess, r.Read(r.Info(f), out.data(), 1000, 3000, 0, read));
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + 1000, 3000));
    // Wholly inside the cached tail: storage is not touched.
    ASSERT_EQ(veskSuccess, r.container->RemoveFileSpan(f.eKey, 0, uint32_t(f.encoded.size())));
    // Starts where the first read stopped and ends at 8096, still within the first block. With the
    // stored bytes gone, success proves that the cache served it.
    ASSERT_EQ(veskSuccess, r.Read(r.Info(f), out.data(), 4000, 4096, 0, read));
    EXPECT_EQ(4096u, read);
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + 4000, 4096));
    // Partly cached: the front from the cache, the rest from storage, which lacks it now.
    EXPECT_EQ(veskNotAvailable, r.Read(r.Info(f), out.data(), 1 << 18, 8192, 0, read));
}

TEST(AsyncFileRead, MissingAndCorruptDataWithDownloadsOff) {
    Reader r;
    const fixtures::File& f = r.set.Get("many_small");
    std::vector<unsigned char> out(f.decodedSize);
    uint32_t read = 0;
    unsigned hs = 0;
    veskResult parsed;
    // The header is parsed here to find where a given block starts in the encoded file.
    veskEncodingHeader* h =
        veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true, hs, &parsed);
    ASSERT_NE(nullptr, h);
    uint32_t at = h->HeaderSize();
    // Block data follows the header without gaps, so adding the first 40 encoded sizes gives the
    // start of the block with index 40.
    for (uint32_t i = 0; i < 40; ++i) at += h->blocks[i].encodedSize;
    veskEncodingHeaderDestroy(h);
    // The third byte of that block, so the header and the blocks in front of it stay intact.
    r.Corrupt(f, at + 2);
    // The same result is expected with and without the local-only flag, and again on the second
    // pass over the same damaged file.
    for (uint32_t flags : {0u, uint32_t{veskReadFlagLocalOnly}}) {
        SCOPED_TRACE(flags);
        testlog::Clear();
        EXPECT_EQ(veskNeedsRepair, r.Read(r.Info(f), out.data(), 0, 0, flags, read));
        EXPECT_EQ(0u, read);
        EXPECT_TRUE(testlog::Contains("while streaming is disabled. Error (8)"));
    }
    // Blocks before the corrupt one are fine.
    EXPECT_EQ(veskSuccess, r.Read(r.Info(f), out.data(), 0, 3000, 0, read));
    // The first 3000 bytes come from blocks before the damaged one, so a bad block must not fail
    // reads that do not need it.
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data(), 3000));
    // Not stored at all.
    ASSERT_EQ(veskSuccess, r.container->RemoveFile(r.set.Get("one_z").eKey));
    EXPECT_EQ(veskNotAvailable, r.Read(r.Info(r.set.Get("one_z")), out.data(), 0, 0, 0, read));
}

TEST(AsyncFileRead, NarrowStartCallsBackOnce) {
    Reader r;
    const fixtures::File& f = r.set.Get("mixed");
    std::vector<unsigned char> out(f.decodedSize);
    struct Seen {
        // Atomic because the callback may run on a different thread from the one that checks the
        // values.
        std::atomic<int> calls{0};
        std::atomic<int> result{-1};
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches seen
    // through the context. seen must outlive the operation, which the wait below ensures.
    veskAsyncFileReadState* state = veskAsyncStartFileRead(
        &r.instance,
        [](void* context, veskAsyncOp, veskResult result) {
            auto* s = static_cast<Seen*>(context);
            // Stored before the call count is raised, so a thread that sees the count also sees
            // the result.
            s->result = int(result);
            s->calls.fetch_add(1);
        },
        &seen);
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(veskSuccess, state->StartRead(r.Info(f), out.data(), 0, 0, veskReadPriorityHigh, 0));
    // Copied before Unlock, after which the test no longer touches state and works with the handle
    // alone.
    const veskAsyncOp op = state->operation;
    state->Unlock();
    uint32_t bytes = 0;
    EXPECT_EQ(veskSuccess, veskAsyncWaitFileRead(&r.instance, op, &bytes));
    EXPECT_EQ(f.decodedSize, bytes);
    // Checked right after the wait, so the test also requires that the callback has run by the
    // time the wait returns.
    EXPECT_EQ(1, seen.calls.load());
    EXPECT_EQ(int(veskSuccess), seen.result.load());
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data(), f.decodedSize));
}

// A header of 300 entries is longer than the 4 KiB estimate when the e-spec does not size it.
TEST(AsyncHeaderFetch, AHeaderLongerThanTheEstimateIsReadTwice) {
    Reader r;
    std::vector<unsigned char> source(30000);
    // i * 7 alone repeats every 256 bytes; the added i / 300 breaks that pattern, so data from a
    // wrong offset is likely to be noticed.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 300);
    void* encoded = nullptr;
    unsigned encodedSize = 0;
    veskKey eKey{};
    // The spec cuts the 30000 bytes into 300 blocks of 100. At 12 bytes plus 24 per entry the
    // header takes 12 + 300 * 24 = 7212 bytes, more than 4096.
    ASSERT_EQ(veskSuccess, veskFileEncode(source.data(), uint32_t(source.size()), "b:{100*300=n}", encoded,
                                          encodedSize, eKey, veskFileEncodeFlagNone, nullptr, nullptr));
    ASSERT_EQ(veskSuccess, r.container->ReserveAndWriteFile(eKey, encoded, encodedSize));
    veskFileEncodeFree(encoded);
    veskFileInfo info{};
    info.encodingKey = eKey;
    info.eKeySize = 16;
    info.decodedSize = uint32_t(source.size());
    info.encodedSize = encodedSize;
    // With an e-spec the header's size could be worked out in advance, so leaving it null is what
    // forces the estimate.
    info.espec = nullptr;
    const std::string metric = "vesk.read_file.header_read.too_small:1|c";
    // Other tests may have added the same line to the shared list, so the checks look at the
    // increase.
    const size_t before = MetricCount(metric);
    std::vector<unsigned char> out(1000);
    uint32_t read = 0;
    // The span runs from 12345 to 13345, so it starts and ends inside blocks and needs several
    // block entries from the header.
    ASSERT_EQ(veskSuccess, r.Read(info, out.data(), 12345, 1000, 0, read));
    EXPECT_EQ(1000u, read);
    EXPECT_EQ(0, std::memcmp(out.data(), source.data() + 12345, 1000));
    EXPECT_EQ(before + 1, MetricCount(metric));
    // Cached now: no more header reads.
    ASSERT_EQ(veskTruncated, r.Read(info, out.data(), 29500, 1000, 0, read));
    EXPECT_EQ(500u, read);
    EXPECT_EQ(0, std::memcmp(out.data(), source.data() + 29500, 500));
    // The count is unchanged by the second read, which shows that the header was not fetched
    // again. That read also ran into the end: 30000 - 29500 leaves 500 bytes.
    EXPECT_EQ(before + 1, MetricCount(metric));
}

// Stored bytes that claim a header of 16 million entries never size a buffer: the header is bad.
TEST(AsyncHeaderFetch, AForgedBlockCountIsABadHeader) {
    Reader r;
    std::vector<unsigned char> forged(4096, 0);
    // The declared size agrees with the entry count below, 12 + 16777215 * 24 = 402653172 bytes,
    // so the two fields do not contradict each other. What exposes the claim is that the file
    // holds just 4096 bytes.
    const uint32_t declared = 12 + 0xFFFFFFu * 24;
    std::memcpy(forged.data(), "KRNE", 4);
    // The size is stored big-endian, most significant byte first.
    forged[4] = uint8_t(declared >> 24);
    forged[5] = uint8_t(declared >> 16);
    forged[6] = uint8_t(declared >> 8);
    forged[7] = uint8_t(declared);
    forged[8] = 0x0F;
    // The three count bytes are all ones, giving the 0xFFFFFF entries used in the declared size.
    forged[9] = forged[10] = forged[11] = 0xFF;
    veskFileInfo info{};
    // The key is the MD5 of the forged bytes themselves, so the file matches its key and the fault
    // lies purely in its header.
    info.encodingKey = fixtures::Md5(forged.data(), forged.size());
    info.eKeySize = 16;
    info.decodedSize = 1u << 24;
    info.encodedSize = uint32_t(forged.size());
    ASSERT_EQ(veskSuccess, r.container->ReserveAndWriteFile(info.encodingKey, forged.data(), info.encodedSize));

    // Declared outside the inner scope because the fetch takes it by reference and may still be
    // running when fetch goes out of scope.
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> entry;
    veskAsyncOp op;
    {
        auto fetch = r.instance.async->Start<veskAsyncFileHeaderFetchState>(nullptr, nullptr);
        op = fetch->m_op;
        fetch->Start(info, entry, false, 1, 0, nullptr, false);
    }
    EXPECT_EQ(veskDataError, veskAsyncOpGetResult(&r.instance, op, nullptr));
    // Looked at after the wait, when the operation has ended; a failed fetch must leave it empty.
    EXPECT_FALSE(entry);

    // The read drops the bad file and, with downloads off, has nothing to give.
    std::vector<unsigned char> out(100);
    uint32_t read = 0;
    EXPECT_EQ(veskNotAvailable, r.Read(info, out.data(), 1000, 100, 0, read));
    uint32_t size = 0;
    // Confirms that the read removed the file from the container, so the bad header cannot be met
    // there again.
    EXPECT_EQ(veskNotFound, r.container->GetFileSize(info.encodingKey, size));
}

}  // namespace
