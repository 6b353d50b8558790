// The block cache and write-verify layers of plain files, against a model file written with pwrite
// and through a probe layer that counts, fails or corrupts what passes below them.
#include <fcntl.h>
#include <zlib.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "FileTestUtil.h"
#include "Ostrel/StrovaLayers.h"

using namespace System_Strova;
using Ostrel::Strova::SvaHandleRecord;

namespace {

#ifdef PARLON_SANITIZE
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

constexpr int64_t k_mib = 1 << 20;
constexpr int32_t k_mode = 0x100F;

// What reached the layer below the verify layer.
struct Probe {
    std::vector<std::pair<int64_t, int32_t>> reads, writes;
    bool flipReads = false;
    bool failWrites = false;
};
Probe s_probe;

bool probe_read(Svasystem* layer, SvaParams* p) {
    s_probe.reads.emplace_back(p->position, p->count);
    if (!PassOn(layer, p)) return false;
    if (s_probe.flipReads && p->count > 0) static_cast<uint8_t*>(p->buffer)[p->count / 2] ^= 0x01;
    return true;
}

bool probe_write(Svasystem* layer, SvaParams* p) {
    s_probe.writes.emplace_back(p->position, p->count);
    return !s_probe.failWrites && PassOn(layer, p);
}

const Svasystem s_probestack = {0, nullptr,
                                {nullptr, nullptr, probe_read, probe_write, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr}};

class ArchiveCache : public filetest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        s_probe = Probe{};
        m_stack = s_nullstack;
        Push(&m_stack, s_basestack);
        Push(&m_stack, s_probestack);
        Push(&m_stack, s_verifystack);
        Push(&m_stack, s_cachestack);
    }
    void TearDown() override {
        ClearStack(&m_stack);
        ScratchDir::TearDown();
    }

    // A plain file on the probed stack: base, probe, verify, cache.
    SvaHandleRecord* OpenProbed(const std::string& path) {
        const size_t length = path.size() + 1;
        void* memory = std::calloc(1, sizeof(SvaHandleRecord) + length);
        SvaHandleRecord* r = new (memory) SvaHandleRecord();
        std::memcpy(r->Name(), path.c_str(), length);
        r->stack = &m_stack;
        SvaParams p{};
        p.operation = Ostrel::Strova::k_open;
        p.record = r;
        p.name = r->Name();
        p.flags = k_mode;
        if (!Call(&m_stack, &p)) {
            std::free(memory);
            return nullptr;
        }
        r->refCount = 1;
        return r;
    }

    static bool Close(SvaHandleRecord* r) {
        SvaParams p{};
        p.operation = Ostrel::Strova::k_close;
        p.record = r;
        const bool ok = Call(r->stack, &p);
        std::free(r);
        return ok;
    }

    static std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
        std::vector<uint8_t> b(n);
        std::mt19937 rng(seed);
        for (uint8_t& x : b) x = uint8_t(rng());
        return b;
    }

    void MakeFile(const std::string& path, const std::vector<uint8_t>& data) {
        WriteText(path, std::string(data.begin(), data.end()));
    }

    Svasystem m_stack;
};

