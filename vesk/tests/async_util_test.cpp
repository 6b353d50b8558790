/*
 * Checks how one failure is chosen out of two and how a patch record is found for a file. The
 * lookup tests give an instance stub services backed by globals for the patch index and the file
 * manifest, a patch manifest built by a Python script, and configuration entries.
 * veskLookupPatchRecord consults these in that order and accepts a record only if its base is in
 * the container. The globals are shared between tests, so SetUp empties them each time.
 */
#include "async_state/async_util.h"
#include <gtest/gtest.h>
#include <support/fixtures.h>
#include <vesk/config.h>
#include <vesk/memory.h>
#include "async_state/patch_record_lookup.h"
#include "container/memory_container.h"
#include "instance/instance.h"
#include "instance/instance_services.h"
#include "patch/patch_manifest.h"

#include <testlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// Each output line holds current, incoming and the expected choice, which is compared with the C++
// function. The pair count matters as much: a script that printed nothing would otherwise pass the
// comparisons, so 32 * 32 = 1024 lines are required, along with exit status 0.
TEST(FailureChoice, EveryPairAgreesWithTheRulesWrittenApart) {
    FILE* p = popen("python3 " PARLON_SOURCE_DIR "/tools/failure_choice/failure_choice.py 32", "r");
    ASSERT_NE(nullptr, p);
    unsigned current, incoming, kept, pairs = 0;
    while (std::fscanf(p, "%u %u %u", &current, &incoming, &kept) == 3) {
        EXPECT_EQ(veskResult(kept), veskPrioritizeFailureDefault(veskResult(current), veskResult(incoming)))
            << current << " " << incoming;
        ++pairs;
    }
    EXPECT_EQ(0, pclose(p));
    EXPECT_EQ(32u * 32u, pairs);
    // Folding the same value again changes nothing.
    for (unsigned v = 1; v < kVeskResultCount; ++v)
        EXPECT_EQ(veskResult(v), veskPrioritizeFailureDefault(veskResult(v), veskResult(v)));
}

TEST(FailureChoice, CriticalResults) {
    const std::vector<unsigned> critical = {10, 11, 13, 15, 16, 20, 22, 23, 24, 25, 26};
    // The loop runs on to 255, so numbers beyond the list, such as 27 or 255, must come out as not
    // critical.
    for (unsigned v = 0; v < 256; ++v) {
        bool expected = std::find(critical.begin(), critical.end(), v) != critical.end();
        EXPECT_EQ(expected, veskResultIsCriticalFailure(veskResult(v))) << v;
    }
}

namespace {
// The instance's patch index and file-manifest cache, as this test sets them.
std::map<std::string, veskFileBsDiffPatchRecord> g_index;
std::vector<veskFileBsDiffPatchRecord> g_manifestRecords;
int g_indexAsked = 0, g_manifestAsked = 0;

// The length is given because the test keys contain zero bytes, at which a plain C string would
// stop.
std::string Bytes(const veskKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes), 16); }

veskKey Key(const std::string& hex) { return fixtures::KeyFromHex(hex); }

veskFileBsDiffPatchRecord Record(const veskKey& base, const veskKey& patch) {
    veskFileBsDiffPatchRecord r{};
    r.sourceKey = base;
    r.patchKey = patch;
    r.sourceKeySize = r.patchKeySize = 16;
    return r;
}

// Looks up by encoding key, while the patch manifest and the configuration go by content key. out
// is written on a hit only.
bool FindIndexRecord(veskInstance*, const veskKey& eKey, veskFileBsDiffPatchRecord& out) {
    ++g_indexAsked;
    auto it = g_index.find(Bytes(eKey));
    if (it == g_index.end()) return false;
    out = it->second;
    return true;
}

// The file is ignored: whichever one is asked about, the answer comes from g_manifestRecords. At
// most capacity records are written, so with three stored and room for two it returns 2.
uint32_t FileManifestRecords(veskInstance*, const veskFileInfo&, veskFileBsDiffPatchRecord* records,
                             uint32_t capacity) {
    ++g_manifestAsked;
    uint32_t n = 0;
    for (; n < capacity && n < g_manifestRecords.size(); ++n) records[n] = g_manifestRecords[n];
    return n;
}

// The instance's patch index and file-manifest cache are the ones above.
veskInstanceServices TestServices() {
    veskInstanceServices services;
    services.findPatchIndexRecord = FindIndexRecord;
    services.fileManifestPatchRecords = FileManifestRecords;
    return services;
}

const std::string kTarget1 = "c1000000000000000000000000000000";
const std::string kTarget2 = "c2000000000000000000000000000000";
const std::string kTarget3 = "c3000000000000000000000000000000";
const std::string kBase1 = "b1000000000000000000000000000000";  // not resident
const std::string kBase2 = "b2000000000000000000000000000000";  // resident
const std::string kBase3 = "b3000000000000000000000000000000";  // not resident
const std::string kBase4 = "b4000000000000000000000000000000";  // resident
const std::string kPatch = "9a000000000000000000000000000000";

