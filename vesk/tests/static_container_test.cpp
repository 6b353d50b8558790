// The static container over archives written by the independent python3 writer
// (tools/qelt_storage/static_archive.py): reads by key, chunk residency and addresses.
#include "container/static_container.h"
#include <gtest/gtest.h>

#include <oc/md5.h>
#include <oc/tochars.h>
#include <pthread.h>
#include <vesk/file_metadata.h>
#include <vesk/instance_params.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instance/instance_services.h"
#include "support/container_probes.h"
#include "support/part_services.h"
#include "support/qelt_fixtures.h"
#include "testlog.h"

namespace {

// What the writer printed for one file; the tests compare keys, digests and sizes against this and
// not against anything the container computes.
struct Written {
    veskKey key;
    std::string md5;
    uint32_t size;
};

using probes::Completion;

// Builds archives from a JSON plan in a temporary folder and opens a container over them. The
// container borrows the task threads' services and the aio instance, so both have to outlive it.
struct Archives {
    qeltest::TempDir dir;
    std::vector<Written> files;
    aioInstance* aio = nullptr;
    parts::TaskThreads threads;
    std::unique_ptr<veskStaticContainer> c;

    // Default layout: chunk 8 bits, archive 8 bits, offset 40 bits.
    explicit Archives(const std::string& plan) {
        // The temporary stream closes at the end of the next statement, so the plan is complete on
        // disk before Python reads it.
        const std::string planFile = dir.Join("plan.json");
        std::ofstream(planFile) << plan;
        std::string out;
        EXPECT_TRUE(qeltest::RunPython("static_archive.py", "write " + dir.Path() + " " + planFile, out));
        // Each line reads "key md5 size". The lines come in the order of the plan, which the tests
        // rely on when they pick files by index.
        for (const std::string& line : qeltest::SplitLines(out)) {
            std::istringstream s(line);
            std::string key, md5;
            uint32_t size = 0;
            s >> key >> md5 >> size;
            Written w{};
            ocFromHexString(w.key.bytes, 16, key.c_str(), key.size());
            w.md5 = md5;
            w.size = size;
            files.push_back(w);
        }
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
    }
    // May be called again on the same archives: the earlier container is replaced while the aio
    // instance stays. With pages at 0 the container gets no cached buffers.
    veskResult Open(uint32_t pages = 0) {
        c = std::make_unique<veskStaticContainer>(threads.ContainerServices());
        veskStaticContainerParams p{};
        p.storageDirectory = dir.Path().c_str();
        p.maxOpenArchives = 4;
        p.cachedBufferCount = pages;
        p.cachedBufferSize = 4096;
        p.aio = aio;
        return c->Initialize(p);
    }
    ~Archives() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // container would outlive the aio instance it uses.
        c.reset();
        aioInstanceDestroy(aio);
    }
};

// In a file entry the second number is the chunk, the third the archive and the last the size: [0,
// 3, 7, 5000] is 5000 bytes in chunk 3, archive 7. The last entry follows it in the same archive
// and ends that archive.
const char* kPlan = R"({"s": 0, "layouts": [[8, 8, 40, 1]], "seed": 4, )"
                    R"("files": [[0, 0, 0, 100], [0, 0, 0, 70000], [0, 0, 1, 1], [0, 3, 7, 5000], [0, 3, 7, 131072]]})";

TEST(StaticContainer, FilesOfThePython3WriterReadByKey) {
    Archives a(kPlan);
    ASSERT_EQ(5u, a.files.size());
    for (uint32_t pages : {0u, 4u}) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(veskSuccess, a.Open(pages));
        // Files 3 and 4 lie in chunk 3, and reading them gives veskNotAvailable until the chunk is
        // marked. Each Open starts a new container, so the mark is set in each round.
        ASSERT_EQ(veskSuccess, a.c->MarkChunkResident(3));
        for (const Written& w : a.files) {
            std::vector<unsigned char> sync(w.size), async(w.size);
            ASSERT_EQ(veskSuccess, a.c->ReadFile(w.key, sync.data(), 0, w.size));
            EXPECT_EQ(w.md5, qeltest::Md5Hex(sync.data(), w.size));
            Completion done;
            // Starts as true so that the check below proves the call cleared it.
            bool wouldBlock = true;
            ASSERT_EQ(veskSuccess,
                      a.c->ReadFileAsync(w.key, async.data(), 0, w.size, &done.base, wouldBlock, pages == 0));
            EXPECT_FALSE(wouldBlock);
            // The result and byte count are filled in by the completion, so they may be read only
            // after this wait.
            ASSERT_TRUE(done.Wait());
            EXPECT_EQ(veskSuccess, a.c->ReadFileAsyncEnd(done.result, w.key, done.bytes, w.size));
            EXPECT_EQ(w.size, done.bytes);
            EXPECT_EQ(w.md5, qeltest::Md5Hex(async.data(), w.size));
            EXPECT_EQ(a.c.get(), done.base.container);
        }
    }
}

