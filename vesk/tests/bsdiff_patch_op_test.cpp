// The binary-diff patch operation on a storage folder with the sample build on nginx: a target from
// a stored base and a stored or downloaded "ZBSDIFF1" patch, and its refusals.
#include <gtest/gtest.h>
#include <testlog.h>
#include "async_state/async_bsdiff_patch.h"
#include "async_state/async_state.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <support/sample_cdn.h>

#include <vesk/async_op.h>
#include <vesk/config.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

using samplecdn::KeyOf;
using samplecdn::ReadAll;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

struct Progress {
    std::mutex lock;
    uint64_t last[4] = {};
    static void Record(void* c, uint64_t a, uint64_t b, uint64_t d, uint64_t t) {
        auto* self = static_cast<Progress*>(c);
        std::lock_guard<std::mutex> hold(self->lock);
        self->last[0] = a;
        self->last[1] = b;
        self->last[2] = d;
        self->last[3] = t;
        self->downloads.push_back({a, b});
    }
    std::vector<std::pair<uint64_t, uint64_t>> downloads;  // patch bytes done and total, per call
};

struct BsDiffOp : ::testing::Test {
    static void SetUpTestSuite() {
        cdn = new samplecdn::Cdn;
        ASSERT_TRUE(cdn->Start("--archives 2 --patch-archives 1 --bsdiff-patches 1"));
        const auto facts = cdn->Facts("bsdiff");
        ASSERT_EQ(1u, facts.size());
        fact = facts[0];
        base = ReadAll(cdn->dir + "/bsdiff/base");
        target = ReadAll(cdn->dir + "/bsdiff/target");
        patch = ReadAll(cdn->dir + "/bsdiff/patch");
    }
    static void TearDownTestSuite() {
        delete cdn;
        cdn = nullptr;
    }
    void FreshStorage() {
        const std::string folder = cdn->storage + "/run" + std::to_string(++runs);
        ASSERT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(*cdn->instance, folder.c_str(), 0, 8, 0, 0,
                                                                      false, 0, false));
        testlog::Clear();
    }
    void Store(const std::string& keyHex, const std::string& bytes) {
        ASSERT_EQ(veskSuccess, cdn->instance->container->ReserveAndWriteFile(KeyOf(keyHex), bytes.data(),
                                                                             uint32_t(bytes.size())));
    }
    veskFileInfo Target() const {
        veskFileInfo t{};
        t.encodingKey = KeyOf(fact[1]);
        t.encodedSize = uint32_t(std::stoul(fact[2]));
        t.decodedSize = uint32_t(std::stoul(fact[3]));
        t.espec = fact[4].c_str();
        t.eKeySize = 16;
        return t;
    }
    veskFileBsDiffPatchRecord Record() const {
        veskFileBsDiffPatchRecord r{};
        r.sourceKey = KeyOf(fact[5]);
        r.sourceDecodedSize = uint32_t(std::stoul(fact[7]));
        r.sourceESpec = fact[8].c_str();
        r.patchKey = KeyOf(fact[9]);
        r.patchDecodedSize = r.patchEncodedSize = uint32_t(std::stoul(fact[10]));
        r.patchESpec = "n";
        r.sourceKeySize = r.patchKeySize = 16;
        return r;
    }
    veskResult Run(const veskFileInfo& t, const veskFileBsDiffPatchRecord& r, uint32_t limit, bool noDownload,
                   uint32_t* used = nullptr) {
        return cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
            s.StartPatch(nullptr, t, r, 1, &Progress::Record, &progress, limit, used, noDownload, nullptr);
        });
    }
    std::string Stored(const veskFileInfo& t) {
        std::string out(t.encodedSize, '\0');
        if (cdn->instance->container->ReadFile(t.encodingKey, out.data(), 0, t.encodedSize) != veskSuccess) return "";
        return out;
    }

    static samplecdn::Cdn* cdn;
    static std::vector<std::string> fact;
    static std::string base, target, patch;
    static inline int runs = 0;  // across the tests of one process: every storage folder is new
    Progress progress;
};

