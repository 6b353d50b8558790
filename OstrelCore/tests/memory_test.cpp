/*
 * Checks the heap front, system memory facts, diagnostics and name folding, and then a named
 * shared-memory region whose lock works across processes. The region tests attach by name in the
 * parent and in forked children. The first word of the mapped header is the lock: 0 when free,
 * otherwise the holder's process id. Children report through exit codes, because a failed
 * assertion in a child would not reach the parent's results.
 */
#include "Ostrel/Memory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Ostrel/Digest.h"
#include "test_support/process.h"

using namespace Ostrel::Memory;

namespace {

// Folds both ways of ending into one number: the exit code, or 128 plus the signal, so a child
// killed by SIGKILL (9) gives 137. A crash can therefore not pass for the 0 of success.
int WaitExit(test_support::Process& child) {
    const int status = child.Wait();
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint32_t* LockWord(MemoryMappingHandle* h) {
    return static_cast<uint32_t*>(h->header);
}

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the counter keeps apart the tests of one
        // run.
        static int n = 0;
        name = "ostrel-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    }
    // A shared-memory object outlives the processes that use it until its name is removed. The
    // tests attach without the leading slash that shm_unlink needs.
    void TearDown() override { shm_unlink(("/" + name).c_str()); }
    std::string name;
};

}  // namespace

TEST(AllocationTest, HeapFront) {
    auto* z = static_cast<unsigned char*>(Allocate(4096, 1));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0);
    // The size of a live block is reported as 0, so callers have to remember it themselves.
    EXPECT_EQ(GetBlockSize(z), 0u);
    EXPECT_TRUE(ValidateRange(z, 4096));
    z = static_cast<unsigned char*>(Reallocate(z, 8192, 1, __FILE__, __LINE__, "f"));
    ASSERT_NE(z, nullptr);
    // Touches the last byte of the enlarged block. The block may have moved, which is why z was
    // replaced by the result.
    z[8191] = 7;
    Free(z, 8192, __FILE__, __LINE__, "f");
    void* p = Allocate(nullptr, 16, 2, "", 0, "");
    ASSERT_NE(p, nullptr);
    Free(nullptr, p);
    Free(nullptr);
    Free(static_cast<_HPOOLSYSTEM*>(nullptr), nullptr);
    void* r = RawAlloc(10);
    r = RawRealloc(r, 20);
    RawFree(r);
    p = System_Memory::Allocate(8, 1, "", 0, "");
    EXPECT_EQ(*static_cast<uint64_t*>(p), 0u);
    p = System_Memory::Reallocate(p, 16, 0, "", 0, "");
    System_Memory::Free(p, 16, "", 0, "");
    EXPECT_FALSE(System_Memory::Stacked::TrackForget(p));
}

TEST(AllocationTest, STLAllocatorRefusesSizesPastThirtyTwoBits) {
    std::vector<int, AllocSTL<int>> v;
    for (int i = 0; i < 1000; ++i) v.push_back(i);
    EXPECT_EQ(v[999], 999);
    std::basic_string<char, std::char_traits<char>, AllocSTL<char>> s("through the front");
    // Longer than the common standard libraries keep inside the string object, so the text has to
    // come from the allocator.
    s += s;
    EXPECT_EQ(s.size(), 34u);
    AllocSTL<uint64_t> a;
    // The count fits in 32 bits but the bytes do not: 2^30 elements of 8 bytes are 2^33, which cut
    // to 32 bits would be 0.
    EXPECT_THROW(a.allocate(size_t(1) << 30), std::bad_alloc);
}

