/*
 * Pins the two tables that turn storage and I/O results into veskResult, then drives
 * veskContainer's own behaviour through a small in-memory subclass. Asynchronous reads are parked
 * in a queue and finished from inside the next synchronous read, which forces the case where a
 * completion must not run on the reading thread. A thread-local flag ties this together: the
 * container consults it to defer a completion or call it directly, and the request's callback
 * records it. The queue holds bare pointers, so a request must outlive its completion.
 */
#include "container/container.h"
#include <aio/aio.h>
#include <gtest/gtest.h>
#include <qelt/maintenance.h>
#include <vesk/file_metadata.h>
#include "common/platform_utils.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/part_services.h"

TEST(ResultTables, StorageResultsTranslateValueByValue) {
    // The position is the numeric qelResult: entry 7 says that value 7 becomes veskDiskFull. An
    // entry inserted in the middle shifts the expectation of those after it.
    const std::array<veskResult, 27> expected = {
        veskSuccess,           veskUnknownFailure,   veskNotFound,          veskNotAvailable,
        veskInvalidParameter,  veskNotSupported,     veskUnknownFailure,    veskDiskFull,
        veskUnknownFailure,    veskNeedsRepair,      veskInvalidParameter,  veskContainerLocked,
        veskAlreadyExists,     veskInvalidDriveType, veskUnknownFailure,    veskCancelled,
        veskUnknownFailure,    veskUnknownFailure,   veskUnknownFailure,    veskUnknownFailure,
        veskAccessDenied,      veskWouldBlock,       veskUnknownFailure,    veskWouldNotPipeline,
        veskUnknownFailure,    veskUnknownFailure,   veskInPageError};
    for (uint32_t v = 0; v < expected.size(); ++v)
        EXPECT_EQ(expected[v], veskTranslateQelResult(qelResult(v))) << "qelResult " << v;
    // The loop knows numbers only; these tie named enumerators to their results.
    EXPECT_EQ(veskNotFound, veskTranslateQelResult(qelResult::NotReserved));
    EXPECT_EQ(veskUnknownFailure, veskTranslateQelResult(qelResult::QeltFull));
    EXPECT_EQ(veskUnknownFailure, veskTranslateQelResult(qelResult::PathTooLong));
    // 27 is the first value past the table, and the two largest would be negative as a signed
    // 32-bit int; all must fall back to the unknown failure.
    for (uint32_t v : {27u, 28u, 255u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(veskUnknownFailure, veskTranslateQelResult(qelResult(v))) << v;
}

TEST(ResultTables, IoResultsTranslateValueByValue) {
    // Indexed by the numeric aioResult, so value 6 is veskTruncated and value 9 veskDiskFull.
    const std::array<veskResult, 10> expected = {veskSuccess,        veskInvalidParameter, veskNotSupported,
                                                 veskCancelled,      veskNotAvailable,     veskAccessDenied,
                                                 veskTruncated,      veskUnknownFailure,   veskUnknownFailure,
                                                 veskDiskFull};
    for (uint32_t v = 0; v < expected.size(); ++v)
        EXPECT_EQ(expected[v], veskTranslateAioResult(aioResult(v))) << "aioResult " << v;
    for (uint32_t v : {10u, 11u, 200u, 255u}) EXPECT_EQ(veskUnknownFailure, veskTranslateAioResult(aioResult(v))) << v;
}

namespace {
// Each thread has its own copy, so it is true only on the thread that is inside ReadFile; a task
// thread running at the same moment still reads false.
thread_local bool t_issuingSyncRead = false;

// A container over one in-memory file whose asynchronous reads wait until the next synchronous
// read completes them on its own thread, as the storage library may.
class QueueingContainer : public veskContainer {
public:
    using veskContainer::veskContainer;
    // Neither key nor offset is kept: Complete copies from the start of the file, which shows no
    // difference while every byte is the same.
    struct Queued {
        veskContainerAsyncState* state;
        void* buffer;
        uint32_t size;
    };
    std::vector<Queued> queued;
    std::string file = std::string(4096, 'q');

    // Fills the buffer before reporting, so the callback may read it. The size must not exceed the
    // 4096 bytes of the file, and the entry stays in the queue unless the caller removes it.
    void Complete(const Queued& q) {
        std::memcpy(q.buffer, file.data(), q.size);
        veskResult r = veskTranslateQelResult(qelResult::Success);
        // A direct call here would run the callback in the middle of someone's synchronous read;
        // deferring moves it to a task thread.
        if (t_issuingSyncRead)
            DeferAsyncReadComplete(q.state, r, q.size);
        else
            q.state->completion(q.state, r, q.size);
    }

    veskContainerType GetType() override { return veskContainerTypeMemory; }
    void Terminate() override {}
    uint32_t GetEKeyHashDataLength() override { return 16; }
    bool SupportsWrites() const override { return false; }
    bool IsFileResident(const veskKey&) override { return true; }
    bool IsFileSpanResident(const veskKey&, const veskSpan&) override { return true; }
    uint32_t GetResidentFileSpans(const veskKey&, veskSpan*, uint32_t, const veskSpan&) override { return 0; }
    uint32_t GetNonResidentFileSpans(const veskKey&, veskSpan*, uint32_t, const veskSpan&) override { return 0; }
    veskResult GetFileAddress(const veskKey&, veskFileAddress& a) override {
        a = {};
        return veskSuccess;
    }
    veskResult GetFileSize(const veskKey&, uint32_t& size) override {
        size = uint32_t(file.size());
        return veskSuccess;
    }
    veskResult GetFilesContainerState(const veskKey*, uint32_t, veskFileMetaData*) override { return veskNotSupported; }
    veskResult ReadFile(const veskKey&, void* buffer, uint64_t offset, uint32_t size) override {
        // Raised before the queue is drained, or Complete would call the callbacks right here.
        t_issuingSyncRead = true;
        std::vector<Queued> now;
        // Emptying the queue first means each entry is completed once and the loop walks a list
        // that no new request can grow.
        now.swap(queued);
        for (auto& q : now) Complete(q);
        std::memcpy(buffer, file.data() + offset, size);
        t_issuingSyncRead = false;
        return veskSuccess;
    }
    veskResult ReadFileAsync(const veskKey&, void* buffer, uint64_t, uint32_t size, veskContainerAsyncState* state,
                             bool& wouldBlock, bool) override {
        // Stores this container in the state, which the test reads back as base.container.
        SetContainer(state);
        queued.push_back({state, buffer, size});
        // Pending is reported twice, by the flag and by the return value; no byte has been copied
        // yet.
        wouldBlock = true;
        return veskWouldBlock;
    }
    veskResult ReadFileAsyncEnd(veskResult r, const veskKey&, uint64_t, uint64_t) override { return r; }
    veskResult WriteFile(const veskKey&, const void*, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult WriteFileAsync(const veskKey&, const void*, uint64_t, uint32_t, veskContainerAsyncState*) override {
        return veskNotSupported;
    }
    veskResult WriteFileAsyncEnd(veskResult r, const veskKey&) override { return r; }
    veskResult WriteContingentSpan(const veskKey&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult MarkContingentSpanReady(const veskKey&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult WriteFileHandle(qelDynamicWriteHandle&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult CompleteFileHandle(qelDynamicWriteHandle&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult ReserveFile(const veskKey&, uint32_t) override { return veskNotSupported; }
    veskResult ReserveFiles(uint32_t, ReserveNextFunc, ReservedFunc, void*) override { return veskNotSupported; }
    veskResult ReserveAndWriteFile(const veskKey&, const void*, uint32_t) override { return veskNotSupported; }
    veskResult RemoveFile(const veskKey&) override { return veskNotSupported; }
    veskResult RemoveFiles(const veskKey*, uint32_t) override { return veskNotSupported; }
    veskResult RemoveFileSpan(const veskKey&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult MarkChunkResident(uint64_t) override { return veskNotSupported; }
    bool IsChunkResident(uint64_t) override { return false; }
    veskResult OptimizeMetadata() override { return veskNotSupported; }
    veskResult ScanContainerFiles(VisitFunc, void*) override { return veskNotSupported; }
};

struct Request {
    veskContainerAsyncState base;  // first, as the interface expects
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Starts as a failure so that a result never written cannot pass for success.
    veskResult result = veskUnknownFailure;
    uint32_t bytes = 0;
    std::string thread;
    bool duringSyncRead = false;
    char buffer[64] = {};

    static void OnComplete(veskContainerAsyncState* s, veskResult r, uint32_t bytes) {
        // Valid because base is at offset 0, so both objects share one address; a member placed
        // before it would break this.
        auto* self = reinterpret_cast<Request*>(s);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> l(self->m);
        self->result = r;
        self->bytes = bytes;
        self->thread = name;
        // Asked on the completing thread: a task thread may run while the read is still going.
        self->duringSyncRead = t_issuingSyncRead;
        self->done = true;
        // Notifying under the lock keeps Await from returning, and its caller from destroying the
        // request, while cv is still in use.
        self->cv.notify_all();
    }
    // Returns at once if the completion came first. There is no timeout, so a lost completion
    // hangs the test.
    void Await() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }
};
}  // namespace

TEST(Container, ACompletionInsideASynchronousReadReachesATaskThread) {
    parts::TaskThreads threads;
    ASSERT_EQ(veskSuccess, threads.Start(1));
    QueueingContainer container(threads.ContainerServices());
    Request request;
    request.base.completion = &Request::OnComplete;
    bool wouldBlock = false;
    EXPECT_EQ(veskWouldBlock,
              container.ReadFileAsync(veskKey{}, request.buffer, 0, 40, &request.base, wouldBlock, false));
    EXPECT_TRUE(wouldBlock);
    EXPECT_EQ(&container, request.base.container);
    char sync[8];
    // This read drains the queue, which hands the 40-byte completion to the task thread.
    EXPECT_EQ(veskSuccess, container.ReadFile(veskKey{}, sync, 0, sizeof sync));
    // The fields below are read without the lock, which is sound only after this wait.
    request.Await();
    EXPECT_EQ(veskSuccess, request.result);
    EXPECT_EQ(40u, request.bytes);
    EXPECT_EQ(std::string(40, 'q'), std::string(request.buffer, 40));
    // Linux keeps 15 characters of a thread name, hence the cut word.
    EXPECT_EQ("VESK Task Threa", request.thread);
    EXPECT_FALSE(request.duringSyncRead);

    // Outside a synchronous read the completion comes at once, on the completing thread.
    Request direct;
    direct.base.completion = &Request::OnComplete;
    container.ReadFileAsync(veskKey{}, direct.buffer, 0, 10, &direct.base, wouldBlock, false);
    // The earlier ReadFile emptied the queue, so the last entry is this request.
    container.Complete(container.queued.back());
    // Complete leaves the entry behind, and it points into a local object.
    container.queued.clear();
    // No wait is needed: the callback ran before Complete returned.
    EXPECT_TRUE(direct.done);
    EXPECT_EQ(10u, direct.bytes);
}

TEST(Container, MaintenanceDefaultsDoNothing) {
    // Not started, as the defaults checked here need no task thread.
    parts::TaskThreads threads;
    QueueingContainer container(threads.ContainerServices());
    EXPECT_EQ(&threads, container.GetServices().owner);
    alignas(16) unsigned char record[256];
    // A known pattern makes any write into the results record visible in the later comparison.
    std::memset(record, 0x5A, sizeof record);
    unsigned char copy[256];
    std::memcpy(copy, record, sizeof record);
    auto& results = reinterpret_cast<qelCompactionResults&>(record);
    container.CreateDataRepairMarker(veskKey{});
    container.CreateContainerRepairMarker();
    EXPECT_EQ(veskNotSupported,
              container.CompactionAsync(reinterpret_cast<const qelCompactionConfig&>(copy), nullptr, nullptr));
    container.CompactionCancel();
    container.GetCompactionResults(results);
    EXPECT_EQ(0, std::memcmp(record, copy, sizeof record));
    EXPECT_FALSE(container.SupportsLRUEvictAndCompact());
    EXPECT_EQ(veskNotSupported,
              container.LRUEvictAndCompact(ocDuration{}, reinterpret_cast<const veskCompactionEvictConfig&>(copy),
                                           nullptr));
    container.LRUEvictAndCompactCancel();
    EXPECT_EQ(veskNotSupported, container.LRUResetState());
    // Seeded with a non-null pointer, so that a refused CreateExtractor can be seen to leave it
    // alone.
    qelDynamicExtractor* extractor = reinterpret_cast<qelDynamicExtractor*>(record);
    EXPECT_EQ(veskNotSupported, container.CreateExtractor(extractor));
    EXPECT_EQ(reinterpret_cast<qelDynamicExtractor*>(record), extractor);
    container.DestroyExtractor(nullptr);
    EXPECT_FALSE(container.ExtractorHasWork());
}