samplecdn::Cdn* BsDiffOp::cdn = nullptr;
std::vector<std::string> BsDiffOp::fact;
std::string BsDiffOp::base, BsDiffOp::target, BsDiffOp::patch;

TEST_F(BsDiffOp, StoredOrDownloadedPatchesGiveTheTarget) {
    // Stored patch: no request.
    FreshStorage();
    Store(fact[5], base);
    Store(fact[9], patch);
    const size_t before = cdn->Requests(fact[9]);
    uint32_t used = 0;
    ASSERT_EQ(veskSuccess, Run(Target(), Record(), 100 << 20, true, &used));
    EXPECT_TRUE(Stored(Target()) == target);
    EXPECT_GT(used, 0u);
    EXPECT_EQ(before, cdn->Requests(fact[9]));
    EXPECT_EQ(Target().encodedSize, progress.last[2]);
    EXPECT_EQ(Target().encodedSize, progress.last[3]);

    // Not stored: one download, checked and stored, then applied. The caller sees the download's
    // counts grow to the patch's size before any target bytes.
    FreshStorage();
    Store(fact[5], base);
    progress.downloads.clear();
    ASSERT_EQ(veskSuccess, Run(Target(), Record(), 100 << 20, false));
    EXPECT_TRUE(Stored(Target()) == target);
    EXPECT_TRUE(cdn->instance->container->IsFileResident(KeyOf(fact[9])));
    EXPECT_EQ(before + 1, cdn->Requests(fact[9], before + 1));
    EXPECT_EQ(patch.size(), progress.last[0]);
    EXPECT_EQ(patch.size(), progress.last[1]);
    ASSERT_GE(progress.downloads.size(), 2u);
    EXPECT_EQ(0u, progress.downloads.front().first);
    for (size_t i = 1; i < progress.downloads.size(); ++i) {
        EXPECT_LE(progress.downloads[i - 1].first, progress.downloads[i].first) << i;
        EXPECT_LE(progress.downloads[i].first, progress.downloads[i].second) << i;
    }

    // Without a progress callback the download runs just the same.
    FreshStorage();
    Store(fact[5], base);
    const veskFileInfo t = Target();
    const veskFileBsDiffPatchRecord r = Record();
    ASSERT_EQ(veskSuccess, cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
        s.StartPatch(nullptr, t, r, 1, nullptr, nullptr, 100 << 20, nullptr, false, nullptr);
    }));
    EXPECT_TRUE(Stored(t) == target);
}

