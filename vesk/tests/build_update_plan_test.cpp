// The build-update initialisation's instance-free choices: which priority list each selected
// download-manifest entry joins (loose and empty files, duplicates, partial-priority files) and how
// a file that is neither stored nor patched is fetched.
#include <gtest/gtest.h>
#include <vesk/memory.h>
#include "download_manifest/download_manifest.h"
#include "update/build_update_plan.h"

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// A key told apart by its first byte; last changes only the bytes past the 9 that files compare on.
veskKey Key(uint8_t first, uint8_t last = 0) {
    // Value-initialised, so the 14 bytes between the two set here are zero and two keys with equal
    // arguments compare equal.
    veskKey k{};
    k.bytes[0] = first;
    k.bytes[15] = last;
    return k;
}

// The cases fill this by position: key, size, priority, loose, last. The defaults let a case leave
// off the last two, so {1, 10, -2} is a ten-byte file that is not loose.
struct Entry {
    uint8_t key;
    uint64_t size;
    int32_t priority;
    bool loose = false;
    uint8_t last = 0;
};

// One walk over the manifest entries with the result it must leave. The inputs are entries,
// partial and keySize, the results lists and listed.
struct PlanCase {
    const char* name;
    std::vector<Entry> entries;
    std::vector<uint8_t> partial;  // keys of the partial-priority set before the walk
    uint32_t keySize;
    // Two keys that differ only in their last byte show as the same number here, so {3, 3} means
    // that both were kept.
    std::vector<uint8_t> lists[3];        // first key bytes, in list order
    // The priority is a list index and not the manifest's number: an entry of priority 6 is
    // expected here as 2.
    std::map<uint8_t, uint32_t> listed;  // partial-priority files left, with the priority of their rest
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PlanCase. A
// failure then shows the case's name instead of a dump of its bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// Stands in for the lookup of loose files. A key is held as its first and last byte, the only two
// that Key sets, so keys that differ only past the ninth byte stay apart.
struct Loose {
    std::set<std::pair<uint8_t, uint8_t>> keys;
    // Static, because the plan takes a plain function with a context pointer; the test passes its
    // Loose object as that context.
    static bool Is(void* context, const veskKey& k) {
        return static_cast<Loose*>(context)->keys.count({k.bytes[0], k.bytes[15]}) != 0;
    }
};

class BuildUpdatePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BuildUpdatePlan, FilesSelectedEntries) {
    const PlanCase& c = GetParam();
    Loose loose;
    for (const Entry& e : c.entries)
        if (e.loose) loose.keys.insert({e.key, e.last});
    veskUpdatePartialMap partial(g_veskTemporaryMemoryAllocator);
    // The partial-priority set has to be filled before the walk, which looks each entry up in it.
    // Files are added under their first byte alone, with last left at 0.
    for (uint8_t k : c.partial) partial.Emplace(Key(k)).entry->value.metaData.info.contentKey = Key(k);
    ocVector<veskKey> lists[3] = {ocVector<veskKey>(g_veskTemporaryMemoryAllocator),
                                  ocVector<veskKey>(g_veskTemporaryMemoryAllocator),
                                  ocVector<veskKey>(g_veskTemporaryMemoryAllocator)};
    uint32_t index = 0;
    for (const Entry& e : c.entries) {
        const veskDownloadManifestEntry entry{Key(e.key, e.last), e.size, e.priority, 0, 0, index++};
        // Besides choosing the list, this call updates the file's record in partial, which the
        // checks on listed and priority read afterwards.
        const uint32_t list = veskUpdatePlanEntry(entry, &Loose::Is, &loose, partial);
        // Stops the test before a value above the no-list mark could index the array.
        ASSERT_LE(list, kVeskUpdateNoList);
        if (list != kVeskUpdateNoList) lists[list].EmplaceBack(entry.eKey);
    }
    // Each list is sorted and made unique by itself. With entries 7, 2, 7 at priority 0 and 2 at
    // priority 2, list 0 becomes 2, 7 and list 2 still holds its own 2.
    for (ocVector<veskKey>& l : lists) veskUpdateSortUniqueKeys(l, c.keySize);
    // Has to follow the whole walk, since a later entry may still list a partial file. With 7, 8
    // and 9 in the set and only 9 in the manifest, 9 alone is left.
    veskUpdateDropUnlistedPartials(partial);

    for (uint32_t p = 0; p < 3; ++p) {
        std::vector<uint8_t> got;
        for (const veskKey& k : lists[p]) got.push_back(k.bytes[0]);
        EXPECT_EQ(got, c.lists[p]) << "priority " << p;
    }
    std::map<uint8_t, uint32_t> listed;
    for (auto& e : partial) {
        EXPECT_TRUE(e.value.listed);
        listed[e.key.bytes[0]] = e.value.priority;
    }
    // Comparing whole maps catches a file that should have been dropped as well as one that is
    // missing.
    EXPECT_EQ(listed, c.listed);
}