// Random reads and writes of random sizes through cache and verify, beside a model written with
// pwrite: every read equals the model, and after close the files are equal.
TEST_F(ArchiveCache, RandomAccessMatchesPwriteModel) {
    const int rounds = k_sanitized ? 60 : 300;
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::string path = Path("cached"), model = Path("model");
        const std::vector<uint8_t> initial = Pattern(size_t(seed == 2 ? 0 : 2 * k_mib + 4321), seed);
        MakeFile(path, initial);
        MakeFile(model, initial);
        const int fd = ::open(model.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        SvaHandleRecord* file = OpenDiskFile(path.c_str(), 0xC0, k_mode);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(GetCacheData(file), nullptr);
        ASSERT_NE(GetVerifyData(file), nullptr);
        std::mt19937 rng(seed * 77);
        int64_t size = int64_t(initial.size());
        for (int i = 0; i < rounds; ++i) {
            // Sizes from a few bytes to a few blocks, positions around block edges and the end.
            const int64_t length = rng() % 4 == 0 ? int64_t(rng() % (3 * k_mib)) : int64_t(rng() % 5000);
            int64_t position = int64_t(rng() % (6 * k_mib));
            if (rng() % 3 == 0) position = (position / k_mib) * k_mib - int64_t(rng() % 16);
            if (rng() % 5 == 0) position = size - int64_t(rng() % 100);
            position = std::max<int64_t>(0, position);
            const uint32_t op = rng() % 10;
            if (op < 5) {
                const std::vector<uint8_t> data = Pattern(size_t(length), rng());
                ASSERT_TRUE(Write(file, data.data(), position, int32_t(length))) << i;
                ASSERT_EQ(::pwrite(fd, data.data(), size_t(length), position), length);
                size = std::max(size, position + length);
            } else if (op < 9) {
                if (position > size) position = size;
                std::vector<uint8_t> got(size_t(length) + 1, 0xEE), want(size_t(length), 0);
                int32_t count = int32_t(length);
                ASSERT_TRUE(Read(file, got.data(), position, &count)) << i;
                const ssize_t n = ::pread(fd, want.data(), size_t(length), position);
                ASSERT_EQ(count, n) << i;
                got.resize(size_t(count));
                want.resize(size_t(count));
                ASSERT_EQ(got, want) << "read " << i << " at " << position << " of " << length;
            } else {
                const int64_t to = int64_t(rng() % uint64_t(size + k_mib));
                ASSERT_TRUE(SetFileSize(file, to));
                ASSERT_EQ(::ftruncate(fd, to), 0);
                size = to;
            }
            int64_t reported = -1;
            ASSERT_TRUE(GetFileSize(file, &reported));
            ASSERT_EQ(reported, size);
        }
        uint64_t block = 0;
        EXPECT_FALSE(GetVerifyData(file)->table.FindKnownChecksum(&block)) << "every written block checked";
        file->Release();
        ::close(fd);
        EXPECT_EQ(Run("cmp '" + path + "' '" + model + "'"), 0) << seed;
    }
}

TEST_F(ArchiveCache, FifthBlockEvictsTheLeastRecentlyUsed) {
    const std::string path = Path("five");
    MakeFile(path, Pattern(size_t(8 * k_mib), 5));
    SvaHandleRecord* file = OpenProbed(path);
    ASSERT_NE(file, nullptr);
    CacheData* c = GetCacheData(file);
    uint8_t byte = 0xA5;
    // Block 0 written (dirty), then blocks 1 to 3 read, then block 0 read again: block 1 is oldest.
    ASSERT_TRUE(Write(file, &byte, 10, 1));
    for (int64_t b : {1, 2, 3, 0}) {
        uint8_t got[4];
        int32_t count = 4;
        ASSERT_TRUE(Read(file, got, b * k_mib + 100, &count));
    }
    EXPECT_EQ(c->entries[0].position, 0);
    EXPECT_EQ(c->entries[3].position, 1 * k_mib);
    s_probe.writes.clear();
    // A fifth block takes block 1's place; nothing was dirty there, so nothing is written.
    uint8_t got[4];
    int32_t count = 4;
    ASSERT_TRUE(Read(file, got, 4 * k_mib + 7, &count));
    EXPECT_EQ(c->entries[0].position, 4 * k_mib);
    for (const CacheEntry& e : c->entries) EXPECT_NE(e.position, 1 * k_mib);
    EXPECT_TRUE(s_probe.writes.empty());
    // Three more blocks push the dirty block 0 out: it is written back whole first.
    for (int64_t b : {5, 6, 7}) ASSERT_TRUE(Read(file, got, b * k_mib + 7, &count));
    ASSERT_EQ(s_probe.writes.size(), 1u);
    EXPECT_EQ(s_probe.writes[0], std::make_pair(int64_t(0), int32_t(k_mib)));
    const std::string text = ReadText(path);
    EXPECT_EQ(uint8_t(text[10]), 0xA5);
    EXPECT_TRUE(Close(file));
}