// Loads a manifest from the fixture writer into the instance's reader, which then owns the bytes.
void LoadManifest(veskInstance& instance, const std::string& extra) {
    char dir[] = "/tmp/patch_lookup_testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string json = std::string(dir) + "/m.json", bin = std::string(dir) + "/m.bin";
    // Target 1 gets an absent base and then a resident one, target 2 an absent base alone, and
    // target 3 does not appear. extra lands inside the outer object, so it must be empty or start
    // with a comma. The stream is a temporary, closed at the end of this statement and so complete
    // before the script reads the file.
    std::ofstream(json) << "{\"targets\": [{\"ckey\": \"" << kTarget1 << "\", \"size\": 100, \"records\": ["
                        << "{\"ekey\": \"" << kBase1 << "\", \"base_size\": 90, \"pkey\": \"" << kPatch
                        << "\", \"patch_size\": 10},"
                        << "{\"ekey\": \"" << kBase2 << "\", \"base_size\": 91, \"pkey\": \"" << kPatch
                        << "\", \"patch_size\": 11}]},"
                        << "{\"ckey\": \"" << kTarget2 << "\", \"size\": 100, \"records\": ["
                        << "{\"ekey\": \"" << kBase3 << "\", \"base_size\": 92, \"pkey\": \"" << kPatch
                        << "\", \"patch_size\": 12}]}]" << extra << "}";
    FILE* p = popen(("python3 " PARLON_SOURCE_DIR "/tools/patch_manifest/write_patch_manifest.py " + json + " " + bin)
                        .c_str(),
                    "r");
    char line[64] = {};
    // The first 32 characters printed by the script are a key in hex, which Initialize takes
    // together with the manifest bytes.
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, p));
    ASSERT_EQ(0, pclose(p));
    fixtures::Bytes bytes = fixtures::ReadFile(bin);
    void* owned = g_veskPersistentMemoryAllocator.Alloc(bytes.size(), 16);
    std::memcpy(owned, bytes.data(), bytes.size());
    ASSERT_EQ(veskSuccess,
              instance.patchManifest->Initialize(owned, Key(std::string(line, 32)), uint32_t(bytes.size())));
    std::remove(json.c_str());
    std::remove(bin.c_str());
    rmdir(dir);
}

struct PatchLookup : ::testing::Test {
    void SetUp() override {
        g_index.clear();
        g_manifestRecords.clear();
        g_indexAsked = g_manifestAsked = 0;
        instance.container = &container;
        container.ReserveFile(Key(kBase2), 0);
        container.ReserveFile(Key(kBase4), 0);
        LoadManifest(instance, "");
    }
    // container is declared after instance and so is destroyed first; without this line, instance
    // would hold a dangling pointer during its own destruction.
    void TearDown() override { instance.container = nullptr; }
    void AddConfigEntry(const std::string& target, std::vector<std::string> bases) {
        veskPatchConfig::PatchEntry& e = instance.patchConfig->entries.EmplaceBack();
        e.targetContentKey = Key(target);
        for (auto& b : bases) e.records.EmplaceBack(Record(Key(b), Key(kPatch)));
    }
    // The encoding key is the content key with its first digit replaced by e, so c1... becomes
    // e1... and a lookup with the wrong kind of key finds nothing. patchId only has to be non-null
    // here, and the address of a static int serves for that.
    veskFileInfo File(const std::string& target, bool fromFileManifest = false) {
        veskFileInfo f{};
        f.contentKey = Key(target);
        f.encodingKey = Key("e" + target.substr(1));
        f.eKeySize = 16;
        static int entry;
        f.patchId = fromFileManifest ? &entry : nullptr;
        return f;
    }
    veskInstance instance{TestServices()};
    veskMemoryContainer container;  // resident keys are empty files
};
}  // namespace