TEST(StaticContainer, ChunkResidencyStatesAndAddresses) {
    Archives a(kPlan);
    ASSERT_EQ(veskSuccess, a.Open());
    EXPECT_TRUE(a.c->IsChunkResident(0));  // right after opening
    EXPECT_FALSE(a.c->IsChunkResident(3));
    const Written& inZero = a.files[0];
    const Written& inThree = a.files[3];
    EXPECT_TRUE(a.c->IsFileResident(inZero.key));
    EXPECT_TRUE(a.c->IsFileSpanResident(inZero.key, veskSpan{0, 1}));
    EXPECT_FALSE(a.c->IsFileResident(inThree.key));
    std::vector<unsigned char> out(inThree.size);
    // The bytes are already on disk; the read is refused because of the residency state alone.
    EXPECT_EQ(veskNotAvailable, a.c->ReadFile(inThree.key, out.data(), 0, inThree.size));

    veskKey keys[3] = {inZero.key, inThree.key, veskKey{}};
    veskFileMetaData m[3]{};
    ASSERT_EQ(veskSuccess, a.c->GetFilesContainerState(keys, 3, m));
    // A resident file reports state 2, a non-resident one 0. The address is filled in either way,
    // and marking chunk 3 below turns the second file's 0 into 2.
    EXPECT_EQ(2u, m[0].containerState);
    EXPECT_EQ(0u, m[1].containerState);
    EXPECT_EQ(veskFileMetaData::kContainerStateFilled, m[1].flags);
    EXPECT_EQ(3u, m[1].address.chunk);
    EXPECT_EQ(7u, m[1].address.archive);
    EXPECT_EQ(0u, m[2].flags);
    ASSERT_EQ(veskSuccess, a.c->MarkChunkResident(3));
    ASSERT_EQ(veskSuccess, a.c->GetFilesContainerState(keys, 3, m));
    EXPECT_EQ(2u, m[1].containerState);
    veskFileAddress addr{};
    ASSERT_EQ(veskSuccess, a.c->GetFileAddress(inThree.key, addr));
    EXPECT_EQ(3u, addr.chunk);
    EXPECT_EQ(7u, addr.archive);

    // A nonzero start shows that the unsupported call still sets the size to 0.
    uint32_t size = 99;
    EXPECT_EQ(veskNotSupported, a.c->GetFileSize(inZero.key, size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(9u, a.c->GetEKeyHashDataLength());
    EXPECT_FALSE(a.c->SupportsWrites());
    EXPECT_EQ(veskNotSupported, a.c->WriteFile(inZero.key, out.data(), 0, 1));
    EXPECT_EQ(veskNotSupported, a.c->ReserveFile(inZero.key, 1));
    EXPECT_EQ(veskNotSupported, a.c->RemoveFile(inZero.key));
    veskSpan s{};
    EXPECT_EQ(0u, a.c->GetNonResidentFileSpans(inThree.key, &s, 1, veskSpan{0, 10}));

    // Past the end of the last archive: a short read.
    const Written& last = a.files[4];
    // The file has 131072 bytes and the read asks for 131172. It must be the last in its archive,
    // or a following file's bytes would fill the request and no short read would occur.
    std::vector<unsigned char> longer(last.size + 100);
    testlog::Clear();
    EXPECT_EQ(veskUnknownFailure, a.c->ReadFile(last.key, longer.data(), 0, last.size + 100));
    EXPECT_TRUE(testlog::Contains("Requested " + std::to_string(last.size + 100) + " bytes at offset 0 but only got " +
                                  std::to_string(last.size) + "."));
}

// As for the dynamic container: a completion that a synchronous read delivers on its own thread
// must reach the requester from a task thread.
TEST(StaticContainer, CompletionsInsideASynchronousReadArriveOnATaskThread) {
    Archives a(R"({"s": 0, "layouts": [[8, 8, 40, 1]], "seed": 5, "files": [[0, 0, 0, 4194304]]})");
    ASSERT_EQ(veskSuccess, a.threads.Start(1));
    // Two buffers of 4096 bytes hold 8192 of the file's 4194304 bytes, so the cache cannot serve
    // the whole file.
    ASSERT_EQ(veskSuccess, a.Open(2));
    const Written& w = a.files[0];
    std::vector<unsigned char> whole(w.size);
    ASSERT_EQ(veskSuccess, a.c->ReadFile(w.key, whole.data(), 0, w.size));
    int deferred = 0;
    ASSERT_NO_FATAL_FAILURE(probes::RaceSyncAndAsyncReads(*a.c, w.key, whole.data(), deferred));
    a.c.reset();
    // Whether a completion meets a synchronous read depends on timing, so a run where none did is
    // reported as skipped and not as passed.
    if (deferred == 0) GTEST_SKIP() << "no completion met a synchronous read in time";
}

}  // namespace