TEST_F(BsDiffOp, RefusalsAndBadDataLeaveNoTarget) {
    FreshStorage();
    Store(fact[5], base);
    // Downloads forbidden and the patch not stored: 7.
    EXPECT_EQ(veskNotAvailable, Run(Target(), Record(), 100 << 20, true));
    // A limit below 16: 5.
    Store(fact[9], patch);
    EXPECT_EQ(veskNotSupported, Run(Target(), Record(), 15, true));
    // The base missing: 7.
    veskFileBsDiffPatchRecord missing = Record();
    missing.sourceKey.bytes[2] ^= 1;
    EXPECT_EQ(veskNotAvailable, Run(Target(), missing, 100 << 20, true));
    // A result that does not give the target's key: 8, nothing stored.
    veskFileInfo wrong = Target();
    wrong.encodingKey.bytes[4] ^= 1;
    EXPECT_EQ(veskDataError, Run(wrong, Record(), 100 << 20, true));
    EXPECT_TRUE(testlog::Contains("Failed to encode full patch for file ["));
    EXPECT_FALSE(cdn->instance->container->IsFileResident(wrong.encodingKey));
    // A patch whose new size is not the target's: 8.
    veskFileInfo longer = Target();
    longer.decodedSize += 1;
    EXPECT_EQ(veskDataError, Run(longer, Record(), 100 << 20, true));
    EXPECT_TRUE(testlog::Contains("Failed to apply full patch for file ["));

    // Nodes that serve a flipped patch byte, or no patch: refused before anything is stored, and
    // the download's failure ends the operation. The whole form and the streamed one alike.
    const std::string object = cdn->dir + "/root/tpr/product/patch/" + samplecdn::TriePath(fact[9]);
    std::string bad = patch;
    bad[bad.size() / 2] ^= 0x10;
    for (bool missingOnCdn : {false, true}) {
        for (uint32_t limit : {100u << 20, 4096u}) {
            SCOPED_TRACE(testing::Message() << "missing " << missingOnCdn << " limit " << limit);
            FreshStorage();
            Store(fact[5], base);
            if (missingOnCdn)
                std::filesystem::remove(object);
            else
                samplecdn::WriteAll(object, bad);
            EXPECT_EQ(veskNotAvailable, Run(Target(), Record(), limit, false));
            EXPECT_TRUE(testlog::Contains("Failed to download patch file. Error (7): not available"));
            EXPECT_FALSE(cdn->instance->container->IsFileResident(KeyOf(fact[9])));
            EXPECT_FALSE(cdn->instance->container->IsFileResident(Target().encodingKey));
        }
    }
    // Once the node serves the patch again, the same storage downloads and applies it.
    samplecdn::WriteAll(object, patch);
    ASSERT_EQ(veskSuccess, Run(Target(), Record(), 100 << 20, false));
    EXPECT_TRUE(Stored(Target()) == target);
}

}  // namespace

namespace {

TEST_F(BsDiffOp, BelowTheWholeFileMemoryThePatchIsStreamed) {
    // Limits far below the whole files: read piece by piece, the target re-encoded as it comes.
    for (uint32_t limit : {16u, 4096u, 65536u, 100000u}) {
        SCOPED_TRACE(limit);
        FreshStorage();
        Store(fact[5], base);
        Store(fact[9], patch);
        uint32_t used = 0;
        ASSERT_EQ(veskSuccess, Run(Target(), Record(), limit, true, &used));
        EXPECT_EQ(limit, used);  // the smaller of the limit and 600 MiB
        EXPECT_TRUE(Stored(Target()) == target);
        EXPECT_EQ(Target().encodedSize, progress.last[2]);
    }
    // A streamed result that is not the target: its header fails validation, nothing is left.
    FreshStorage();
    Store(fact[5], base);
    Store(fact[9], patch);
    veskFileInfo wrong = Target();
    wrong.encodingKey.bytes[1] ^= 1;
    EXPECT_EQ(veskDataError, Run(wrong, Record(), 65536, true));
    EXPECT_TRUE(testlog::Contains("Applied patch failed header validation for file ["));
    EXPECT_FALSE(cdn->instance->container->IsFileResident(wrong.encodingKey));
    uint32_t size = 0;
    EXPECT_NE(veskSuccess, cdn->instance->container->GetFileSize(wrong.encodingKey, size));
    // The patch downloaded first, then streamed.
    FreshStorage();
    Store(fact[5], base);
    ASSERT_EQ(veskSuccess, Run(Target(), Record(), 65536, false));
    EXPECT_TRUE(Stored(Target()) == target);

    // A caller's buffer (a file read that patches) gets the decoded target in both forms.
    const std::string targetPlain = ReadAll(cdn->dir + "/bsdiff/targetplain");
    for (uint32_t limit : {4096u, 100u << 20}) {
        SCOPED_TRACE(limit);
        FreshStorage();
        Store(fact[5], base);
        Store(fact[9], patch);
        std::string out(targetPlain.size(), '\0');
        const veskFileInfo t = Target();
        const veskFileBsDiffPatchRecord r = Record();
        ASSERT_EQ(veskSuccess, cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
            s.StartPatch(out.data(), t, r, 1, nullptr, nullptr, limit, nullptr, true, nullptr);
        }));
        EXPECT_TRUE(out == targetPlain);
        EXPECT_TRUE(Stored(t) == target);
    }
}

}  // namespace

