// The encoding table reader against tables and answers of the independent fixture writer
// (tools/manifest_fixtures).
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/memory.h>
#include "container/memory_container.h"
#include "encoding_table/encoding_table.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"

namespace {

using fixtures::Bytes;

#ifdef PARLON_SANITIZE
// The count is also part of the fixture directory request and of the file names that BigTable
// reads, so a new value needs matching fixtures.
constexpr unsigned kBig = 100000;
#else
constexpr unsigned kBig = 1000000;
#endif

// Uses the leading bytes of the key as the hash. Keys that share them merely collide, since the
// map still compares whole keys with veskKey's equality.
struct KeyHash {
    size_t operator()(const veskKey& k) const {
        size_t h;
        std::memcpy(&h, k.bytes, sizeof h);
        return h;
    }
};

// One content entry as the fixture writer recorded it. Only the first count slots of e are
// meaningful, at most three, and espec is an index into Table::especs.
struct Record {
    veskKey ck;
    uint32_t decodedSize;
    unsigned count;
    struct {
        veskKey ek;
        uint32_t encodedSize;
        unsigned espec;
    } e[3];
};

// Reads n big-endian bytes, at most 4 for the result to fit: 01 02 with n = 2 gives 258.
uint32_t BE(const unsigned char* p, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// file is what the reader under test loads; the other members are the writer's answers to compare
// with. The records must stay in table order, because the iteration and owner checks rely on it.
struct Table {
    unsigned cKeySize = 0, eKeySize = 0;
    std::vector<std::string> especs;
    std::vector<Record> records;
    Bytes file;
};

Table ReadTable(const std::string& dir, const std::string& base) {
    Table t;
    t.file = fixtures::ReadFile(dir + "/" + base + ".bin");
    std::ifstream txt(dir + "/" + base + ".txt");
    unsigned n;
    txt >> t.cKeySize >> t.eKeySize >> n;
    std::string line;
    // Extraction with >> stops before the newline. Without this call the first espec would be read
    // as the empty rest of the number line.
    std::getline(txt, line);
    for (unsigned i = 0; i < n && std::getline(txt, line);) t.especs.push_back(line), ++i;
    Bytes exp = fixtures::ReadFile(dir + "/" + base + ".exp");
    // A record is 16 bytes of content key, 4 of decoded size, 1 of count and three 22-byte e-key
    // slots: 16 + 4 + 1 + 66 = 87. An incomplete record at the end is ignored.
    for (size_t off = 0; off + 87 <= exp.size(); off += 87) {
        const unsigned char* p = exp.data() + off;
        Record r{};
        std::memcpy(r.ck.bytes, p, 16);
        r.decodedSize = BE(p + 16, 4);
        r.count = p[20];
        for (unsigned j = 0; j < 3; ++j) {
            // Slot 2 starts at 21 + 2 * 22 = 65 and ends at 87, the end of the record. Unused
            // slots are still present in the file, so the stride does not depend on count.
            const unsigned char* q = p + 21 + j * 22;
            std::memcpy(r.e[j].ek.bytes, q, 16);
            r.e[j].encodedSize = BE(q + 16, 4);
            r.e[j].espec = BE(q + 20, 2);
        }
        t.records.push_back(r);
    }
    return t;
}

// What the content-transfer library's loader does: header, then each section of the size the
// header gives, refused when larger than the file.
veskResult Load(veskEncodingTableReader& reader, const Bytes& file) {
    // Dropping earlier sections first lets a test load the same reader again.
    reader.Cleanup();
    veskResult r = reader.ParseHeader(file.data(), file.size());
    if (r != veskSuccess) return r;
    uint64_t pos = veskEncodingTableReader::kHeaderSize;
    for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s) {
        auto section = veskEncodingTableReader::Section(s);
        uint64_t size = reader.GetSectionSize(section);
        // Comparing with the bytes left, rather than adding size to pos, keeps a huge section size
        // from wrapping around. An accepted section leaves pos within the file for the next round.
        if (size > file.size() - pos) return veskDataError;
        // The buffer must come from the reader's own allocator, because the reader takes it over
        // in SetSection and frees it in Cleanup.
        auto* buffer = static_cast<unsigned char*>(reader.GetAllocator().Alloc(size, 16));
        std::memcpy(buffer, file.data() + pos, size);
        reader.SetSection(section, buffer);
        pos += size;
    }
    // The especs can be set up only once the sections are in place. The ready flag comes last and
    // only on success; until then GetFileInfo and GetEKey answer veskUnknownFailure.
    r = reader.SetupESpecs();
    if (r == veskSuccess) reader.SetReady(true);
    return r;
}

// Only the residency question matters here; the rest answers "not supported".
// A memory container whose resident files are empty ones.
struct SetContainer {
    veskMemoryContainer memory;
    // The test's own list of what was added. Expected choices are worked out from it, so the
    // container's answers are not checked against themselves.
    std::unordered_map<veskKey, bool, KeyHash> resident;
    void Add(const veskKey& eKey) {
        resident[eKey] = true;
        memory.ReserveFile(eKey, 0);
    }
};

// The keys depend only on the number, so a failing miss can be repeated.
veskKey Absent(unsigned i) {
    std::string s = "absent" + std::to_string(i);
    return fixtures::Md5(s.data(), s.size());
}

// The single lookup's full answer, as the writer's records say it.
void ExpectInfo(const Table& t, const Record& r, unsigned chosen, veskResult result, const veskFileInfo& info) {
    // A failed ASSERT leaves only this helper, not the test that called it, which is why the loops
    // check HasFailure afterwards. The espec null check below has to be an ASSERT too, since
    // building a std::string from null is undefined.
    ASSERT_EQ(result, veskSuccess);
    EXPECT_EQ(info.decodedSize, r.decodedSize);
    EXPECT_EQ(info.encodingKey, r.e[chosen].ek);
    EXPECT_EQ(info.eKeySize, t.eKeySize);
    ASSERT_NE(info.espec, nullptr);
    EXPECT_EQ(std::string(info.espec), t.especs[r.e[chosen].espec]);
    EXPECT_EQ(info.encodedSize, r.e[chosen].encodedSize);
}

// Parameter 0 selects the table named for kBig entries and 16-byte keys, parameter 1 the one with
// a tenth of that and 9-byte keys.
class BigTable : public ::testing::TestWithParam<int> {
protected:
    // Each table is read on first use and kept in statics, so the tests of the suite share one
    // parsed copy and must not change it. The returned reference stays valid between tests.
    static const Table& Get(int which) {
        static const std::string dir = mfix::Dir(kBig);
        static Table tables[2];
        static bool loaded[2];
        if (!loaded[which]) {
            tables[which] = which == 0 ? ReadTable(dir, "en_big_" + std::to_string(kBig) + "_16_4")
                                       : ReadTable(dir, "en_big_" + std::to_string(kBig / 10) + "_9_1");
            loaded[which] = true;
        }
        return tables[which];
    }
};

TEST_P(BigTable, LookupsAnswerAsTheWriter) {
    const Table& t = Get(GetParam());
    ASSERT_FALSE(t.records.empty());
    veskEncodingTableReader reader(g_veskPersistentMemoryAllocator);
    ASSERT_EQ(Load(reader, t.file), veskSuccess);
    EXPECT_EQ(reader.GetESpecCount(), t.especs.size());

    for (const Record& r : t.records) {
        veskFileInfo info{};
        // Without residency checks the first e-key of an entry is the one chosen, hence slot 0.
        ExpectInfo(t, r, 0, reader.GetFileInfo(r.ck, 16, info), info);
        veskKey ek;
        ASSERT_EQ(reader.GetEKey(r.ck, t.cKeySize, ek), veskSuccess);
        EXPECT_EQ(ek, r.e[0].ek);
        veskKey eks[3];
        uint32_t count = 0, size = 0;
        // The output has room for two keys, but count reports how many the entry has. For an entry
        // with three, count is 3 and only two keys are written, so the comparison below stops at
        // the smaller number.
        ASSERT_EQ(reader.GetEKeys(r.ck, 16, eks, 2, count, size), veskSuccess);
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(size, r.decodedSize);
        for (unsigned j = 0; j < std::min(count, 2u); ++j) EXPECT_EQ(eks[j], r.e[j].ek);
        for (unsigned j = 0; j < r.count; ++j) {
            const char* espec = nullptr;
            uint32_t encoded = 0;
            ASSERT_EQ(reader.GetEData(r.e[j].ek, 16, espec, encoded), veskSuccess);
            EXPECT_EQ(std::string(espec), t.especs[r.e[j].espec]);
            EXPECT_EQ(encoded, r.e[j].encodedSize);
        }
        // Stops at the first bad record; otherwise one defect could print a failure for each entry
        // of a very large table.
        if (::testing::Test::HasFailure()) return;
    }
    // A caller key size of 9 compares 9 bytes, whatever follows them.
    for (size_t i = 0; i < t.records.size(); i += 101) {
        veskKey k = t.records[i].ck;
        // XOR with a nonzero value changes each of bytes 9 to 15, so the lookup succeeds only if
        // they are really ignored.
        for (unsigned b = 9; b < 16; ++b) k.bytes[b] ^= 0x5A;
        veskFileInfo info{};
        ExpectInfo(t, t.records[i], 0, reader.GetFileInfo(k, 9, info), info);
    }
    for (unsigned i = 0; i < 2000; ++i) {
        veskFileInfo info{};
        EXPECT_EQ(reader.GetFileInfo(Absent(i), 16, info), veskNotFound);
        const char* espec;
        EXPECT_EQ(reader.GetESpec(Absent(i), 16, espec), veskNotFound);
    }
    veskFileInfo info{};
    EXPECT_EQ(reader.GetFileInfo(veskKey{}, 16, info), veskNotFound);  // below the first page
}

TEST_P(BigTable, ShuffledBatchesAgreeWithSingleLookups) {
    const Table& t = Get(GetParam());
    veskEncodingTableReader reader(g_veskPersistentMemoryAllocator);
    ASSERT_EQ(Load(reader, t.file), veskSuccess);
    std::mt19937 rng(7);
    const unsigned sizes[] = {1, 2, 3, 17, 1000, 50000};
    for (unsigned size : sizes) {
        SCOPED_TRACE("batch of " + std::to_string(size));
        std::vector<veskKey> keys;
        std::vector<int> expected;  // record index, or -1 for absent
        for (unsigned i = 0; i < size; ++i) {
            unsigned roll = rng() % 10;
            if (roll == 0) {
                keys.push_back(Absent(rng()));
                expected.push_back(-1);
            } else if (roll == 1 && !keys.empty() && expected.back() >= 0) {
                keys.push_back(keys.back());  // the same key twice
                expected.push_back(expected.back());
            } else {
                int r = int(rng() % t.records.size());
                keys.push_back(t.records[r].ck);
                expected.push_back(r);
            }
        }
        std::vector<veskFileInfo> infos(size);
        std::vector<veskResult> results(size);
        // The call succeeds even when some keys are missing; each key's outcome is in results.
        // Answers come back in the caller's order, with contentKey filled in for misses as well.
        ASSERT_EQ(reader.GetFileInfo(keys.data(), 16, size, infos.data(), results.data()), veskSuccess);
        for (unsigned i = 0; i < size; ++i) {
            EXPECT_EQ(infos[i].contentKey, keys[i]);
            if (expected[i] < 0) {
                EXPECT_EQ(results[i], veskNotFound);
            } else {
                ExpectInfo(t, t.records[expected[i]], 0, results[i], infos[i]);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST_P(BigTable, ReverseLookupsAndIterationAgree) {
    const Table& t = Get(GetParam());
    veskEncodingTableReader reader(g_veskPersistentMemoryAllocator);
    ASSERT_EQ(Load(reader, t.file), veskSuccess);

    // The later content entry in table order owns an e-key that two of them list.
    std::unordered_map<veskKey, size_t, KeyHash> owner;
    // Later assignments overwrite earlier ones, so walking the records in table order leaves the
    // last content entry that lists the e-key.
    for (size_t i = 0; i < t.records.size(); ++i)
        for (unsigned j = 0; j < t.records[i].count; ++j) owner[t.records[i].e[j].ek] = i;

    struct Seen {
        std::vector<std::pair<veskKey, veskKey>> pairs;
    } seen;
    // The callback is a plain function with a context pointer, so the lambda captures nothing and
    // gets the collecting vector through that pointer.
    ASSERT_EQ(reader.IterateCETable(
                  [](void* c, const veskKey& ck, const veskKey& ek) {
                      static_cast<Seen*>(c)->pairs.emplace_back(ck, ek);
                  },
                  &seen),
              veskSuccess);
    // Pairs must arrive in table order, and within an entry in slot order. The check after the
    // loop catches extra pairs at the end.
    size_t at = 0;
    for (const Record& r : t.records)
        for (unsigned j = 0; j < r.count; ++j, ++at) {
            ASSERT_LT(at, seen.pairs.size());
            ASSERT_EQ(seen.pairs[at].first, r.ck);
            ASSERT_EQ(seen.pairs[at].second, r.e[j].ek);
        }
    EXPECT_EQ(at, seen.pairs.size());

    for (unsigned keySize : {t.eKeySize, 7u}) {
        SCOPED_TRACE("key size " + std::to_string(keySize));
        veskEKeyFileInfoMap map(g_veskPersistentMemoryAllocator);
        // Sized in full beforehand, because the map keeps pointers to the elements and a growing
        // vector would move them.
        std::vector<veskFileMetaData> records(3000 + 100);
        std::vector<size_t> which;
        for (unsigned i = 0; i < 3000; ++i) {
            size_t r = (size_t(i) * 7919) % t.records.size();
            // Starting from zero leaves the bytes past keySize clear. The absent keys below are
            // cut the same way, so keys of the map differ only in their first keySize bytes.
            veskKey k{};
            std::memcpy(k.bytes, t.records[r].e[i % t.records[r].count].ek.bytes, keySize);
            // Two picks can give the same shortened key. Skipping the repeat leaves which.size()
            // as it was, so records and which stay parallel.
            if (map.FindValue(k)) continue;
            records[which.size()] = veskFileMetaData{};
            map.Emplace(k, &records[which.size()]);
            // Packs record and slot into one number; slots are below 3, so a factor of 4 is
            // enough. Record 10 with slot 2 becomes 42, and 42 / 4 and 42 % 4 give both back.
            which.push_back(r * 4 + i % t.records[r].count);
        }
        const size_t present = which.size();
        for (unsigned i = 0; i < 100; ++i) {
            veskKey k = Absent(i);
            std::memset(k.bytes + keySize, 0, 16 - keySize);
            records[present + i] = veskFileMetaData{};
            map.Emplace(k, &records[present + i]);
        }
        ASSERT_EQ(reader.GetEKeyFileInfo(map, keySize), veskSuccess);
        for (size_t i = 0; i < present; ++i) {
            const Record& r = t.records[which[i] / 4];
            const auto& e = r.e[which[i] % 4];
            const veskFileMetaData& m = records[i];
            ASSERT_EQ(m.flags, veskFileMetaData::kFoundESpec);
            EXPECT_EQ(std::string(m.info.espec), t.especs[e.espec]);
            EXPECT_EQ(m.info.encodedSize, e.encodedSize);
            EXPECT_EQ(m.info.eKeySize, keySize);
            // Content key and decoded size are checked only at the table's own key size, as owner
            // is looked up by the complete e-key. The 7-byte pass checks the espec, encoded size
            // and key size alone.
            if (keySize == t.eKeySize) {
                const Record& o = t.records[owner.at(e.ek)];
                EXPECT_EQ(m.info.contentKey, o.ck);
                EXPECT_EQ(m.info.decodedSize, o.decodedSize);
            }
            if (::testing::Test::HasFailure()) return;
        }
        for (unsigned i = 0; i < 100; ++i) EXPECT_EQ(records[present + i].flags, 0u);
    }
}

TEST_P(BigTable, ResidencyChoosesTheLastResidentEKey) {
    const Table& t = Get(GetParam());
    veskEncodingTableReader reader(g_veskPersistentMemoryAllocator);
    ASSERT_EQ(Load(reader, t.file), veskSuccess);
    SetContainer container;
    std::mt19937 rng(3);
    // About two thirds of the e-keys become resident, so entries with none, some and all of theirs
    // resident can occur. The fixed seed repeats the same choice in each run.
    for (const Record& r : t.records)
        for (unsigned j = 0; j < r.count; ++j)
            if (rng() % 3 != 0) container.Add(r.e[j].ek);
    reader.ToggleResidencyChecks(veskContainerIsFileResident, static_cast<veskContainer*>(&container.memory));

    std::vector<veskKey> keys;
    std::vector<int> chosen;
    for (size_t i = 0; i < t.records.size(); i += 13) {
        const Record& r = t.records[i];
        int c = -1;
        // Walks from the last slot down and stops at the first resident one. With three e-keys of
        // which slots 0 and 1 are resident, c becomes 1.
        for (int j = int(r.count) - 1; j >= 0 && c < 0; --j)
            if (container.resident.count(r.e[j].ek)) c = j;
        veskFileInfo info{};
        veskResult result = reader.GetFileInfo(r.ck, 16, info);
        if (c < 0) {
            // A known content key with no resident e-key is veskNotAvailable, as distinct from
            // veskNotFound for an unknown key.
            EXPECT_EQ(result, veskNotAvailable);
        } else {
            ExpectInfo(t, r, unsigned(c), result, info);
        }
        const unsigned char* entry = nullptr;
        ASSERT_EQ(reader.GetCEEntry(r.ck, 16, entry), veskSuccess);
        veskKey ek;
        EXPECT_EQ(reader.TryGetResidentEKey(entry, ek), c < 0 ? veskNotAvailable : veskSuccess);
        keys.push_back(r.ck);
        chosen.push_back(c);
        if (::testing::Test::HasFailure()) return;
    }
    std::vector<veskFileInfo> infos(keys.size());
    std::vector<veskResult> results(keys.size());
    ASSERT_EQ(reader.GetFileInfo(keys.data(), 16, uint32_t(keys.size()), infos.data(), results.data()), veskSuccess);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (chosen[i] < 0) {
            EXPECT_EQ(results[i], veskNotAvailable);
        } else {
            // The loop above took each 13th record and skipped none, so key i belongs to record i
            // * 13: key 2 is record 26.
            ExpectInfo(t, t.records[i * 13], unsigned(chosen[i]), results[i], infos[i]);
        }
    }
    // A null callback turns the checks off again, and the lookup returns to the first e-key
    // whether or not it is resident.
    reader.ToggleResidencyChecks(nullptr, nullptr);
    veskFileInfo info{};
    ExpectInfo(t, t.records[0], 0, reader.GetFileInfo(t.records[0].ck, 16, info), info);
}

// The lambda replaces the numeric suffix in the test names with a readable one. GoogleTest needs
// such names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(EncodingTable, BigTable, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? std::string("Keys16Pages4K")
                                                                        : std::string("Keys9Pages1K"); });

TEST(EncodingTable, HeaderAndPageFaultsAreDataErrors) {
    const std::string dir = mfix::Dir();
    std::ifstream in(dir + "/en_cases.txt");
    std::string line;
    unsigned cases = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> p;
        size_t start = 0;
        // Splits the line at each bar; the piece after the last bar is added below. Field 1 is the
        // file name, 2 the expected result of ParseHeader, 3 that of Load, and 4 a log text, or
        // "-" for none.
        for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
            p.push_back(line.substr(start, bar - start));
        p.push_back(line.substr(start));
        SCOPED_TRACE(p[1]);
        ++cases;
        Bytes file = fixtures::ReadFile(dir + "/" + p[1]);
        veskEncodingTableReader reader(g_veskTemporaryMemoryAllocator);
        testlog::Clear();
        veskResult parse = reader.ParseHeader(file.data(), file.size());
        EXPECT_EQ(parse, veskResult(std::stoi(p[2])));
        // Load starts with Cleanup and parses the header again, so it can use the same reader. The
        // log was cleared before the first parse, so the expected message may come from either
        // step.
        if (parse == veskSuccess) {
            EXPECT_EQ(Load(reader, file), veskResult(std::stoi(p[3])));
            EXPECT_EQ(reader.IsReady(), p[3] == "0");
        }
        if (p[4] != "-") {
            EXPECT_TRUE(testlog::Contains(p[4])) << p[4];
        }
    }
    // A missing or empty case list would make the loop run zero times and pass unnoticed.
    EXPECT_GT(cases, 10u);
}

TEST(EncodingTable, NotReadyAndBadParameters) {
    const std::string dir = mfix::Dir();
    Table t = ReadTable(dir, "en_small");
    Bytes file = fixtures::ReadFile(dir + "/en_small.bin");
    veskEncodingTableReader reader(g_veskTemporaryMemoryAllocator);
    veskFileInfo info{};
    veskKey ek;
    EXPECT_EQ(reader.GetFileInfo(t.records[0].ck, 16, info), veskUnknownFailure);
    EXPECT_EQ(reader.GetEKey(t.records[0].ck, 16, ek), veskUnknownFailure);
    const unsigned char* entry;
    EXPECT_EQ(reader.GetCEEntry(t.records[0].ck, 16, entry), veskNotFound);  // no sections yet

    ASSERT_EQ(Load(reader, file), veskSuccess);
    ExpectInfo(t, t.records[5], 0, reader.GetFileInfo(t.records[5].ck, 16, info), info);

    veskEKeyFileInfoMap map(g_veskTemporaryMemoryAllocator);
    veskFileMetaData record{};
    map.Emplace(t.records[5].e[0].ek, &record);
    // 17 is more than the 16 bytes of a key. The map holds an e-key that the table does have, so
    // the untouched record shows that the call stopped before looking anything up.
    EXPECT_EQ(reader.GetEKeyFileInfo(map, 17), veskNotSupported);
    EXPECT_EQ(record.flags, 0u);
    EXPECT_EQ(record.info.espec, nullptr);

    // Cleanup frees everything once; a later Cleanup and the destructor free nothing twice.
    reader.Cleanup();
    // After Cleanup the reader answers like a new one, and the Load below shows that it can be
    // filled again.
    EXPECT_FALSE(reader.IsReady());
    EXPECT_EQ(reader.GetFileInfo(t.records[5].ck, 16, info), veskUnknownFailure);
    reader.Cleanup();
    ASSERT_EQ(Load(reader, file), veskSuccess);
    EXPECT_EQ(reader.GetFileInfo(t.records[5].ck, 16, info), veskSuccess);
}

// Compares one binary with the answers of another: en_no_marker.bin must hold the same entries,
// key sizes and especs as en_small, so the two fixtures have to be changed together.
TEST(EncodingTable, PagesWithoutEndMarkerOrPadding) {
    const std::string dir = mfix::Dir();
    Table t = ReadTable(dir, "en_small");
    veskEncodingTableReader reader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(Load(reader, fixtures::ReadFile(dir + "/en_no_marker.bin")), veskSuccess);
    for (const Record& r : t.records) {
        veskFileInfo info{};
        ExpectInfo(t, r, 0, reader.GetFileInfo(r.ck, 16, info), info);
    }
}

}  // namespace
