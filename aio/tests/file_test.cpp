// Opening, reading and writing real files through an instance, and collecting the results.
#include <aio/aio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "test_support/process.h"

// Drives the aio calls against real files, with a new instance and an empty directory for each
// test. Starting an operation yields a token, or 0 when it is refused; the token is collected
// once, either by the test thread or by the completion function on a worker. Completion functions
// report through atomics that the test thread polls with a time limit, so the state they point to
// must outlive the operation. Tests that destroy the instance themselves clear the fixture's
// pointer, so that the teardown does not destroy it again.
extern char** environ;

namespace {

// Polls until the condition holds or ten seconds pass, so that a completion that never comes
// fails the test instead of hanging it.
template <typename Condition>
bool Eventually(Condition condition) {
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tried before the clock, so one that already holds returns true without waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Gives each test its own instance and directory. Path, WriteFile and ReadFile work on names
// inside that directory and go around the instance, so they can check what it did independently.
class AioFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the process id keep test processes running side by side out of each
        // other's files. A later process can get the same id, so leftovers are removed first.
        m_dir = std::string(PARLON_BINARY_DIR) + "/aio_test_files/" + info->name() + "." +
                std::to_string(getpid());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        aioInstanceDesc desc;
        // Starts as a failure so that the check for success below proves that the creation wrote
        // it.
        aioResult result = aioResultUnknownFailure;
        m_instance = aioInstanceCreate(desc, &result);
        ASSERT_NE(m_instance, nullptr);
        ASSERT_EQ(result, aioResultSuccess);
    }
    void TearDown() override {
        // The instance goes before its directory, so operations still running have ended by the
        // time their files are removed.
        aioInstanceDestroy(m_instance);
        std::filesystem::remove_all(m_dir);
    }

    std::string Path(const char* name) const { return m_dir + "/" + name; }

    void WriteFile(const char* name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the test opens it.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string ReadFile(const char* name) {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits for the operation to end, so tests call it directly after starting one. Success uses
    // the token up; a second call with it gives invalid param.
    aioResult Collect(aioAsyncOp op, uint32_t& bytes) { return aioAsyncOpGetResult(m_instance, op, bytes); }

    std::string m_dir;
    aioInstance* m_instance = nullptr;
};

// Each refused open must leave the descriptor at -1, which is checked once after the whole series.
// The size checks then tell the modes that keep a file's contents from the one that empties it.
TEST_F(AioFileTest, OpenModes) {
    aioFile file;
    EXPECT_EQ(aioFileOpen(m_instance, file, Path("x").c_str(), aioFileOpenMode(6)), aioResultInvalidParam);
    EXPECT_EQ(aioFileOpen(m_instance, file, Path("missing").c_str(), aioFileOpenRead), aioResultNotFound);
    EXPECT_EQ(aioFileOpen(m_instance, file, Path("missing").c_str(), aioFileOpenReadWrite),
              aioResultNotFound);
    EXPECT_EQ(aioFileOpen(m_instance, file, Path("nodir/x").c_str(), aioFileOpenWriteCreate),
              aioResultNotFound);
    // Opening a directory for writing gives EISDIR, which the errno table turns into invalid
    // param.
    EXPECT_EQ(aioFileOpen(m_instance, file, m_dir.c_str(), aioFileOpenWriteCreate), aioResultInvalidParam);
    // A name of 5000 characters is over the system's limit and gives ENAMETOOLONG, so this is
    // invalid param and not merely not found.
    EXPECT_EQ(aioFileOpen(m_instance, file, std::string(5000, 'a').c_str(), aioFileOpenRead),
              aioResultInvalidParam);
    EXPECT_EQ(aioFileOpen(m_instance, file, nullptr, aioFileOpenRead), aioResultInvalidParam);
    EXPECT_EQ(file.fd, -1);

    // Creating modes make the file 0644 under the creation mask; truncating modes empty it.
    const mode_t mask = umask(022);
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("new").c_str(), aioFileOpenReadWriteCreate),
              aioResultSuccess);
    // The mask belongs to the whole process, so it is put back as soon as the file exists.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    aioFileClose(file);
    EXPECT_EQ(file.fd, -1);