namespace {

TEST_F(BsDiffOp, LooseTargetsFromTheInstalledFileOrAStoredBase) {
    namespace fs = std::filesystem;
    const std::string basePlain = ReadAll(cdn->dir + "/bsdiff/baseplain");
    const std::string targetPlain = ReadAll(cdn->dir + "/bsdiff/targetplain");
    struct Row {
        uint8_t baseSource;
        uint32_t limit;  // whole files, or streamed
        bool damaged;    // the installed base differs from what the patch was made from
        veskResult want;
        bool cut = false;  // the installed base is shorter than the record says
    };
    const Row rows[] = {
        {0, 100 << 20, false, veskSuccess}, {0, 4096, false, veskSuccess}, {2, 100 << 20, false, veskSuccess},
        {2, 4096, false, veskSuccess},      {0, 100 << 20, true, veskDataError}, {0, 4096, true, veskDataError},
        {1, 100 << 20, false, veskSuccess},  {1, 4096, false, veskSuccess},   {1, 4096, true, veskDataError},
        {1, 100 << 20, false, veskTruncated, true}, {1, 4096, false, veskTruncated, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.baseSource) + " " + std::to_string(row.limit) +
                     (row.damaged ? " damaged" : "") + (row.cut ? " cut" : ""));
        FreshStorage();
        Store(fact[9], patch);
        if (row.baseSource == 2) Store(fact[5], base);
        const std::string install = cdn->storage + "/install" + std::to_string(runs);
        fs::create_directories(install + "/files");
        const std::string path = "files/target.bin";
        std::string old = basePlain;
        if (row.damaged) old[old.size() / 2] ^= 0x40;
        if (row.cut) old.resize(old.size() - 1000);
        if (row.baseSource == 0) samplecdn::WriteAll(install + "/" + path, old);
        // Base location 1: the same path in the install source folder.
        const std::string source = install + "-source";
        fs::create_directories(source + "/files");
        if (row.baseSource == 1) samplecdn::WriteAll(source + "/" + path, old);
        veskLooseFileStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(cdn->instance.get()), "", source.c_str(),
                                     install.c_str(), 0, veskLooseFileStorageContainerless, nullptr, nullptr));
        veskLooseFile file;
        file.file = Target();
        file.file.contentKey = veskKeyFromMd5(targetPlain.data(), targetPlain.size());
        file.path = path.c_str();
        file.baseSource = row.baseSource;
        const veskFileBsDiffPatchRecord record = Record();
        const veskResult r = cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
            s.StartLooseFilePatch(&storage, &file, nullptr, record, 1, &Progress::Record, &progress, row.limit,
                                  nullptr, true, nullptr, nullptr, nullptr);
        });
        EXPECT_EQ(row.want, r);
        if (row.want == veskSuccess) {
            EXPECT_TRUE(ReadAll(install + "/" + path) == targetPlain);
            EXPECT_EQ(targetPlain.size(), progress.last[2]);
            EXPECT_EQ(targetPlain.size(), progress.last[3]);
        } else if (row.want == veskDataError) {
            // The old file (or the unfinished target) goes, so that the file is fetched whole; a base in
            // the source folder stays.
            EXPECT_FALSE(fs::exists(install + "/" + path));
            EXPECT_TRUE(testlog::Contains("Applied patch failed validation for file ["));
        } else if (row.want == veskTruncated) {
            // A base read past the file's end comes back short.
            EXPECT_TRUE(testlog::Contains(row.limit == 4096 ? "Loose file base read failed. Error (14)"
                                                            : "Patch full loose read failed. Error (14)"));
            EXPECT_FALSE(fs::exists(install + "/" + path));
        }
        if (row.baseSource == 1) {
            EXPECT_EQ(old, ReadAll(source + "/" + path));
        }
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(install + "/files")) entries += e.is_regular_file();
        EXPECT_LE(entries, 1u);  // no temporary file left
        storage.Terminate();
    }
}

}  // namespace

