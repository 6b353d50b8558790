// Encoding table lookups on a table of 1,000,000 content keys, against std::lower_bound over a
// sorted vector of the same keys; and a two-group tag query over 1,000,000 entries and 40 tags,
// against a plain byte loop over the same bitmaps.
#include <benchmark/benchmark.h>
#include <vesk/memory.h>
#include "encoding_table/encoding_table.h"
#include "tag_table/tag_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Builds two large in-memory tables and times lookups and tag queries on them against plain
// standard-library code over the same data. Get serialises random key pairs into the header and
// five sections that the encoding table reader takes. GetTags does the same for the tag table and
// keeps the raw bitmaps for the reference loop. Both build once on first use, before the timed
// loops. The Counting hook, installed by Get, tracks live library memory so that it can be
// reported relative to the section size.
constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kPage = 4096;

// Live bytes of the library's allocations, to compare the reader's holdings with its sections.
std::mutex g_lock;
// Holds the requested size of each live block, guarded by g_lock. The map itself uses the standard
// allocator, so updating it does not re-enter Counting.
std::unordered_map<void*, size_t> g_live;
size_t g_liveBytes = 0;

void* Counting(void*, void* p, size_t size, size_t alignment, veskAllocationType, const char*, unsigned) {
    std::lock_guard<std::mutex> hold(g_lock);
    // One entry point both allocates and frees: a non-null p with size 0 is a plain release.
    if (p != nullptr) {
        auto it = g_live.find(p);
        // A block handed out before the hook was installed is not in the map and is freed without
        // touching the count.
        if (it != g_live.end()) {
            g_liveBytes -= it->second;
            g_live.erase(it);
        }
        std::free(p);
        if (size == 0) return nullptr;
        p = nullptr;
    }
    if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
    // aligned_alloc wants a multiple of the alignment, so 100 bytes at 16 become 112. The count
    // uses the unrounded size.
    void* r = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    g_live[r] = size;
    g_liveBytes += size;
    return r;
}

struct Pair {
    veskKey ck, ek;
    // ek is ignored, so a probe with just ck filled in finds its pair. memcmp gives unsigned byte
    // order, the order in which the CE pages are written.
    bool operator<(const Pair& o) const { return std::memcmp(ck.bytes, o.ck.bytes, 16) < 0; }
};

struct Fixture {
    std::vector<Pair> pairs;  // sorted
    veskEncodingTableReader* reader;
    uint64_t sectionBytes = 0;
    size_t heldBytes = 0;
};

// Appends the low n bytes of value, high byte first: Put(v, 1000, 5) adds 00 00 00 03 E8.
void Put(std::vector<unsigned char>& v, uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) v.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

