// Loose files made resident from nginx on loopback into a real installation folder: the sample
// build's install tree ("OSX enUS") written from nothing, a cut file completed by the merged missing
// spans only, and the whole-file fallback when no header can be had.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include <vesk/update_progress.h>
#include "async_state/async_loose_file.h"
#include "loose_file/loose_file_storage.h"
#include "update/make_resident_queue.h"

#include <test_support/wait.h>

#include <support/cdn_peers.h>
#include <support/sample_build.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace samplebuild;
namespace fs = std::filesystem;

// GoogleTest finds this by argument-dependent lookup, so it stands in the global namespace and not
// in the unnamed one below. Failed comparisons then show the number and the name of a result.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

struct InstallEntry {
    std::string name, cKey, eKey;
    uint32_t size = 0;
    bool selected = false;
};

std::vector<InstallEntry> InstallEntries(const Build& build) {
    std::vector<InstallEntry> out;
    for (const Build::Installed& f : build.installed)
        out.push_back(InstallEntry{f.path, f.cKey, f.eKey, f.size, f.selected});
    return out;
}

// Maps relative paths to whole contents, so comparing two trees finds missing, extra and differing
// files alike. Folders are not entered, so an empty one makes no difference.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadAll(e.path().string());
    return out;
}

// Keeps the values of the latest call only, so after a run it holds the final state. On takes
// encoded done and total first, then decoded done and total.
struct Progress {
    uint64_t encodedTotal = 0, decodedTotal = 0, encodedDone = 0, decodedDone = 0;
    static void On(void* context, uint64_t ed, uint64_t et, uint64_t dd, uint64_t dt) {
        auto* p = static_cast<Progress*>(context);
        p->encodedDone = ed;
        p->encodedTotal = et;
        p->decodedDone = dd;
        p->decodedTotal = dt;
    }
};

// Serves a generated build from nginx and holds one loose file record for each selected install
// entry. The containers entries, files and records run in parallel: index i means the same file in
// all three.
struct LooseMakeResident : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write("--archives 3 --patch-archives 0 --files 4 --file-size 120000"));
        ASSERT_TRUE(nginx.Start(build.dir));
        names.addresses["cdn.test"] = {"127.0.0.2"};
        engine = std::make_unique<Engine>(build.dir + "/storage", nginx.port, build.cdnConfig, names);
        // The indexes are loaded first because a file whose location is not given has to be found
        // through them.
        ASSERT_EQ(veskSuccess, engine->Indexes());
        installDir = build.dir + "/game";
        ASSERT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(engine->instance.get()), "prod", nullptr,
                                     installDir.c_str(), 0, veskLooseFileStorageResidency, nullptr, nullptr));
        // Joins each selected entry to the build file with the same encoding key, which supplies
        // the archive and offset. An entry without such a file is left out, and the first match
        // ends the search.
        for (const InstallEntry& e : InstallEntries(build)) {
            if (!e.selected) continue;
            for (const Build::File& f : build.files) {
                if (f.eKey != e.eKey) continue;
                entries.push_back(e);
                files.push_back(&f);
                records.emplace_back();
                break;
            }
        }
        ASSERT_GE(records.size(), 3u);
        // The records are filled only after entries has stopped growing: each path points into a
        // name held there, and a reallocation would leave the pointer dangling.
        for (size_t i = 0; i < records.size(); ++i) {
            veskLooseFile& r = records[i];
            r.file = build.Info(*files[i]);
            r.path = entries[i].name.c_str();
            r.storageKey = veskLooseFileGenerateResidencyKey(r.file.contentKey, r.path);
        }
    }
    // The storage uses services of the engine's instance, so it is ended before the engine goes.
    void TearDown() override {
        storage.Terminate();
        engine.reset();
    }
    // Runs one operation to its end and returns its result. With knownLocation false an invalid
    // key and offset 0 are passed, which leaves the operation to look the file up. An empty header
    // likewise leaves it to find one.
    veskResult MakeResident(size_t i, bool knownLocation, Progress* progress = nullptr,
                            ocRefCountPtr<const veskEncodingHeaderCache::Entry> header = {}) {
        const Build::File& f = *files[i];
        return engine->Run<veskAsyncLooseFileMakeResidentState>([&](veskAsyncLooseFileMakeResidentState& s) {
            s.MakeResident(&storage, &records[i], header, knownLocation ? KeyOf(f.object) : veskInvalidKey,
                           knownLocation ? f.offset : 0, progress ? &Progress::On : nullptr, progress);
        });
    }
    // Returns the ranges asked of this file's object in the log lines added after the first
    // `before` ones. The min keeps the erase within bounds if the log is shorter than that.
    std::vector<std::string> RangesSince(size_t before, size_t i, size_t expected) {
        std::vector<std::string> log = nginx.Log(before + expected);
        log.erase(log.begin(), log.begin() + std::min(before, log.size()));
        return RangesOf(log, files[i]->object);
    }
    // Turns a span of the encoded file into the header text of a request into its archive. The
    // last position is inclusive: a file at 1000 and a span of 50 bytes at 200 give
    // bytes=1200-1249.
    std::string Range(size_t i, const veskSpan& eSpan) {
        const uint64_t at = files[i]->offset + eSpan.offset;
        return "bytes=" + std::to_string(at) + "-" + std::to_string(at + eSpan.size - 1);
    }

    Build build;
    cdnpeers::Nginx nginx;
    Hosts names;
    std::unique_ptr<Engine> engine;
    std::string installDir;
    veskLooseFileStorage storage;
    std::vector<InstallEntry> entries;
    std::vector<const Build::File*> files;
    std::deque<veskLooseFile> records;
};