namespace {

TEST_F(BsDiffOp, ACancelBeforeTheFirstStageEndsWith2) {
    FreshStorage();
    Store(fact[5], base);
    // The early completion (7: no downloads) is pending when the cancel comes: 2 wins.
    const veskFileBsDiffPatchRecord record = Record();
    const veskFileInfo target = Target();
    EXPECT_EQ(veskCancelled, cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
        s.StartPatch(nullptr, target, record, 1, nullptr, nullptr, 100 << 20, nullptr, true, nullptr);
        s.RequestCancel();
    }));
    // Cancelled once its first stage is queued: 2 as well, nothing stored.
    Store(fact[9], patch);
    EXPECT_EQ(veskCancelled, cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
        s.StartPatch(nullptr, target, record, 1, nullptr, nullptr, 4096, nullptr, true, nullptr);
        s.RequestCancel();
    }));
    EXPECT_FALSE(cdn->instance->container->IsFileResident(target.encodingKey));
}

}  // namespace

namespace {

// Stored in an e-spec of our choice; the key and size the encoding gives.
struct Encoded {
    std::string bytes;
    veskKey key{};
};
Encoded Encode(const std::string& plain, const char* espec, veskFileEncodeFlags flags, veskInstance& instance) {
    void* out = nullptr;
    unsigned size = 0;
    Encoded e;
    EXPECT_EQ(veskSuccess, veskFileEncode(plain.data(), unsigned(plain.size()), espec, out, size, e.key, flags,
                                          instance.keyGetterFunc, instance.keyGetterContext));
    e.bytes.assign(static_cast<const char*>(out), size);
    veskFileEncodeFree(out);
    return e;
}

TEST_F(BsDiffOp, ABlockEncodedPatchStreamsThroughItsBlocks) {
    // Small blocks: every stream's reads cross block ends, and a block holds bytes of two streams.
    const Encoded stored = Encode(patch, "b:{1K*=z}", veskFileEncodeFlagNone, *cdn->instance);
    veskFileBsDiffPatchRecord record = Record();
    record.patchKey = stored.key;
    record.patchESpec = "b:{1K*=z}";
    record.patchEncodedSize = uint32_t(stored.bytes.size());
    for (uint32_t limit : {64u, 4096u, 65536u, 100u << 20}) {
        SCOPED_TRACE(limit);
        FreshStorage();
        Store(fact[5], base);
        ASSERT_EQ(veskSuccess, cdn->instance->container->ReserveAndWriteFile(stored.key, stored.bytes.data(),
                                                                             uint32_t(stored.bytes.size())));
        ASSERT_EQ(veskSuccess, Run(Target(), record, limit, true));
        EXPECT_TRUE(Stored(Target()) == target);
        EXPECT_EQ(Target().encodedSize, progress.last[2]);
    }
    // A stored block that is not what its header says: the decoder refuses it, nothing is left.
    FreshStorage();
    Store(fact[5], base);
    std::string bad = stored.bytes;
    bad[bad.size() - 100] ^= 0x20;
    ASSERT_EQ(veskSuccess,
              cdn->instance->container->ReserveAndWriteFile(stored.key, bad.data(), uint32_t(bad.size())));
    EXPECT_NE(veskSuccess, Run(Target(), record, 4096, true));
    EXPECT_FALSE(cdn->instance->container->IsFileResident(Target().encodingKey));
}

TEST_F(BsDiffOp, AFramedFullFileBaseIsDecodedAfterItsRead) {
    // Versions that frame whole files store a base that is not block-encoded in that form: it is read
    // as stored and decoded on its own.
    const std::string basePlain = ReadAll(cdn->dir + "/bsdiff/baseplain");
    const std::string targetPlain = ReadAll(cdn->dir + "/bsdiff/targetplain");
    const veskSemanticVersion before = cdn->instance->buildConfig->clientVersion;
    cdn->instance->buildConfig->clientVersion = veskSemanticVersion{2, 9, 0};
    const Encoded framed = Encode(basePlain, "z", veskFileEncodeFlagFrame, *cdn->instance);
    veskFileBsDiffPatchRecord record = Record();
    record.sourceKey = framed.key;
    record.sourceESpec = "z";
    record.sourceDecodedSize = uint32_t(basePlain.size());
    for (bool loose : {false, true}) {
        SCOPED_TRACE(loose ? "loose target" : "container target");
        FreshStorage();
        Store(fact[9], patch);
        ASSERT_EQ(veskSuccess, cdn->instance->container->ReserveAndWriteFile(framed.key, framed.bytes.data(),
                                                                             uint32_t(framed.bytes.size())));
        if (!loose) {
            ASSERT_EQ(veskSuccess, Run(Target(), record, 100 << 20, true));
            EXPECT_TRUE(Stored(Target()) == target);
            continue;
        }
        const std::string install = cdn->storage + "/framed" + std::to_string(runs);
        std::filesystem::create_directories(install);
        veskLooseFileStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(cdn->instance.get()), "", install.c_str(),
                                     install.c_str(), 0, veskLooseFileStorageContainerless, nullptr, nullptr));
        veskLooseFile file;
        file.file = Target();
        file.file.contentKey = veskKeyFromMd5(targetPlain.data(), targetPlain.size());
        file.path = "target.bin";
        file.baseSource = 2;  // the base is stored
        const veskResult r = cdn->Run<veskAsyncFileBsDiffPatchState>([&](veskAsyncFileBsDiffPatchState& s) {
            s.StartLooseFilePatch(&storage, &file, nullptr, record, 1, nullptr, nullptr, 100 << 20, nullptr, true,
                                  nullptr, nullptr, nullptr);
        });
        EXPECT_EQ(veskSuccess, r);
        EXPECT_TRUE(ReadAll(install + "/target.bin") == targetPlain);
        storage.Terminate();
    }
    // A framed base too large for the limit cannot stream: refused with 4.
    FreshStorage();
    Store(fact[9], patch);
    ASSERT_EQ(veskSuccess, cdn->instance->container->ReserveAndWriteFile(framed.key, framed.bytes.data(),
                                                                         uint32_t(framed.bytes.size())));
    EXPECT_EQ(veskBufferTooSmall, Run(Target(), record, 4096, true));
    cdn->instance->buildConfig->clientVersion = before;
}

}  // namespace

