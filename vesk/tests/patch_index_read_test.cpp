// The patch index read against a real storage folder and a sample build on nginx: from storage
// without a request, downloaded and written back when missing or damaged, and its failures.
#include <gtest/gtest.h>
#include <testlog.h>
#include "async_state/async_cdn_index.h"
#include "async_state/async_patch_index.h"
#include "container/container.h"
#include "instance/instance.h"
#include "patch/patch_index.h"

#include <support/manifest_fixtures.h>
#include <support/sample_cdn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the global namespace
// and not move into the anonymous one below.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using samplecdn::KeyOf;
using samplecdn::ReadAll;
using samplecdn::TriePath;

// A sample build with a patch index, served by nginx, and an instance over a storage folder.
struct PatchIndexRead : ::testing::Test {
    // The fixture file must exist before the CDN starts, since the build is made from it. The
    // facts line then gives the keys and sizes under which the build published that index.
    void SetUp() override {
        const std::string fixtures = mfix::WriterDir(PARLON_SOURCE_DIR, PARLON_BINARY_DIR,
                                                     "tools/patch_index_fixtures/patch_index_fixtures.py",
                                                     "patch_index", 0);
        raw = ReadAll(fixtures + "/pi_all.bin");
        ASSERT_FALSE(raw.empty());
        ASSERT_TRUE(cdn.Start("--archives 2 --patch-archives 0 --patch-index " + fixtures + "/pi_all.bin"));
        const auto facts = cdn.Facts("patchindex");
        ASSERT_EQ(1u, facts.size());
        entry.contentKey = KeyOf(facts[0][1]);
        entry.encodingKey = KeyOf(facts[0][2]);
        entry.contentSize = uint32_t(std::stoul(facts[0][3]));
        entry.encodedSize = uint32_t(std::stoul(facts[0][4]));
        eKeyHex = facts[0][2];
        encoded = ReadAll(cdn.ObjectPath(eKeyHex));
        ASSERT_EQ(entry.encodedSize, encoded.size());
        instance = cdn.instance.get();
        // Parsed straight from the unencoded bytes, with no CDN or container involved, so it gives
        // the counts a downloaded and decoded index must reach.
        reference.Initialize(veskPatchIndexParams{{}, raw.data(), uint32_t(raw.size()), 0});
        // With three zero counts, ExpectLoaded would also accept a reader that had loaded nothing.
        ASSERT_GT(reference.GetBSDiffRecordCount() + reference.GetBlockDiffRecordCount() +
                      reference.GetReEncodeRecordCount(),
                  0u);
        testlog::Clear();
    }

    // Runs one read state and returns its result. With noDownload set, only the storage folder may
    // answer.
    veskResult Read(veskPatchIndexBinaryReader* reader, const veskBuildConfig::ManifestInfo& e, bool noDownload) {
        return cdn.Run<veskAsyncPatchIndexReadState>(
            [&](veskAsyncPatchIndexReadState& s) { s.Start(reader, false, e, noDownload); });
    }
    size_t Requests() const { return cdn.Requests(eKeyHex); }
    // Compares the record counts only; the contents of the records are not looked at.
    void ExpectLoaded(const veskPatchIndexBinaryReader& r) const {
        EXPECT_EQ(reference.GetBSDiffRecordCount(), r.GetBSDiffRecordCount());
        EXPECT_EQ(reference.GetBlockDiffRecordCount(), r.GetBlockDiffRecordCount());
        EXPECT_EQ(reference.GetReEncodeRecordCount(), r.GetReEncodeRecordCount());
    }
    // Reads back the encoded bytes under the encoding key. A failed read gives an empty string, so
    // the caller's comparison with encoded reports it.
    std::string Stored() const {
        std::string out(encoded.size(), '\0');
        if (instance->container->ReadFile(entry.encodingKey, out.data(), 0, uint32_t(out.size())) != veskSuccess)
            return "";
        return out;
    }

    samplecdn::Cdn cdn;
    std::string eKeyHex, raw, encoded;
    veskBuildConfig::ManifestInfo entry;
    // Borrowed from cdn.instance, which owns it.
    veskInstance* instance = nullptr;
    veskPatchIndexBinaryReader reference;
};