    WriteFile("full", "0123456789");
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("full").c_str(), aioFileOpenRead), aioResultSuccess);
    EXPECT_EQ(aioFileGetSize(file), 10u);
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("full").c_str(), aioFileOpenWriteCreate), aioResultSuccess);
    // The creating mode leaves the ten bytes of an existing file alone; only the truncating one
    // below brings the size to 0.
    EXPECT_EQ(aioFileGetSize(file), 10u);
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("full").c_str(), aioFileOpenWriteTruncate),
              aioResultSuccess);
    EXPECT_EQ(aioFileGetSize(file), 0u);
    aioFileClose(file);
    // A closed file reports size 0 instead of an error, so a size of 0 alone does not tell an
    // empty file from a closed one.
    EXPECT_EQ(aioFileGetSize(file), 0u);

    // Root may open a file whatever its mode bits say, so the refusal can only be tested as
    // another user.
    if (geteuid() != 0) {
        WriteFile("locked", "x");
        chmod(Path("locked").c_str(), 0);
        EXPECT_EQ(aioFileOpen(m_instance, file, Path("locked").c_str(), aioFileOpenRead),
                  aioResultAccessDenied);
    }
}

TEST_F(AioFileTest, MoveTransfersTheDescriptor) {
    WriteFile("a", "a");
    aioFile a, b;
    ASSERT_EQ(aioFileOpen(m_instance, a, Path("a").c_str(), aioFileOpenRead), aioResultSuccess);
    ASSERT_EQ(aioFileOpen(m_instance, b, Path("a").c_str(), aioFileOpenRead), aioResultSuccess);
    const int fdA = a.fd, fdB = b.fd;
    // Move assignment has to do three things: close the target's old descriptor, take over the
    // source's, and leave the source at -1 so that it cannot close the descriptor a second time.
    b = std::move(a);
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(b.fd, fdA);
    // Checked before anything else is opened, because the system hands out the lowest free number
    // and the closed one would soon be valid again.
    EXPECT_EQ(fcntl(fdB, F_GETFD), -1);  // the target's descriptor was closed
    aioFile c(std::move(b));
    EXPECT_EQ(b.fd, -1);
    EXPECT_EQ(c.fd, fdA);
}

// A launched program must not inherit the descriptor of a content file.
TEST_F(AioFileTest, DescriptorsCloseOnExec) {
    WriteFile("content", "secret");
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("content").c_str(), aioFileOpenRead), aioResultSuccess);
    EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);

    // The shell looks for the descriptor's number among its own open ones: test exits with 1 when
    // it is absent and with 0 when it was inherited.
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(file.fd);
    test_support::Process child;
    ASSERT_TRUE(child.Spawn({"/bin/sh", "-c", probe}));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the child saw descriptor " << file.fd;
}

