// The patch manifest reader over manifests written by the independent python3 fixture writer.
#include "patch/patch_manifest.h"
#include <gtest/gtest.h>
#include <vesk/memory.h>
#include "container/memory_container.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/part_store.h"
#include "testlog.h"

namespace {

// One patch of a target: the base file's key and size, and the patch's key and size. The base size
// has 64 bits here although the reader reports 32.
struct Rec {
    std::string ekey, pkey;
    uint64_t baseSize;
    uint32_t patchSize;
};
struct Target {
    std::string ckey;
    uint64_t size;
    std::vector<Rec> recs;
};

// Makes 32 hex digits that depend only on seed and salt, so a test can name the same key again
// without storing it. The arithmetic is unsigned and wraps at 32 bits; HexKey(0, 1) starts from 0
// + 40503 + 1 = 40504. Different salts keep the content, base and patch keys of one target apart.
std::string HexKey(uint32_t seed, uint32_t salt) {
    char text[40];
    uint32_t x = seed * 2654435761u + salt * 40503u + 1;
    for (int i = 0; i < 4; ++i) {
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        // Each round writes 8 digits and a terminator, and the next round overwrites that
        // terminator. The last one lands at index 32, inside the 40 bytes.
        std::snprintf(text + i * 8, 9, "%08x", x);
    }
    return text;
}

// Target i gets 1 + i % maxRecords records, so the default gives 1, 2, 3, 1 and so on, and never
// an empty target. maxRecords must be at least 1 because of the modulo, and at most 10, or the
// salts from 10 up would run into those from 20 up and repeat keys.
std::vector<Target> MakeTargets(uint32_t count, uint32_t maxRecords = 3) {
    std::vector<Target> out;
    for (uint32_t i = 0; i < count; ++i) {
        Target t{HexKey(i, 1), 1000 + uint64_t(i) * 77, {}};
        // Base sizes start above 32 bits. Record 1 of target 1 has 0x1200000000 + 3 + 1, which the
        // reader must report as 4, its low half.
        for (uint32_t r = 0; r < 1 + i % maxRecords; ++r)
            t.recs.push_back(
                {HexKey(i, 10 + r), HexKey(i, 20 + r), 0x1200000000ull + i * 3 + r, 500 + i + r});
        out.push_back(t);
    }
    return out;
}

// Writes the targets in the order given. Nothing is escaped, which works because the strings are
// hex digits only. An empty list gives "[]".
std::string TargetsJson(const std::vector<Target>& targets) {
    std::string j = "[";
    for (size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        j += (i ? "," : "") + std::string("{\"ckey\":\"") + t.ckey + "\",\"size\":" + std::to_string(t.size) +
             ",\"records\":[";
        for (size_t r = 0; r < t.recs.size(); ++r)
            j += (r ? "," : "") + std::string("{\"ekey\":\"") + t.recs[r].ekey + "\",\"pkey\":\"" +
                 t.recs[r].pkey + "\",\"base_size\":" + std::to_string(t.recs[r].baseSize) +
                 ",\"patch_size\":" + std::to_string(t.recs[r].patchSize) + "}";
        j += "]}";
    }
    return j + "]";
}

// Needs exactly 32 hex digits. Other input fails the running test, but the function still returns
// a key.
veskKey KeyOf(const std::string& hex) {
    veskKey k;
    bool overflow;
    EXPECT_EQ(ocFromChars(hex.data(), hex.size(), k, overflow), 32u) << hex;
    return k;
}

// Keeps the first size bytes and zeroes the rest, the form in which the reader returns keys stored
// shorter than 16 bytes. Cut(k, 12) clears bytes 12 to 15; size must not exceed 16.
veskKey Cut(const veskKey& k, unsigned size) {
    veskKey c{};
    std::memcpy(c.bytes, k.bytes, size);
    return c;
}

// A written manifest and the key the writer printed for it, which Initialize checks against the
// header.
struct Manifest {
    std::vector<unsigned char> bytes;
    veskKey key{};
};

// Runs the fixture writer on a description (a JSON object's members, without braces).
Manifest Write(const std::string& members) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array. A new
    // directory for each call keeps test processes running side by side from sharing files.
    char dir[] = "/tmp/patch_manifest_testXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string json = std::string(dir) + "/m.json", bin = std::string(dir) + "/m.bin";
    std::ofstream(json) << "{" << members << "}";
    const std::string cmd =
        "python3 " PARLON_SOURCE_DIR "/tools/patch_manifest/write_patch_manifest.py " + json + " " + bin;
    Manifest m;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[64] = {};
    EXPECT_NE(std::fgets(line, sizeof line, p), nullptr) << cmd;
    // pclose waits for the writer to exit, so the binary file is complete before it is read below.
    EXPECT_EQ(pclose(p), 0) << cmd;
    // The first 32 characters of the printed line are the key; the line break after them is left
    // out.
    m.key = KeyOf(std::string(line, 32));
    std::ifstream in(bin, std::ios::binary);
    m.bytes.assign(std::istreambuf_iterator<char>(in), {});
    std::remove(json.c_str());
    std::remove(bin.c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(dir);
    return m;
}

// Checks the first count records, which may be fewer than the target has when the caller's array
// was small. ek and pk are the key widths in the manifest; the expected keys are cut to them.
void ExpectRecords(const Target& t, const veskFileBsDiffPatchRecord* got, uint32_t count, unsigned ek = 16,
                   unsigned pk = 16) {
    // Guards the indexing of t.recs below.
    ASSERT_LE(count, t.recs.size());
    for (uint32_t r = 0; r < count; ++r) {
        EXPECT_EQ(got[r].sourceKey, Cut(KeyOf(t.recs[r].ekey), ek));
        EXPECT_EQ(got[r].sourceDecodedSize, uint32_t(t.recs[r].baseSize));  // low 32 bits
        EXPECT_EQ(got[r].patchKey, Cut(KeyOf(t.recs[r].pkey), pk));
        EXPECT_EQ(got[r].patchDecodedSize, t.recs[r].patchSize);
        // The description has a single patch size, so the decoded and the encoded size must both
        // equal it.
        EXPECT_EQ(got[r].patchEncodedSize, t.recs[r].patchSize);
        EXPECT_STREQ(got[r].patchESpec, "n");
        EXPECT_EQ(got[r].sourceESpec, nullptr);
        EXPECT_EQ(got[r].secondSourceSize, 0u);
        EXPECT_EQ(got[r].sourceKeySize, ek);
        EXPECT_EQ(got[r].patchKeySize, pk);
    }
}

// Sorts a copy by content key. The keys are lower-case hex of equal length, so string order is the
// same as the byte order of the keys.
std::vector<Target> Sorted(std::vector<Target> t) {
    std::sort(t.begin(), t.end(), [](const Target& a, const Target& b) { return a.ckey < b.ckey; });
    return t;
}

TEST(PatchManifest, FindsEveryTargetAcrossBlocks) {
    const std::vector<Target> targets = Sorted(MakeTargets(400));
    const Manifest m = Write("\"version\":1,\"targets\":" + TargetsJson(targets));
    // Empty storage means the reader has only the bytes given to Initialize. The false leaves
    // those bytes with the caller, so m must outlive the reader.
    veskPatchManifestBinaryReader reader({}, false);
    EXPECT_FALSE(reader.IsInitialized());
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    EXPECT_TRUE(reader.IsInitialized());

    veskFileBsDiffPatchRecord records[16];
    for (const Target& t : targets) {
        const uint32_t n = reader.Find(records, 16, KeyOf(t.ckey));
        ASSERT_EQ(n, t.recs.size()) << t.ckey;
        ExpectRecords(t, records, n);
    }
    // Keys that are not there: below the first, between two, above the last.
    veskKey k = KeyOf(targets.front().ckey);
    // Flipping the lowest bit of the last byte gives the nearest neighbour of an existing key, so
    // a search that stops at the closest entry without comparing it in full would be caught.
    k.bytes[15] ^= 1;
    EXPECT_EQ(reader.Find(records, 16, veskInvalidKey), 0u);
    EXPECT_EQ(reader.Find(records, 16, k), 0u);
    veskKey top;
    std::memset(top.bytes, 0xFF, 16);
    EXPECT_EQ(reader.Find(records, 16, top), 0u);
    // The size is that of the block the reader holds after the look-ups; before the first one it
    // is 0, as CachedBlockOperations checks.
    EXPECT_GT(reader.GetBlockSize(), 0u);
}

TEST(PatchManifest, ForEachVisitsEveryTargetInOrder) {
    const std::vector<Target> targets = Sorted(MakeTargets(250));
    const Manifest m = Write("\"targets\":" + TargetsJson(targets));
    veskPatchManifestBinaryReader reader({}, false);
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    // The visitors are lambdas without captures, passed along with a context pointer, so what they
    // collect has to be reached through that pointer.
    struct Seen {
        std::vector<std::pair<veskKey, uint32_t>> all;
    } seen;
    ASSERT_EQ(reader.ForEachPatchEntry(
                  [](void* c, const veskFileBsDiffPatchRecord*, uint32_t count, const veskKey& key) {
                      static_cast<Seen*>(c)->all.push_back({key, count});
                      return true;
                  },
                  &seen),
              veskSuccess);
    ASSERT_EQ(seen.all.size(), targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(seen.all[i].first, KeyOf(targets[i].ckey));
        EXPECT_EQ(seen.all[i].second, targets[i].recs.size());
    }

    // A false answer skips the rest of that block only.
    seen.all.clear();
    reader.ForEachPatchEntry(
        [](void* c, const veskFileBsDiffPatchRecord*, uint32_t count, const veskKey& key) {
            static_cast<Seen*>(c)->all.push_back({key, count});
            return false;
        },
        &seen);
    // Each block now gives a single call. More than one call shows that the walk went on to
    // further blocks, and fewer calls than targets shows that the rest of a block was skipped.
    EXPECT_GT(seen.all.size(), 1u);
    EXPECT_LT(seen.all.size(), targets.size());
}

TEST(PatchManifest, ScannerFindsAscendingKeysAndNotASmallerOneLater) {
    const std::vector<Target> targets = Sorted(MakeTargets(300));
    const Manifest m = Write("\"targets\":" + TargetsJson(targets));
    veskPatchManifestBinaryReader reader({}, false);
    veskPatchManifestBinaryReader other({}, false);
    testlog::Clear();
    EXPECT_EQ(other.OpenScanner(), nullptr);
    EXPECT_TRUE(testlog::Contains("Cannot open scanner to uninitialized patch manifest."));
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);

