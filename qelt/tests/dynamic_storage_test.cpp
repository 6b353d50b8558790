// The archive layer of a dynamic container on sparse archives in a temporary folder.
#include <qelt/dynamic_storage.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using qel::DynamicStorage;

// One archive spans 1 GiB of the address space, so a storage offset is archive * kSegment +
// position: kSegment + 10 is byte 10 of data.001. The tests construct the storage with
// qelDynamicSegmentBits, and their offsets hit the intended archive only while that equals 30.
constexpr uint64_t kSegment = uint64_t(1) << 30;

// The two slashes are added on purpose: Directory() is expected to give back the path without
// them.
std::unique_ptr<DynamicStorage> Make(const std::string& dir, bool readOnly, uint32_t pages = 4) {
    return std::make_unique<DynamicStorage>(ocGetDefaultAllocator(), (dir + "//").c_str(), 8, qelDynamicSegmentBits,
                                            readOnly, nullptr, nullptr, false, pages, 4096, true, nullptr, nullptr);
}

// Extends or creates the file without writing data blocks, so large sizes cost no disk space. The
// quotes keep a path with spaces in one piece. A failed ASSERT returns only from this helper, and
// the calling test carries on.
void Sparse(const std::string& path, uint64_t size) {
    ASSERT_EQ(std::system(("truncate -s " + std::to_string(size) + " '" + path + "'").c_str()), 0);
}

TEST(DynamicStorage, SegmentChecksAndZeroSizes) {
    qeltest::TempDir dir;
    auto storage = Make(dir.Path(), false);
    EXPECT_STREQ(storage->Directory(), dir.Path().c_str());
    std::vector<uint8_t> buf(4096, 1);
    uint32_t bytes;
    testlog::Clear();
    // The span starts 100 bytes before the end of archive 0 and would run 3996 bytes into archive
    // 1. A request has to fit in one archive; it is rejected, not split.
    EXPECT_EQ(storage->Read(buf.data(), kSegment - 100, 4096, bytes), qelResult::InvalidParam);
    EXPECT_TRUE(testlog::Contains("requested span is outside segment boundaries"));
    EXPECT_EQ(storage->Write(buf.data(), kSegment - 100, 4096), qelResult::InvalidParam);
    // 1022 is the highest usable archive index, so this offset is the first one past the range,
    // and each entry point has to refuse it.
    const uint64_t archive1023 = uint64_t(1023) << 30;
    // A non-zero start value, so that the 0 seen after the zero-size AsyncRead must have been
    // written by that call.
    qelAsyncOp out = 5;
    EXPECT_EQ(storage->Read(buf.data(), archive1023, 10, bytes), qelResult::InvalidParam);
    EXPECT_EQ(storage->AsyncRead(buf.data(), archive1023, 10, qelNextToken(qelAsyncOpRead), out, nullptr, nullptr, 0),
              qelResult::InvalidParam);
    EXPECT_EQ(storage->AsyncWrite(buf.data(), archive1023, 10, qelNextToken(qelAsyncOpWrite), nullptr, nullptr),
              qelResult::InvalidParam);
    EXPECT_EQ(storage->Truncate(archive1023), qelResult::InvalidParam);
    uint32_t segment;
    EXPECT_FALSE(storage->GetSegment(archive1023, 1, segment));
    // Zero sizes touch no file.
    EXPECT_EQ(storage->Read(buf.data(), kSegment, 0, bytes), qelResult::Success);
    EXPECT_EQ(storage->Write(buf.data(), 2 * kSegment, 0), qelResult::Success);
    EXPECT_EQ(storage->AsyncRead(buf.data(), 3 * kSegment, 0, qelNextToken(qelAsyncOpRead), out, nullptr, nullptr, 0),
              qelResult::Success);
    // A zero handle means the request is already complete and leaves no operation to collect.
    EXPECT_EQ(out, 0u);
    // The calls so far aimed at archives 0 to 3 and 1023, yet neither the rejected nor the
    // zero-size ones may leave a file behind.
    EXPECT_FALSE(DynamicStorage::DirContainsDataFiles(dir.Path().c_str(), ocGetDefaultAllocator()));
    // The same read at the start of archive 1 works, creating it empty (0644) in a writable storage.
    const mode_t old = umask(0);
    EXPECT_EQ(storage->Read(buf.data(), kSegment, 4096, bytes), qelResult::Success);
    // The umask belongs to the whole process, so it is put back right after the read. While it was
    // 0 it masked nothing, which makes the mode checked below exactly the one the storage asked
    // for.
    umask(old);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(qeltest::FileMode(dir.Join("data.001")), 0644u);
    // Writing 100 bytes at position 10 leaves a 10-byte hole in front, so the file is 110 bytes
    // long. The next read asks for 4096 and succeeds with 110: reaching the end of the file is a
    // short read, not an error.
    EXPECT_EQ(storage->Write(buf.data(), kSegment + 10, 100), qelResult::Success);
    EXPECT_EQ(storage->Read(buf.data(), kSegment, 4096, bytes), qelResult::Success);
    EXPECT_EQ(bytes, 110u);
    uint64_t size;
    EXPECT_EQ(storage->GetSegmentFileSize(1, size), qelResult::Success);
    EXPECT_EQ(size, 110u);
    // The result is an absolute storage offset, not a file size, and does not depend on where in
    // the archive the argument points.
    EXPECT_EQ(storage->GetSegmentEndOffset(kSegment + 5), kSegment + 110);
}