namespace {

TEST_F(BsDiffOp, ACancelWhileStreamedReadsAreInFlightEndsWith2AndLeavesNoTarget) {
    const Encoded stored = Encode(patch, "b:{1K*=z}", veskFileEncodeFlagNone, *cdn->instance);
    veskFileBsDiffPatchRecord encoded = Record();
    encoded.patchKey = stored.key;
    encoded.patchESpec = "b:{1K*=z}";
    encoded.patchEncodedSize = uint32_t(stored.bytes.size());
    for (const veskFileBsDiffPatchRecord& record : {Record(), encoded}) {
        SCOPED_TRACE(record.patchESpec);
        FreshStorage();
        Store(fact[5], base);
        Store(fact[9], patch);
        ASSERT_EQ(veskSuccess, cdn->instance->container->ReserveAndWriteFile(stored.key, stored.bytes.data(),
                                                                             uint32_t(stored.bytes.size())));
        progress.last[2] = 0;
        const veskFileInfo target = Target();
        veskAsyncOp op;
        {
            auto state = cdn->instance->async->Start<veskAsyncFileBsDiffPatchState>(nullptr, nullptr);
            op = state->m_op;
            // A tiny budget: thousands of read rounds, so that the cancel comes in the middle.
            state->StartPatch(nullptr, target, record, 1, &Progress::Record, &progress, 64, nullptr, true, nullptr);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(progress.lock);
                if (progress.last[2] != 0) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        veskAsyncOpCancel(cdn->instance.get(), op);
        EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(cdn->instance.get(), op, nullptr));
        EXPECT_FALSE(cdn->instance->container->IsFileResident(target.encodingKey));
    }
}

}  // namespace