    veskPatchManifestBinaryReader::Scanner* s = reader.OpenScanner();
    ASSERT_NE(s, nullptr);
    veskFileBsDiffPatchRecord records[16];
    // No target has 99 records, so a count that Find failed to set cannot pass by chance.
    uint32_t count = 99;
    // Taking every second target makes the scanner step over entries nobody asked for.
    for (size_t i = 0; i < targets.size(); i += 2) {
        ASSERT_EQ(reader.Find(s, KeyOf(targets[i].ckey), 16, records, 16, count), veskSuccess);
        ASSERT_EQ(count, targets[i].recs.size()) << i;
        ExpectRecords(targets[i], records, count);
    }
    // The scanner now stands at target 298, far past target 10. It does not go back, and a key it
    // has passed counts as absent: success with a count of 0.
    ASSERT_EQ(reader.Find(s, KeyOf(targets[10].ckey), 16, records, 16, count), veskSuccess);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(reader.Find(nullptr, KeyOf(targets[10].ckey), 16, records, 16, count), veskInvalidParameter);

    // The second reader gets the same bytes and key, so the refusal below depends on which reader
    // opened the scanner and not on the content.
    ASSERT_EQ(other.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    testlog::Clear();
    EXPECT_EQ(other.Find(s, KeyOf(targets[0].ckey), 16, records, 16, count), veskNotSupported);
    EXPECT_TRUE(testlog::Contains("Scanner does not match patch manifest it was opened for."));
    other.CloseScanner(s);
    EXPECT_NE(s, nullptr);  // kept: not the other reader's
    // CloseScanner sets the caller's pointer to null, but only when the scanner belongs to this
    // reader.
    reader.CloseScanner(s);
    EXPECT_EQ(s, nullptr);
}

TEST(PatchManifest, ShortKeySizesAndExtendedHeader) {
    const std::vector<Target> targets = Sorted(MakeTargets(60));
    const Manifest m = Write(
        "\"ckey_size\":9,\"ekey_size\":12,\"pkey_size\":7,\"flags\":1,\"extended\":{\"length\":5},"
        "\"targets\":" +
        TargetsJson(targets));
    veskPatchManifestBinaryReader reader({}, false);
    testlog::Clear();
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    EXPECT_TRUE(testlog::Contains("Plain data mode patch manifest detected"));
    // Two records of 12 + 7 + 10 = 29 bytes make 58; the 9-byte target key and 6 further bytes
    // bring the entry to 73.
    EXPECT_EQ(reader.GetPatchEntrySize(2), 2u * (12 + 7 + 10) + 9 + 6);
    veskFileBsDiffPatchRecord records[16];
    for (const Target& t : targets) {
        const uint32_t n = reader.Find(records, 16, KeyOf(t.ckey));
        ASSERT_EQ(n, t.recs.size());
        ExpectRecords(t, records, n, 12, 7);
    }
    // Only the first 9 key bytes are compared.
    veskKey k = KeyOf(targets[3].ckey);
    // Byte 12 lies beyond the 9 stored key bytes, so the changed key must still find the target.
    k.bytes[12] ^= 0xFF;
    EXPECT_EQ(reader.Find(records, 16, k), targets[3].recs.size());
}

TEST(PatchManifest, RecordCountsAndCapacity) {
    std::vector<Target> targets = MakeTargets(3);
    targets[0].recs.clear();
    // Five records are within the format's limit but more than the array of 3 used below; the 17
    // given to the next target are one over the limit of 16.
    for (int i = 0; i < 5; ++i) targets[0].recs.push_back({HexKey(i, 5), HexKey(i, 6), 1, 2});
    targets[1].recs.clear();
    for (int i = 0; i < 17; ++i) targets[1].recs.push_back({HexKey(i, 7), HexKey(i, 8), 1, 2});
    const Manifest m = Write("\"block_shift\":14,\"targets\":" + TargetsJson(targets));
    veskPatchManifestBinaryReader reader({}, false);
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    veskFileBsDiffPatchRecord records[16];
    // A small array is the caller's choice and gets the first 3 of 5 records, with no error.
    EXPECT_EQ(reader.Find(records, 3, KeyOf(targets[0].ckey)), 3u);
    ExpectRecords(targets[0], records, 3);
    testlog::Clear();
    // Too many records in an entry is an error in the manifest, so nothing is returned, not even
    // the 16 that would fit. This form of Find returns only a count, so the reason goes to the
    // log, while the walk below can return the error.
    EXPECT_EQ(reader.Find(records, 16, KeyOf(targets[1].ckey)), 0u);
    EXPECT_TRUE(testlog::Contains("Invalid patch manifest block. Too many records., using key: "));
    EXPECT_EQ(
        reader.ForEachPatchEntry(
            [](void*, const veskFileBsDiffPatchRecord*, uint32_t, const veskKey&) { return true; }, nullptr),
        veskDataError);
}

TEST(PatchManifest, HeaderDefects) {
    const std::string t = "\"targets\":" + TargetsJson(MakeTargets(20));
    // Each case adds one setting to a valid description and names the result and a part of the log
    // text. Versions outside 1 and 2 give veskUnknownFailure, the other defects veskDataError. The
    // case about table order uses 300 targets so that there are several blocks, and gives the
    // first an all-ff key, which is greater than the one after it.
    struct Case {
        std::string members;
        veskResult result;
        const char* message;
    } cases[] = {
        {t + ",\"faults\":{\"truncate\":9}", veskDataError,
         "Invalid patch manifest. The file is too small using key:"},
        {t + ",\"version\":3", veskUnknownFailure,
         "Unsupported patch manifest version: 3, using key: %s. This client only supports non-zero versions "
         "<= 2"},
        {t + ",\"version\":0", veskUnknownFailure, "Unsupported patch manifest version: 0"},
        {t + ",\"ckey_size\":0", veskDataError, "Target file C-Key size of 0 is invalid"},
        {t + ",\"ekey_size\":17", veskDataError, "Base file E-Key size of 17 is invalid"},
        {t + ",\"pkey_size\":0", veskDataError, "P-Key size of 0 is invalid"},
        {t + ",\"block_shift\":11", veskDataError, "Block shift of 11 is invalid"},
        {t + ",\"block_shift\":25", veskDataError, "Block shift of 25 is invalid"},
        {t + ",\"faults\":{\"block_count\":0}", veskDataError, "Block count is zero"},
        {t + ",\"flags\":2,\"faults\":{\"truncate\":40}", veskDataError,
         "File too small to fit extended header"},
        {"\"targets\":" + TargetsJson(MakeTargets(300)) +
             ",\"faults\":{\"table_key\":{\"0\":\"ffffffffffffffffffffffffffffffff\"}}",
         veskDataError, "Block table is not properly sorted"},
        {t + ",\"faults\":{\"block_offset\":{\"0\":4000000}}", veskDataError,
         "Block offset 4000000 is beyond the manifest size"},
        {t + ",\"faults\":{\"truncate\":30}", veskDataError, "File too small to fit the block table"},
    };
    for (const Case& c : cases) {
        const Manifest m = Write(c.members);
        testlog::Clear();
        veskPatchManifestBinaryReader reader({}, false);
        EXPECT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), c.result) << c.members;
        std::string message = c.message;
        // The manifest's key is known only once it is written, so a message that quotes it carries
        // %s, filled in here. The text buffer holds 32 digits and a terminator.
        const size_t s = message.find("%s");
        if (s != std::string::npos) {
            char key[33];
            ocToString(key, sizeof key, m.key);
            message.replace(s, 2, key);
        }
        EXPECT_TRUE(testlog::Contains(message)) << message;
        // A failed Initialize leaves the reader unusable, and a look-up then answers 0 instead of
        // reading a table that was refused.
        EXPECT_FALSE(reader.IsInitialized());
        veskFileBsDiffPatchRecord records[4];
        EXPECT_EQ(reader.Find(records, 4, veskInvalidKey), 0u);
    }
}