TEST(DynamicStorage, SizesNamesAndReadOnly) {
    qeltest::TempDir dir;
    Sparse(dir.Join("data.000"), 100);
    Sparse(dir.Join("data.005"), 10);
    auto storage = Make(dir.Path(), true);
    // With true the result is the end of the highest archive, gaps included: 5 full segments plus
    // the 10 bytes of data.005. With false it is the sum of the file sizes, 100 + 10.
    EXPECT_EQ(storage->GetSize(true), 5 * kSegment + 10);
    EXPECT_EQ(storage->GetSize(false), 110u);
    std::vector<uint8_t> buf(16);
    uint32_t bytes;
    // Archive 3 lies in the gap between 0 and 5. A writable storage would create it and return 0
    // bytes; a read-only one reports NotReserved.
    EXPECT_EQ(storage->Read(buf.data(), 3 * kSegment, 16, bytes), qelResult::NotReserved);
    EXPECT_NE(access(dir.Join("data.003").c_str(), F_OK), 0) << "a read-only storage created an archive";
    EXPECT_EQ(storage->Write(buf.data(), 0, 16), qelResult::Unsupported);
    EXPECT_EQ(storage->Truncate(0, 5), qelResult::Unsupported);
    uint64_t size;
    // Archive 0 exists here, but the size query is refused in read-only mode all the same.
    EXPECT_EQ(storage->GetSegmentFileSize(0, size), qelResult::Unsupported);

    // The name is matched without regard to case and needs three or four digits right after the
    // dot with nothing behind them. Two digits, five digits or a further suffix make it no archive
    // name.
    struct Name {
        const char* name;
        bool counts;
    } names[] = {{"DATA.012", true}, {"data.0012", true}, {"data.1023", false}, {"data.12345", false},
                 {"data.01", false},  {"data.012.bak", false}, {"Data.1022", true}};
    qeltest::TempDir names_dir;
    for (const Name& n : names) Sparse(names_dir.Join(n.name), 1);
    // A directory with a well-formed archive name must not be taken for an archive.
    mkdir(names_dir.Join("data.077").c_str(), 0755);
    bool presence[kQelDynamicArchiveSlots];
    uint32_t count = 0;
    testlog::Clear();
    ASSERT_TRUE(
        DynamicStorage::CountDynamicArchives(names_dir.Path().c_str(), ocGetDefaultAllocator(), presence, count));
    // DATA.012 and data.0012 both parse to 12, which is counted once and logged as a duplicate;
    // Data.1022 is the second archive.
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(presence[12]);
    EXPECT_TRUE(presence[1022]);
    EXPECT_FALSE(presence[77]);
    EXPECT_TRUE(testlog::Contains("Detected archive segment 12 multiple times."));
    EXPECT_TRUE(testlog::Contains("Ignoring out of range archive file: data.1023."));
    // A name of the wrong shape is skipped silently. Only a well-formed name with an index out of
    // range, such as data.1023, is logged.
    EXPECT_FALSE(testlog::Contains("data.12345"));
    EXPECT_TRUE(DynamicStorage::DirContainsDataFiles(names_dir.Path().c_str(), ocGetDefaultAllocator()));
    // A folder that can't be listed gives false, which keeps it distinct from an empty one with a
    // count of 0.
    EXPECT_FALSE(
        DynamicStorage::CountDynamicArchives(dir.Join("missing").c_str(), ocGetDefaultAllocator(), presence, count));
}

