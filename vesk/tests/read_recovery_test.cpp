// What a file read does when storage cannot deliver, against a sample build on nginx (and the fault
// server, and a host callback that holds its requests): stored blocks are read one by one, corrupt
// ones dropped, and only the missing blocks come from the CDN, merged into few ranges.
#include <gtest/gtest.h>
#include <vesk/config.h>
#include <vesk/encoding_header.h>
#include <vesk/instance_params.h>
#include "async_state/async_read.h"
#include "async_state/async_util.h"
#include "codec/decoding.h"
#include "container/container.h"
#include "patch/patch_index.h"
#include "statsd/metrics.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <support/sample_cdn.h>
#include <test_support/wait.h>
#include <testlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace samplebuild;
namespace fs = std::filesystem;

// gtest finds this overload by argument-dependent lookup, so it stays outside the unnamed
// namespace. A failed comparison then shows the number together with its name.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

// Guards g_metrics wherever it is touched: in the callback, in the counting, and where the
// fixtures clear it.
std::mutex g_metricsLock;
std::vector<std::string> g_metrics;

// Copies the line into a string of its own, so the pointer needs to be valid only during the call.
void CollectMetric(void*, veskInstance*, const char* line) {
    std::lock_guard<std::mutex> g(g_metricsLock);
    g_metrics.push_back(line);
}