TEST_F(AioFileTest, WriteThenReadBack) {
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("data").c_str(), aioFileOpenReadWriteCreate),
              aioResultSuccess);
    std::vector<char> data(4096);
    // Seven is odd, so 256 neighbouring bytes all differ (3, 10, 17 and so on) before the pattern
    // repeats. Data shifted by less than 256 bytes cannot compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
    // Starts at 8192 in an empty file, which leaves a hole before the data and makes the size 8192
    // + 4096 = 12288.
    const aioAsyncOp w = aioFileWriteAsync(m_instance, file, data.data(), 8192, 4096, nullptr, nullptr);
    ASSERT_NE(w, 0u);
    // The data was copied when the write started.
    const std::vector<char> original = data;
    // Cleared while the write may still be running: if the worker read from this buffer, zeros
    // could reach the file and the comparison with the saved copy would fail.
    std::fill(data.begin(), data.end(), 0);
    uint32_t bytes = 0;
    EXPECT_EQ(Collect(w, bytes), aioResultSuccess);
    EXPECT_EQ(bytes, 4096u);
    EXPECT_EQ(aioFileGetSize(file), 8192u + 4096u);

    std::vector<char> back(4096, 1);
    const aioAsyncOp r = aioFileReadAsync(m_instance, file, back.data(), 8192, 4096, nullptr, nullptr);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(Collect(r, bytes), aioResultSuccess);
    EXPECT_EQ(bytes, 4096u);
    EXPECT_EQ(back, original);
    // The hole before the data reads as zeros.
    const aioAsyncOp hole = aioFileReadAsync(m_instance, file, back.data(), 0, 4096, nullptr, nullptr);
    EXPECT_EQ(Collect(hole, bytes), aioResultSuccess);
    // The buffer still held the pattern from the read before, so the zeros must have come from
    // this read.
    EXPECT_EQ(back, std::vector<char>(4096, 0));

    // A write of no bytes may come from null and still gets a token to collect. Ten bytes from
    // null, below, are refused at the start with token 0.
    const aioAsyncOp empty = aioFileWriteAsync(m_instance, file, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(Collect(empty, bytes), aioResultSuccess);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(aioFileWriteAsync(m_instance, file, nullptr, 0, 10, nullptr, nullptr), 0u);
}

// A read that meets the end of the file is reported as truncated along with the bytes it did get,
// and must leave the rest of the buffer untouched.
TEST_F(AioFileTest, ShortReadsAreTruncated) {
    WriteFile("120", std::string(120, 'z'));
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("120").c_str(), aioFileOpenRead), aioResultSuccess);
    struct Case {
        uint64_t offset;
        uint32_t size;
        aioResult result;
        uint32_t bytes;
    } cases[] = {
        {50, 100, aioResultTruncatedRead, 70}, {120, 10, aioResultTruncatedRead, 0},
        {5000, 10, aioResultTruncatedRead, 0}, {0, 120, aioResultSuccess, 120},
        {20, 0, aioResultSuccess, 0},
    };
    for (const Case& c : cases) {
        // One byte longer than the read, so that there is a 'q' behind the data even when the read
        // fills its whole size. For the first case bytes 0 to 69 become 'z' and byte 70 must still
        // be 'q'.
        std::vector<char> buffer(c.size + 1, 'q');
        const aioAsyncOp op =
            aioFileReadAsync(m_instance, file, buffer.data(), c.offset, c.size, nullptr, nullptr);
        ASSERT_NE(op, 0u);
        // A value that none of the cases expects, so a count of 0 must really have been written.
        uint32_t bytes = 12345;
        EXPECT_EQ(Collect(op, bytes), c.result) << c.offset << "+" << c.size;
        EXPECT_EQ(bytes, c.bytes) << c.offset << "+" << c.size;
        EXPECT_EQ(std::string(buffer.data(), c.bytes), std::string(c.bytes, 'z'));
        EXPECT_EQ(buffer[c.bytes], 'q');
    }
}

TEST_F(AioFileTest, FailuresAtCompletion) {
    WriteFile("ro", "abc");
    aioFile readOnly;
    ASSERT_EQ(aioFileOpen(m_instance, readOnly, Path("ro").c_str(), aioFileOpenRead), aioResultSuccess);
    uint32_t bytes = 99;
    // The write is started in spite of the read-only descriptor; the kernel refuses it with EBADF,
    // which the errno table turns into access denied.
    const aioAsyncOp w = aioFileWriteAsync(m_instance, readOnly, "xyz", 0, 3, nullptr, nullptr);
    EXPECT_EQ(Collect(w, bytes), aioResultAccessDenied);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(ReadFile("ro"), "abc");

    aioFile closed;
    char buffer[4];
    // A file that was never opened has descriptor -1, which ends in EBADF and so in the same
    // result as the write above.
    const aioAsyncOp r = aioFileReadAsync(m_instance, closed, buffer, 0, 4, nullptr, nullptr);
    EXPECT_EQ(Collect(r, bytes), aioResultAccessDenied);

    // The kernel answers a null destination with EFAULT, and the errno table maps that to invalid
    // param.
    const aioAsyncOp nowhere = aioFileReadAsync(m_instance, readOnly, nullptr, 0, 3, nullptr, nullptr);
    EXPECT_EQ(Collect(nowhere, bytes), aioResultInvalidParam);

    EXPECT_EQ(aioFileReadAsync(nullptr, readOnly, buffer, 0, 4, nullptr, nullptr), 0u);
}