TEST(PatchManifest, WrongKeyIsAHashMismatch) {
    const Manifest m = Write("\"targets\":" + TargetsJson(MakeTargets(5)));
    veskKey wrong = m.key;
    // The bytes stay valid and only the key changes, so the hash comparison is the one check that
    // can fail.
    wrong.bytes[0] ^= 1;
    testlog::Clear();
    veskPatchManifestBinaryReader reader({}, false);
    EXPECT_EQ(reader.Initialize(m.bytes.data(), wrong, uint32_t(m.bytes.size())), veskDataError);
    char expected[33];
    // The message gives the key passed in and then the hash of the header, which is the key the
    // writer printed.
    ocToString(expected, sizeof expected, m.key);
    EXPECT_TRUE(testlog::Contains(std::string("Header hash mismatch using key: ") +
                                  veskKeyText(wrong).c_str() + " (expected: " + expected + ")"));
}

TEST(PatchManifest, BlockShiftBoundsAreAccepted) {
    // These are the lowest and highest shifts allowed; HeaderDefects shows that 11 and 25, the
    // values just outside, are refused.
    for (int shift : {12, 24}) {
        const std::vector<Target> targets = MakeTargets(10);
        const Manifest m =
            Write("\"block_shift\":" + std::to_string(shift) + ",\"targets\":" + TargetsJson(targets));
        veskPatchManifestBinaryReader reader({}, false);
        ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess) << shift;
        veskFileBsDiffPatchRecord records[16];
        EXPECT_EQ(reader.Find(records, 16, KeyOf(targets[4].ckey)), targets[4].recs.size());
    }
}