// Counts lines collected since a fixture last cleared the list. rfind with position 0 tests the
// start of the line only, so a prefix such as "name:2|ms" pins the value as well as the name and
// still matches when more text follows.
size_t MetricCount(const std::string& prefix) {
    std::lock_guard<std::mutex> g(g_metricsLock);
    return size_t(std::count_if(g_metrics.begin(), g_metrics.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// HTTP byte ranges include their last byte, hence the minus one: offset 100 and size 50 give
// "bytes=100-149". The size must be at least 1.
std::string Range(uint64_t offset, uint64_t size) {
    return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1);
}

// The download ranges that needed encoded spans (ascending) merge into: a gap joins the current
// range while it is at most 4096 bytes and the gaps stay within 5 % of the needed bytes.
std::vector<std::pair<uint64_t, uint64_t>> ExpectedRanges(const std::vector<veskSpan>& needed) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Both totals describe the current range only and start afresh with each new one, so earlier
    // ranges do not affect whether a gap is accepted.
    uint64_t useful = 0, gaps = 0;
    for (const veskSpan& s : needed) {
        if (!out.empty()) {
            const uint64_t end = out.back().first + out.back().second;
            // Unsigned arithmetic: the spans must be ascending and must not overlap, or the
            // difference wraps to a huge gap.
            const uint64_t gap = s.offset - end;
            // The candidate's gap and size are both counted before the ratio is taken. Two spans
            // of 100000 bytes with 2000 between them give 2000 / 200000 = 0.01 and merge; two of
            // 10000 with the same gap give 0.1 and stay apart. Touching spans have gap 0 and
            // merge.
            if (gap <= 4096 && double(gaps + gap) / double(useful + s.size) <= 0.05) {
                // The pair holds offset and size, not offset and end, so the new size is measured
                // from the start of the range and takes in the gap.
                out.back().second = s.offset + s.size - out.back().first;
                gaps += gap;
                useful += s.size;
                continue;
            }
        }
        out.emplace_back(s.offset, s.size);
        useful = s.size;
        gaps = 0;
    }
    return out;
}

// Gives each test a fresh sample build, an nginx serving it and a storage folder that already
// holds what an engine needs to start. Tests set the stored state with StoreWithout, read through
// an engine, and compare the ranges in nginx's log with the ones they work out from the block
// table.
struct ReadRecovery : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write("--archives 3 --patch-archives 0 --files 3 --file-size 200000"));
        ASSERT_TRUE(nginx.Start(build.dir));
        names.addresses["cdn.test"] = {"127.0.0.2"};
        storage = build.dir + "/storage";
        // Picks the largest file that has blocks and content; on equal sizes the first one stays.
        // The pointer refers into build.files, so that list must not change afterwards.
        for (const auto& f : build.files)
            if (f.Blocks() && f.decodedSize > 0 && (file == nullptr || f.size > file->size)) file = &f;
        ASSERT_NE(nullptr, file);
        encoded = build.Encoded(*file);
        unsigned size = 0;
        veskResult r;
        header = veskEncodingHeaderCreate(KeyOf(file->eKey), 16, encoded.data(), unsigned(encoded.size()), true, size,
                                          &r);
        ASSERT_NE(nullptr, header);
        // The tests address blocks by fixed numbers up to 6 and also count back from the last one,
        // so a smaller file would not do.
        ASSERT_GE(header->blockCount, 8u);
        {
            // Configurations and indexes into storage, for engines that cannot download them.
            Engine e(storage, nginx.port, build.cdnConfig, names);
            // This engine ends with the block, before a test opens its own on the same storage
            // folder.
            ASSERT_EQ(veskSuccess, e.Indexes());
        }
        // Log lines and metrics from the preparation are dropped, so that tests can compare exact
        // counts.
        testlog::Clear();
        std::lock_guard<std::mutex> g(g_metricsLock);
        g_metrics.clear();
    }
    // gtest runs TearDown even when an ASSERT has ended SetUp early, so the header may still be
    // null here.
    void TearDown() override {
        if (header != nullptr) veskEncodingHeaderDestroy(header);
    }
    // Opens an engine on the shared storage folder. Without a host the engine uses its own
    // download; with one, requests go to the host's callbacks, so the host must outlive the engine
    // and is declared before it in the tests. Changes to names belong before this call.
    std::unique_ptr<Engine> NewEngine(const std::vector<std::string>& hostNames = {"cdn.test"},
                                      GatedHost* host = nullptr) {
        auto e = host ? std::make_unique<Engine>(storage, nginx.port, build.cdnConfig, names, hostNames,
                                                 &GatedHost::Download, host, &GatedHost::Cancel)
                      : std::make_unique<Engine>(storage, nginx.port, build.cdnConfig, names, hostNames);
        EXPECT_EQ(veskSuccess, e->Indexes());
        // Installed after the indexes are loaded, so their metrics are not collected.
        e->instance->metrics->SetReportMetricFunc(&CollectMetric, nullptr);
        return e;
    }
    // The whole file stored, then the listed blocks dropped.
    void StoreWithout(Engine& e, const std::set<unsigned>& dropped) {
        // The old copy goes first, so a block that an earlier step corrupted or dropped cannot
        // carry over. The removal may find nothing stored, so its result is ignored.
        const veskKey eKey = KeyOf(file->eKey);
        (void)e.instance->container->RemoveFile(eKey);
        // A failing ASSERT leaves only this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(veskSuccess, e.instance->container->ReserveAndWriteFile(eKey, encoded.data(), file->size));
        // An empty set leaves the whole file in storage.
        for (unsigned b : dropped) {
            const veskSpan s = veskEncodingHeaderBlockIndexToESpan(*header, b);
            ASSERT_EQ(veskSuccess, e.instance->container->RemoveFileSpan(eKey, s.offset, s.size));
        }
    }
    // The span counts encoded bytes from the start of the file. Add file->offset to get the
    // position within the archive object that the CDN serves.
    veskSpan Block(unsigned b) const { return veskEncodingHeaderBlockIndexToESpan(*header, b); }
    // A span read of decoded bytes [offset, offset + size), compared with the file's bytes.
    veskResult Read(Engine& e, uint32_t offset, uint32_t size, std::string& out, uint32_t flags = 0) {
        // Filled with zeros again, so bytes left from an earlier read cannot make a later
        // comparison pass. The caller compares the contents; this method returns only the result
        // of the read.
        out.assign(size, '\0');
        return e.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(build.Info(*file), out.data(), offset, size, veskReadPriorityNormal, flags);
        });
    }
    // Reads through the overload without an offset, which takes the whole file, and checks the MD5
    // against the content key. That makes the returned string fit to compare span reads with. It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string Decoded(Engine& e) {
        std::string whole(file->decodedSize, '\0');
        EXPECT_EQ(veskSuccess, e.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(build.Info(*file), whole.data(), file->decodedSize, veskReadPriorityNormal, 0);
        }));
        EXPECT_EQ(file->cKey, Md5Hex(whole.data(), whole.size()));
        return whole;
    }
    // Skips the first `before` log entries and keeps the ranges asked of this file's archive
    // object. Requests may be logged in any order, so the list is sorted, and as text:
    // "bytes=1000-" comes before "bytes=200-". Expected lists must be sorted the same way.
    std::vector<std::string> RangesSince(size_t before, size_t expected) {
        const auto log = nginx.Log(before + expected);
        auto ranges = RangesOf(std::vector<std::string>(log.begin() + long(before), log.end()), file->object);
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }
    // Declared before nginx and so destroyed after it: the server goes before the build whose
    // folder it serves.
    Build build;
    cdnpeers::Nginx nginx;
    Hosts names;
    std::string storage;
    // Borrowed from build.files, not owned.
    const Build::File* file = nullptr;
    std::string encoded;
    // Owned by the fixture and freed in TearDown.
    const veskEncodingHeader* header = nullptr;
};

}  // namespace