TEST_F(AioFileTest, TokensAreCollectedOnce) {
    WriteFile("f", "hello");
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("f").c_str(), aioFileOpenRead), aioResultSuccess);
    // Zero and a number far above the tokens handed out both count as complete, so waiting on an
    // unknown token ends at once. Only collecting tells that there was no such operation.
    EXPECT_TRUE(aioAsyncOpIsComplete(m_instance, 0));
    EXPECT_TRUE(aioAsyncOpIsComplete(m_instance, aioAsyncOp{1} << 40));
    uint32_t bytes = 77;
    EXPECT_EQ(Collect(0, bytes), aioResultInvalidParam);
    // A refused collection leaves the caller's count as it was.
    EXPECT_EQ(bytes, 77u);

    char buffer[5];
    const aioAsyncOp op = aioFileReadAsync(m_instance, file, buffer, 0, 5, nullptr, nullptr);
    ASSERT_NE(op, 0u);
    // Cancelling reports success, yet the read still runs to its end: all five bytes arrive and
    // the result is success, not cancelled. The buffer must therefore stay valid after a cancel.
    EXPECT_EQ(aioAsyncOpCancel(m_instance, op), aioResultSuccess);
    // Asking whether it is complete does not use the token up, so it can be polled and then
    // collected.
    ASSERT_TRUE(Eventually([&] { return aioAsyncOpIsComplete(m_instance, op); })) << "the read never completed";
    EXPECT_EQ(Collect(op, bytes), aioResultSuccess);
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_TRUE(aioAsyncOpIsComplete(m_instance, op));
    bytes = 77;
    EXPECT_EQ(Collect(op, bytes), aioResultInvalidParam);
    EXPECT_EQ(bytes, 77u);

    // Another instance does not know this instance's tokens, and its tokens are new ones.
    aioInstance* other = aioInstanceCreate(aioInstanceDesc{}, nullptr);
    ASSERT_NE(other, nullptr);
    const aioAsyncOp mine = aioFileReadAsync(m_instance, file, buffer, 0, 5, nullptr, nullptr);
    const aioAsyncOp theirs = aioFileReadAsync(other, file, buffer, 0, 5, nullptr, nullptr);
    // Tokens rise in the order of starting across both instances, so a token of one never equals a
    // token of the other here.
    EXPECT_GT(mine, op);
    EXPECT_GT(theirs, mine);
    // The refusal by the wrong instance must not consume the operation, which its own instance
    // still collects below.
    EXPECT_EQ(aioAsyncOpGetResult(other, mine, bytes), aioResultInvalidParam);
    EXPECT_EQ(aioAsyncOpGetResult(other, theirs, bytes), aioResultSuccess);
    EXPECT_EQ(Collect(mine, bytes), aioResultSuccess);
    aioInstanceDestroy(other);
}

// Writes that leave the data with the caller: each completion finds its bytes in the file, after
// which the caller may reuse the buffer at once; a buffer written, collected, changed and written
// again leaves its second contents.
struct InPlaceWrite {
    // The completion function reads the file back through this descriptor, separate from the one
    // being written.
    int fd = -1;
    uint64_t offset = 0;
    std::vector<char> data;
    std::atomic<bool> matched{false};
    // Set last, after the comparison and the overwriting of the buffer, so a test that sees it
    // true may read everything else.
    std::atomic<bool> done{false};
};