// Priorities of 0 and below go to list 0, 1 goes to list 1, and 2 and above go to list 2, so -2,
// 0, 1, 2, 9 file as {1, 2}, {3}, {4, 5}. The closing lambda turns each name into a part of the
// test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildUpdatePlan,
    ::testing::Values(
        PlanCase{"PrioritiesFileIntoThreeLists",
                 {{1, 10, -2}, {2, 10, 0}, {3, 10, 1}, {4, 10, 2}, {5, 10, 9}},
                 {},
                 16,
                 {{1, 2}, {3}, {4, 5}},
                 {}},
        PlanCase{"EmptyAndLooseFilesJoinNoList",
                 {{1, 0, 0}, {2, 10, 1, true}, {3, 10, 1}, {4, 0, 2, true}},
                 {},
                 16,
                 {{}, {3}, {}},
                 {}},
        PlanCase{"ARepeatedKeyStaysOnceInKeyOrder",
                 {{7, 10, 0}, {2, 10, 0}, {7, 10, 0}, {2, 10, 2}},
                 {},
                 16,
                 {{2, 7}, {}, {2}},
                 {}},
        PlanCase{"KeysEqualOverTheKeySizeAreOne",
                 {{3, 10, 1, false, 0}, {3, 10, 1, false, 9}, {1, 10, 1}},
                 {},
                 9,
                 {{}, {1, 3}, {}},
                 {}},
        PlanCase{"KeysThatDifferPastTheKeySizeOfAFullKeyStay",
                 {{3, 10, 1, false, 0}, {3, 10, 1, false, 9}},
                 {},
                 16,
                 {{}, {3, 3}, {}},
                 {}},
        PlanCase{"APartialFileListedLaterTakesThatPriorityAndNoList",
                 {{8, 10, 1}, {9, 10, 6}, {1, 10, 1}},
                 {8, 9},
                 16,
                 {{}, {1}, {}},
                 {{8, 1}, {9, 2}}},
        PlanCase{"APartialFileListedAsRequiredIsAnOrdinaryFile",
                 {{8, 10, 0}, {9, 10, 2}},
                 {8, 9},
                 16,
                 {{8}, {}, {}},
                 {{9, 2}}},
        PlanCase{"APartialFileNotListedIsDropped",
                 {{9, 10, 1}},
                 {7, 8, 9},
                 16,
                 {{}, {}, {}},
                 {{9, 1}}},
        PlanCase{"APartialFileMatchesOnNineKeyBytes",
                 {{9, 10, 2, false, 5}},
                 {9},
                 16,
                 {{}, {}, {}},
                 {{9, 2}}},
        PlanCase{"AnEmptyOrLoosePartialFileIsNotListed",
                 {{8, 10, 1, true}, {9, 0, 1}},
                 {8, 9},
                 16,
                 {{}, {}, {}},
                 {}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(BuildUpdatePlanKeys, ShortKeysKeepTheirFirstBytesAndZeroTheRest) {
    veskKey k{};
    // The bytes run from 0xA0 to 0xAF, none of them zero, so a cleared byte cannot pass for a kept
    // one.
    for (uint8_t i = 0; i < 16; ++i) k.bytes[i] = uint8_t(0xA0 + i);
    const veskKey s = veskUpdateShortKey(k, 9);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(s.bytes[i], i < 9 ? k.bytes[i] : 0) << int(i);
    EXPECT_EQ(veskUpdateShortKey(k, 16), k);
    EXPECT_EQ(veskUpdateShortKey(k, 0), veskKey{});
}

// The two steps of the choice in one row: state and espec decide whether resident counts, then
// size and the counted bytes decide the fetch.
struct FetchCase {
    uint32_t state;
    const char* espec;
    uint32_t size;
    uint32_t resident;  // what the container would report
    veskUpdateFetch fetch;
};

TEST(BuildUpdatePlanFetch, FilesNeitherStoredNorPatchedAreFetchedWholeByRestOrByRange) {
    // The limit itself is still fetched whole and one byte more is oversized, unless some stored
    // bytes count: kBig + 1 with 10 resident bytes fetches the rest.
    constexpr uint32_t kBig = kVeskUpdateOversizedFile;
    const FetchCase cases[] = {
        {veskFileContainerStateAbsent, "b:256K*=z", 100, 0, veskUpdateFetchWhole},
        {veskFileContainerStatePartial, "b:256K*=z", 100, 40, veskUpdateFetchRest},
        {veskFileContainerStatePartial, "", 100, 40, veskUpdateFetchRest},
        {veskFileContainerStatePartial, nullptr, 100, 40, veskUpdateFetchRest},
        // Spans of another encoding cannot be kept: the stored bytes are not counted.
        {veskFileContainerStatePartial, "z", 100, 40, veskUpdateFetchWhole},
        {veskFileContainerStatePartial, "n", 100, 40, veskUpdateFetchWhole},
        {veskFileContainerStatePartial, "b:256K*=z", 100, 0, veskUpdateFetchWhole},
        {veskFileContainerStateAbsent, "b:256K*=z", kBig, 0, veskUpdateFetchWhole},
        {veskFileContainerStateAbsent, "b:256K*=z", kBig + 1, 0, veskUpdateFetchOversized},
        {veskFileContainerStatePartial, "b:256K*=z", kBig + 1, 0, veskUpdateFetchOversized},
        {veskFileContainerStatePartial, "b:256K*=z", kBig + 1, 10, veskUpdateFetchRest},
        {veskFileContainerStatePartial, "z", kBig + 1, 10, veskUpdateFetchOversized},
    };
    for (const FetchCase& c : cases) {
        // Stored bytes that cannot be kept count as 0. A partial file of 100 bytes with 40
        // resident fetches the rest under "b:256K*=z", but under "z" the 40 becomes 0 and it is
        // fetched whole.
        const uint32_t resident = veskUpdateKeepsResidentSpans(c.state, c.espec) ? c.resident : 0;
        EXPECT_EQ(veskUpdateFetchOf(c.size, resident), c.fetch)
            << "state " << c.state << " espec " << (c.espec ? c.espec : "(null)") << " size " << c.size
            << " resident " << c.resident;
    }
    // The espec alone is not enough: the same string that keeps the spans of a partial file keeps
    // none for a resident one.
    EXPECT_FALSE(veskUpdateKeepsResidentSpans(veskFileContainerStateResident, "b:256K*=z"));
}

}  // namespace
