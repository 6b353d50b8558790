// Span streams against real peers: nginx on loopback, the fault server, a host download callback
// that holds its requests. One request each, its bytes checked and stored as they arrive.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include "async_state/async_download.h"
#include "async_state/async_header_fetch.h"
#include "async_state/async_span_stream.h"
#include "async_state/async_util.h"
#include "container/container.h"
#include "download/download_queue.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <testlog.h>

#include <mutex>
#include <string>
#include <vector>

using namespace samplebuild;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

// Collects what the stream's callback delivers. A test reads the fields once the operation has
// ended; the mutex covers the callback itself.
struct Report {
    std::mutex mutex;
    int calls = 0;
    // Starts as a failure, so a callback that never came cannot pass for a success.
    veskResult result = veskUnknownFailure;
    uint32_t node = 0;
    bool header = false;
    std::vector<veskSpan> spans;
    static void On(void* context, veskResult r, uint32_t node, const veskEncodingHeader* h, const veskSpan* spans,
                   uint32_t count) {
        auto* self = static_cast<Report*>(context);
        std::lock_guard<std::mutex> g(self->mutex);
        ++self->calls;
        self->result = r;
        self->node = node;
        self->header = h != nullptr;
        // Copied, so the report does not depend on the caller's array after the callback has
        // returned.
        self->spans.assign(spans, spans + count);
        // A header handed to the callback belongs to the receiver. Only the fact that one came is
        // kept.
        if (h != nullptr) veskEncodingHeaderDestroy(h);
    }
};

// The caller owns the header and must destroy it. The result code is dropped, so a null pointer is
// the only sign of failure.
const veskEncodingHeader* HeaderOf(const std::string& encoded, const veskKey& eKey) {
    unsigned size = 0;
    veskResult r;
    return veskEncodingHeaderCreate(eKey, 16, encoded.data(), unsigned(encoded.size()), true, size, &r);
}

// Each test creates its own engine, as they differ in hosts and download callbacks. Engines within
// one test share the storage directory, so a later one can start from what an earlier one saved.
struct SpanStream : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write("--archives 3 --patch-archives 0 --files 3 --file-size 120000"));
        ASSERT_TRUE(nginx.Start(build.dir));
        names.addresses["cdn.test"] = {"127.0.0.2"};
        storage = build.dir + "/storage";
        for (const auto& f : build.files)
            if (f.Blocks() && f.decodedSize > 40000 && file == nullptr) file = &f;
        ASSERT_NE(nullptr, file);
        // Leaves only this test's messages for the log check.
        testlog::Clear();
    }
    // The block-encoded file's span from the CDN into the engine's container.
    veskResult Stream(Engine& e, const veskSpan& eSpan, const veskEncodingHeader* header, Report& report,
                      uint64_t archiveOffset, void* target = nullptr, veskSpan decoded = {}) {
        return e.Run<veskAsyncSpanStreamState>([&](veskAsyncSpanStreamState& s) {
            // The archive key and offset are given outright, so a stream needs no index lookup.
            // eSpan counts from the start of the file, archiveOffset from the start of the
            // archive. Without a target, the bytes are stored in the container but not decoded for
            // the caller.
            s.StreamSpan(build.Info(*file), KeyOf(file->object), archiveOffset, eSpan, decoded, header, nullptr,
                         nullptr, &Report::On, &report, 0, target);
        });
    }
    Build build;
    cdnpeers::Nginx nginx;
    Hosts names;
    std::string storage;
    const Build::File* file = nullptr;
};

}  // namespace