TEST_F(ReadRecovery, StoredBlocksAreReadAndOnlyTheMissingOnesComeInMergedRanges) {
    auto e = NewEngine();
    const std::string whole = Decoded(*e);
    const uint32_t blocks = header->blockCount;
    // Only block 0 stored: it is read from storage, the rest comes as one range.
    std::set<unsigned> rest;
    // With block 0 kept, the remaining blocks touch each other, so they must come as a single
    // range.
    for (unsigned b = 1; b < blocks; ++b) rest.insert(b);
    // The fixed rounds cover neighbours (1 and 2), a hole of one block (1 and 3, which merge only
    // if block 2 is small enough to be a gap), the last block alone, and both ends of the file at
    // once.
    std::vector<std::set<unsigned>> rounds{rest, {1, 2}, {1, 3}, {blocks - 1}, {0, blocks - 2, blocks - 1}};
    // The fixed seed makes the random rounds repeat: the standard defines the sequence of mt19937,
    // so a failing round fails again. About one block in three is dropped.
    std::mt19937 rng(150);
    for (int i = 0; i < 6; ++i) {
        std::set<unsigned> dropped;
        for (unsigned b = 0; b < blocks; ++b)
            if (rng() % 3 == 0) dropped.insert(b);
        if (!dropped.empty()) rounds.push_back(dropped);
    }
    for (const auto& dropped : rounds) {
        std::string trace;
        for (unsigned b : dropped) trace += std::to_string(b) + " ";
        SCOPED_TRACE("dropped " + trace);
        StoreWithout(*e, dropped);
        std::vector<veskSpan> needed;
        // std::set iterates in ascending order, which ExpectedRanges relies on.
        for (unsigned b : dropped) needed.push_back(Block(b));
        std::vector<std::string> expected;
        for (auto [offset, size] : ExpectedRanges(needed)) expected.push_back(Range(file->offset + offset, size));
        std::sort(expected.begin(), expected.end());
        // Taken just before the read, so requests of earlier rounds and of Decoded are left out.
        const size_t before = nginx.Log(0).size();
        // From byte 1: a span read, which needs the stored header.
        std::string out;
        // The read starts at byte 1, so its size is one less than the file's and it ends exactly
        // at the last byte.
        ASSERT_EQ(veskSuccess, Read(*e, 1, file->decodedSize - 1, out));
        EXPECT_TRUE(out == whole.substr(1));
        EXPECT_EQ(expected, RangesSince(before, expected.size()));
        // Everything is stored again: a second read asks nothing.
        const size_t after = nginx.Log(0).size();
        ASSERT_EQ(veskSuccess, Read(*e, 1, file->decodedSize - 1, out));
        EXPECT_TRUE(out == whole.substr(1));
        // An unchanged log length shows that the first read put the downloaded blocks into storage
        // as well as into the buffer.
        EXPECT_EQ(after, nginx.Log(0).size());
    }
}