TEST_F(AioFileTest, InPlaceWritesLeaveTheCallersBytesAndCompleteAfterThem) {
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("data").c_str(), aioFileOpenReadWriteCreate), aioResultSuccess);
    const int check = open(Path("data").c_str(), O_RDONLY);
    ASSERT_GE(check, 0);
    constexpr int kWrites = 48;
    constexpr uint32_t kSize = 65536 + 123;  // not a page multiple
    // Sized once before the first write, because every operation keeps a pointer to its element.
    std::vector<InPlaceWrite> writes(kWrites);
    std::vector<aioAsyncOp> ops;
    for (int i = 0; i < kWrites; ++i) {
        InPlaceWrite& w = writes[i];
        w.fd = check;
        // Writes lie end to end. With pages of 4096 bytes, write 1 starts at 65659, which is 123
        // bytes into page 16, so neighbouring writes share a page and may run at the same time.
        w.offset = uint64_t(i) * kSize;
        w.data.resize(kSize);
        // The term with i gives each of the 48 writes a different first byte, so two writes that
        // changed places would be noticed.
        for (uint32_t b = 0; b < kSize; ++b) w.data[b] = char(b * 31 + i * 7 + 1);
        ops.push_back(aioFileWriteAsyncInPlace(
            m_instance, file, w.data.data(), w.offset, kSize,
            [](void* context, aioInstance*, aioAsyncOp) {
                auto* self = static_cast<InPlaceWrite*>(context);
                std::vector<char> there(self->data.size());
                const ssize_t n = pread(self->fd, there.data(), there.size(), off_t(self->offset));
                self->matched = n == ssize_t(there.size()) && there == self->data;
                // The buffer is the caller's again: whatever it holds now never reaches the file.
                std::fill(self->data.begin(), self->data.end(), 'x');
                self->done = true;
            },
            &w));
        ASSERT_NE(ops.back(), 0u);
    }
    for (aioAsyncOp op : ops) {
        uint32_t bytes = 0;
        EXPECT_EQ(Collect(op, bytes), aioResultSuccess);
        EXPECT_EQ(bytes, kSize);
    }
    // Collecting a result is not taken as proof that the completion function has returned, so the
    // flags are waited for before the vector is checked and later freed.
    ASSERT_TRUE(Eventually([&] {
        for (const InPlaceWrite& w : writes)
            if (!w.done.load()) return false;
        return true;
    }));
    const std::string written = ReadFile("data");
    ASSERT_EQ(written.size(), size_t(kWrites) * kSize);
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_TRUE(writes[i].matched.load()) << "write " << i << " completed before its bytes were in the file";
        for (uint32_t b = 0; b < kSize; ++b) {
            // Computed again from the formula, as the completion functions have filled the source
            // buffers with 'x'. A buffer read too late would show up here as that letter.
            if (written[size_t(i) * kSize + b] != char(b * 31 + i * 7 + 1)) {
                ADD_FAILURE() << "write " << i << " differs at byte " << b;
                break;
            }
        }
    }
    close(check);

    // One buffer, written, collected, changed and written again.
    std::vector<char> reused(5000, 'a');
    uint32_t bytes = 0;
    // Collecting is what gives the buffer back; only then may it be filled with 'b' for the second
    // write to the same range.
    EXPECT_EQ(Collect(aioFileWriteAsyncInPlace(m_instance, file, reused.data(), 10, 5000, nullptr, nullptr), bytes),
              aioResultSuccess);
    std::fill(reused.begin(), reused.end(), 'b');
    EXPECT_EQ(Collect(aioFileWriteAsyncInPlace(m_instance, file, reused.data(), 10, 5000, nullptr, nullptr), bytes),
              aioResultSuccess);
    EXPECT_EQ(ReadFile("data").substr(10, 5000), std::string(5000, 'b'));

    const aioAsyncOp empty = aioFileWriteAsyncInPlace(m_instance, file, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(Collect(empty, bytes), aioResultSuccess);
    // The same rules as for the copying write: null is accepted for no bytes and refused with
    // token 0 for ten.
    EXPECT_EQ(aioFileWriteAsyncInPlace(m_instance, file, nullptr, 0, 10, nullptr, nullptr), 0u);
    EXPECT_EQ(aioFileWriteAsyncInPlace(nullptr, file, reused.data(), 0, 10, nullptr, nullptr), 0u);
}

