// The block-diff patch operation on a real storage folder with the sample build on nginx: targets
// made from base blocks, patch data file blocks and CDN ranges, the fallbacks when the patch data
// file is missing or unusable, and damaged sources that must never become the target.
#include "async_state/block_patch.h"
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/encoding_header.h>
#include <vesk/encoding_header_cache.h>
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <support/sample_cdn.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using samplecdn::KeyOf;
using samplecdn::ReadAll;

// Runs block-diff patches against a sample CDN and compares what they produce, byte for byte, with
// the files the sample build wrote. One CDN serves the whole suite and its facts supply the cases.
// Each run then stores the sources it needs in a new container folder, starts the patch state and
// takes its result. Container targets are compared in encoded form, loose targets as plain files.
// The objects on the CDN are shared by all tests, so a test that damages one has to put it back.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

// One patch sample as the build describes it. base, target and patch hold encoded bytes as a
// container stores them; plain and basePlain hold the decoded contents. A case without a patch
// data file has patchKey "-" and an empty patch, and ranges is "-" when no block has to come from
// the CDN.
struct Case {
    std::string name, targetKey, espec, baseKey, patchKey, ranges;
    uint32_t targetEncoded, targetDecoded, targetHeader, baseEncoded, baseHeader, patchSize;
    std::string base, target, patch, plain, basePlain;
};

// Collects the progress calls. The operation gets Record as a plain function with this object as
// its context, and the lock lets calls come from threads other than the test's. The tests read
// calls without the lock, so the operation must have ended by then.
struct Progress {
    std::mutex lock;
    std::vector<veskUpdateProgress> calls;
    static void Record(void* context, const veskFileInfo&, const veskUpdateProgress& p) {
        auto* self = static_cast<Progress*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->calls.push_back(p);
    }
};

struct BlockPatch : ::testing::Test {
    // Starts the CDN once for the suite and turns each fact row into a Case. Fields 1 to 12 are
    // read by position, so a change in the order of the build's facts must be matched here.
    static void SetUpTestSuite() {
        cdn = new samplecdn::Cdn;
        ASSERT_TRUE(cdn->Start("--archives 2 --patch-archives 0 --block-patches 1"));
        for (const auto& f : cdn->Facts("blockpatch")) {
            Case c;
            c.name = f[1];
            c.targetKey = f[2];
            c.targetEncoded = uint32_t(std::stoul(f[3]));
            c.targetDecoded = uint32_t(std::stoul(f[4]));
            c.targetHeader = uint32_t(std::stoul(f[5]));
            c.espec = f[6];
            c.baseKey = f[7];
            c.baseEncoded = uint32_t(std::stoul(f[8]));
            c.baseHeader = uint32_t(std::stoul(f[9]));
            c.patchKey = f[10];
            c.patchSize = uint32_t(std::stoul(f[11]));
            c.ranges = f[12];
            const std::string stem = cdn->dir + "/blockpatch/" + c.name;
            c.base = ReadAll(stem + ".base");
            c.target = ReadAll(stem + ".target");
            // An empty patch is what later tells the tests that there is no patch data file to
            // store.
            if (c.patchKey != "-") c.patch = ReadAll(stem + ".patch");
            c.plain = ReadAll(stem + ".plain");
            c.basePlain = ReadAll(stem + ".baseplain");
            cases.push_back(c);
        }
        // Several tests loop over cases, and a loop over an empty list would pass without checking
        // anything.
        ASSERT_EQ(3u, cases.size());
    }
    static void TearDownTestSuite() {
        delete cdn;
        cdn = nullptr;
        cases.clear();
    }
    // The references stay valid because cases does not change between set-up and tear-down. An
    // unknown name gives an empty Case, static so that the reference outlives the call.
    static const Case& Get(const std::string& name) {
        for (const Case& c : cases)
            if (c.name == name) return c;
        static Case none;
        return none;
    }