TEST_F(SpanStream, AWholeSpanIsStoredAndAMissingOneIsReportedWithItsMappedResult) {
    Engine e(storage, nginx.port, build.cdnConfig, names);
    const std::string encoded = build.Encoded(*file);
    const veskKey eKey = KeyOf(file->eKey);
    {
        // Whole file, no header given: the stream hands over the one its streamer parsed.
        Report report;
        std::string decoded(file->decodedSize, '\0');
        EXPECT_EQ(veskSuccess, Stream(e, {0, file->size}, nullptr, report, file->offset, decoded.data(),
                                      {0, file->decodedSize}));
        EXPECT_EQ(1, report.calls);
        EXPECT_EQ(veskSuccess, report.result);
        EXPECT_TRUE(report.spans.empty());
        EXPECT_TRUE(report.header);
        // The content key is the MD5 of the decoded file, so this checks the decoded output, while
        // the comparison below checks the stored encoded bytes.
        EXPECT_EQ(file->cKey, Md5Hex(decoded.data(), decoded.size()));
        std::string stored(file->size, '\0');
        ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(eKey, stored.data(), 0, file->size));
        EXPECT_EQ(encoded, stored);
        EXPECT_TRUE(e.instance->container->IsFileResident(eKey));
    }
    {
        // Past the end of the archive: 416 from nginx, the streamer truncated: reported as 6 with
        // the whole E-span left to do.
        ASSERT_EQ(veskSuccess, e.instance->container->RemoveFile(eKey));
        const uint64_t archiveSize = ReadAll(build.cdn + "/data/" + TriePath(file->object)).size();
        Report report;
        // The request starts 10 bytes beyond the archive's last byte, so the server has nothing to
        // send for it.
        EXPECT_EQ(veskNotFound, Stream(e, {0, file->size}, nullptr, report, archiveSize + 10));
        EXPECT_EQ(1, report.calls);
        EXPECT_EQ(veskNotFound, report.result);
        ASSERT_EQ(1u, report.spans.size());
        EXPECT_EQ((veskSpan{0, file->size}), report.spans[0]);
        EXPECT_TRUE(testlog::Contains("Span stream download failed. Error (6)"));
    }
}

TEST_F(SpanStream, AFlippedByteIsReportedWithItsBlockAndTheNodeIsChargedOnce) {
    {
        // This engine talks to the healthy server and is gone by the end of the scope. The next
        // one, behind the faulty server, then finds the configurations in storage.
        Engine e(storage, nginx.port, build.cdnConfig, names);
        ASSERT_EQ(veskSuccess, e.Indexes());  // configurations into storage
    }
    cdnpeers::FaultServer fault;
    ASSERT_TRUE(fault.Start("127.0.0.4", nginx.port, build.dir + "/root", "flip"));
    // The host name has to point to the fault server before the next engine is created with these
    // names.
    names.addresses["cdn.test"] = {"127.0.0.4"};
    Engine e(storage, nginx.port, build.cdnConfig, names);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const std::string encoded = build.Encoded(*file);
    const veskEncodingHeader* header = HeaderOf(encoded, KeyOf(file->eKey));
    ASSERT_NE(nullptr, header);
    ASSERT_GE(header->blockCount, 3u);
    // From block 1 to the end: the flipped first byte is block 1's.
    const veskSpan block1 = veskEncodingHeaderBlockIndexToESpan(*header, 1);
    const veskSpan span{block1.offset, file->size - block1.offset};
    Report report;
    EXPECT_EQ(veskDataError, Stream(e, span, header, report, file->offset));
    EXPECT_EQ(veskDataError, report.result);
    // Only the damaged block is left to do, although the span runs to the end of the file: each
    // block is checked by itself, and the later ones are kept.
    ASSERT_EQ(1u, report.spans.size());
    EXPECT_EQ(block1, report.spans[0]);
    EXPECT_FALSE(report.header);  // the caller had one
    EXPECT_EQ(1u, e.PenalisedNodes());
    // The good blocks after it are stored, the bad one is not.
    EXPECT_FALSE(e.instance->container->IsFileSpanResident(KeyOf(file->eKey), block1));
    const veskSpan block2 = veskEncodingHeaderBlockIndexToESpan(*header, 2);
    EXPECT_TRUE(e.instance->container->IsFileSpanResident(KeyOf(file->eKey), block2));
    // A header passed in stays the caller's, so it is destroyed here and not by the report.
    veskEncodingHeaderDestroy(header);
}