TEST(MemoryFactsTest, PhysicalMemoryAndFileLimit) {
    const uint64_t bytes = GetPhysicalMemoryInBytes();
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    meminfo >> key >> kb;
    ASSERT_EQ(key, "MemTotal:");
    // MemTotal leaves out what the kernel keeps for itself.
    EXPECT_GE(bytes, kb * 1024);
    // The loose upper bound still catches a mistake in units.
    EXPECT_LT(bytes, kb * 1024 * 2);
    EXPECT_EQ(GetPhysicalMemory(1), bytes);
    // The argument is a granularity, and the result is rounded up to a multiple of it: with
    // 1048576, a size of 1048577 would become 2097152.
    EXPECT_EQ(GetPhysicalMemory(1 << 20) % (1 << 20), 0u);
    EXPECT_GE(GetPhysicalMemory(1 << 20), bytes);
    EXPECT_LT(GetPhysicalMemory(1 << 20) - bytes, 1u << 20);

    struct Case {
        rlim_t hard, soft, want;
    };
    // The soft limit is raised to 10240 or to the hard limit, whichever is lower: 4096 with a hard
    // limit of 4096, 10240 with 1048576. One already higher, such as 15000, is left alone.
    const Case cases[] = {{4096, 256, 4096}, {1 << 20, 256, 10240}, {20000, 15000, 15000}};
    for (const Case& c : cases) {
        // Limits belong to the whole process, and a lowered hard limit cannot be raised again
        // without privilege, so each case runs in a child.
        test_support::Process child;
        ASSERT_TRUE(child.Fork([&] {
            rlimit lim{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 77;
            if (!InitMemoryResources()) return 1;
            getrlimit(RLIMIT_NOFILE, &lim);
            return lim.rlim_cur == c.want && lim.rlim_max == c.hard ? 0 : 2;
        }));
        const int rc = WaitExit(child);
        if (rc == 77) continue;  // this user may not raise the hard limit that far
        EXPECT_EQ(rc, 0) << c.hard;
    }
}

TEST(MemoryDiagTest, WritesToStandardError) {
    testing::internal::CaptureStderr();
    // The I64 length must be understood as 64 bits: 1 << 40 is 1099511627776, which a 32-bit
    // reading would lose.
    System_Memory::MemDiag("n=%I64d s=%s\n", static_cast<long long>(1) << 40, "x");
    System_Memory::MemDiag(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "n=1099511627776 s=x\n");
}

TEST(CanonicalNameTest, FoldsCaseAndSeparators) {
    char a[33], b[33], c[33];
    ASSERT_TRUE(GetCanonicalName("Cache\\Region", 7, a));
    ASSERT_TRUE(GetCanonicalName("cache/REGION", 7, b));
    EXPECT_STREQ(a, b);
    ASSERT_TRUE(GetCanonicalName("cache/region", -7, c));
    EXPECT_STRNE(a, c);
    Ostrel::Util::Digest<16> d;
    // Spells out the rule: lower case, backslashes turned into slashes, the number appended in
    // decimal, then the MD5 of that text as 32 hex digits. This is why the buffers hold 33
    // characters.
    Ostrel::Util::MD5::Hash(d, "cache/region7");
    char want[33];
    d.ToAscii(want, sizeof want);
    EXPECT_STREQ(a, want);
    EXPECT_EQ(std::strlen(a), 32u);
    std::string longName(3000, 'A');
    EXPECT_TRUE(GetCanonicalName(longName.c_str(), 1, a));
}

TEST_F(SharedMemoryTest, AttachMapsHeaderAndData) {
    MemoryMappingHandle* h = AttachToMemory(name.c_str(), 10000);
    ASSERT_NE(h, nullptr);
    // Attaching leaves the name and the length in the handle unset, so neither can be relied on
    // afterwards.
    EXPECT_TRUE(h->name.empty());
    EXPECT_EQ(h->dataLength, 0u);
    EXPECT_EQ(*LockWord(h), 0u);
    std::memset(h->data, 0x5A, 10000);
    // A second attach sees the same bytes, and a smaller one does not shrink the object.
    MemoryMappingHandle* small = AttachToMemory(name.c_str(), 10);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(small->data)[9], 0x5A);
    static_cast<unsigned char*>(h->data)[9999] = 1;
    DeleteHandle(small);
    EXPECT_EQ(static_cast<unsigned char*>(h->data)[9999], 1);
    DeleteHandle(h);
    DeleteHandle(nullptr);
    EXPECT_EQ(AttachToMemory("bad/name", 10), nullptr);
    EXPECT_EQ(AttachToMemory(nullptr, 10), nullptr);
    EXPECT_EQ(AttachToMemory(name.c_str(), 0), nullptr);
    // Adding any header size to this length would wrap round to a small number, so it has to be
    // refused.
    EXPECT_EQ(AttachToMemory(name.c_str(), UINT64_MAX), nullptr);
}