TEST(PatchManifest, HeaderOfExactly64KiBIsAcceptedOneMoreByteIsNot) {
    // 10 + extended (16 + 16 + 9 + L) + 1818 table entries of 36 bytes: 65536 when L is 37.
    for (int extra : {0, 1}) {
        const Manifest m = Write("\"extended\":{\"length\":" + std::to_string(37 + extra) +
                                 "},\"pad_table_to\":1818,\"targets\":" + TargetsJson(MakeTargets(4)));
        veskPatchManifestBinaryReader reader({}, false);
        testlog::Clear();
        const veskResult r = reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size()));
        // The limit itself is allowed: 10 + 41 + 37 + 65448 is 65536, and the second round makes
        // it 65537.
        if (extra == 0) {
            EXPECT_EQ(r, veskSuccess);
        } else {
            EXPECT_EQ(r, veskDataError);
            EXPECT_TRUE(testlog::Contains("Header size is larger than allowed"));
        }
    }
}

TEST(PatchManifest, EqualNeighbouringTableKeysAreAccepted) {
    // Three small targets do not fill three blocks, so the table is padded with entries whose key
    // equals their neighbour's. The sort check may therefore refuse only a key that is smaller
    // than the one before it.
    const Manifest m = Write("\"pad_table_to\":3,\"targets\":" + TargetsJson(MakeTargets(3)));
    veskPatchManifestBinaryReader reader({}, false);
    EXPECT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
}

