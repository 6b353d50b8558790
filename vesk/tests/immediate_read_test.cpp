// Immediate reads of files from the independent fixture writer (tools/krne_fixtures) held in a
// memory container: whole files and spans, cut and empty ranges, corrupt data removed, missing keys,
// and the decoded-data cache.
#include "file_streamer/immediate_read.h"
#include <gtest/gtest.h>
#include <vesk/encoding_header_cache.h>
#include "container/memory_container.h"
#include "file_streamer/decoded_data_cache.h"
#include "file_streamer/scratch_buffer_pool.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "testlog.h"

namespace {

struct Reader {
    veskMemoryContainer* container;
    veskDecodedDataCache cache;
    veskScratchBufferPool scratch;
    veskEncodingHeaderCache headers{16};
    veskBlockingReadServices services;
    const fixtures::Set& set = fixtures::Krne();
    Reader() {
        container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
        services.storage.container = container;
        services.storage.scratchPool = &scratch;
        services.storage.keyGetterFunc = fixtures::KeyGetter;
        services.storage.keyGetterContext = const_cast<fixtures::Set*>(&set);
        services.headerCache = &headers;
        for (const fixtures::File& f : set.files)
            EXPECT_EQ(veskSuccess,
                      container->ReserveAndWriteFile(f.eKey, f.encoded.data(), uint32_t(f.encoded.size())));
    }
    ~Reader() { g_veskPersistentMemoryAllocator.Delete(container); }
    veskFileInfo Info(const fixtures::File& f) {
        veskFileInfo info{};
        info.encodingKey = f.eKey;
        info.eKeySize = 16;
        info.decodedSize = f.decodedSize;
        info.encodedSize = uint32_t(f.encoded.size());
        info.espec = f.ESpecOrNull();
        return info;
    }
    void Corrupt(const fixtures::File& f, uint64_t at) {
        unsigned char b = f.encoded[at] ^ 0x40;
        ASSERT_EQ(veskSuccess, container->WriteFile(f.eKey, &b, at, 1));
    }
};

// Encoded offset and size of block k of a block file.
veskSpan Block(const veskEncodingHeader& h, uint32_t k) {
    uint32_t offset = h.HeaderSize();
    for (uint32_t i = 0; i < k; ++i) offset += h.blocks[i].encodedSize;
    return {offset, h.blocks[k].encodedSize};
}

TEST(ImmediateRead, RangesOfWholeAndBlockFiles) {
    Reader r;
    const struct {
        const char* file;
        uint64_t offset;
        uint32_t size;
        veskResult result;
        uint32_t read;  // expected count; the bytes are the source's from offset
    } cases[] = {
        {"many_small", 0, 0, veskSuccess, 9000},        // 0: to the end
        {"many_small", 250, 1000, veskSuccess, 1000},   // a span across blocks
        {"many_small", 8950, 500, veskSuccess, 50},     // cut at the end
        {"many_small", 9000, 0, veskSuccess, 0},        // at the end, nothing
        {"many_small", 9000, 1, veskInvalidParameter, 0},
        {"many_small", 9001, 0, veskInvalidParameter, 0},
        {"many_small", 1ull << 32, 1, veskInvalidParameter, 0},
        {"mixed", 0, 0, veskSuccess, 40000},
        {"mixed", 4000, 9000, veskSuccess, 9000},       // plain, zlib and encrypted blocks
        {"fill_z", 100000, 300000, veskSuccess, 300000},
        {"plain_n", 0, 0, veskSuccess, 0},              // sizes from the fixture below
        {"plain_n", 10, 100, veskSuccess, 100},
        {"plain_z", 0, 0, veskSuccess, 0},
        {"plain_e", 0, 0, veskSuccess, 0},
        {"plain_z", 5, 10, veskInvalidParameter, 0},    // a span of a whole-file encoding
        {"encrypted_all", 20000, 100, veskSuccess, 100},
    };
    for (const auto& c : cases) {
        const fixtures::File& f = r.set.Get(c.file);
        SCOPED_TRACE(std::string(c.file) + " @" + std::to_string(c.offset) + "+" + std::to_string(c.size));
        std::vector<unsigned char> out(f.decodedSize + 16, 0xCC);
        uint32_t read = 12345;
        EXPECT_EQ(c.result, veskBlockingRead(r.services, r.Info(f), out.data(), c.offset, c.size, read, 0));
        const uint32_t expected = c.read == 0 && c.result == veskSuccess && c.offset == 0 ? f.decodedSize : c.read;
        if (c.result != veskSuccess) continue;
        ASSERT_EQ(expected, read);
        EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + c.offset, read));
        EXPECT_EQ(0xCC, out[read]);  // nothing past the range
    }
}