TEST_F(ArchiveCache, DirectRunsHeadsAndTails) {
    const std::string path = Path("runs");
    const std::vector<uint8_t> data = Pattern(size_t(3 * k_mib), 7);
    MakeFile(path, data);
    SvaHandleRecord* file = OpenProbed(path);
    ASSERT_NE(file, nullptr);
    CacheData* c = GetCacheData(file);
    // Ten bytes across the first block edge load blocks 0 and 1.
    uint8_t ten[10];
    int32_t count = 10;
    ASSERT_TRUE(Read(file, ten, 1048570, &count));
    EXPECT_EQ(std::memcmp(ten, &data[1048570], 10), 0);
    EXPECT_EQ(c->entries[0].position, k_mib);
    EXPECT_EQ(c->entries[1].position, 0);
    // A read ending at the file size reads its tail directly; its head comes from cached block 1.
    s_probe.reads.clear();
    std::vector<uint8_t> tail(size_t(k_mib) + 10);
    count = int32_t(tail.size());
    ASSERT_TRUE(Read(file, tail.data(), 2 * k_mib - 10, &count));
    ASSERT_EQ(s_probe.reads.size(), 1u);
    EXPECT_EQ(s_probe.reads[0], std::make_pair(2 * k_mib, int32_t(k_mib)));
    EXPECT_EQ(std::memcmp(tail.data(), &data[2 * k_mib - 10], tail.size()), 0);
    // Three MiB from offset 0 go below as one direct write, read back as three blocks.
    s_probe.writes.clear();
    s_probe.reads.clear();
    const std::vector<uint8_t> fresh = Pattern(size_t(3 * k_mib), 8);
    ASSERT_TRUE(Write(file, fresh.data(), 0, int32_t(fresh.size())));
    ASSERT_EQ(s_probe.writes.size(), 1u);
    EXPECT_EQ(s_probe.writes[0], std::make_pair(int64_t(0), int32_t(3 * k_mib)));
    EXPECT_EQ(s_probe.reads.size(), 3u);
    for (const CacheEntry& e : c->entries) EXPECT_EQ(e.position, -1) << "cached blocks inside the run dropped";
    // Truncating inside a cached block zeroes it after the new end.
    ASSERT_TRUE(Read(file, ten, 2 * k_mib + 10, &(count = 10)));
    ASSERT_TRUE(SetFileSize(file, 2 * k_mib + 20));
    EXPECT_EQ(c->entries[0].position, 2 * k_mib);
    EXPECT_EQ(c->entries[0].data[19], fresh[2 * k_mib + 19]);
    EXPECT_EQ(c->entries[0].data[20], 0);
    EXPECT_EQ(c->entries[0].data[k_mib - 1], 0);
    EXPECT_TRUE(Close(file));
    EXPECT_EQ(ReadText(path).size(), size_t(2 * k_mib + 20));
}

// A direct read first writes back the cached blocks it covers, so it sees what was written.
TEST_F(ArchiveCache, DirectReadsSeeCachedWrites) {
    const std::string path = Path("fresh");
    MakeFile(path, {});
    SvaHandleRecord* file = OpenProbed(path);
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> data = Pattern(100, 14);
    ASSERT_TRUE(Write(file, data.data(), 0, 100));
    std::vector<uint8_t> got(100);
    int32_t count = 100;
    ASSERT_TRUE(Read(file, got.data(), 0, &count));
    EXPECT_EQ(count, 100);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(Close(file));
}