TEST(PatchManifest, BlockThatFailsItsHashIsEvictedAndOthersStillWork) {
    const std::vector<Target> targets = Sorted(MakeTargets(300));
    const Manifest m =
        Write("\"targets\":" + TargetsJson(targets) + ",\"faults\":{\"corrupt_block_byte\":[1,3]}");
    // The manifest is stored whole in the store's container; the failed block is evicted there.
    parts::Store store;
    // The store takes ownership in the next statement. This pointer is kept only to inspect the
    // container, and is valid while the store lives.
    auto* memory = new veskMemoryContainer;
    store.Adopt(std::unique_ptr<veskContainer>(memory));
    const uint32_t size = uint32_t(m.bytes.size());
    ASSERT_EQ(memory->ReserveAndWriteFile(m.key, m.bytes.data(), size), veskSuccess);
    veskPatchManifestBinaryReader reader(store.PatchManifestStorage(), false);
    // Succeeds in spite of the damaged block, because only the header is checked here. A block's
    // hash is checked when a look-up needs that block.
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, size), veskSuccess);
    veskFileBsDiffPatchRecord records[16];
    uint32_t failed = 0, found = 0;
    testlog::Clear();
    // A look-up in the damaged block returns 0. Every target has at least one record, so that 0
    // cannot be counted as found.
    for (const Target& t : targets)
        (reader.Find(records, 16, KeyOf(t.ckey)) == t.recs.size() ? found : failed)++;
    EXPECT_GT(found, 0u);
    EXPECT_GT(failed, 0u);
    EXPECT_TRUE(testlog::Contains("Invalid patch manifest block. Block hash mismatch, using key: "));
    veskSpan missing[4];
    ASSERT_GE(memory->GetNonResidentFileSpans(m.key, missing, 4, veskSpan{0, size}), 1u);
    // The whole 4096-byte block is evicted, not just the changed byte, because the hash covers the
    // block and cannot tell which byte is wrong.
    EXPECT_EQ(missing[0].size, 4096u);  // block 1 is a whole block
    EXPECT_LT(missing[0].offset, size);
    // With one block gone the file is incomplete, so it no longer counts as resident.
    EXPECT_FALSE(memory->IsFileResident(m.key));
}