TEST_F(AioFileTest, InstancesTellTheirCacheSetting) {
    // The cache is off unless the description asks for it, and a null instance also answers false.
    EXPECT_FALSE(aioInstanceUsesOsCache(m_instance));
    EXPECT_FALSE(aioInstanceUsesOsCache(nullptr));
    aioInstanceDesc desc;
    desc.useOsCache = true;
    aioInstance* cached = aioInstanceCreate(desc, nullptr);
    ASSERT_NE(cached, nullptr);
    EXPECT_TRUE(aioInstanceUsesOsCache(cached));
    aioInstanceDestroy(cached);
}

// Lives on the stack of the test, which must not return before the function has run. The fields
// are atomic because a worker writes them while the test thread polls.
struct SelfCollect {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> bytes{0};
    std::atomic<int> result{-1};
    std::atomic<bool> otherThread{false};
    // Taken where the object is built, on the test's thread, so a different id in the function
    // proves that a worker called it.
    std::thread::id starter = std::this_thread::get_id();

    // A completion function that collects its own token; the count starts at neither answer.
    static void Complete(void* context, aioInstance* instance, aioAsyncOp self) {
        auto* s = static_cast<SelfCollect*>(context);
        uint32_t n = 7;
        s->result = aioAsyncOpGetResult(instance, self, n);
        s->bytes = n;
        s->otherThread = std::this_thread::get_id() != s->starter;
        // Raised last: the test waits for this count and then reads the other fields, which must
        // be complete by then.
        ++s->calls;
    }
};

TEST_F(AioFileTest, CompletionFunctionCollectsItsOwnResult) {
    WriteFile("f", std::string(1000, 'k'));
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("f").c_str(), aioFileOpenRead), aioResultSuccess);
    SelfCollect state;
    std::vector<char> buffer(1000);
    const aioAsyncOp op = aioFileReadAsync(m_instance, file, buffer.data(), 0, 1000, SelfCollect::Complete, &state);
    ASSERT_NE(op, 0u);
    // The test waits for the count instead of collecting, because the function itself uses the
    // token up; collecting it afterwards gives invalid param.
    ASSERT_TRUE(Eventually([&] { return state.calls.load() != 0; })) << "the completion function never ran";
    EXPECT_EQ(state.result.load(), aioResultSuccess);
    EXPECT_EQ(state.bytes.load(), 1000u);
    EXPECT_TRUE(state.otherThread.load());
    uint32_t bytes;
    EXPECT_EQ(Collect(op, bytes), aioResultInvalidParam);
    EXPECT_EQ(buffer, std::vector<char>(1000, 'k'));
}

