// Whole-file runs against real peers: a large file checked with md5sum, and a full file system.
#include <aio/aio.h>
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/sync.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>
#include "test_support/process.h"

namespace {

// Must stay a multiple of 8, because FillBlock writes whole 8-byte words.
constexpr uint32_t kBlock = 256 * 1024;
constexpr uint32_t kInFlight = 32;
#ifdef PARLON_SANITIZE
constexpr uint64_t kTotal = uint64_t{64} << 20;
#else
constexpr uint64_t kTotal = uint64_t{1} << 30;
#endif
// 4096 blocks in a normal build and 256 in a sanitizer build. The count must not drop below
// kInFlight, or the unsigned subtraction before the last reads would wrap.
constexpr uint32_t kBlocks = uint32_t(kTotal / kBlock);

// Distinct contents per block, reproducible from its index.
void FillBlock(uint32_t index, char* out) {
    // Adding 1 keeps block 0 from starting at zero, a state the shifts and xors below could never
    // leave. The odd multiplier gives different indexes different starting values.
    uint64_t x = 0x9E3779B97F4A7C15ull * (index + 1);
    for (uint32_t i = 0; i < kBlock; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, 8);
    }
}

// Two lowercase digits per byte, the same form md5sum prints, so the two strings can be compared
// directly.
std::string Hex(const ocHash128& h) {
    std::string s;
    char two[3];
    for (uint8_t b : h.bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

// Keeps the first output line up to its first space, which is the digest. A failed start or empty
// output gives an empty string, which can't equal the 32 digits from Hex.
std::string Md5sum(const std::string& path) {
    const std::string command = "md5sum '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return got ? std::string(line, strcspn(line, " ")) : "";
}

// The process id keeps runs at the same time apart, and removing the directory first clears what
// an earlier run with that id left behind.
std::string TestDir(const char* name) {
    const std::string dir =
        std::string(PARLON_BINARY_DIR) + "/aio_test_files/" + name + "." + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Context shared by all write completions. It must stay alive until the last of them has
// signalled.
struct WriteWindow {
    ocSemaphore free;  // one count per operation that may still start
    std::atomic<uint32_t> failures{0};
};

// One place in the read ring. The completion fills result and bytes before it signals done, and
// the test reads them only after waiting on done, so they need no lock.
struct ReadSlot {
    std::vector<char> buffer = std::vector<char>(kBlock);
    ocSemaphore done;
    aioResult result = aioResultUnknownFailure;
    uint32_t bytes = 0;
};

TEST(AioVolume, RandomWritesReadBackMatchMd5sum) {
    const std::string dir = TestDir("large");
    const std::string path = dir + "/large.bin";
    aioInstance* instance = aioInstanceCreate(aioInstanceDesc{}, nullptr);
    ASSERT_NE(instance, nullptr);
    aioFile file;
    ASSERT_EQ(aioFileOpen(instance, file, path.c_str(), aioFileOpenReadWriteTruncate), aioResultSuccess);

    std::vector<uint32_t> order(kBlocks);
    std::iota(order.begin(), order.end(), 0u);
    // The fixed seed repeats the same write order from run to run.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(20261218));

    // Writes at random offsets, at most kInFlight at a time; each completion collects itself.
    WriteWindow window;
    ocCreateSemaphore(window.free, kInFlight);
    std::vector<char> block(kBlock);
    for (uint32_t index : order) {
        ocWaitForSemaphore(window.free);
        FillBlock(index, block.data());
        const aioAsyncOp op = aioFileWriteAsync(
            instance, file, block.data(), uint64_t(index) * kBlock, kBlock,
            [](void* context, aioInstance* inst, aioAsyncOp self) {
                auto* w = static_cast<WriteWindow*>(context);
                uint32_t bytes = 0;
                if (aioAsyncOpGetResult(inst, self, bytes) != aioResultSuccess || bytes != kBlock)
                    ++w->failures;
                // Signalled last, because the test reads failures and destroys the semaphore once
                // it has every count back.
                ocSignalSemaphore(w->free);
            },
            &window);
        ASSERT_NE(op, 0u);
    }
    // Taking all kInFlight counts back means that no write is still running; only then may the
    // semaphore go.
    for (uint32_t i = 0; i < kInFlight; ++i) ocWaitForSemaphore(window.free);
    ocDestroySemaphore(window.free);
    EXPECT_EQ(window.failures.load(), 0u);
    EXPECT_EQ(aioFileGetSize(file), kTotal);

    // Reads in file order through a ring of kInFlight buffers, hashed as they come back.
    std::vector<ReadSlot> slots(kInFlight);
    for (ReadSlot& s : slots) ocCreateSemaphore(s.done, 0);
    // Blocks 32 apart share a slot, so block 32 may start only after finish(0) has consumed the
    // buffer of block 0.
    auto start = [&](uint32_t index) {
        ReadSlot& s = slots[index % kInFlight];
        const aioAsyncOp op = aioFileReadAsync(
            instance, file, s.buffer.data(), uint64_t(index) * kBlock, kBlock,
            [](void* context, aioInstance* inst, aioAsyncOp self) {
                auto* slot = static_cast<ReadSlot*>(context);
                slot->result = aioAsyncOpGetResult(inst, self, slot->bytes);
                ocSignalSemaphore(slot->done);
            },
            &s);
        return op != 0;
    };
    ocMD5 md5;
    uint32_t mismatches = 0;
    // Must be called in ascending block order, since MD5 depends on the order of its input. The
    // expected bytes are rebuilt from the index, with block as scratch space now that all writes
    // are done.
    auto finish = [&](uint32_t index) {
        ReadSlot& s = slots[index % kInFlight];
        ocWaitForSemaphore(s.done);
        EXPECT_EQ(s.result, aioResultSuccess) << index;
        EXPECT_EQ(s.bytes, kBlock) << index;
        FillBlock(index, block.data());
        if (std::memcmp(block.data(), s.buffer.data(), kBlock) != 0) ++mismatches;
        md5.Data(s.buffer.data(), kBlock);
    };
    for (uint32_t index = 0; index < kBlocks; ++index) {
        // From block 32 on, each start first finishes the block that held the slot: 32 waits for
        // 0, 33 for 1.
        if (index >= kInFlight) finish(index - kInFlight);
        ASSERT_TRUE(start(index));
    }
    // The loop above leaves the last kInFlight blocks unfinished, 4064 to 4095 when there are
    // 4096.
    for (uint32_t index = kBlocks - kInFlight; index < kBlocks; ++index) finish(index);
    for (ReadSlot& s : slots) ocDestroySemaphore(s.done);
    EXPECT_EQ(mismatches, 0u);
    ocHash128 digest;
    md5.Done(digest);

    aioFileClose(file);
    aioInstanceDestroy(instance);
    // The digest covers the bytes as read through aio, while md5sum reads the closed file from
    // another process.
    EXPECT_EQ(Hex(digest), Md5sum(path));
    std::filesystem::remove_all(dir);
}

// Exit codes of the child that runs on its own small file system.
enum : int { kChildPassed = 0, kChildCannotMount = 77 };

// Runs in a forked child because unshare changes the calling process. Codes 1 to 7 each name the
// step that failed, and kChildCannotMount makes the parent skip the test.
int FillSmallVolume(const std::string& dir) {
    if (unshare(CLONE_NEWNS) != 0) return kChildCannotMount;
    // Makes every mount private before the tmpfs is added, so that the new mount does not spread
    // to the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kChildCannotMount;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) return kChildCannotMount;
    aioInstance* instance = aioInstanceCreate(aioInstanceDesc{}, nullptr);
    if (instance == nullptr) return 1;
    aioFile file;
    if (aioFileOpen(instance, file, (dir + "/fill").c_str(), aioFileOpenReadWriteCreate) != aioResultSuccess)
        return 2;
    std::vector<char> data(kBlock, 'f');
    bool full = false;
    uint32_t written = 0;
    // The volume is 256 KiB, the size of one block, so the second write at the latest should meet
    // the full disk. Four tries bound the loop if it never does.
    for (int i = 0; i < 4 && !full; ++i) {
        uint32_t bytes = 0;
        const aioAsyncOp op =
            aioFileWriteAsync(instance, file, data.data(), uint64_t(i) * kBlock, kBlock, nullptr, nullptr);
        const aioResult r = aioAsyncOpGetResult(instance, op, bytes);
        if (r == aioResultDiskFull) {
            // A write that hits the limit may report part of a block but never all of it; that
            // part still counts towards written.
            if (bytes >= kBlock) return 3;
            full = true;
        } else if (r != aioResultSuccess || bytes != kBlock) {
            return 4;
        }
        written += bytes;
    }
    if (!full) return 5;
    // What did fit reads back.
    std::vector<char> back(written);
    uint32_t bytes = 0;
    const aioAsyncOp op = aioFileReadAsync(instance, file, back.data(), 0, written, nullptr, nullptr);
    if (aioAsyncOpGetResult(instance, op, bytes) != aioResultSuccess || bytes != written) return 6;
    if (back != std::vector<char>(written, 'f')) return 7;
    aioFileClose(file);
    aioInstanceDestroy(instance);
    return kChildPassed;
}

TEST(AioVolume, FullFileSystemGivesDiskFull) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string dir = TestDir("full");
    test_support::Process child;
    ASSERT_TRUE(child.Fork([&] { return FillSmallVolume(dir); }));
    const int status = child.Wait();
    // The tmpfs was mounted only in the child's namespace, so the parent removes an ordinary
    // directory here.
    std::filesystem::remove_all(dir);
    // The exit code has meaning only if the child exited by itself; one killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kChildCannotMount)
        GTEST_SKIP() << "no mount namespace for a small file system";
    EXPECT_EQ(WEXITSTATUS(status), kChildPassed);
}

}  // namespace