    // A fresh storage folder (and header cache) for each run.
    void FreshStorage() {
        veskInstance& in = *cdn->instance;
        // A header cached by an earlier run could otherwise serve a later one whose storage does
        // not hold it.
        in.encodingHeaderCache->Clear();
        // runs is raised before its use, so the first folder is run1, and install folders named
        // after runs once this has been called are new as well.
        const std::string folder = cdn->storage + "/run" + std::to_string(++runs);
        ASSERT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(in, folder.c_str(), 0, 8, 0, 0, false, 0, false));
        // Messages of an earlier run would otherwise satisfy a later testlog::Contains.
        testlog::Clear();
    }
    // The bytes go in under the key the caller names, even when a test has damaged them first.
    void Store(const std::string& keyHex, const std::string& bytes) {
        ASSERT_EQ(veskSuccess, cdn->instance->container->ReserveAndWriteFile(KeyOf(keyHex), bytes.data(),
                                                                             uint32_t(bytes.size())));
    }
    // espec points into c, so the Case must outlive the returned info. The content key stays zero
    // unless a test sets it.
    static veskFileInfo TargetInfo(const Case& c) {
        veskFileInfo t{};
        t.encodingKey = KeyOf(c.targetKey);
        t.encodedSize = c.targetEncoded;
        t.decodedSize = c.targetDecoded;
        t.espec = c.espec.c_str();
        t.eKeySize = 16;
        return t;
    }
    // baseSize and targetSize take the header sizes, not the file sizes. The patch is uncompressed
    // ("n"), so its encoded and decoded sizes are one number. Without a patch data file the patch
    // key stays zero.
    static veskFileBlockDiffPatchRecord Record(const Case& c) {
        veskFileBlockDiffPatchRecord r{};
        r.baseKey = KeyOf(c.baseKey);
        r.baseSize = c.baseHeader;
        if (c.patchKey != "-") r.patchKey = KeyOf(c.patchKey);
        r.patchDecodedSize = r.patchEncodedSize = c.patchSize;
        r.patchESpec = "n";
        r.targetSize = c.targetHeader;
        r.keySize = 16;
        return r;
    }
    // The operation is always given the local kept, so a caller with no interest in the
    // reservation can leave reserved out. kept starts at 0 for runs that end before anything is
    // reserved.
    veskResult Run(const Case& c, const veskFileBlockDiffPatchRecord& record, uint32_t budget, bool noDownload,
                   uint32_t* reserved = nullptr) {
        uint32_t kept = 0;
        const veskFileInfo target = TargetInfo(c);
        const veskResult r = cdn->Run<veskAsyncFileBlockPatchState>([&](veskAsyncFileBlockPatchState& s) {
            s.Start(target, record, budget, &kept, &Progress::Record, &progress, noDownload, nullptr);
        });
        if (reserved != nullptr) *reserved = kept;
        return r;
    }
    // An unreadable target gives an empty string, which differs from the expected bytes, so a
    // failed read also fails the comparison.
    std::string StoredTarget(const Case& c) {
        std::string out(c.targetEncoded, '\0');
        if (cdn->instance->container->ReadFile(KeyOf(c.targetKey), out.data(), 0, c.targetEncoded) != veskSuccess)
            return "";
        return out;
    }
    // Range headers of the requests for the target's object since the mark.
    std::vector<std::string> TargetRanges(const Case& c, size_t mark, size_t expected) {
        std::vector<std::string> out;
        const auto lines = cdn->RequestLines(c.targetKey, mark + expected);
        for (size_t i = mark; i < lines.size(); ++i) {
            // The value begins 7 characters after the opening quote and runs to the closing one.
            // With the quotes at 10 and 21, "bytes=0-99" gives 21 - 10 - 7 = 4 characters, 0-99. A
            // request without a range is listed as "whole", which matches no expected range.
            const size_t q = lines[i].find("\"bytes=");
            out.push_back(q == std::string::npos ? "whole" : lines[i].substr(q + 7, lines[i].find('"', q + 1) - q - 7));
        }
        return out;
    }
    // The facts give ranges whose end is exclusive, while the end in an HTTP range is inclusive:
    // "100-200,300-350" becomes "100-199" and "300-349".
    static std::vector<std::string> Expected(const Case& c) {
        std::vector<std::string> out;
        if (c.ranges == "-") return out;
        std::stringstream s(c.ranges);
        for (std::string r; std::getline(s, r, ',');) {
            const size_t dash = r.find('-');
            out.push_back(r.substr(0, dash) + "-" + std::to_string(std::stoul(r.substr(dash + 1)) - 1));
        }
        return out;
    }

    static samplecdn::Cdn* cdn;
    static std::vector<Case> cases;
    static inline int runs = 0;  // across the suite, so no test reuses another's storage folder
    // Not static, unlike the CDN and the cases: gtest builds a new fixture for each test, so the
    // calls start empty.
    Progress progress;
};

samplecdn::Cdn* BlockPatch::cdn = nullptr;
std::vector<Case> BlockPatch::cases;