TEST_F(ArchiveCache, ReadsOutsideTheFileFail) {
    const std::string path = Path("range");
    MakeFile(path, Pattern(100, 9));
    SvaHandleRecord* file = OpenProbed(path);
    ASSERT_NE(file, nullptr);
    uint8_t b[8];
    int32_t count = 8;
    EXPECT_FALSE(Read(file, b, 101, &count));
    EXPECT_EQ(System_File::GetFileError()->code, 10);
    EXPECT_EQ(filetest::LastErrorText(), "IOAlignUnit::Read - Range Error");
    count = 8;
    EXPECT_TRUE(Read(file, b, 100, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(Close(file));
}

TEST_F(ArchiveCache, FailedWriteBackKeepsTheLayersBelowOpen) {
    const std::string path = Path("failing");
    MakeFile(path, Pattern(1000, 10));
    SvaHandleRecord* file = OpenProbed(path);
    ASSERT_NE(file, nullptr);
    uint8_t byte = 1;
    ASSERT_TRUE(Write(file, &byte, 5, 1));
    s_probe.failWrites = true;
    EXPECT_FALSE(FlushRecord(file));
    EXPECT_TRUE(GetCacheData(file)->entries[0].dirty) << "a failed write-back stays dirty";
    SvaParams close{};
    close.operation = Ostrel::Strova::k_close;
    close.record = file;
    EXPECT_FALSE(Call(file->stack, &close));
    EXPECT_EQ(GetCacheData(file), nullptr);
    // The layers below were not closed: they still hold the file and close when asked.
    EXPECT_NE(GetVerifyData(file), nullptr);
    ASSERT_NE(file->stream, nullptr);
    EXPECT_TRUE(Call(m_stack.below, &close));
    EXPECT_EQ(file->stream, nullptr);
    std::free(file);
}

TEST_F(ArchiveCache, VerifyLayerChecksEveryWrittenBlock) {
    const std::string path = Path("verify");
    MakeFile(path, Pattern(size_t(4 * k_mib), 11));
    SvaHandleRecord* file = OpenProbed(path);
    ASSERT_NE(file, nullptr);
    // Straight to the verify layer, below the cache.
    Svasystem* verify = m_stack.below;
    auto writeBelowCache = [&](const void* data, int64_t position, int32_t count) {
        SvaParams p{};
        p.operation = Ostrel::Strova::k_write;
        p.record = file;
        p.buffer = const_cast<void*>(data);
        p.position = position;
        p.count = count;
        return Call(verify, &p);
    };
    VerifyData* v = GetVerifyData(file);
    const std::vector<uint8_t> small = Pattern(100, 12), block = Pattern(size_t(k_mib), 13);
    s_probe.writes.clear();
    EXPECT_FALSE(writeBelowCache(small.data(), k_mib, 100)) << "not whole blocks, not at the end";
    EXPECT_FALSE(writeBelowCache(block.data(), 5, int32_t(k_mib))) << "not on a block edge";
    EXPECT_TRUE(s_probe.writes.empty());
    EXPECT_TRUE(writeBelowCache(small.data(), 4 * k_mib, 100));
    EXPECT_EQ(v->size, 4 * k_mib + 100);

    // A read-back that differs fails the write and leaves the block's checksum known.
    s_probe.flipReads = true;
    EXPECT_FALSE(writeBelowCache(block.data(), 2 * k_mib, int32_t(k_mib)));
    s_probe.flipReads = false;
    uint64_t found = 0;
    ASSERT_TRUE(v->table.FindKnownChecksum(&found));
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(v->table.GetChecksum(2), uint32_t(adler32(0, block.data(), uInt(block.size()))));
    // The same through the cache: the write-back of a cached block fails the flush.
    uint8_t byte = 7;
    ASSERT_TRUE(Write(file, &byte, 3, 1));
    s_probe.flipReads = true;
    EXPECT_FALSE(FlushRecord(file));
    s_probe.flipReads = false;
    found = 0;
    ASSERT_TRUE(v->table.FindKnownChecksum(&found));
    EXPECT_EQ(found, 0u);

    // Truncating to 1.5 MiB forgets blocks 1 and up.
    v->table.SetChecksum(1, 5);
    v->table.SetChecksum(40, 6);
    ASSERT_TRUE(SetFileSize(file, k_mib + k_mib / 2));
    found = 1;
    EXPECT_FALSE(v->table.FindKnownChecksum(&found));
    found = 0;
    EXPECT_TRUE(v->table.FindKnownChecksum(&found));
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(FlushRecord(file));
    EXPECT_TRUE(Close(file));
}

TEST(ArchiveVerifyTable, GroupsAndBits) {
    ChecksumTable t;
    t.SetChecksum(0, 1);
    t.SetChecksum(33, 2);
    t.SetChecksum(200, 3);
    EXPECT_EQ(t.GroupCount(), 8u);
    uint64_t b = 1;
    ASSERT_TRUE(t.FindKnownChecksum(&b));
    EXPECT_EQ(b, 33u);
    t.ForgetChecksum(33);
    b = 1;
    ASSERT_TRUE(t.FindKnownChecksum(&b));
    EXPECT_EQ(b, 200u);
    t.ForgetAllChecksumsAtOrBeyond(0);
    EXPECT_EQ(t.GroupCount(), 1u);
    b = 0;
    EXPECT_FALSE(t.FindKnownChecksum(&b));
    t.SetChecksum(31, 4);
    t.SetChecksum(30, 4);
    t.ForgetAllChecksumsAtOrBeyond(31);
    b = 0;
    ASSERT_TRUE(t.FindKnownChecksum(&b));
    EXPECT_EQ(b, 30u);
    b = 31;
    EXPECT_FALSE(t.FindKnownChecksum(&b));
}

}  // namespace