TEST_F(ReadRecovery, CorruptBlocksAreDroppedAndFetchedAgainWithTheirNeighbours) {
    auto e = NewEngine();
    const std::string whole = Decoded(*e);
    const veskKey eKey = KeyOf(file->eKey);
    // Changes one bit in the middle of a stored block. The container still holds the block, so the
    // damage shows only when its bytes are checked. Flipping the same block twice would restore
    // it, which is why StoreWithout comes first in each part.
    auto flip = [&](unsigned b) {
        const veskSpan s = Block(b);
        unsigned char c = 0;
        ASSERT_EQ(veskSuccess, e->instance->container->ReadFile(eKey, &c, s.offset + s.size / 2, 1));
        // XOR with a non-zero value changes the byte whatever it was.
        c ^= 0x10;
        ASSERT_EQ(veskSuccess, e->instance->container->WriteFile(eKey, &c, s.offset + s.size / 2, 1));
    };
    {
        // Blocks 2 and 5 corrupt, all stored: a repair of those two.
        StoreWithout(*e, {});
        flip(2);
        flip(5);
        const size_t before = nginx.Log(0).size();
        std::string out;
        ASSERT_EQ(veskSuccess, Read(*e, 1, file->decodedSize - 1, out));
        EXPECT_TRUE(out == whole.substr(1));
        // Blocks 3 and 4 lie between the two and are intact, so two separate ranges are expected
        // and neither of those blocks is fetched.
        std::vector<std::string> expected{Range(file->offset + Block(2).offset, Block(2).size),
                                          Range(file->offset + Block(5).offset, Block(5).size)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, RangesSince(before, 2));
        // One repair covers both blocks; the second metric carries their number as its value. The
        // exact count of 1 holds because SetUp cleared the list and no earlier step here reads
        // corrupt data.
        EXPECT_EQ(1u, MetricCount("vesk.read_file.repair.start:1|c"));
        EXPECT_EQ(1u, MetricCount("vesk.read_file.repair.corrupt_blocks:2|ms"));
        const size_t after = nginx.Log(0).size();
        ASSERT_EQ(veskSuccess, Read(*e, 1, file->decodedSize - 1, out));
        EXPECT_EQ(after, nginx.Log(0).size());
    }
    {
        // Block 1 missing and block 2 corrupt: block 2 fails its read from storage and comes with
        // block 1 in one range.
        StoreWithout(*e, {1});
        flip(2);
        const size_t before = nginx.Log(0).size();
        std::string out;
        ASSERT_EQ(veskSuccess, Read(*e, 1, file->decodedSize - 1, out));
        EXPECT_TRUE(out == whole.substr(1));
        // The two blocks touch, so the range starts at block 1 and its length is the sum of both
        // sizes.
        EXPECT_EQ(std::vector<std::string>{Range(file->offset + Block(1).offset, Block(1).size + Block(2).size)},
                  RangesSince(before, 1));
    }
    {
        // Local only: the corrupt block is not fetched; the read needs repair.
        StoreWithout(*e, {});
        flip(3);
        const size_t before = nginx.Log(0).size();
        std::string out;
        // The flag forbids the download, so the damage is reported to the caller, and the log must
        // not grow.
        EXPECT_EQ(veskNeedsRepair, Read(*e, 1, file->decodedSize - 1, out, veskReadFlagLocalOnly));
        EXPECT_EQ(before, nginx.Log(0).size());
    }
}