// Every case runs with all its sources at hand: the stored base, the stored patch if it has one,
// and the CDN.
TEST_F(BlockPatch, TargetsFromBasePatchAndCdnReadBackAsTheWritersBytes) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshStorage();
        Store(c.baseKey, c.base);
        if (!c.patch.empty()) Store(c.patchKey, c.patch);
        // Taken before the run, so that earlier requests for the same object are not counted as
        // this run's.
        const size_t mark = cdn->Requests(c.targetKey);
        progress.calls.clear();
        uint32_t reserved = 0;
        ASSERT_EQ(veskSuccess, Run(c, Record(c), 0x100000, false, &reserved));
        // A budget below the cap is reserved in full, whatever the case needs.
        EXPECT_EQ(0x100000u, reserved);
        EXPECT_TRUE(cdn->instance->container->IsFileResident(KeyOf(c.targetKey)));
        EXPECT_TRUE(StoredTarget(c) == c.target);
        // Exactly the CDN-only blocks' ranges, merged where they touch; without a patch data file the
        // target's header comes from the CDN first.
        std::vector<std::string> expected = Expected(c);
        // For a header of 100 bytes this is "0-99", placed ahead of the block ranges because the
        // order is compared too.
        if (c.patch.empty()) expected.insert(expected.begin(), "0-" + std::to_string(c.targetHeader - 1));
        // When no range is expected, any request logged since the mark fails the test.
        EXPECT_EQ(expected, TargetRanges(c, mark, expected.size()));
        ASSERT_FALSE(progress.calls.empty());
        const veskUpdateProgress& last = progress.calls.back();
        // Progress of a container target is counted in encoded bytes; a loose target counts
        // decoded ones.
        EXPECT_EQ(c.targetEncoded, last.written);
        EXPECT_EQ(c.targetEncoded, last.total);
        EXPECT_EQ(last.toDownload, last.downloaded);
    }
}

// The patch is just one source of blocks. When it is absent or refused, the same target must still
// come out, with the blocks it would have given fetched from the CDN.
TEST_F(BlockPatch, WithoutAUsablePatchTheTargetComesFromBaseAndCdn) {
    const Case& c = Get("mixed");
    struct Variant {
        const char* name;
        std::function<void(std::string&)> damage;  // of the stored patch; null: the patch is not stored
        const char* message;
    };
    // Writes a 32-bit value low byte first: 100 becomes the bytes 100, 0, 0, 0.
    auto le = [](std::string& p, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = char(v >> (8 * i));
    };
    // A patch begins with 18 bytes of fixed fields, then the target's header, then a table of
    // 20-byte entries. The data offset is at byte 6 and the block count at byte 10. With a 50-byte
    // header the table starts at 68 and its second entry at 88.
    const uint32_t tableOffset = 18 + c.targetHeader;
    // Two variants overwrite the 32-bit value at byte 16 of a table entry. A data offset of
    // tableOffset + 20 leaves room for a single entry, while this case has four.
    const std::vector<Variant> variants = {
        {"version 2", [](std::string& p) { p[0] = 2; }, "Unsupported block-diff patch. EKey: "},
        {"not stored", nullptr, nullptr},
        // A table entry unlike the target's block: the copy would read past its buffer.
        {"table size unlike the target's", [&](std::string& p) { le(p, tableOffset + 20 + 16, 100); },
         "Failed to read block-diff block table for file ["},
        // count x 20 wraps to 4 in 32 bits.
        {"block count that wraps", [&](std::string& p) { le(p, 10, 0x0CCCCCCDu); }, "Unsupported block-diff patch."},
        {"table past the data offset", [&](std::string& p) { le(p, 6, tableOffset + 20); },
         "Unsupported block-diff patch."},
        {"blocks past the patch end", [&](std::string& p) { le(p, tableOffset + 16, 0x7FFFFFF0u); },
         "Failed to read block-diff block table for file ["},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        FreshStorage();
        Store(c.baseKey, c.base);
        veskFileBlockDiffPatchRecord record = Record(c);
        // The variant without damage keeps the real patch key in the record but stores nothing
        // under it.
        if (v.damage) {
            std::string patch = c.patch;
            v.damage(patch);
            // The key is taken from the damaged bytes, so key and content agree and it is the
            // patch's own format checks that have to refuse it.
            record.patchKey = veskKeyFromMd5(patch.data(), patch.size());
            Store(veskKeyText(record.patchKey).text, patch);
        }
        // An unusable patch does not fail the operation; only the log tells that it was refused.
        ASSERT_EQ(veskSuccess, Run(c, record, 0x100000, false));
        EXPECT_TRUE(StoredTarget(c) == c.target);
        if (v.message != nullptr) {
            EXPECT_TRUE(testlog::Contains(v.message));
        }
    }

    // Downloads forbidden while blocks are found nowhere else: 7, nothing written.
    FreshStorage();
    Store(c.baseKey, c.base);
    Store(c.patchKey, c.patch);
    // Base and patch are both stored, so what remains are the blocks with CDN ranges, and the flag
    // forbids fetching them.
    EXPECT_EQ(veskNotAvailable, Run(c, Record(c), 0x100000, true));
    EXPECT_TRUE(testlog::Contains("Block-diff must download, but downloading is disabled."));
    EXPECT_FALSE(cdn->instance->container->IsFileResident(KeyOf(c.targetKey)));
    // The base missing: its header is not found anywhere.
    FreshStorage();
    veskFileBlockDiffPatchRecord record = Record(c);
    // Nothing is stored under the changed key, and the run fails although downloads are allowed.
    record.baseKey.bytes[0] ^= 1;
    EXPECT_EQ(veskNotAvailable, Run(c, record, 0x100000, false));
    EXPECT_TRUE(testlog::Contains("Failed to read block-diff base header for file ["));
}