// A run operation only calls its function on a worker, ends in success with no bytes and is
// collected once; destroying the instance waits for one still running.
TEST_F(AioFileTest, RunOperationsCallTheirFunctionOnAWorker) {
    // Without a function or an instance there is nothing to start, so no token is given.
    EXPECT_EQ(aioRunAsync(m_instance, nullptr, nullptr), 0u);
    EXPECT_EQ(aioRunAsync(nullptr, [](void*, aioInstance*, aioAsyncOp) {}, nullptr), 0u);

    SelfCollect state;
    const aioAsyncOp op = aioRunAsync(m_instance, SelfCollect::Complete, &state);
    ASSERT_NE(op, 0u);
    ASSERT_TRUE(Eventually([&] { return state.calls.load() != 0; })) << "the function never ran";
    EXPECT_EQ(state.result.load(), aioResultSuccess);
    EXPECT_EQ(state.bytes.load(), 0u);
    EXPECT_TRUE(state.otherThread.load());
    uint32_t bytes;
    EXPECT_EQ(Collect(op, bytes), aioResultInvalidParam);

    // Collected by the caller instead, and still running when the instance goes.
    std::atomic<bool> release{false}, ended{false};
    // Carries both flags through the single context pointer. It stays valid long enough because
    // the instance is destroyed before the test returns.
    struct Hold {
        std::atomic<bool>* release;
        std::atomic<bool>* ended;
    } hold{&release, &ended};
    const aioAsyncOp waited = aioRunAsync(
        m_instance,
        [](void* context, aioInstance*, aioAsyncOp) {
            auto* h = static_cast<Hold*>(context);
            while (!h->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h->ended->store(true);
        },
        &hold);
    ASSERT_NE(waited, 0u);
    EXPECT_FALSE(ended.load());
    // Needs a thread of its own, as destroying the instance blocks this one until the function
    // ends. The 50 milliseconds give the destruction time to begin while the function is still
    // held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    aioInstanceDestroy(m_instance);
    m_instance = nullptr;
    releaser.join();
    // True only if the destruction waited: the function sets it after its release.
    EXPECT_TRUE(ended.load());
}

// Destroying an instance waits for every operation still running; completion functions that
// collect their own tokens each see their token exactly once.
struct DrainState {
    std::atomic<int> collected{0};
    std::atomic<int> failures{0};
    std::vector<std::atomic<int>> seen;
    std::vector<aioAsyncOp> tokens;
    // Atomics cannot be moved, so the vector gets its full size here and cannot grow later.
    explicit DrainState(size_t n) : seen(n), tokens(n) {}
};

TEST_F(AioFileTest, DestroyDrainsOperationsInFlight) {
    // Far more operations than the engine's limit of 64 workers, so that many can still be queued
    // when the instance is destroyed.
    constexpr int kOps = 400;
    constexpr uint32_t kBlock = 64 * 1024;
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("drain").c_str(), aioFileOpenReadWriteCreate),
              aioResultSuccess);
    std::vector<char> data(kBlock, 'd');
    DrainState state(kOps);
    struct Context {
        DrainState* state;
        int index;
    };
    // Sized up front, since each operation holds a pointer to its element and growing the vector
    // would move them.
    std::vector<Context> contexts(kOps);
    for (int i = 0; i < kOps; ++i) {
        contexts[i] = {&state, i};
        const aioAsyncOp op = aioFileWriteAsync(
            m_instance, file, data.data(), uint64_t(i) * kBlock, kBlock,
            [](void* context, aioInstance* instance, aioAsyncOp self) {
                auto* c = static_cast<Context*>(context);
                uint32_t n = 0;
                if (aioAsyncOpGetResult(instance, self, n) != aioResultSuccess || n != kBlock)
                    ++c->state->failures;
                ++c->state->seen[c->index];
                ++c->state->collected;
            },
            &contexts[i]);
        ASSERT_NE(op, 0u);
        state.tokens[i] = op;
    }
    // Called right after the last start, without polling or collecting. All 400 completion
    // functions must have run when it returns, for the state they use is on this stack.
    aioInstanceDestroy(m_instance);
    m_instance = nullptr;
    EXPECT_EQ(state.collected.load(), kOps);
    EXPECT_EQ(state.failures.load(), 0);
    // The total alone could hide one operation reported twice and another not at all; the counts
    // for each operation cannot.
    for (int i = 0; i < kOps; ++i) EXPECT_EQ(state.seen[i].load(), 1) << i;
    // The file outlives the instance that wrote it. Full blocks end to end give 400 * 65536 =
    // 26214400 bytes.
    EXPECT_EQ(aioFileGetSize(file), uint64_t(kOps) * kBlock);
}

// Operations never collected are freed with the instance (the leak checker watches this).
TEST_F(AioFileTest, DestroyFreesUncollectedOperations) {
    WriteFile("f", std::string(100, 'u'));
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("f").c_str(), aioFileOpenReadWrite), aioResultSuccess);
    char buffer[100];
    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(aioFileReadAsync(m_instance, file, buffer, 0, sizeof buffer, nullptr, nullptr), 0u);
        ASSERT_NE(aioFileWriteAsync(m_instance, file, "w", 200 + i, 1, nullptr, nullptr), 0u);
    }
    aioInstanceDestroy(m_instance);
    m_instance = nullptr;
    // The one-byte writes go to offsets 200 to 249, so a size of 250 shows that the last of them
    // was carried out although nobody collected it.
    EXPECT_EQ(aioFileGetSize(file), 250u);
}

}  // namespace

