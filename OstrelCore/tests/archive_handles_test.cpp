// The archive table: construction once, slots, handles and references.
#include <atomic>
#include <thread>

#include "ArchiveTestUtil.h"
#include "Ostrel/SVAGlobals.h"

using namespace System_SFile;

namespace {

class ArchiveHandles : public archivetest::ArchiveDir {};

TEST(ArchiveGlobals, EightThreadsConstructTheGlobalsOnceAndAllSeeTheSwitch) {
    SFileShutdown();
    ASSERT_FALSE(System_SVAGlobals::s_globals.IsConstructed());
    // The flag holds back the early threads until all eight exist, so that their first calls
    // overlap; otherwise one could finish before the next starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            SFileDisableRepairOnDemand(true);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled);
    EXPECT_EQ(System_SVAGlobals::s_globals.constructed, 1);

    // Both calls answer true. The stored field has the opposite sense, so enabling raw reads
    // leaves rawReadDisabled false.
    EXPECT_TRUE(SFileEnableRawRead(false));
    EXPECT_TRUE(SFileEnableRawRead(true));
    EXPECT_FALSE(System_SVAGlobals::GetStrovaGlobals().rawReadDisabled);
    // The last error must outlive the shutdown, while the repair switch set by the threads must be
    // back at false afterwards.
    SFileSetLastError(38);
    SFileShutdown();
    EXPECT_EQ(SFileGetLastError(), 38);
    EXPECT_FALSE(System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled);
}

TEST_F(ArchiveHandles, TheTableHoldsTwoHundredFiftySixArchives) {
    const std::string path = Make("a.sva", "--version 1");
    std::vector<uint64_t> handles;
    for (int i = 0; i < 256; ++i) {
        uint64_t h = 0;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 7, 0, &h)) << i;
        // The priority sits in the top 16 bits of the handle, so the 7 given to the open comes
        // back from the shift.
        EXPECT_EQ(h >> 48, 7u);
        handles.push_back(h);
    }
    // It starts at 1 so that the 0 below proves a refused open overwrites the handle.
    uint64_t h = 1;
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 7, 0, &h));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(System_File::GetFileError()->code, 2201);
    EXPECT_EQ(LastStackText(), "SFileOpenArchive - Out of Archive Handles - " + path);

    // The low byte of a handle is its slot. A reopened slot keeps that byte but gets a different
    // handle, so the stale one stays refused.
    const uint64_t freed = handles[100];
    ASSERT_TRUE(SFileCloseArchive(freed));
    EXPECT_FALSE(SFileCloseArchive(freed));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 7, 0, &h));
    EXPECT_EQ(h & 0xFF, freed & 0xFF) << "the freed slot is the only one";
    EXPECT_NE(h, freed);
    handles[100] = h;

    SFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(freed, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 6);
    // Handle 0 also gives null but leaves the last error alone, unlike the stale handle's 6.
    SFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(0, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 0);
    for (uint64_t x : handles) EXPECT_TRUE(SFileCloseArchive(x));
}

// A priority that does not fit the handle would leave a slot no handle could ever close.
TEST_F(ArchiveHandles, APriorityAboveTheHandlesRangeIsRefusedBeforeClaimingASlot) {
    const std::string path = Make("p.sva", "--version 1");
    const uint32_t before = System_SVAGlobals::GetArchiveTable().nextSlot;
    uint64_t h = 5;
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 70000, 0, &h));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(SFileGetLastError(), 87);
    EXPECT_EQ(System_SVAGlobals::GetArchiveTable().nextSlot, before);
    EXPECT_EQ(MakeHandle(3, 5, 70000), 0u);
    // Slot 3 is the low byte, -1 fills the 40 bits above it, and 65535 is the largest priority the
    // top 16 bits hold.
    EXPECT_EQ(MakeHandle(3, -1, 65535), 0xFFFFFFFFFFFFFF03ull);
}

TEST_F(ArchiveHandles, DisableCountsAndReferences) {
    const std::string path = Make("e.sva", "--version 1");
    uint64_t h = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    ARCHIVEREC* r = archivetest::Record(h);
    EXPECT_TRUE(SFileEnableArchive(h, false));
    EXPECT_TRUE(SFileEnableArchive(h, false));
    EXPECT_TRUE(SFileEnableArchive(h, true));
    EXPECT_EQ(r->disableCount, 1);
    EXPECT_TRUE(SFileEnableArchive(h, true));
    EXPECT_EQ(r->disableCount, 0);

    // A finalizer that takes and drops references of its own runs once.
    static int runs;
    // A lambda without captures can use a static local, which keeps its value if the test is
    // repeated in one process, so it is zeroed here.
    runs = 0;
    r->finalizer = [](ARCHIVEREC* record) {
        ++runs;
        ARCHIVEREC* again = GetArchivePtr(record->handle, true);
        EXPECT_EQ(again, record);
        EXPECT_TRUE(record->RemoveInternalArchiveRef());
        return true;
    };
    // This second reference outlives the close, so the finalizer waits for ReleaseArchivePtr.
    ARCHIVEREC* extra = GetArchivePtr(h, true);
    ASSERT_EQ(extra, r);
    ASSERT_TRUE(SFileCloseArchive(h));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(ReleaseArchivePtr(extra));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(GetArchivePtr(h, false), nullptr);
    EXPECT_FALSE(SFileEnableArchive(h, true));
}

}  // namespace