TEST_F(ReadRecovery, BadBytesFromANodeAreStreamedAgainElsewhereAndNoNodeLeftIsNotAvailable) {
    cdnpeers::FaultServer flip;
    // It listens on nginx's port at another loopback address. NewEngine gives every host that one
    // port, so the address alone decides which server a name leads to.
    ASSERT_TRUE(flip.Start("127.0.0.4", nginx.port, build.dir + "/root", "flip"));
    {
        // The flipping node alone: the retry finds no node.
        names.addresses["cdn.test"] = {"127.0.0.4"};
        auto e = NewEngine();
        // With two touching blocks missing, one stream fetches both, and block 2 is the first
        // whose bytes fail. That is why the log line below names its offset.
        StoreWithout(*e, {2, 3});
        std::string out;
        EXPECT_EQ(veskNotAvailable, Read(*e, 1, file->decodedSize - 1, out));
        EXPECT_TRUE(testlog::Contains("Failed to make data (" + std::to_string(Block(2).offset) + ", "));
        EXPECT_TRUE(testlog::Contains("Exhausted all hosts trying to download '" + file->eKey + "' for read."));
        EXPECT_TRUE(testlog::Contains("Failed to download missing data for target '" + file->cKey + "|" + file->eKey));
        // The node that sent the bad bytes is penalised once.
        EXPECT_EQ(1u, e->PenalisedNodes());
    }
    {
        // Beside nginx: right in the end, whichever node is asked first.
        names.addresses["flip.test"] = {"127.0.0.4"};
        names.addresses["cdn.test"] = {"127.0.0.2"};
        auto e = NewEngine({"flip.test", "cdn.test"});
        // Which node is asked first is not fixed, so several rounds give the bad one a chance to
        // be chosen. Storing the file anew makes each round download again.
        for (int round = 0; round < 4; ++round) {
            StoreWithout(*e, {2, 3, 6});
            std::string out;
            ASSERT_EQ(veskSuccess, Read(*e, 1, file->decodedSize - 1, out));
            EXPECT_EQ(file->cKey, Md5Hex(Decoded(*e).data(), file->decodedSize));
        }
    }
}

TEST_F(ReadRecovery, ACancelWhileStreamsRunEndsWithCancelled) {
    GatedHost host;
    host.cdn = build.cdn;
    auto e = NewEngine({"cdn.test"}, &host);
    // Blocks 1 and 4 are too far apart to merge, so the read opens two streams.
    StoreWithout(*e, {1, 4});
    std::string out(file->decodedSize - 1, '\0');
    veskAsyncOp op;
    {
        auto s = e->instance->async->Start<veskAsyncFileReadState>(nullptr, nullptr);
        // The operation handle is copied out because the state is used only to start the read;
        // cancelling and waiting go through the handle.
        op = s->m_op;
        s->StartRead(build.Info(*file), out.data(), 1, file->decodedSize - 1, veskReadPriorityNormal, 0);
    }
    // Both requests must be in flight before the cancel, or it would meet a read that has not
    // started its streams yet.
    ASSERT_TRUE(host.AwaitHeld(2));
    veskAsyncOpCancel(e->instance.get(), op);
    // Waits for the operation to end, which also keeps `out` alive for as long as the read may
    // write to it.
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(e->instance.get(), op, nullptr));
    // The cancel must reach the host too: neither request may stay held.
    EXPECT_EQ(0u, host.HeldCount());
}