// Unlike an unusable patch, a source whose block data is wrong ends the operation with a data
// error; the bad block is not fetched from elsewhere.
TEST_F(BlockPatch, AFlippedSourceByteIsNeverStored) {
    const Case& c = Get("mixed");
    const std::string object = cdn->ObjectPath(c.targetKey);
    const std::string served = ReadAll(object);
    // A byte inside the first block of each source: base (block a at the base's front), patch
    // (its data, past the table) and the CDN range.
    const uint32_t patchData = 18 + c.targetHeader + 20 * 4 + 1;
    // The start of the first range, an offset into the encoded target: "4000-5000" gives 4000.
    const uint32_t cdnAt = uint32_t(std::stoul(c.ranges.substr(0, c.ranges.find('-'))));
    for (const char* where : {"base", "patch", "cdn"}) {
        SCOPED_TRACE(where);
        FreshStorage();
        std::string base = c.base, patch = c.patch;
        // Adding baseHeader skips the encoded header, so the header stays intact and the damage
        // lies in block data. The XOR flips one bit and leaves the size alone.
        if (std::string(where) == "base") base[c.baseHeader + 40] ^= 0x20;
        if (std::string(where) == "patch") patch[patchData + 16384 + 30] ^= 0x20;
        if (std::string(where) == "cdn") {
            std::string bad = served;
            bad[cdnAt + 50] ^= 0x20;
            samplecdn::WriteAll(object, bad);
        }
        // A damaged base goes in under its usual key, so the check against the target's blocks has
        // to catch it.
        Store(c.baseKey, base);
        veskFileBlockDiffPatchRecord record = Record(c);
        // The key follows the bytes in every pass, so the record finds the patch whether or not it
        // was changed.
        record.patchKey = veskKeyFromMd5(patch.data(), patch.size());
        Store(veskKeyText(record.patchKey).text, patch);
        EXPECT_EQ(veskDataError, Run(c, record, 0x100000, false));
        EXPECT_TRUE(testlog::Contains(std::string("Block-diff ") + (where == std::string("cdn") ? "CDN" : where) +
                                      " data for file [" + c.targetKey + "] does not match its target blocks."));
        EXPECT_FALSE(cdn->instance->container->IsFileResident(KeyOf(c.targetKey)));
        // The result checks above are EXPECT, not ASSERT, so the shared object is restored even
        // when one of them fails.
        samplecdn::WriteAll(object, served);
    }
}

// The budget decides how the work is split, not what comes out: both extremes must give the same
// target.
TEST_F(BlockPatch, TheWorkingSizeBoundsRunsAndTheBudgetIsCapped) {
    const Case& c = Get("allbase");
    FreshStorage();
    Store(c.baseKey, c.base);
    uint32_t reserved = 0;
    // Less than one block: each run is one block, the reservation stays the budget.
    ASSERT_EQ(veskSuccess, Run(c, Record(c), 100, false, &reserved));
    EXPECT_EQ(100u, reserved);
    EXPECT_TRUE(StoredTarget(c) == c.target);
    FreshStorage();
    Store(c.baseKey, c.base);
    // The largest 32-bit budget must be cut down to the container cap instead of being reserved as
    // asked.
    ASSERT_EQ(veskSuccess, Run(c, Record(c), 0xFFFFFFFFu, false, &reserved));
    EXPECT_EQ(veskAsyncFileBlockPatchState::kContainerCap, reserved);
    EXPECT_TRUE(StoredTarget(c) == c.target);
}

}  // namespace

