// Per-file I/O stacks: which layers a key selects, shared stacks, and the simple layers.
#include <atomic>
#include <thread>

#include "ArchiveTestUtil.h"

using namespace System_Strova;
using Ostrel::Strova::SvaHandleRecord;

namespace {

// Bit 0x8000 of the key is turned round: a key without it gets the bit in its stack, and 0x8002
// gives 0x0002. Other bits depend on each other: 0x0004 is dropped from 0x0006 but kept in 0x0015,
// where 0x0010 is set too; 0x0080 alone is dropped, while 0x0100 brings 0x0080 with it.
TEST(ArchiveStacks, KeysSelectTheirLayers) {
    struct Case {
        int32_t key;
        uintptr_t bits;
    } cases[] = {
        {0x0000, 0x8000}, {0x0006, 0x8002}, {0x0002, 0x8002}, {0x8002, 0x0002},
        {0x0080, 0x8000}, {0x0100, 0x8180}, {0x0102, 0x8182}, {0x0015, 0x8014},
    };
    for (const Case& c : cases) {
        Svasystem* top = FindIOStackManager(c.key);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->bits, c.bits) << std::hex << c.key;
        // Asking again for the same key has to give the same stack, as stacks are shared by key.
        EXPECT_EQ(FindIOStackManager(c.key), top);
    }
    // Nothing but null and userdata: every operation but the span answers false.
    SvaHandleRecord record;
    record.stack = FindIOStackManager(0);
    for (uint32_t op = 0; op < Ostrel::Strova::k_operationCount; ++op) {
        SvaParams p{};
        p.operation = op;
        p.record = &record;
        EXPECT_EQ(Call(record.stack, &p), op == Ostrel::Strova::k_getphysicalspan) << op;
    }
}

// Setting bit 0x0001 folds the sixteen values into eight keys: 0x1000 and 0x1001 both ask for
// 0x1001. The first round of such a pair races to make the stack, the second to look it up.
TEST(ArchiveStacks, TwoThreadsAskingForOneNewKeyGetOneStack) {
    for (int32_t key = 0x1000; key < 0x1000 + 16; ++key) {
        std::atomic<int> ready{0};
        Svasystem* got[2] = {};
        std::thread a([&] {
            ++ready;
            // Spins until both threads have arrived, so that the two lookups overlap as closely as
            // possible; otherwise the first thread could finish before the second begins.
            while (ready < 2) {}
            got[0] = FindIOStackManager(key | 0x0001);
        });
        std::thread b([&] {
            ++ready;
            while (ready < 2) {}
            got[1] = FindIOStackManager(key | 0x0001);
        });
        a.join();
        b.join();
        EXPECT_EQ(got[0], got[1]);
        // Equal pointers would not show a second stack that was made and left behind, so the count
        // is checked as well.
        EXPECT_EQ(CountStacks(key | 0x0001), 1);
    }
}

TEST(ArchiveStacks, MemoryFilesGrowAndRefuseWritesPastFourGiB) {
    SvaHandleRecord* file = CreateMemoryFile(nullptr);
    ASSERT_NE(file, nullptr);
    int64_t size = 0;
    ASSERT_TRUE(GetFileSize(file, &size));
    EXPECT_EQ(size, 32768);
    char data[32] = "pattern";
    // 0xFFFFFFF0 + 32 is 0x100000010, past 4 GiB. The refused write must leave the size as it was.
    EXPECT_FALSE(Write(file, data, 0xFFFFFFF0ll, 32));
    ASSERT_TRUE(GetFileSize(file, &size));
    EXPECT_EQ(size, 32768);
    // A write past the end grows the file to exactly where the write stops, 40000 + 8 = 40008.
    ASSERT_TRUE(Write(file, data, 40000, 8));
    ASSERT_TRUE(GetFileSize(file, &size));
    EXPECT_EQ(size, 40008);
    char back[16] = {};
    // The count goes in as the bytes wanted and comes back as the bytes read: 16 are asked for, 8
    // lie before the end.
    int32_t count = 16;
    ASSERT_TRUE(Read(file, back, 40000, &count));
    EXPECT_EQ(count, 8);
    EXPECT_STREQ(back, "pattern");
    file->Release();
}