TEST_F(SpanStream, WithStreamingOffItEndsWithInvalidParameterAndReportsNothing) {
    // The empty host list leaves the download queue disabled, as the next line confirms.
    Engine e(storage, nginx.port, build.cdnConfig, names, {});
    ASSERT_FALSE(e.instance->downloadQueue->IsEnabled());
    Report report;
    EXPECT_EQ(veskInvalidParameter, Stream(e, {0, file->size}, nullptr, report, file->offset));
    // Unlike a failed download, which does reach the callback, this refusal shows only in the
    // operation's result.
    EXPECT_EQ(0, report.calls);
    EXPECT_EQ(0u, nginx.Log(0).size());
}

// A queue that was never switched on fails each request at once: the header fetch and the span
// download end with "not supported" rather than asking it again and again.
TEST_F(SpanStream, WithTheQueueOffTheHeaderFetchAndTheSpanDownloadEndWithNotSupported) {
    {
        Engine e(storage, nginx.port, build.cdnConfig, names);
        ASSERT_EQ(veskSuccess, e.Indexes());  // configurations and indexes into storage
    }
    // Counted after the first engine has filled the storage. The same count at the end shows that
    // none of the requests below reached the server.
    const size_t served = nginx.Log(0).size();
    Engine e(storage, nginx.port, build.cdnConfig, names, {});
    ASSERT_FALSE(e.instance->downloadQueue->IsEnabled());
    ASSERT_EQ(veskSuccess, e.Indexes());  // the lookups find the file
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> entry;
    EXPECT_EQ(veskNotSupported, e.Run<veskAsyncFileHeaderFetchState>([&](veskAsyncFileHeaderFetchState& s) {
        s.Start(build.Info(*file), entry, true, 1, 0, nullptr, false);
    }));
    EXPECT_FALSE(entry);
    std::vector<unsigned char> buffer(4096);
    // With the invalid key the download looks the archive up in the indexes; with a real key it
    // goes directly to the given offset. Both ways have to end with the same result.
    for (const veskKey& archive : {veskInvalidKey, KeyOf(file->object)}) {
        SCOPED_TRACE(archive == veskInvalidKey ? "looked up" : "archive given");
        EXPECT_EQ(veskNotSupported, e.Run<veskAsyncSpanDownloadState>([&](veskAsyncSpanDownloadState& s) {
            s.Start(KeyOf(file->eKey), {0, uint32_t(buffer.size())}, buffer.data(), nullptr, nullptr, archive,
                    file->offset);
        }));
    }
    EXPECT_EQ(served, nginx.Log(0).size());
}

// The host holds both requests; the second is cancelled and answered 0 by the host.
TEST_F(SpanStream, ACancelledStreamReportsCancelledWithNoSpans) {
    // Declared before the engine, so it is destroyed after it and stays valid for as long as the
    // engine may call it.
    GatedHost host;
    host.cdn = build.cdn;
    Engine e(storage, nginx.port, build.cdnConfig, names, {"cdn.test"}, &GatedHost::Download, &host,
             &GatedHost::Cancel);
    Report first, second;
    veskAsyncOp ops[2];
    Report* reports[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // Started directly and not through Run, which would wait for the first stream before
        // starting the second. The operation is kept for the cancel and for the result.
        auto s = e.instance->async->Start<veskAsyncSpanStreamState>(nullptr, nullptr);
        ops[i] = s->m_op;
        s->StreamSpan(build.Info(*file), KeyOf(file->object), file->offset, {0, file->size}, {}, nullptr, nullptr,
                      nullptr, &Report::On, reports[i], 0, nullptr);
    }
    // Without this wait the cancel could come before the host has received the second request.
    ASSERT_TRUE(host.AwaitHeld(2));
    veskAsyncOpCancel(e.instance.get(), ops[1]);
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(e.instance.get(), ops[1], nullptr));
    EXPECT_EQ(1, second.calls);
    EXPECT_EQ(veskCancelled, second.result);
    // Empty, where a failed stream lists the spans still to do: a cancelled one asks for no
    // further work.
    EXPECT_TRUE(second.spans.empty());
    ASSERT_EQ(1u, host.HeldCount());
    // The cancelled request has left the host's list, so index 0 is the first stream's. It still
    // completes, which shows that the cancel touched only its own operation.
    host.Serve(host.Take(0));
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), ops[0], nullptr));
    EXPECT_EQ(veskSuccess, first.result);
}