namespace {

// A target of the sample build that exists only as a binary-diff patch from a stored base.
struct ReadRecoveryPatch : ::testing::Test {
    // Stores the base and the patch but not the target, then adds a record that links them, so a
    // read of the target can be met by patching. The expected bytes come from decoding the target
    // file directly.
    void SetUp() override {
        ASSERT_TRUE(cdn.Start("--archives 2 --patch-archives 1 --bsdiff-patches 1"));
        const auto facts = cdn.Facts("bsdiff");
        ASSERT_EQ(1u, facts.size());
        // Fields as used below: 1 to 4 are the target's encoding key, encoded size, decoded size
        // and e-spec; 5, 7 and 8 the base's key, decoded size and e-spec; 9 and 10 the patch's key
        // and size.
        fact = facts[0];
        target = samplecdn::ReadAll(cdn.dir + "/bsdiff/target");
        decoded.assign(std::stoul(fact[3]), '\0');
        // Must come before ContentKey() is used, since that hashes the decoded bytes.
        ASSERT_EQ(veskSuccess, veskFileDecode(decoded.data(), decoded.size(), target.data(), target.size(),
                                              samplecdn::KeyOf(fact[1]), fact[4].c_str(), 16, false, nullptr, nullptr,
                                              true));
        const std::string base = samplecdn::ReadAll(cdn.dir + "/bsdiff/base");
        const std::string patch = samplecdn::ReadAll(cdn.dir + "/bsdiff/patch");
        veskContainer* c = cdn.instance->container;
        ASSERT_EQ(veskSuccess, c->ReserveAndWriteFile(samplecdn::KeyOf(fact[5]), base.data(), uint32_t(base.size())));
        ASSERT_EQ(veskSuccess, c->ReserveAndWriteFile(samplecdn::KeyOf(fact[9]), patch.data(), uint32_t(patch.size())));
        // The patch configuration names the record for the target's content key.
        veskPatchConfig::PatchEntry entry;
        entry.targetContentKey = ContentKey();
        veskFileBsDiffPatchRecord r{};
        r.sourceKey = samplecdn::KeyOf(fact[5]);
        r.sourceDecodedSize = uint32_t(std::stoul(fact[7]));
        r.sourceESpec = fact[8].c_str();
        r.patchKey = samplecdn::KeyOf(fact[9]);
        r.patchDecodedSize = r.patchEncodedSize = uint32_t(std::stoul(fact[10]));
        r.patchESpec = "n";
        r.sourceKeySize = r.patchKeySize = 16;
        entry.records.EmplaceBack(r);
        // Added straight to the instance's loaded configuration. The entry is moved from and must
        // not be used afterwards.
        cdn.instance->patchConfig->entries.EmplaceBack(std::move(entry));
        cdn.instance->metrics->SetReportMetricFunc(&CollectMetric, nullptr);
        std::lock_guard<std::mutex> g(g_metricsLock);
        g_metrics.clear();
    }
    veskKey ContentKey() const { return veskKeyFromMd5(decoded.data(), decoded.size()); }
    // The e-spec is a pointer into `fact`, so the returned info is valid only while that vector
    // stays unchanged.
    veskFileInfo Target() const {
        veskFileInfo t{};
        t.contentKey = ContentKey();
        t.decodedSize = uint32_t(decoded.size());
        t.encodingKey = samplecdn::KeyOf(fact[1]);
        t.encodedSize = uint32_t(std::stoul(fact[2]));
        t.espec = fact[4].c_str();
        t.eKeySize = 16;
        return t;
    }
    veskResult Read(uint32_t offset, uint32_t size, std::string& out, uint32_t flags) {
        out.assign(size, '\0');
        const veskFileInfo t = Target();
        return cdn.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(t, out.data(), offset, size, veskReadPriorityNormal, flags);
        });
    }
    samplecdn::Cdn cdn;
    std::vector<std::string> fact;
    std::string target, decoded;
};

}  // namespace