TEST(ImmediateRead, CorruptDataLeavesTheContainer) {
    {
        Reader r;
        const fixtures::File& f = r.set.Get("plain_n");
        r.Corrupt(f, 7);
        std::vector<unsigned char> out(f.decodedSize);
        uint32_t read = 0;
        // Without verification the stored bytes come as they are.
        EXPECT_EQ(veskSuccess, veskBlockingRead(r.services, r.Info(f), out.data(), 0, 0, read, 2));
        testlog::Clear();
        EXPECT_EQ(veskNotAvailable, veskBlockingRead(r.services, r.Info(f), out.data(), 0, 0, read, 0));
        EXPECT_TRUE(testlog::Contains("Corrupt uncompressed file for key: " + std::string(veskKeyText(f.eKey).text)));
        uint32_t size = 0;
        EXPECT_EQ(veskNotFound, r.container->GetFileSize(f.eKey, size));  // removed
        EXPECT_EQ(veskNotAvailable, veskBlockingRead(r.services, r.Info(f), out.data(), 0, 0, read, 0));
    }
    for (bool span : {false, true}) {
        SCOPED_TRACE(span ? "span read" : "whole read");
        Reader r;
        const fixtures::File& f = r.set.Get("many_small");
        veskResult parsed;
        unsigned hs = 0;
        veskEncodingHeader* h = veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true,
                                                         hs, &parsed);
        ASSERT_NE(nullptr, h);
        const veskSpan bad = Block(*h, 40);
        r.Corrupt(f, bad.offset + bad.size / 2);
        std::vector<unsigned char> out(f.decodedSize);
        uint32_t read = 0;
        EXPECT_EQ(veskNotAvailable,
                  veskBlockingRead(r.services, r.Info(f), out.data(), span ? 3950 : 0, span ? 200 : 0, read, 0));
        // Only the corrupt block's encoded range went.
        veskSpan missing[4];
        ASSERT_EQ(1u,
                  r.container->GetNonResidentFileSpans(f.eKey, missing, 4, veskSpan{0, uint32_t(f.encoded.size())}));
        EXPECT_EQ(bad, missing[0]);
        EXPECT_EQ(veskSuccess, veskBlockingRead(r.services, r.Info(f), out.data(), 0, 4000, read, 0));
        veskEncodingHeaderDestroy(h);
    }
}

TEST(ImmediateRead, MissingKeysAndEncodings) {
    Reader r;
    const fixtures::File& f = r.set.Get("unknown_key");
    std::vector<unsigned char> out(f.decodedSize);
    uint32_t read = 0;
    testlog::Clear();
    EXPECT_EQ(veskMissingEncryptionKey, veskBlockingRead(r.services, r.Info(f), out.data(), 0, 0, read, 0));
    EXPECT_TRUE(testlog::Contains("Missing decryption key for file: " + std::string(veskKeyText(f.eKey).text)));
    EXPECT_EQ(veskMissingEncryptionKey, veskBlockingRead(r.services, r.Info(f), out.data(), 1200, 10, read, 0));
    EXPECT_EQ(veskSuccess, veskBlockingRead(r.services, r.Info(f), out.data(), 2100, 10, read, 0));
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + 2100, 10));
    EXPECT_TRUE(r.container->IsFileResident(f.eKey));  // a missing key is no corruption

    veskFileInfo info = r.Info(r.set.Get("plain_n"));
    info.espec = nullptr;
    EXPECT_EQ(veskNotFound, veskBlockingRead(r.services, info, out.data(), 0, 0, read, 0));
    info.espec = "q";
    EXPECT_EQ(veskUnknownFailure, veskBlockingRead(r.services, info, out.data(), 0, 0, read, 0));
    info = r.Info(r.set.Get("plain_n"));
    veskFileInfo absent = info;
    absent.encodingKey.bytes[0] ^= 1;
    EXPECT_EQ(veskNotAvailable, veskBlockingRead(r.services, absent, out.data(), 0, 0, read, 0));
    EXPECT_EQ(veskNotAvailable, veskBlockingRead(r.services, absent, out.data(), 0, 0, read, 2));
}

TEST(ImmediateRead, SequentialSpanReadsComeFromTheCache) {
    Reader r;
    r.cache.SetEnabled(true);
    r.services.decodedDataCache = &r.cache;
    const fixtures::File& f = r.set.Get("fill_z");  // 256 KiB blocks
    std::vector<unsigned char> out(4096);
    uint32_t read = 0;
    ASSERT_EQ(veskSuccess, veskBlockingRead(r.services, r.Info(f), out.data(), 1000, 3000, read, 0));
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + 1000, 3000));
    // The stored bytes go; the rest of the block is still at hand.
    ASSERT_EQ(veskSuccess, r.container->RemoveFileSpan(f.eKey, 0, uint32_t(f.encoded.size())));
    ASSERT_EQ(veskSuccess, veskBlockingRead(r.services, r.Info(f), out.data(), 4000, 4096, read, 0));
    EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + 4000, 4096));
    // Before the cached range it must read again.
    EXPECT_EQ(veskNotAvailable, veskBlockingRead(r.services, r.Info(f), out.data(), 500, 10, read, 0));
    r.services.decodedDataCache = nullptr;
}