TEST_F(LooseMakeResident, AnEmptyFolderBecomesTheInstallTree) {
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        // The first file's location comes from the CDN indexes.
        EXPECT_EQ(veskSuccess, MakeResident(i, i != 0));
        EXPECT_TRUE(storage.IsFileResident(records[i].storageKey));
    }
    // Comparing the whole trees also shows any stray file left beside the installed ones.
    EXPECT_EQ(Tree(build.dir + "/install"), Tree(installDir));
}

TEST_F(LooseMakeResident, ACutFileAsksOnlyForTheMergedMissingSpans) {
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(veskSuccess, MakeResident(i, true));
    // Takes the largest file, so that a cut leaves several blocks to fetch.
    size_t big = 0;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].file.decodedSize > records[big].file.decodedSize) big = i;
    const veskLooseFile& r = records[big];
    const std::string path = installDir + "/" + r.path;
    // The 5 moves the cut off an even third, to land inside a block: 120000 bytes would be cut at
    // 40005.
    const uint32_t cut = r.file.decodedSize / 3 + 5;
    // The file and its residency record are changed together. With the file alone cut, the record
    // would still call the missing bytes present and nothing would be planned.
    ASSERT_EQ(0, ::truncate(path.c_str(), cut));
    ASSERT_EQ(veskSuccess, storage.UpdateResidency(r.storageKey, veskSpan{cut, r.file.decodedSize - cut}, false));
    // The header is read from the store: the request covers the blocks from the one cut to the end.
    const std::string encoded = build.Encoded(*files[big]);
    unsigned headerSize = 0;
    veskResult pr;
    const veskEncodingHeader* h = veskEncodingHeaderCreate(r.file.encodingKey, 16, encoded.data(),
                                                           unsigned(encoded.size()), true, headerSize, &pr);
    ASSERT_NE(nullptr, h);
    veskSpan eSpan{};
    // Translates the missing decoded bytes to the encoded blocks that hold them. The call after it
    // goes back to decoded bytes, which gives the wider span of those whole blocks, and that is
    // what the progress totals must show.
    ASSERT_EQ(veskSuccess, veskEncodingHeaderTranslateSpan(h, veskSpan{cut, r.file.decodedSize - cut}, eSpan, nullptr));
    veskSpan decoded{};
    ASSERT_EQ(veskSuccess, veskEncodingHeaderGetRawSpan(*h, eSpan, decoded));
    veskEncodingHeaderDestroy(h);
    // The expected range begins after the header, so an exact match below also proves that no
    // header bytes were requested.
    ASSERT_GT(eSpan.offset, headerSize);

    const size_t before = nginx.Log(0).size();
    Progress progress;
    EXPECT_EQ(veskSuccess, MakeResident(big, true, &progress));
    // One range and no other: missing blocks that adjoin must be merged into a single request.
    EXPECT_EQ(std::vector<std::string>{Range(big, eSpan)}, RangesSince(before, big, 1));
    EXPECT_EQ(eSpan.size, progress.encodedTotal);
    EXPECT_EQ(decoded.size, progress.decodedTotal);
    EXPECT_EQ(progress.encodedTotal, progress.encodedDone);
    EXPECT_EQ(ReadAll(build.dir + "/install/" + r.path), ReadAll(path));
    EXPECT_TRUE(storage.IsFileResident(r.storageKey));

    // Complete and its header known: planned, nothing asked for.
    const size_t now = nginx.Log(0).size();
    // The entry the previous run left in the cache is passed in, so this run has no reason to read
    // a header from anywhere.
    auto entry = engine->instance->encodingHeaderCache->GetHeader(r.file.encodingKey, nullptr);
    ASSERT_TRUE(entry);
    EXPECT_EQ(veskSuccess, MakeResident(big, true, nullptr, entry));
    EXPECT_EQ(now, nginx.Log(0).size());
}