TEST(DynamicStorage, FrozenTruncateDeleteAndEviction) {
    qeltest::TempDir dir;
    Sparse(dir.Join("data.002"), 5000);
    auto storage = Make(dir.Path(), false);
    std::unordered_set<uint64_t> frozen{2, 4};
    testlog::Clear();
    // The caller's set is edited in place: archive 4 has no file, so it is erased and only 2
    // remains. Error 2 in the log is ENOENT.
    storage->FilterAndSetFrozenArchives(&frozen);
    EXPECT_TRUE(testlog::Contains("Frozen archive 4 couldn't be opened, unfreezing (Error: 2)."));
    EXPECT_TRUE(storage->IsSegmentFrozen(2));
    EXPECT_FALSE(storage->IsSegmentFrozen(4));
    EXPECT_EQ(frozen.size(), 1u);

    // This overload takes a storage offset and cuts the archive there, from 5000 to 1000 bytes.
    // The two-argument one below takes an archive index and a size, and can also grow the file.
    // Being frozen prevents neither.
    EXPECT_EQ(storage->Truncate(2 * kSegment + 1000), qelResult::Success);
    uint64_t size;
    EXPECT_EQ(storage->GetSegmentFileSize(2, size), qelResult::Success);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(storage->Truncate(2, 8192), qelResult::Success);
    EXPECT_EQ(storage->GetSegmentEndOffset(2 * kSegment), 2 * kSegment + 8192);
    EXPECT_EQ(storage->DeleteArchive(2), qelResult::Success);
    EXPECT_NE(access(dir.Join("data.002").c_str(), F_OK), 0);
    testlog::Clear();
    EXPECT_EQ(storage->DeleteArchive(2), qelResult::IOError);
    EXPECT_TRUE(testlog::Contains("Error deleting segment 2 at '"));

    // An archive evicted from the open-archive cache stays open until its last operation is collected.
    auto small = std::make_unique<DynamicStorage>(ocGetDefaultAllocator(), dir.Path().c_str(), 1, qelDynamicSegmentBits,
                                                  false, nullptr, nullptr, false, 0, 0, true, nullptr, nullptr);
    std::vector<uint8_t> data(100000, 7), back(100000);
    ASSERT_EQ(small->Write(data.data(), 6 * kSegment, 100000), qelResult::Success);
    qelAsyncOp out = 0;
    const qelAsyncOp token = qelNextToken(qelAsyncOpRead);
    ASSERT_EQ(small->AsyncRead(back.data(), 6 * kSegment, 100000, token, out, nullptr, nullptr, 0), qelResult::Success);
    uint32_t bytes;
    // Archive 7 doesn't exist, so this read creates it, and it needs the only slot of a cache
    // built with size 1.
    ASSERT_EQ(small->Read(back.data(), 7 * kSegment, 10, bytes), qelResult::Success);  // evicts archive 6
    bool found;
    // The result is collected through the handle returned in out, after the eviction, and must
    // still deliver all 100000 bytes.
    EXPECT_EQ(small->AsyncOpGetResult(out, bytes, found), qelResult::Success);
    EXPECT_EQ(bytes, 100000u);
    EXPECT_EQ(back, data);
}