const Fixture& Get() {
    static Fixture f = [] {
        // Installed before the reader is created so that the reader's allocations are counted.
        veskAllocatorSet(Counting, nullptr);
        Fixture f;
        std::mt19937_64 rng(1);
        f.pairs.resize(kKeys);
        for (uint32_t i = 0; i < kKeys; ++i) {
            for (int b = 0; b < 16; b += 8) {
                uint64_t a = rng(), c = rng();
                std::memcpy(f.pairs[i].ck.bytes + b, &a, 8);
                std::memcpy(f.pairs[i].ek.bytes + b, &c, 8);
            }
        }
        std::sort(f.pairs.begin(), f.pairs.end());
        // CE pages: entries of 38 bytes; ES pages: entries of 25 bytes sorted by e-key.
        std::vector<unsigned char> cePages, ceIndex, esPages, esIndex;
        std::vector<unsigned char> page;
        // Pads p with zeros to a full page, appends it and empties p. The empty page is what makes
        // the next entry start a new index record.
        auto flush = [](std::vector<unsigned char>& pages, std::vector<unsigned char>& p) {
            p.resize(kPage, 0);
            pages.insert(pages.end(), p.begin(), p.end());
            p.clear();
        };
        for (const Pair& p : f.pairs) {
            // Entries do not straddle pages. 107 entries fill 4066 bytes and one more would need
            // 4104, so the million keys take 9346 pages.
            if (page.size() + 38 > kPage) flush(cePages, page);
            if (page.empty()) {
                ceIndex.insert(ceIndex.end(), p.ck.bytes, p.ck.bytes + 16);
                ceIndex.resize(ceIndex.size() + 16, 0);
            }
            page.push_back(1);
            Put(page, 1000, 5);
            page.insert(page.end(), p.ck.bytes, p.ck.bytes + 16);
            page.insert(page.end(), p.ek.bytes, p.ek.bytes + 16);
        }
        // Writes the last, partly filled page and leaves page empty for the ES loop, which reuses
        // it.
        flush(cePages, page);
        std::vector<veskKey> eks;
        for (const Pair& p : f.pairs) eks.push_back(p.ek);
        std::sort(eks.begin(), eks.end(),
                  [](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; });
        for (const veskKey& k : eks) {
            // 163 entries take 4075 bytes and one more would reach 4100, which gives 6135 pages.
            if (page.size() + 25 > kPage) flush(esPages, page);
            if (page.empty()) {
                esIndex.insert(esIndex.end(), k.bytes, k.bytes + 16);
                esIndex.resize(esIndex.size() + 16, 0);
            }
            page.insert(page.end(), k.bytes, k.bytes + 16);
            Put(page, 0, 4);
            Put(page, 900, 5);
        }
        flush(esPages, page);
        const char especs[] = "b:256K*=z";
        std::vector<unsigned char> header = {'E', 'N', 1, 16, 16};
        Put(header, kPage / 1024, 2);
        Put(header, kPage / 1024, 2);
        // The page counts come from the finished vectors, so the header has to be built after both
        // final flushes.
        Put(header, cePages.size() / kPage, 4);
        Put(header, esPages.size() / kPage, 4);
        header.push_back(0);
        // sizeof includes the terminating zero, so this is 10, the length of the first section
        // below.
        Put(header, sizeof especs, 4);

        const size_t before = g_liveBytes;
        f.reader = new veskEncodingTableReader(g_veskPersistentMemoryAllocator);
        f.reader->ParseHeader(header.data(), header.size());
        // The order matters, because the loop casts the position in this array to a Section value.
        const std::vector<unsigned char> sections[] = {
            std::vector<unsigned char>(especs, especs + sizeof especs), ceIndex, cePages, esIndex, esPages};
        for (unsigned s = 0; s < 5; ++s) {
            auto section = veskEncodingTableReader::Section(s);
            auto* b = static_cast<unsigned char*>(f.reader->GetAllocator().Alloc(sections[s].size(), 16));
            std::memcpy(b, sections[s].data(), sections[s].size());
            f.reader->SetSection(section, b);
            f.sectionBytes += sections[s].size();
        }
        // Runs once all five sections are set. A failure aborts, since the benchmarks would
        // otherwise time an unusable table.
        if (f.reader->SetupESpecs() != veskSuccess) std::abort();
        f.reader->SetReady(true);
        f.heldBytes = g_liveBytes - before;
        return f;
    }();
    return f;
}

std::vector<veskKey> Shuffled(size_t n, uint32_t seed) {
    const Fixture& f = Get();
    std::mt19937 rng(seed);
    std::vector<veskKey> keys(n);
    // Draws with replacement, so keys may repeat, but each one is present in the table. The same n
    // and seed give a benchmark and its reference the same keys.
    for (auto& k : keys) k = f.pairs[rng() % kKeys].ck;
    return keys;
}

void BM_EncodingTable_GetFileInfo(benchmark::State& state) {
    const Fixture& f = Get();
    auto keys = Shuffled(1 << 16, 5);
    size_t i = 0;
    for (auto _ : state) {
        veskFileInfo info;
        // The mask wraps i over the 65536 keys, which works because that count is a power of two.
        benchmark::DoNotOptimize(f.reader->GetFileInfo(keys[i++ & 0xFFFF], 16, info));
        benchmark::DoNotOptimize(info);
    }
    // heldBytes includes the section copies, so 1.0 would mean that the reader holds nothing
    // beyond them.
    state.counters["held_per_section_byte"] = double(f.heldBytes) / double(f.sectionBytes);
}

void BM_Reference_LowerBound(benchmark::State& state) {
    const Fixture& f = Get();
    auto keys = Shuffled(1 << 16, 5);
    size_t i = 0;
    for (auto _ : state) {
        Pair probe{keys[i++ & 0xFFFF], {}};
        auto it = std::lower_bound(f.pairs.begin(), f.pairs.end(), probe);
        // Safe to dereference without an end check, because the probes are taken from pairs.
        benchmark::DoNotOptimize(it->ek);
    }
}

void BM_EncodingTable_Batch100k(benchmark::State& state) {
    const Fixture& f = Get();
    auto keys = Shuffled(100000, 9);
    std::vector<veskFileInfo> infos(keys.size());
    std::vector<veskResult> results(keys.size());
    for (auto _ : state) {
        f.reader->GetFileInfo(keys.data(), 16, uint32_t(keys.size()), infos.data(), results.data());
        benchmark::DoNotOptimize(results.data());
    }
}