TEST(PatchManifest, TargetEntryCutShortUnderAValidHashIsNotReadPastTheEnd) {
    // Eight targets hold 15 records, about 800 bytes, so they share one block and the cut falls
    // into the entry of the last target in key order.
    const std::vector<Target> targets = Sorted(MakeTargets(8));
    const Manifest m = Write("\"targets\":" + TargetsJson(targets) + ",\"faults\":{\"cut_last_block\":10}");
    // Copy into a buffer of exactly the manifest's size, so that a read past it is caught.
    const uint32_t size = uint32_t(m.bytes.size());
    // The reader below takes this block over, so it comes from the allocator and is not freed by
    // the test.
    unsigned char* data = static_cast<unsigned char*>(g_veskPersistentMemoryAllocator.Alloc(size, 16));
    std::memcpy(data, m.bytes.data(), size);
    veskPatchManifestBinaryReader reader({}, true);  // frees data
    // The block's hash was made after the cut, so nothing is wrong until the last entry is read.
    ASSERT_EQ(reader.Initialize(data, m.key, size), veskSuccess);
    veskFileBsDiffPatchRecord records[16];
    // Entries before the cut one read as usual; the cut one is refused.
    EXPECT_EQ(reader.Find(records, 16, KeyOf(targets[0].ckey)), targets[0].recs.size());
    testlog::Clear();
    EXPECT_EQ(reader.Find(records, 16, KeyOf(targets.back().ckey)), 0u);
    EXPECT_TRUE(testlog::Contains("Target entry runs past the end of the block"));
    veskPatchManifestBinaryReader::Scanner* s = reader.OpenScanner();
    uint32_t count;
    // The scanner form returns the error itself, where the plain Find above could only answer 0.
    EXPECT_EQ(reader.Find(s, KeyOf(targets.back().ckey), 16, records, 16, count), veskDataError);
    reader.CloseScanner(s);
}