// Descriptors of this process that still hold a deleted file of `dir`.
int DeletedFilesHeld(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    // On Linux each entry here is a symbolic link to what the descriptor has open, and the kernel
    // appends " (deleted)" to the target once the file's name is removed.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A descriptor may be closed by another thread between the listing and the link read; the
        // error code then makes the loop skip it. rfind with position 0 is a prefix test.
        if (!ec && target.rfind(dir, 0) == 0 && target.find(" (deleted)") != std::string::npos) ++n;
    }
    return n;
}

// A deleted archive's name goes at once; its blocks go when its descriptor is closed on an
// asynchronous-I/O thread, and no descriptor of it outlives the I/O instance. Without one it is
// closed at once.
TEST(DynamicStorage, ADeletedArchiveIsClosedAfterItsNameIsGone) {
    qeltest::TempDir dir;
    std::vector<uint8_t> data(300000, 9);
    aioResult made;
    aioInstance* aio = aioInstanceCreate(aioInstanceDesc{}, &made);
    ASSERT_NE(aio, nullptr);
    // The cast gives both list elements the same type, without which the list's type can't be
    // deduced.
    for (aioInstance* instance : {aio, static_cast<aioInstance*>(nullptr)}) {
        SCOPED_TRACE(instance != nullptr ? "with I/O instance" : "without");
        auto storage = std::make_unique<DynamicStorage>(ocGetDefaultAllocator(), dir.Path().c_str(), 8,
                                                        qelDynamicSegmentBits, false, instance, nullptr, false, 0, 0,
                                                        true, nullptr, nullptr);
        for (uint64_t archive : {3, 5}) {
            // The write leaves the archive open in the storage, so the deletion has a descriptor
            // to get rid of.
            ASSERT_EQ(storage->Write(data.data(), archive * kSegment + 480, uint32_t(data.size())), qelResult::Success);
            ASSERT_EQ(storage->DeleteArchive(uint32_t(archive)), qelResult::Success);
        }
        // Checked without waiting, since the name must be gone when DeleteArchive returns. Only
        // the close may come later.
        EXPECT_NE(access(dir.Join("data.003").c_str(), F_OK), 0);
        EXPECT_NE(access(dir.Join("data.005").c_str(), F_OK), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The close happens on another thread, so it is polled for. The deadline turns a
        // descriptor that is never closed into a failed check below instead of a hang.
        while (DeletedFilesHeld(dir.Path()) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(DeletedFilesHeld(dir.Path()), 0);
        // A missing archive is still an error, with nothing left open.
        testlog::Clear();
        EXPECT_EQ(storage->DeleteArchive(3), qelResult::IOError);
        EXPECT_TRUE(testlog::Contains("Error deleting segment 3 at '"));
        // Deleted just before the storage and the I/O instance go: their ends wait for the close.
        ASSERT_EQ(storage->Write(data.data(), 6 * kSegment + 480, uint32_t(data.size())), qelResult::Success);
        ASSERT_EQ(storage->DeleteArchive(6), qelResult::Success);
    }
    // Both storages went out of scope inside the loop, before the instance they may use. The check
    // after this call doesn't poll, because no close may be outstanding once it returns.
    aioInstanceDestroy(aio);
    EXPECT_EQ(DeletedFilesHeld(dir.Path()), 0);
}

// Stands in for the real I/O behind the wait-pending queue. Its functions do no transfer; they
// record tokens in the instance passed as context, so the test can compare submission with
// completion.
struct Submissions {
    std::vector<qelAsyncOp> order;
    std::vector<qelAsyncOp> called;
    static qelResult Read(void* context, void*, const qelKey128&, const qelFileSpanT<unsigned int>&, void*, uint32_t,
                          qelAsyncOp token, qelAsyncOp& out, qelAccessorCallback&, void*&) {
        static_cast<Submissions*>(context)->order.push_back(token);
        out = 0;  // completed during the submission
        return qelResult::Success;
    }
    static qelResult Write(void* context, void*, const qelKey128&, const qelFileSpanT<unsigned int>&, const void*,
                           qelAsyncOp token, qelAccessorCallback&, void*&) {
        static_cast<Submissions*>(context)->order.push_back(token);
        // Fails on purpose, to show that an error during submission is kept and handed out when
        // the operation is collected.
        return qelResult::DiskFull;
    }
    static void Done(void* context, void*, qelAsyncOp token) {
        static_cast<Submissions*>(context)->called.push_back(token);
    }
};

TEST(DynamicStorage, WaitPendingQueueSubmitsInOrder) {
    qeltest::TempDir dir;
    auto storage = Make(dir.Path(), false);
    Submissions s;
    storage->SetWaitPendingSubmitter({&Submissions::Read, &Submissions::Write, &s});
    qelKey128 key{};
    uint8_t buf[64];
    // Queueing returns the token at once, before anything is submitted. The second read is 32
    // bytes long, not 64, so its reported size can be told apart.
    const qelAsyncOp r1 = storage->AddReadToAsyncWaitPending(nullptr, key, {100, 64}, buf, &Submissions::Done, &s, 0);
    const qelAsyncOp w1 = storage->AddWriteToAsyncWaitPending(nullptr, key, {200, 64}, buf, &Submissions::Done, &s);
    const qelAsyncOp r2 = storage->AddReadToAsyncWaitPending(nullptr, key, {300, 32}, buf, &Submissions::Done, &s, 0);
    EXPECT_EQ(qelGetAsyncOpType(w1), qelAsyncOpWrite);
    storage->SubmitAsyncWaitPending();
    EXPECT_EQ(s.order, (std::vector<qelAsyncOp>{r1, w1, r2}));
    EXPECT_TRUE(s.called.empty()) << "no callback during the submission";
    // Callbacks run only in this separate step, and the failed write gets one just like the two
    // reads.
    storage->CallAsyncWaitPendingCompletionHandlers();
    EXPECT_EQ(s.called.size(), 3u);
    uint32_t bytes;
    bool found;
    // Results can be collected in a different order than they were submitted: here w1, r2, r1.
    EXPECT_EQ(storage->AsyncOpGetResult(w1, bytes, found), qelResult::DiskFull);
    EXPECT_TRUE(found);
    EXPECT_EQ(storage->AsyncOpGetResult(r2, bytes, found), qelResult::Success);
    // The submitter reported no byte count, so this one comes from the size of the queued request.
    EXPECT_EQ(bytes, 32u);
    EXPECT_EQ(storage->AsyncOpGetResult(r1, bytes, found), qelResult::Success);
    // Collecting a result uses up its token, so a second attempt no longer knows it.
    EXPECT_EQ(storage->AsyncOpGetResult(r1, bytes, found), qelResult::InvalidParam);
    storage->SubmitAsyncWaitPending();  // an empty queue
}

TEST(DynamicStorage, HardLinksAreNotOffered) {
    EXPECT_EQ(qelHardLinkSupported("/a", "/b"), qelResult::Unsupported);
    EXPECT_EQ(qelHardLinkCreate("/a", "/b"), qelResult::Unsupported);
    qelHardLinkScanner scanner;
    EXPECT_EQ(qelHardLinkOpenScanner(scanner, "/a"), qelResult::Unsupported);
    char buf[8];
    // The scanner was never opened successfully, and asking it for the next entry must simply end
    // the scan.
    EXPECT_FALSE(qelHardLinkNextScanner(scanner, buf, sizeof buf));
}

}  // namespace