TEST_F(ReadRecoveryPatch, AFileWithABinaryDiffRecordAndNoStoredDataIsRebuiltIntoTheReadsBuffer) {
    struct Row {
        const char* name;
        uint32_t offset, size, flags;
    } rows[] = {
        {"whole, local only", 0, 0, veskReadFlagLocalOnly},
        {"a span", 1000, 20000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        (void)cdn.instance->container->RemoveFile(samplecdn::KeyOf(fact[1]));
        // Removing the file is not enough: the previous row may have left the target's header in
        // the cache. With both gone, each row starts from the same state.
        cdn.instance->encodingHeaderCache->Clear();
        // The list is not cleared between rows, so each row compares with the count it started
        // from.
        const size_t before = MetricCount("vesk.read_file.not_resident.patch:1|c");
        std::string out;
        // Size 0 in a row stands for the whole decoded file.
        const uint32_t size = row.size != 0 ? row.size : uint32_t(decoded.size());
        // The local-only row can succeed because both the base and the patch are in storage.
        ASSERT_EQ(veskSuccess, Read(row.offset, size, out, row.flags));
        EXPECT_TRUE(out == decoded.substr(row.offset, size));
        EXPECT_EQ(before + 1, MetricCount("vesk.read_file.not_resident.patch:1|c"));
        // The patch stored the target: read again from storage, no second patch.
        ASSERT_EQ(veskSuccess, Read(row.offset, size, out, row.flags));
        EXPECT_TRUE(out == decoded.substr(row.offset, size));
        EXPECT_EQ(before + 1, MetricCount("vesk.read_file.not_resident.patch:1|c"));
    }
    // Over all the reads, the target itself was never asked of the CDN.
    EXPECT_EQ(0u, cdn.Requests(fact[1]));
}

namespace {

// Block-diff targets of the sample build, with a patch index written by the independent fixture
// writer that names each one's record.
struct ReadRecoveryBlockPatch : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(cdn.Start("--archives 2 --patch-archives 0 --block-patches 1"));
        facts = cdn.Facts("blockpatch");
        ASSERT_FALSE(facts.empty());
        // blockpatch <name> <target> <encoded> <decoded> <target header> <e-spec> <base> <base encoded>
        //            <base header> <patch or -> <patch size> <ranges>
        std::string recs;
        for (const auto& f : facts) {
            // A "-" means the target has no patch, so it gets no record; the test below skips the
            // same entries.
            if (f[10] == "-") continue;
            // Each record becomes a Python dict literal with a trailing comma, so that they can be
            // joined into one list. Keys are passed as hex and turned into bytes by the script.
            recs += "{'base': bytes.fromhex('" + f[7] + "'), 'bsize': " + f[9] + ", 'patch': bytes.fromhex('" + f[10] +
                    "'), 'pdsize': " + f[11] + ", 'pesize': " + f[11] + ", 'pespec': 0, 'target': bytes.fromhex('" +
                    f[2] + "'), 'tsize': " + f[5] + "},";
        }
        ASSERT_FALSE(recs.empty());
        const std::string out = cdn.dir + "/pi";
        fs::create_directories(out);
        const std::string script = out + "/write.py";
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before Python runs it. The script sets sys.argv before exec_module, because that
        // call runs the module's code, and sorts the records by target key.
        std::ofstream(script) << "import importlib.util, sys\n"
                              << "path = '" PARLON_SOURCE_DIR "/tools/patch_index_fixtures/patch_index_fixtures.py'\n"
                              << "sys.argv = [path, '" << out << "']\n"
                              << "spec = importlib.util.spec_from_file_location('pif', path)\n"
                              << "m = importlib.util.module_from_spec(spec)\n"
                              << "spec.loader.exec_module(m)\n"
                              << "ix = m.Index(b'n\\0')\n"
                              << "ix.blockdiff(2, 16, sorted([" << recs << "], key=lambda r: r['target']))\n"
                              << "ix.write('read.bin')\n";
        // A Python exception gives a non-zero exit status and stops the fixture here. Only
        // standard output is discarded, so the traceback remains visible.
        ASSERT_EQ(0, std::system(("/usr/bin/python3 " + script + " > /dev/null").c_str()));
        index = samplecdn::ReadAll(out + "/read.bin");
        ASSERT_FALSE(index.empty());
        veskPatchIndexParams params{veskInstancePatchIndexServices(*cdn.instance), index.data(), uint32_t(index.size()),
                                    0};
        ASSERT_EQ(veskSuccess, cdn.instance->patchIndex->Initialize(params));
    }
    // This depends on the order of the members: they are destroyed in reverse, so cdn goes first
    // and the index bytes after it.
    std::string index;  // outlives the instance's reader
    samplecdn::Cdn cdn;
    std::vector<std::vector<std::string>> facts;
};

}  // namespace