// More holes than the first answer of the storage holds: each is spoilt on disk and recorded missing;
// only the blocks that hold them come again, and the file is whole.
TEST_F(LooseMakeResident, ManyHolesAreAllFilled) {
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(veskSuccess, MakeResident(i, true));
    size_t big = 0;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].file.decodedSize > records[big].file.decodedSize) big = i;
    const veskLooseFile& r = records[big];
    const std::string path = installDir + "/" + r.path;
    std::string bytes = ReadAll(path);
    // Dividing by 11 leaves room for ten holes with good bytes on both sides: for 120000 bytes the
    // step is 10909 and the last hole is at 109090.
    const uint32_t step = r.file.decodedSize / 11;
    for (uint32_t k = 1; k <= 10; ++k) {
        bytes[size_t(k) * step] ^= 0x55;
        ASSERT_EQ(veskSuccess, storage.UpdateResidency(r.storageKey, veskSpan{k * step, 1}, false));
    }
    // Rewritten at its full length: the holes are wrong bytes within the file, not a shorter file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    veskSpan holes[16];
    // Room for 16 spans, so all ten one-byte holes are reported separately and none is lost to the
    // limit.
    ASSERT_EQ(10u, storage.GetNonResidentFileSpans(r.storageKey, holes, 16, veskSpan{0, r.file.decodedSize}));
    Progress progress;
    EXPECT_EQ(veskSuccess, MakeResident(big, true, &progress));
    EXPECT_EQ(ReadAll(build.dir + "/install/" + r.path), ReadAll(path));
    EXPECT_TRUE(storage.IsFileResident(r.storageKey));
    // Less than the whole encoded file was planned, so the holes were not filled by falling back
    // to a full download.
    EXPECT_LT(progress.encodedTotal, r.file.encodedSize);
    EXPECT_EQ(progress.encodedTotal, progress.encodedDone);
}

TEST_F(LooseMakeResident, WithoutAHeaderTheWholeFileIsStreamed) {
    ASSERT_EQ(veskSuccess, MakeResident(1, true));
    veskLooseFile& r = records[1];
    const std::string path = installDir + "/" + r.path;
    const uint32_t cut = r.file.decodedSize / 2;
    ASSERT_EQ(0, ::truncate(path.c_str(), cut));
    ASSERT_EQ(veskSuccess, storage.UpdateResidency(r.storageKey, veskSpan{cut, r.file.decodedSize - cut}, false));
    // A size hint past the encoded file: the header fetch fails before it reads anything.
    ASSERT_EQ(veskSuccess, storage.RemoveEHeader(r.file.encodingKey));
    r.firstPatchValue = r.file.encodedSize + 1;
    const size_t before = nginx.Log(0).size();
    EXPECT_EQ(veskSuccess, MakeResident(1, true));
    // The range covers the encoded file from its first byte, although half of the decoded file is
    // still on disk.
    EXPECT_EQ(std::vector<std::string>{Range(1, veskSpan{0, r.file.encodedSize})}, RangesSince(before, 1, 1));
    EXPECT_EQ(ReadAll(build.dir + "/install/" + r.path), ReadAll(path));
}