namespace {

// The base is read from the container in encoded form, while the target is written decoded into an
// install folder.
TEST_F(BlockPatch, LooseTargetsOfAStoredBaseAreWrittenPlain) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshStorage();
        Store(c.baseKey, c.base);
        if (!c.patch.empty()) Store(c.patchKey, c.patch);
        // FreshStorage has just raised runs, so each case installs into a folder of its own.
        const std::string install = cdn->storage + "/install" + std::to_string(runs);
        veskLooseFileStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(cdn->instance.get()), "", nullptr, install.c_str(),
                                     0, veskLooseFileStorageContainerless, nullptr, nullptr));
        veskLooseFile file;
        file.file = TargetInfo(c);
        const std::string path = "files/" + c.name + ".bin";
        file.path = path.c_str();
        // 2 takes the base from the container; 0 and 1 take it from a plain file, as the in-place
        // test does.
        file.baseSource = 2;
        uint32_t reserved = 0;
        progress.calls.clear();
        const veskResult r = cdn->Run<veskAsyncFileBlockPatchState>([&](veskAsyncFileBlockPatchState& s) {
            s.StartLoose(&storage, &file, Record(c), nullptr, nullptr, 0xFFFFFFFFu, &reserved, &Progress::Record,
                         &progress, false, nullptr);
        });
        ASSERT_EQ(veskSuccess, r);
        // Loose targets have a cap of their own, which the largest 32-bit budget is reduced to.
        EXPECT_EQ(veskAsyncFileBlockPatchState::kLooseCap, reserved);
        EXPECT_TRUE(ReadAll(install + "/" + path) == c.plain);
        // The header is kept in the loose-file storage's header store.
        EXPECT_TRUE(storage.IsEHeaderResident(KeyOf(c.targetKey)));
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(c.targetDecoded, progress.calls.back().written);
        EXPECT_EQ(c.targetDecoded, progress.calls.back().total);
        storage.Terminate();
    }
    // A flipped CDN byte fails the loose target too.
    const Case& c = Get("mixed");
    FreshStorage();
    Store(c.baseKey, c.base);
    const std::string object = cdn->ObjectPath(c.targetKey);
    const std::string served = ReadAll(object);
    std::string bad = served;
    bad[std::stoul(c.ranges.substr(0, c.ranges.find('-'))) + 9] ^= 0x08;
    samplecdn::WriteAll(object, bad);
    const std::string install = cdn->storage + "/install-bad";
    veskLooseFileStorage storage;
    ASSERT_EQ(veskSuccess, storage.Initialize(veskInstanceLooseFileServices(cdn->instance.get()), "", nullptr,
                                              install.c_str(), 0, veskLooseFileStorageContainerless, nullptr, nullptr));
    veskLooseFile file;
    file.file = TargetInfo(c);
    file.path = "bad.bin";
    file.baseSource = 2;
    veskFileBlockDiffPatchRecord record = Record(c);
    // No patch is stored or named here, so every block the base lacks comes from the CDN, the
    // damaged range among them.
    record.patchKey = veskInvalidKey;
    EXPECT_EQ(veskDataError, cdn->Run<veskAsyncFileBlockPatchState>([&](veskAsyncFileBlockPatchState& s) {
        s.StartLoose(&storage, &file, record, nullptr, nullptr, 0x100000, nullptr, nullptr, nullptr, false, nullptr);
    }));
    // Restored before any later test asks the CDN for this object.
    samplecdn::WriteAll(object, served);
    // A null storage is reported through the operation's result, like any other failure.
    EXPECT_EQ(veskInvalidParameter, cdn->Run<veskAsyncFileBlockPatchState>([&](veskAsyncFileBlockPatchState& s) {
        s.StartLoose(nullptr, &file, record, nullptr, nullptr, 0x100000, nullptr, nullptr, nullptr, false, nullptr);
    }));
    storage.Terminate();
}

}  // namespace