void BM_Reference_SortAndLowerBound100k(benchmark::State& state) {
    const Fixture& f = Get();
    auto keys = Shuffled(100000, 9);
    std::vector<veskKey> found(keys.size());
    for (auto _ : state) {
        std::vector<Pair> probes(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) probes[i].ck = keys[i];
        // Sorting is part of the timed work. Afterwards found[i] belongs to probes[i], not to
        // keys[i].
        std::sort(probes.begin(), probes.end());
        for (size_t i = 0; i < probes.size(); ++i)
            found[i] = std::lower_bound(f.pairs.begin(), f.pairs.end(), probes[i])->ek;
        benchmark::DoNotOptimize(found.data());
    }
}

// 1,000,000 entries, 40 tags: 4 ordinary types of 8 tags and one exclusion type of 8.
struct Tags {
    std::vector<unsigned char> bytes;
    std::vector<std::vector<unsigned char>> bitmaps;
    std::vector<uint32_t> types;
    veskTagTable* table;
};

const Tags& GetTags() {
    static Tags t = [] {
        Tags t;
        const uint32_t n = 1000000, len = (n + 7) / 8;
        std::mt19937 rng(3);
        for (unsigned k = 0; k < 40; ++k) {
            std::string name = "tag" + std::to_string(k);
            t.bytes.insert(t.bytes.end(), name.begin(), name.end());
            t.bytes.push_back(0);
            // Tags 0-7 get type 1, 8-15 type 2, 16-23 type 3, 24-31 type 4, and 32-39 the
            // exclusion type 0x4000.
            uint32_t type = k < 32 ? 1 + k / 8 : 0x4000;
            t.types.push_back(type);
            t.bytes.push_back(uint8_t(type >> 8));
            t.bytes.push_back(uint8_t(type));
            std::vector<unsigned char> bm(len);
            // The first tag of each type has the upper four bits set in every byte, so it covers
            // at least half of the entries.
            for (auto& b : bm) b = uint8_t(rng()) | (k % 8 == 0 ? 0xF0 : 0);
            t.bitmaps.push_back(bm);
            t.bytes.insert(t.bytes.end(), bm.begin(), bm.end());
        }
        t.table = new veskTagTable(g_veskPersistentMemoryAllocator);
        uint64_t consumed;
        t.table->Initialize(t.bytes.data(), t.bytes.size(), 40, n, consumed);
        return t;
    }();
    return t;
}

// The colon separates the two groups. BM_Reference_ByteLoops spells out the same groups as tag
// numbers, so both must change together.
const char kQuery[] = "tag0 tag8 tag16 tag24 tag1:tag2 tag9 tag17 tag25 tag32";

void BM_TagTable_SelectTwoGroups(benchmark::State& state) {
    const Tags& t = GetTags();
    for (auto _ : state) {
        t.table->Select(kQuery);
        benchmark::DoNotOptimize(t.table->GetSelection());
    }
}

// The same rule written out for this query as plain byte loops.
void BM_Reference_ByteLoops(benchmark::State& state) {
    const Tags& t = GetTags();
    const size_t len = t.bitmaps[0].size();
    const std::vector<std::vector<unsigned>> groups = {{0, 8, 16, 24, 1}, {2, 9, 17, 25, 32}};
    std::vector<unsigned char> selection(len), out(len);
    for (auto _ : state) {
        std::memset(selection.data(), 0, len);
        for (const auto& g : groups) {
            std::memset(out.data(), 0xFF, len);
            // Tags of one type are ORed and the types are then ANDed. A type without a tag in the
            // group would leave mask at 0 and clear out; both groups name a tag of each type from
            // 1 to 4.
            for (uint32_t type = 1; type <= 4; ++type) {
                std::vector<unsigned char> mask(len, 0);
                for (unsigned k : g)
                    if (t.types[k] == type)
                        for (size_t i = 0; i < len; ++i) mask[i] |= t.bitmaps[k][i];
                for (size_t i = 0; i < len; ++i) out[i] &= mask[i];
            }
            // Exclusion tags that a group does not name remove their entries. The first group
            // drops those of tags 32 to 39; the second names tag32 and drops those of 33 to 39.
            for (unsigned k = 32; k < 40; ++k)
                if (std::find(g.begin(), g.end(), k) == g.end())
                    for (size_t i = 0; i < len; ++i) out[i] &= uint8_t(~t.bitmaps[k][i]);
            // An entry is selected if it passes either group, which is why selection starts at 0
            // and out at 0xFF.
            for (size_t i = 0; i < len; ++i) selection[i] |= out[i];
        }
        benchmark::DoNotOptimize(selection.data());
    }
}

}  // namespace

BENCHMARK(BM_EncodingTable_GetFileInfo);
BENCHMARK(BM_Reference_LowerBound);
BENCHMARK(BM_EncodingTable_Batch100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_SortAndLowerBound100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagTable_SelectTwoGroups)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_ByteLoops)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