// Collects what the queue's callbacks report while the test thread polls Count, so both sides take
// the mutex.
struct QueueReport {
    std::mutex mutex;
    std::vector<veskResult> results;
    // Later progress replaces earlier. Files with equal content would share one entry, as the path
    // is not part of the key.
    std::map<std::string, veskUpdateProgress> last;  // by content key
    static void Progress(void* context, const veskFileInfo& file, const veskUpdateProgress& p) {
        auto* self = static_cast<QueueReport*>(context);
        std::lock_guard<std::mutex> g(self->mutex);
        self->last[Hex(file.contentKey)] = p;
    }
    static void Complete(void* context, const veskFileInfo&, veskCdnKeyLookupType, bool fetchHeader, veskResult r) {
        auto* self = static_cast<QueueReport*>(context);
        std::lock_guard<std::mutex> g(self->mutex);
        self->results.push_back(r);
        // Adds one for a header-only job and nothing for a whole file.
        self->headerOnly += fetchHeader;
    }
    int headerOnly = 0;
    size_t Count() {
        std::lock_guard<std::mutex> g(mutex);
        return results.size();
    }
};

TEST_F(LooseMakeResident, TheMakeResidentQueueRunsLooseFileJobs) {
    QueueReport report;
    {
        // The block ends the queue before the results are read without the lock, so no callback
        // can still be writing them.
        veskFileMakeResidentQueue queue;
        queue.Initialize(engine->instance.get(), &storage, nullptr, &QueueReport::Progress, &QueueReport::Complete,
                         &report);
        for (const veskLooseFile& r : records) queue.Enqueue(&r);
        ASSERT_TRUE(test_support::WaitUntil([&] { return report.Count() == records.size(); }));
        // The last slot lets go just after its job reported.
        ASSERT_TRUE(test_support::WaitUntil([&] { return queue.RunningCount() == 0; }));
        // Both waits have passed, so the queue is idle by now and the shutdown must report
        // success.
        EXPECT_TRUE(queue.Shutdown(nullptr, nullptr));
    }
    for (veskResult r : report.results) EXPECT_EQ(veskSuccess, r);
    EXPECT_EQ(Tree(build.dir + "/install"), Tree(installDir));
    // Whole-file streams of each: the totals are the encoded and decoded sizes.
    for (const veskLooseFile& r : records) {
        const veskUpdateProgress& p = report.last[Hex(r.file.contentKey)];
        EXPECT_EQ(r.file.decodedSize, p.total);
        EXPECT_EQ(r.file.encodedSize, p.toDownload);
    }
}

// Only the storage is null; the record is a valid one, so the refusal can come from nothing else.
TEST_F(LooseMakeResident, MissingArgumentsEndWith3) {
    EXPECT_EQ(veskInvalidParameter,
              engine->Run<veskAsyncLooseFileMakeResidentState>([&](veskAsyncLooseFileMakeResidentState& s) {
                  s.MakeResident(nullptr, &records[0], {}, veskInvalidKey, 0, nullptr, nullptr);
              }));
}

}  // namespace

TEST_F(LooseMakeResident, TheQueueTakesListsOfLooseFilesWholeOrHeaderOnly) {
    ocVector<const veskLooseFile*> list(g_veskTemporaryMemoryAllocator);
    for (const veskLooseFile& r : records) list.EmplaceBack(&r);
    // The order matters: whole files come first, into an empty folder, and the headers are then
    // requested for files already complete.
    for (bool fetchHeader : {false, true}) {
        SCOPED_TRACE(fetchHeader ? "headers" : "whole files");
        // A new report for each pass, so the job count and the header count start again from zero.
        QueueReport report;
        const size_t before = nginx.Log(0).size();
        veskFileMakeResidentQueue queue;
        queue.Initialize(engine->instance.get(), &storage, nullptr, &QueueReport::Progress, &QueueReport::Complete,
                         &report);
        queue.Enqueue(list, fetchHeader);
        ASSERT_TRUE(test_support::WaitUntil([&] { return report.Count() == records.size(); }));
        ASSERT_TRUE(test_support::WaitUntil([&] { return queue.RunningCount() == 0; }));
        for (veskResult r : report.results) EXPECT_EQ(veskSuccess, r);
        EXPECT_EQ(fetchHeader ? int(records.size()) : 0, report.headerOnly);
        if (!fetchHeader) {
            EXPECT_EQ(Tree(build.dir + "/install"), Tree(installDir));
            // Asks for one line more than before the pass: writing the tree must have reached the
            // server at least once.
            EXPECT_GT(nginx.Log(before + 1).size(), before);
        }
    }
}