namespace {

// The plain base is the installed file (base location 0) or the file of the same path in the install
// source folder (1).
TEST_F(BlockPatch, AnInstalledFileIsPatchedInPlace) {
    // Three cases, two base locations and an intact or damaged base make 12 runs, each with new
    // folders.
    for (const Case& c : cases) {
        for (const uint8_t location : {0, 1})
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(c.name + " " + std::to_string(location) + (damaged ? " damaged" : ""));
            FreshStorage();
            if (!c.patch.empty()) Store(c.patchKey, c.patch);
            const std::string install = cdn->storage + "/inplace" + std::to_string(runs);
            const std::string source = install + "-source";
            const std::string path = "files/" + c.name + ".bin";
            fs::create_directories(install + "/files");
            fs::create_directories(source + "/files");
            // An installed base is the decoded file, so this starts from basePlain and not from
            // the encoded base.
            std::string old = c.basePlain;
            if (damaged) old[100] ^= 0x01;  // in the first block, which patchonly does not use
            // The base has the target's own relative path, so with location 0 the patch replaces
            // the very file it reads from.
            samplecdn::WriteAll((location == 0 ? install : source) + "/" + path, old);
            veskLooseFileStorage storage;
            ASSERT_EQ(veskSuccess,
                      storage.Initialize(veskInstanceLooseFileServices(cdn->instance.get()), "", source.c_str(),
                                         install.c_str(), 0, veskLooseFileStorageContainerless, nullptr, nullptr));
            // The old file's header, as the storage keeps it; a source-folder base's comes from storage.
            if (location == 0) {
                // Just the front of the encoded base, its header, is stored here; the block data
                // has to come from the plain file.
                ASSERT_EQ(veskSuccess, storage.ReserveAndWriteEHeader(KeyOf(c.baseKey), c.base.data(), c.baseHeader));
            } else {
                Store(c.baseKey, c.base);
            }
            veskLooseFile file;
            file.file = TargetInfo(c);
            // The MD5 of the decoded target, not of its encoded form. TargetInfo leaves this key
            // zero, so the damaged runs depend on it being set here.
            file.file.contentKey = veskKeyFromMd5(c.plain.data(), c.plain.size());
            file.path = path.c_str();
            file.baseSource = location;
            const veskResult r = cdn->Run<veskAsyncFileBlockPatchState>([&](veskAsyncFileBlockPatchState& s) {
                s.StartLoose(&storage, &file, Record(c), nullptr, nullptr, 0x100000, nullptr, nullptr, nullptr, false,
                             nullptr);
            });
            if (!damaged || c.name == "patchonly") {
                ASSERT_EQ(veskSuccess, r);
                EXPECT_TRUE(ReadAll(install + "/" + path) == c.plain);
            } else {
                // Base bytes the block hashes do not cover: the content key catches them. The old
                // installed file goes so that it is fetched whole; the source folder is left alone.
                EXPECT_EQ(veskDataError, r);
                if (location == 0) {
                    EXPECT_FALSE(fs::exists(install + "/" + path));
                }
            }
            // Checked after success and failure alike: a base in the source folder must keep its
            // bytes either way.
            if (location == 1) {
                EXPECT_TRUE(ReadAll(source + "/" + path) == old);
            }
            // No temporary file is left beside it.
            size_t entries = 0;
            // Each regular file adds 1. A finished target counts as one, a removed one leaves
            // none, and a second file would be a leftover.
            for (const auto& e : fs::directory_iterator(install + "/files")) entries += e.is_regular_file();
            EXPECT_LE(entries, 1u);
            storage.Terminate();
        }
    }
}

}  // namespace

namespace {

// The same inputs succeed in the first test, so this result comes from the cancel alone, requested
// right after Start within the same callback.
TEST_F(BlockPatch, ACancelledPatchEndsWith2AndLeavesTheTargetIncomplete) {
    const Case& c = Get("mixed");
    FreshStorage();
    Store(c.baseKey, c.base);
    Store(c.patchKey, c.patch);
    const veskFileInfo target = TargetInfo(c);
    const veskFileBlockDiffPatchRecord record = Record(c);
    EXPECT_EQ(veskCancelled, cdn->Run<veskAsyncFileBlockPatchState>([&](veskAsyncFileBlockPatchState& s) {
        // The reservation and progress outputs are optional, and both are left null here.
        s.Start(target, record, 0x100000, nullptr, nullptr, nullptr, false, nullptr);
        s.RequestCancel();
    }));
    EXPECT_FALSE(cdn->instance->container->IsFileResident(KeyOf(c.targetKey)));
}

}  // namespace