TEST(PatchManifest, CachedBlockOperations) {
    const std::vector<Target> targets = Sorted(MakeTargets(40));
    const Manifest m = Write("\"targets\":" + TargetsJson(targets));
    veskPatchManifestBinaryReader reader({}, false);
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    veskFileBsDiffPatchRecord records[16];
    uint32_t count = 0;
    // The cached forms never load a block. Before the first Find there is none, so they answer
    // veskNotAvailable and the block size is 0.
    EXPECT_EQ(reader.FindCachedPatchEntry(records, 16, KeyOf(targets[0].ckey), count), veskNotAvailable);
    EXPECT_EQ(reader.GetBlockSize(), 0u);
    ASSERT_EQ(reader.Find(records, 16, KeyOf(targets[0].ckey)), targets[0].recs.size());
    // Find has left the first block in the cache. An entry takes at most 22 + 3 * 42 = 148 bytes
    // of a 4096-byte block, so the second target lies in the same one.
    EXPECT_EQ(reader.FindCachedPatchEntry(records, 16, KeyOf(targets[1].ckey), count), veskSuccess);
    EXPECT_EQ(count, targets[1].recs.size());
    uint32_t visited = 0;
    EXPECT_EQ(reader.IterateCachedPatchEntries(
                  [](void* c, const veskFileBsDiffPatchRecord*, uint32_t, const veskKey&) {
                      ++*static_cast<uint32_t*>(c);
                      return true;
                  },
                  &visited),
              veskSuccess);
    // The walk covers the cached block alone, which holds several targets.
    EXPECT_GT(visited, 1u);
    // Without a container the blocking read has nothing to read from.
    unsigned char buffer[16];
    EXPECT_NE(reader.PerformRead(buffer, 0, 16), veskSuccess);
    // An offset equal to the manifest's size is already outside it, so the range is refused as a
    // bad parameter before the missing container matters.
    EXPECT_EQ(reader.PerformRead(buffer, uint32_t(m.bytes.size()), 16), veskInvalidParameter);
}

TEST(PatchManifest, ConcurrentLookupsShareTheReader) {
    const std::vector<Target> targets = Sorted(MakeTargets(500));
    const Manifest m = Write("\"targets\":" + TargetsJson(targets));
    veskPatchManifestBinaryReader reader({}, false);
    ASSERT_EQ(reader.Initialize(m.bytes.data(), m.key, uint32_t(m.bytes.size())), veskSuccess);
    std::vector<std::thread> threads;
    // Each thread has its own slot, and the vector is sized before the threads start, so the
    // counters need no lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            veskFileBsDiffPatchRecord records[16];
            // Threads 0, 1 and 2 together cover all targets. Thread 3 starts at index 3 and
            // follows the same path as thread 0, so the same blocks are looked up by two threads.
            for (size_t i = t; i < targets.size(); i += 3)
                if (reader.Find(records, 16, KeyOf(targets[i].ckey)) != targets[i].recs.size()) ++wrong[t];
        });
    // The slots may be read only after every thread has been joined.
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