// Several processes each attach the region on their own and bump a counter under the lock.
TEST_F(SharedMemoryTest, LockIsSharedByProcesses) {
    MemoryMappingHandle* h = AttachToMemory(name.c_str(), sizeof(uint64_t));
    ASSERT_NE(h, nullptr);
    constexpr int kProcs = 3, kRounds = 3000;
    std::vector<test_support::Process> children(kProcs);
    for (test_support::Process& child : children) {
        ASSERT_TRUE(child.Fork([&] {
            MemoryMappingHandle* mine = AttachToMemory(name.c_str(), sizeof(uint64_t));
            if (!mine) return 1;
            // Volatile makes every round really read and write the shared memory, so the compiler
            // cannot merge the increments.
            auto* counter = static_cast<volatile uint64_t*>(mine->data);
            for (int i = 0; i < kRounds; ++i) {
                SpinLock lock(*mine);
                const uint64_t v = *counter;
                // Yielding between the read and the write invites another process in. If the lock
                // let it through, counts would be lost and the total would fall short of 3 * 3000
                // = 9000.
                if (i % 64 == 0) sched_yield();
                *counter = v + 1;
            }
            DeleteHandle(mine);
            return 0;
        }));
    }
    for (test_support::Process& child : children) EXPECT_EQ(WaitExit(child), 0);
    EXPECT_EQ(*static_cast<uint64_t*>(h->data), uint64_t(kProcs * kRounds));
    EXPECT_EQ(*LockWord(h), 0u);
    DeleteHandle(h);
}

TEST_F(SharedMemoryTest, LockOfKilledProcessIsTakenOver) {
    MemoryMappingHandle* h = AttachToMemory(name.c_str(), 64);
    ASSERT_NE(h, nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    test_support::Process holder;
    ASSERT_TRUE(holder.Fork([&] {
        MemoryMappingHandle* mine = AttachToMemory(name.c_str(), 64);
        if (!mine) return 1;
        new SpinLock(*mine);  // held until the process is killed
        const char c = 'x';
        if (write(ready[1], &c, 1) != 1) return 2;
        for (;;) pause();
    }));
    char c;
    // Waits until the child holds the lock, so that the kill cannot come too early.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(*LockWord(h), uint32_t(holder.Pid()));
    // Getting a status means that the child has been reaped as well. Until then its process id
    // would still exist, and kill with signal 0 would still find it.
    const int status = holder.Stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    {
        SpinLock lock(*h);
        EXPECT_EQ(*LockWord(h), uint32_t(getpid()));
    }
    EXPECT_EQ(*LockWord(h), 0u);
    close(ready[0]);
    close(ready[1]);
    DeleteHandle(h);
}

// A holder that exists but may not be signalled (another user's process) still holds the lock.
TEST_F(SharedMemoryTest, LockOfLiveProcessOfAnotherUserIsNotTakenOver) {
    MemoryMappingHandle* h = AttachToMemory(name.c_str(), 64);
    ASSERT_NE(h, nullptr);
    // Process 1 always exists and belongs to root.
    *LockWord(h) = 1;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    test_support::Process child;
    ASSERT_TRUE(child.Fork([&] {
        // Ends a child that never gets the lock. WaitExit then reports 128 + 14 = 142 and the test
        // does not hang.
        alarm(120);
        // Root may signal every process, so the child first becomes a user who may not.
        if (geteuid() == 0 && setuid(65534) != 0) return 3;
        // The case exists only if probing process 1 fails with EPERM; 77 tells the parent that it
        // cannot be set up here.
        if (!(kill(1, 0) == -1 && errno == EPERM)) return 77;
        const char c = 'x';
        if (write(ready[1], &c, 1) != 1) return 2;
        {
            SpinLock lock(*h);  // the mapping is inherited
            if (*LockWord(h) != uint32_t(getpid())) return 4;
        }
        return *LockWord(h) == 0 ? 0 : 5;
    }));
    char c = 0;
    const ssize_t got = read(ready[0], &c, 1);
    if (got == 1) {
        // Give the child ample chance to (wrongly) take the lock over.
        usleep(300'000);
        EXPECT_EQ(*LockWord(h), 1u);
        uint32_t expected = 1;
        // Frees the lock on behalf of process 1, but only if the word is still 1. A plain store
        // would wipe out the id of a child that had taken it over.
        __atomic_compare_exchange_n(LockWord(h), &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    const int rc = WaitExit(child);
    close(ready[0]);
    close(ready[1]);
    DeleteHandle(h);
    // Comes after the cleanup because GTEST_SKIP returns from the test.
    if (rc == 77) GTEST_SKIP() << "process 1 can be signalled by every user here";
    EXPECT_EQ(rc, 0);
}

TEST(ModuleUseTest, MemoryRegistersItself) {
    // The start-up registration already holds uses of the module.
    System_Using::use* held = System_Using::Find("Ostrel::Memory");
    const int before = held ? held->count : 0;
    {
        System_Memory::UsingMemory use;
        System_Using::use* u = System_Using::Find("Ostrel::Memory");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->count, before + 1);
        EXPECT_EQ(u->shutdown, &Shutdown);
    }
    // It shuts down only when the last use goes.
    EXPECT_EQ(System_Using::Find("Ostrel::Memory")->shutdown == nullptr, before == 0);
    System_Autorelease::ScopedPool pool;
}