// Bursts from several threads at once, each after a pause long enough for the workers to go to
// sleep, some completions submitting more from a worker: every burst must end, so that a request
// left queued with every worker asleep fails here instead of hanging an install.
TEST_F(AioFileTest, BurstsFromManyThreadsAllComplete) {
    // Gives 6 * 20 * 25 = 3000 writes in all, 25 from each thread between two pauses.
    constexpr int kThreads = 6, kRounds = 20, kBurst = 25;
    constexpr uint32_t kBlock = 4096;
    aioFile file;
    ASSERT_EQ(aioFileOpen(m_instance, file, Path("bursts").c_str(), aioFileOpenReadWriteCreate), aioResultSuccess);
    struct Counts {
        std::atomic<int> ended{0};
        std::atomic<int> failures{0};
    };
    // Allocated for one operation and deleted by the function that completes it, or by the
    // submitter of a follow-up that could not be started.
    struct Op {
        Counts* counts;
        bool followUp;
    };
    const auto complete = [](void* context, aioInstance* instance, aioAsyncOp self) {
        Op* op = static_cast<Op*>(context);
        uint32_t n = 0;
        if (aioAsyncOpGetResult(instance, self, n) != aioResultSuccess) ++op->counts->failures;
        // A write with a follow-up does not count itself as ended but leaves that to the
        // follow-up, so each write adds one to the count either way.
        if (op->followUp) {
            // Submitted from a worker: counted when it has run in turn.
            Op* next = new Op{op->counts, false};
            if (aioRunAsync(
                    instance,
                    [](void* c, aioInstance* i, aioAsyncOp s) {
                        uint32_t none = 0;
                        if (aioAsyncOpGetResult(i, s, none) != aioResultSuccess)
                            ++static_cast<Op*>(c)->counts->failures;
                        ++static_cast<Op*>(c)->counts->ended;
                        delete static_cast<Op*>(c);
                    },
                    next) == 0) {
                // No function will run for a follow-up that was refused, so it is counted and
                // freed here; otherwise the burst would wait out its full time limit.
                ++op->counts->failures;
                ++op->counts->ended;
                delete next;
            }
        } else {
            ++op->counts->ended;
        }
        delete op;
    };
    std::vector<char> data(kBlock, 'b');
    std::atomic<int> stuck{0};
    // Outlives the instance: a burst that never ended may still complete while it is destroyed.
    std::unique_ptr<Counts[]> perThread(new Counts[kThreads]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Counts& counts = perThread[t];
            int expected = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (int i = 0; i < kBurst; ++i) {
                    // Gives every write a block of its own: thread 1, round 2, write 3 gets block
                    // 500 + 50 + 3 = 553 and so offset 2265088. Widening to 64 bits comes before
                    // the multiplication.
                    const uint64_t at = (uint64_t(t) * kRounds * kBurst + uint64_t(round) * kBurst + i) * kBlock;
                    if (aioFileWriteAsync(m_instance, file, data.data(), at, kBlock, complete,
                                          new Op{&counts, i % 5 == 0}) == 0)
                        ++counts.failures;
                    ++expected;
                }
                // Both counts run on over the rounds, 25 after the first and 50 after the second.
                // The next pause starts only when the whole burst has ended, which lets the
                // workers run idle again.
                if (!Eventually([&] { return counts.ended.load() == expected; })) {
                    ++stuck;
                    break;
                }
            }
            EXPECT_EQ(counts.failures.load(), 0);
        });
    }
    // The submitting threads must be done before the instance is destroyed, since nothing may be
    // submitted after that.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stuck.load(), 0) << "a burst never ended";
    aioInstanceDestroy(m_instance);
    m_instance = nullptr;
    // The blocks cover the file without gaps, so the size must be 3000 * 4096 = 12288000 bytes.
    EXPECT_EQ(aioFileGetSize(file), uint64_t(kThreads) * kRounds * kBurst * kBlock);
}