// The sources differ in what a non-resident record does. One from the index is passed over: in the
// second case base 1 is absent, yet the patch manifest still supplies base 2. Once the file
// manifest or the patch manifest has records for the target, however, later sources are not tried:
// a file manifest with base 3 alone gives false, although the patch manifest offers base 2 and the
// configuration base 4.
TEST_F(PatchLookup, SourcesInTurnAndOnlyResidentBases) {
    struct Case {
        const char* name;
        std::string target;
        bool indexRecord;         // the index holds a record with this resident flag ...
        bool indexResident;
        bool fileManifest;        // ... the file carries a file-manifest entry with these bases
        std::vector<std::string> fileManifestBases;
        std::vector<std::string> configBases;  // for the target
        bool found;
        std::string base;
    } cases[] = {
        {"index first", kTarget1, true, true, true, {kBase4}, {kBase4}, true, kBase2},
        {"index base absent: manifest's resident one", kTarget1, true, false, false, {}, {}, true, kBase2},
        {"file manifest before the patch manifest", kTarget1, false, false, true, {kBase3, kBase4}, {}, true, kBase4},
        {"file manifest records exclude later sources", kTarget1, false, false, true, {kBase3}, {kBase4}, false, ""},
        {"only record not resident", kTarget2, false, false, false, {}, {}, false, ""},
        {"manifest records exclude the configuration", kTarget2, false, false, false, {}, {kBase4}, false, ""},
        {"configuration last", kTarget3, false, false, false, {}, {kBase1, kBase4}, true, kBase4},
        {"nothing anywhere", kTarget3, false, false, false, {}, {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_index.clear();
        g_manifestRecords.clear();
        instance.patchConfig->entries.Clear();
        // Built before the index is filled, because its encoding key is the key of the index
        // record.
        veskFileInfo file = File(c.target, c.fileManifest);
        if (c.indexRecord)
            g_index[Bytes(file.encodingKey)] = Record(Key(c.indexResident ? kBase2 : kBase1), Key(kPatch));
        for (auto& b : c.fileManifestBases) g_manifestRecords.push_back(Record(Key(b), Key(kPatch)));
        if (!c.configBases.empty()) AddConfigEntry(c.target, c.configBases);
        veskFileBsDiffPatchRecord out{};
        out.sourceDecodedSize = 12345;
        bool found = veskLookupPatchRecord(&instance, file, out);
        EXPECT_EQ(c.found, found);
        if (c.found)
            EXPECT_EQ(Key(c.base), out.sourceKey);
        else
            EXPECT_EQ(12345u, out.sourceDecodedSize);  // untouched
    }
}

TEST_F(PatchLookup, AFailingScannerIsLoggedAndClosed) {
    // A second instance, because the fixture's own already holds an intact manifest and is needed
    // for the comparison at the end.
    veskInstance broken{TestServices()};
    veskMemoryContainer brokenContainer;
    brokenContainer.ReserveFile(Key(kBase4), 0);
    broken.container = &brokenContainer;
    LoadManifest(broken, ", \"faults\": {\"corrupt_block_byte\": [0, 20]}");
    veskPatchConfig::PatchEntry& e = broken.patchConfig->entries.EmplaceBack();
    e.targetContentKey = Key(kTarget1);
    // The patch manifest lists target 1, and its records would normally shut out the
    // configuration. Getting base 4 shows that a failed scan does not count as having records.
    e.records.EmplaceBack(Record(Key(kBase4), Key(kPatch)));
    testlog::Clear();
    veskPatchManifestBinaryReader::Scanner* scanner = broken.patchManifest->OpenScanner();
    ASSERT_NE(nullptr, scanner);
    veskFileBsDiffPatchRecord out{};
    // The scanner variable is passed by reference: after a failure it comes back null and the
    // caller has nothing to close. After a success it stays open and is still the caller's to
    // close, as at the end of this test.
    EXPECT_TRUE(veskLookupPatchRecord(&broken, File(kTarget1), out, scanner));
    EXPECT_EQ(nullptr, scanner);
    EXPECT_EQ(Key(kBase4), out.sourceKey);  // from the configuration, after the scanner failed
    EXPECT_TRUE(testlog::Contains("Failed to locate patch record using scanner. Error("));
    broken.container = nullptr;

    // A working scanner finds what the plain look-up finds.
    scanner = instance.patchManifest->OpenScanner();
    EXPECT_TRUE(veskLookupPatchRecord(&instance, File(kTarget1), out, scanner));
    EXPECT_EQ(Key(kBase2), out.sourceKey);
    EXPECT_NE(nullptr, scanner);
    instance.patchManifest->CloseScanner(scanner);
}

// Only the first entry with a matching target is used. For target 1, capacity 4 yields its three
// records and not base 4 from the later entry, while capacity 2 cuts the list to bases 1 and 2.
// Bases that are not resident are returned as well; that filter belongs to veskLookupPatchRecord.
TEST_F(PatchLookup, ConfigurationRecordsForATarget) {
    AddConfigEntry(kTarget2, {kBase1});
    AddConfigEntry(kTarget1, {kBase1, kBase2, kBase3});
    AddConfigEntry(kTarget1, {kBase4});
    veskFileBsDiffPatchRecord out[4] = {};
    out[2].sourceDecodedSize = 7;
    EXPECT_EQ(2u, veskGetPatchConfigRecords(out, 2, *instance.patchConfig, Key(kTarget1)));
    EXPECT_EQ(Key(kBase1), out[0].sourceKey);
    EXPECT_EQ(Key(kBase2), out[1].sourceKey);
    EXPECT_EQ(7u, out[2].sourceDecodedSize);
    EXPECT_EQ(3u, veskGetPatchConfigRecords(out, 4, *instance.patchConfig, Key(kTarget1)));
    veskFileBsDiffPatchRecord none{};
    none.sourceDecodedSize = 9;
    EXPECT_EQ(0u, veskGetPatchConfigRecords(&none, 4, *instance.patchConfig, Key(kTarget3)));
    EXPECT_EQ(9u, none.sourceDecodedSize);
}