// The lock layer makes each operation on one file whole: writes that grow a memory buffer from eight
// threads at once would otherwise free it under each other.
TEST(ArchiveStacks, TheLockLayerSerialisesEightThreads) {
    Svasystem* stack = FindIOStackManager(0x0014);
    ASSERT_EQ(stack->bits & 0x0014, 0x0014u);
    // The record is built by hand in zeroed memory with one spare byte behind it. Its count of 1
    // is matched by the single Release at the end of the test.
    void* memory = std::calloc(1, sizeof(SvaHandleRecord) + 1);
    SvaHandleRecord* file = new (memory) SvaHandleRecord();
    file->stack = stack;
    file->refCount = 1;
    SvaParams open{};
    open.operation = Ostrel::Strova::k_open;
    open.record = file;
    ASSERT_TRUE(Call(stack, &open));
    ASSERT_NE(file->lockMutex, nullptr);
    constexpr int k_block = 4096, k_rounds = 40;
    // The atomic counter gives each write a block of its own, at 32768, 36864 and so on, so the
    // threads never share a range and only the growing buffer is contended. The 320 blocks come to
    // 1310720 bytes.
    std::atomic<int64_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> block(k_block, static_cast<char>('a' + t));
            for (int i = 0; i < k_rounds; ++i)
                EXPECT_TRUE(Write(file, block.data(), 32768 + next++ * k_block, k_block));
        });
    }
    for (auto& th : threads) th.join();
    std::vector<char> all(8 * k_rounds * k_block);
    int32_t count = static_cast<int32_t>(all.size());
    ASSERT_TRUE(Read(file, all.data(), 32768, &count));
    ASSERT_EQ(count, static_cast<int32_t>(all.size()));
    for (size_t b = 0; b < all.size(); b += k_block) {
        // Which thread wrote a block is open, but a block must hold one letter throughout. A block
        // that was lost and left as zeros would pass that count too, hence the check against 'a'.
        EXPECT_EQ(std::count(all.begin() + b, all.begin() + b + k_block, all[b]), k_block) << b;
        EXPECT_GE(all[b], 'a');
    }
    file->Release();
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the test that needs a directory
// has its own fixture.
class ArchiveStrovaLayer : public archivetest::ArchiveDir {};

TEST_F(ArchiveStrovaLayer, ReadsStoredFilesAndRefusesPositionsPastTheEnd) {
    SFileDisableRepairOnDemand(true);
    nlohmann::json model;
    const std::string path = Make("s.sva", "--version 1 --prefix 1000", &model);
    uint64_t h = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    System_SFile::ARCHIVEREC* archive = archivetest::Record(h);
    ASSERT_TRUE(archive->InitializeTables());
    const System_SFile::BLOCKENTRY block = archive->GetBlockEntry(0);
    SvaHandleRecord* file = OpenArchiveFile(archive, h, block, 0, "data\\alpha.txt", 0x20);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->Name(), "data\\alpha.txt");
    std::vector<uint8_t> content(block.fileSize + 10);
    int32_t count = static_cast<int32_t>(content.size());
    ASSERT_TRUE(Read(file, content.data(), 0, &count));
    ASSERT_EQ(count, static_cast<int32_t>(block.fileSize));
    for (int32_t k = 0; k < count; ++k) ASSERT_EQ(content[k], static_cast<uint8_t>((k * 13) & 0xFF)) << k;
    count = 5;
    // The end itself is a valid position and reads zero bytes; one byte further is an error with
    // code 87.
    EXPECT_TRUE(Read(file, content.data(), static_cast<int64_t>(block.fileSize), &count));
    EXPECT_EQ(count, 0);
    count = 5;
    EXPECT_FALSE(Read(file, content.data(), static_cast<int64_t>(block.fileSize) + 1, &count));
    EXPECT_EQ(System_File::GetFileError()->stack->code, 87);
    int64_t start = 5000;
    int32_t length = 100;
    // Unlike a read, a span asked for from 5000 does not fail: it is moved to the end of the file
    // with length 0.
    ASSERT_TRUE(GetPhysicalSpan(file, &start, &length, false));
    EXPECT_EQ(start, static_cast<int64_t>(block.fileSize));
    EXPECT_EQ(length, 0);
    file->Release();
    EXPECT_TRUE(SFileCloseArchive(h));
}

// With 4096-byte sectors, 100000 bytes fill 24 sectors and part of a 25th. The table takes four
// bytes for each sector and for two more entries: 27 * 4 = 108, which is 24 * 4 + 12. The single
// form counts as one sector, 3 * 4 = 12.
TEST(ArchiveHandleRecords, SectorTablesAreSizedByTheStoredForm) {
    System_SFile::BLOCKENTRY plain{}, single{}, sectored{};
    plain.flags = 0x80000000u;
    single.flags = 0x81000200u;
    sectored.flags = 0x80000200u;
    sectored.fileSize = 100000;
    sectored.compressedSize = 50000;
    System_SFile::ARCHIVEREC archive;
    archive.sectorSize = 4096;
    EXPECT_EQ(SvaHandleRecordPrealloc::GetSectorTableSize_(&archive, &plain, 0), 0u);
    EXPECT_EQ(SvaHandleRecordPrealloc::GetSectorTableSize_(&archive, &single, 0), 12u);
    EXPECT_EQ(SvaHandleRecordPrealloc::GetSectorTableSize_(&archive, &sectored, 0), 24u * 4 + 12);
    EXPECT_EQ(SvaHandleRecordPrealloc::GetSectorTableSize_(&archive, &sectored, 0x20000), 0u);
    // A file size whose table cannot fit in the stored bytes reserves nothing.
    System_SFile::BLOCKENTRY huge = sectored;
    // 2^40 bytes would be 2^28 sectors and a table of over 1 GiB, against 1000 stored bytes.
    huge.fileSize = 1ull << 40;
    huge.compressedSize = 1000;
    EXPECT_EQ(SvaHandleRecordPrealloc::GetSectorTableSize_(&archive, &huge, 0), 0u);
    // An ordinary file size is held to the same limit: its table of 108 bytes is longer than the
    // 101 stored.
    huge.compressedSize = 101;
    huge.fileSize = 100000;
    EXPECT_EQ(SvaHandleRecordPrealloc::GetSectorTableSize_(&archive, &huge, 0), 0u);
}

}  // namespace