// The patch puts the target into storage, not into the read's buffer: the read takes it from there.
TEST_F(ReadRecoveryBlockPatch, ATargetMadeByABlockDiffPatchIsReadBackFromStorage) {
    for (const auto& f : facts) {
        if (f[10] == "-") continue;
        SCOPED_TRACE(f[1]);
        const std::string stem = cdn.dir + "/blockpatch/" + f[1];
        const std::string base = samplecdn::ReadAll(stem + ".base"), patch = samplecdn::ReadAll(stem + ".patch");
        std::string target = samplecdn::ReadAll(stem + ".target");
        veskContainer* c = cdn.instance->container;
        ASSERT_EQ(veskSuccess, c->ReserveAndWriteFile(samplecdn::KeyOf(f[7]), base.data(), uint32_t(base.size())));
        ASSERT_EQ(veskSuccess, c->ReserveAndWriteFile(samplecdn::KeyOf(f[10]), patch.data(), uint32_t(patch.size())));
        // The content key stays zero: the record is found by the encoding key.
        veskFileInfo t{};
        t.encodingKey = samplecdn::KeyOf(f[2]);
        t.encodedSize = uint32_t(std::stoul(f[3]));
        t.decodedSize = uint32_t(std::stoul(f[4]));
        t.espec = f[6].c_str();
        t.eKeySize = 16;
        std::string decoded(t.decodedSize, '\0');
        ASSERT_EQ(veskSuccess, veskFileDecode(decoded.data(), decoded.size(), target.data(), target.size(),
                                              t.encodingKey, t.espec, 16, false, nullptr, nullptr, true));
        // Checked before the read, so that a problem with the index shows up here and not as a
        // failed read.
        ASSERT_NE(nullptr, cdn.instance->patchIndex->FindBlockDiffRecord(t.encodingKey));
        // Needed for the check on the failure message below, which must see only this target's
        // lines.
        testlog::Clear();
        std::string out(t.decodedSize, '\0');
        ASSERT_EQ(veskSuccess, cdn.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(t, out.data(), t.decodedSize, veskReadPriorityNormal, 0);
        }));
        EXPECT_TRUE(out == decoded);
        EXPECT_TRUE(c->IsFileResident(t.encodingKey));
        EXPECT_FALSE(testlog::Contains("Failed to patch file with e-key"));
        // A span of it, now from storage.
        std::string span(100, '\0');
        ASSERT_EQ(veskSuccess, cdn.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(t, span.data(), uint64_t(t.decodedSize / 2), 100u, veskReadPriorityNormal, 0);
        }));
        EXPECT_TRUE(span == decoded.substr(t.decodedSize / 2, 100));
    }
}

// Two missing ranges, each answered by the host as the row says: a stream that hands its spans on
// is not recorded; of the others 23 replaces what was recorded, anything else counts when nothing
// was; the read passes 23 on and reports the rest as 7.
TEST_F(ReadRecovery, FailuresOfStreamsThatDidNotHandTheirWorkOnDecideTheResult) {
    struct Row {
        const char* name;
        // There must be one answer for each request the read will make, retries included: {206,
        // 404, -2} answers the two first requests, and the -2 goes to the retry that the 404
        // causes. With too few, a request would stay held and the read would not end.
        std::vector<int> answers;  // in the order the requests are held; 206 serves the bytes
        veskResult result;
    } rows[] = {
        {"both served", {206, 206}, veskSuccess},
        {"no node left for one", {206, -2}, veskNotAvailable},
        {"no node left, then critical", {-2, -3}, veskCriticalFailure},
        {"critical, then no node left", {-3, -2}, veskCriticalFailure},
        {"not found, its retry served", {404, 206, 206}, veskSuccess},
        {"not found, its retry with no node left", {206, 404, -2}, veskNotAvailable},
    };
    GatedHost host;
    host.cdn = build.cdn;
    // Two nodes at different addresses, so a request that fails on one has another to be retried
    // on.
    names.addresses["node0.test"] = {"127.0.0.2"};
    names.addresses["node1.test"] = {"127.0.0.3"};
    auto e = NewEngine(std::vector<std::string>{"node0.test", "node1.test"}, &host);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreWithout(*e, {1, 4});
        std::string out(file->decodedSize - 1, '\0');
        veskAsyncOp op;
        {
            auto s = e->instance->async->Start<veskAsyncFileReadState>(nullptr, nullptr);
            op = s->m_op;
            s->StartRead(build.Info(*file), out.data(), 1, file->decodedSize - 1, veskReadPriorityNormal, 0);
        }
        // Both first requests are held before any is answered, so neither stream can finish before
        // the other has begun.
        ASSERT_TRUE(host.AwaitHeld(2));
        for (int answer : row.answers) {
            // A retry is held only after the failed answer has been handled, so each turn waits
            // until there is a request to take.
            ASSERT_TRUE(host.AwaitHeld(1));
            host.Serve(host.Take(0), answer);
        }
        // The two rows with -2 and -3 in either order must give the same result: a critical
        // failure replaces an earlier one and is not replaced by a later one.
        EXPECT_EQ(row.result, veskAsyncOpGetResult(e->instance.get(), op, nullptr));
        EXPECT_EQ(0u, host.HeldCount());
    }
}