TEST(DecodedDataCache, KeepsSixteenRangesAndDropsTheLeastRecent) {
    veskDecodedDataCache cache;
    unsigned char out[8];
    veskKey k{};
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    cache.CacheData(k, bytes, 0, 8);
    EXPECT_EQ(0u, cache.CopyCachedSpan(k, out, 0, 8));  // disabled
    cache.SetEnabled(true);
    for (unsigned i = 0; i < 16; ++i) {
        k.bytes[0] = static_cast<unsigned char>(i);
        cache.CacheData(k, bytes, 100, 8);
    }
    k.bytes[0] = 0;
    EXPECT_EQ(3u, cache.CopyCachedSpan(k, out, 105, 10));  // key 0 is now the most recent
    EXPECT_EQ(6, out[0]);
    EXPECT_EQ(0u, cache.CopyCachedSpan(k, out, 99, 1));
    EXPECT_EQ(0u, cache.CopyCachedSpan(k, out, 108, 1));
    k.bytes[0] = 16;
    cache.CacheData(k, bytes, 0, 8);  // replaces key 1, the least recently used
    EXPECT_EQ(8u, cache.CopyCachedSpan(k, out, 0, 8));
    k.bytes[0] = 1;
    EXPECT_EQ(0u, cache.CopyCachedSpan(k, out, 100, 8));
    k.bytes[0] = 0;
    EXPECT_EQ(8u, cache.CopyCachedSpan(k, out, 100, 8));
    // A new range of a cached key replaces it.
    const unsigned char other[4] = {9, 9, 9, 9};
    cache.CacheData(k, other, 200, 4);
    EXPECT_EQ(0u, cache.CopyCachedSpan(k, out, 100, 8));
    EXPECT_EQ(4u, cache.CopyCachedSpan(k, out, 200, 8));
}

TEST(ScratchBufferPool, PagesReserveAndDedicatedBuffers) {
    veskScratchBufferPool pool;
    const _veskScratchPageHeader* reserve = pool.ReservePage();
    ASSERT_NE(nullptr, reserve);
    ASSERT_EQ(reserve, pool.CurrentPage());
    void* a = pool.AcquireScratchBuffer(65488);  // with its header: 65 504 used
    EXPECT_EQ(65504u, reserve->used);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 16);
    // 65 600 bytes do not fit, and the page has used less than they need: a buffer of their own.
    void* b = pool.AcquireScratchBuffer(65600);
    EXPECT_EQ(reserve, pool.CurrentPage());
    EXPECT_EQ(65504u, reserve->used);
    EXPECT_EQ(1u, reserve->bufferCount);
    pool.ReleaseScratchBuffer(b);
    void* c = pool.AcquireScratchBuffer(4496);  // 70 016 used
    EXPECT_EQ(70016u, reserve->used);
    // Now the page has used more than they need: a new current page.
    void* d = pool.AcquireScratchBuffer(65600);
    const _veskScratchPageHeader* second = pool.CurrentPage();
    EXPECT_NE(reserve, second);
    EXPECT_EQ(65616u, second->used);
    // Above 131 024 bytes always a buffer of its own.
    void* big = pool.AcquireScratchBuffer(131025);
    EXPECT_EQ(second, pool.CurrentPage());
    EXPECT_EQ(65616u, second->used);
    std::memset(big, 1, 131025);
    std::memset(d, 2, 65600);
    std::memset(a, 3, 65488);
    std::memset(c, 4, 4496);
    pool.ReleaseScratchBuffer(big);
    pool.ReleaseScratchBuffer(nullptr);
    // The last buffer of the current page frees it; the reserve serves again.
    pool.ReleaseScratchBuffer(d);
    EXPECT_EQ(reserve, pool.CurrentPage());
    pool.ReleaseScratchBuffer(a);
    EXPECT_EQ(70016u, reserve->used);
    pool.ReleaseScratchBuffer(c);
    EXPECT_EQ(0u, reserve->used);
    EXPECT_EQ(0u, reserve->bufferCount);
    // Many small buffers from several threads come back whole (the sanitizers see the rest).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 2000; ++i) {
                const size_t size = size_t(1 + (i * 7919 + t * 104729) % 40000);
                auto* p = static_cast<unsigned char*>(pool.AcquireScratchBuffer(size));
                ASSERT_NE(nullptr, p);
                std::memset(p, t, size);
                pool.ReleaseScratchBuffer(p);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0u, reserve->bufferCount);
}

}  // namespace