TEST_F(PatchIndexRead, DownloadedOnceWrittenBackThenReadFromStorage) {
    veskPatchIndexBinaryReader first;
    ASSERT_EQ(veskSuccess, Read(&first, entry, false));
    ExpectLoaded(first);
    EXPECT_EQ(1u, cdn.Requests(eKeyHex, 1));
    EXPECT_EQ(encoded, Stored());

    veskPatchIndexBinaryReader second;
    // Downloads are off, so success here proves that the first read wrote the index to storage,
    // and the request count stays at 1.
    ASSERT_EQ(veskSuccess, Read(&second, entry, true));
    ExpectLoaded(second);
    EXPECT_EQ(1u, Requests());
}

TEST_F(PatchIndexRead, ADamagedStoredCopyIsDownloadedAgainAndReplaced) {
    ASSERT_EQ(veskSuccess, instance->container->ReserveFile(entry.encodingKey, entry.encodedSize));
    std::string damaged = encoded;
    // One flipped bit, seven bytes from the end, keeps the size right. The container still has a
    // complete file to hand out, and the damage shows up only when it is decoded.
    damaged[damaged.size() - 7] ^= 0x40;
    ASSERT_EQ(veskSuccess, instance->container->WriteFile(entry.encodingKey, damaged.data(), 0,
                                                          uint32_t(damaged.size())));

    // Local only: the failure is the decode's, nothing is asked of the CDN.
    veskPatchIndexBinaryReader local;
    EXPECT_EQ(veskDataError, Read(&local, entry, true));
    // A failed decode must leave the reader empty, not partly filled.
    EXPECT_EQ(0u, local.GetBSDiffRecordCount() + local.GetBlockDiffRecordCount() + local.GetReEncodeRecordCount());
    EXPECT_TRUE(testlog::Contains("Failed to decode patch index."));
    EXPECT_EQ(0u, Requests());

    veskPatchIndexBinaryReader reader;
    // The same damaged copy is still stored. With downloads allowed, the decode failure leads to
    // one request, and the good bytes take the place of the bad ones.
    ASSERT_EQ(veskSuccess, Read(&reader, entry, false));
    ExpectLoaded(reader);
    EXPECT_EQ(1u, cdn.Requests(eKeyHex, 1));
    EXPECT_EQ(encoded, Stored());
}

TEST_F(PatchIndexRead, BadArgumentsAndAnIndexTheCdnDoesNotHave) {
    veskPatchIndexBinaryReader reader;
    veskBuildConfig::ManifestInfo zero = entry;
    // Only the encoding key is made invalid; the content key and both sizes stay good, so the
    // refusal is due to that key alone.
    zero.encodingKey = veskInvalidKey;
    EXPECT_EQ(veskInvalidParameter, Read(&reader, zero, false));
    EXPECT_EQ(veskInvalidParameter, Read(nullptr, entry, false));

    // Not stored, downloads not wanted: the container's answer.
    EXPECT_EQ(veskNotFound, Read(&reader, entry, true));

    // A key no CDN index lists: the look-up fails.
    veskBuildConfig::ManifestInfo unknown = entry;
    // Changing one byte gives a well-formed key, which passes the parameter check and fails later,
    // at the look-up.
    unknown.encodingKey.bytes[3] ^= 0x55;
    EXPECT_EQ(veskNotAvailable, Read(&reader, unknown, false));

    // Listed but gone from the only node: retried until no node is left.
    fs::remove(cdn.ObjectPath(eKeyHex));
    // The result is the same as for the unlisted key, so the log message below is what shows that
    // the look-up worked and the download failed.
    EXPECT_EQ(veskNotAvailable, Read(&reader, entry, false));
    EXPECT_TRUE(testlog::Contains("Failed to download the patch index. E-Key: " + eKeyHex));
    // A failed download must not leave a file that a later local read would take for complete.
    EXPECT_FALSE(instance->container->IsFileResident(entry.encodingKey));
}

}  // namespace
