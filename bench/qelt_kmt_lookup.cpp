// GetAllocatedSpan on a 100k-key version-7 table with its update log empty, half full and full,
// beside a binary search over the same 18-byte records, a plain loop over the used slots and a hash
// map.
#include <qelt/key_mapping_table.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kKeys = 100000;

struct Fixture {
    std::string dir;
    std::vector<qelKey72> keys;
    ocFile files[3];
    qelKeyMappingTable tables[3];  // log empty, half, full
    std::vector<qel::PackedKeyMapping> records;
    std::vector<qelKey72> logKeys;

    Fixture() {
        char tmpl[] = "/tmp/qelt-bench-kmt-XXXXXX";
        dir = mkdtemp(tmpl);
        std::mt19937_64 rng(1);
        std::vector<qelKmtFlushEntry> entries(kKeys);
        for (uint32_t i = 0; i < kKeys; ++i) {
            for (auto& b : entries[i].key.bytes) b = uint8_t(rng());
            entries[i].span = {uint64_t(i) << 16, 1000};
        }
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; });
        for (auto& e : entries) keys.push_back(e.key);
        for (int t = 0; t < 3; ++t) {
            const std::string seed = dir + "/seed" + std::to_string(t), path = dir + "/t" + std::to_string(t);
            ocFile s;
            ocOpenFile(s, seed.c_str(), ocFileReadWriteTruncate);
            qelKeyMappingTable empty;
            empty.Initialize(ocGetDefaultAllocator(), nullptr);
            empty.Bind(s, qelDynamicOpenCreate, 0, 0);
            ocOpenFile(files[t], path.c_str(), ocFileReadWriteTruncate);
            empty.FlushWithNewAllocations(files[t], entries.data(), kKeys);
            tables[t].Initialize(ocGetDefaultAllocator(), nullptr);
            tables[t].Bind(files[t], qelDynamicOpenReadWrite, 0, 0);
            const uint32_t slots = tables[t].PageCount() * 21;
            const uint32_t fill = t == 0 ? 0 : t == 1 ? slots / 2 : slots;
            for (uint32_t i = 0; i < fill; ++i) {
                qelKey72 k;
                for (auto& b : k.bytes) b = uint8_t(rng());
                const qelFileSpan span{(uint64_t(kKeys) + i) << 16, 500};
                tables[t].UpdateKey(k, qelIndexUpdateAllocateNonResident, &span);
                if (t == 2) logKeys.push_back(k);
            }
        }
        records.resize(kKeys);
        for (uint32_t i = 0; i < kKeys; ++i) {
            std::memcpy(records[i].bytes, keys[i].bytes, 9);
            std::memset(records[i].bytes + 9, 0, 9);
        }
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_KmtGetAllocatedSpan(benchmark::State& state) {
    Fixture& f = Get();
    qelKeyMappingTable& table = f.tables[state.range(0)];
    std::mt19937 rng(2);
    qelFileSpan span;
    for (auto _ : state) {
        const qelKey72& k = f.keys[rng() % kKeys];
        benchmark::DoNotOptimize(table.GetAllocatedSpan(k, span));
    }
    state.SetLabel(state.range(0) == 0 ? "log empty" : state.range(0) == 1 ? "log half full" : "log full");
}
BENCHMARK(BM_KmtGetAllocatedSpan)->Arg(0)->Arg(1)->Arg(2);

void BM_LowerBoundRecords(benchmark::State& state) {
    Fixture& f = Get();
    std::mt19937 rng(2);
    for (auto _ : state) {
        const qelKey72& k = f.keys[rng() % kKeys];
        auto it = std::lower_bound(f.records.begin(), f.records.end(), k, [](const qel::PackedKeyMapping& r,
                                                                              const qelKey72& key) {
            return std::memcmp(r.bytes, key.bytes, 9) < 0;
        });
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_LowerBoundRecords);

// What a full log costs at least: every used slot's 9 key bytes compared once.
void BM_PlainLoopOverFullLog(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<uint8_t> slots(f.logKeys.size() * 24);
    for (size_t i = 0; i < f.logKeys.size(); ++i) std::memcpy(slots.data() + i * 24 + 4, f.logKeys[i].bytes, 9);
    std::mt19937 rng(2);
    for (auto _ : state) {
        const qelKey72& k = f.keys[rng() % kKeys];
        size_t hits = 0;
        for (size_t i = 0; i < f.logKeys.size(); ++i) hits += std::memcmp(slots.data() + i * 24 + 4, k.bytes, 9) == 0;
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_PlainLoopOverFullLog);

void BM_UnorderedMap(benchmark::State& state) {
    Fixture& f = Get();
    std::unordered_map<std::string, qelFileSpan> map;
    for (uint32_t i = 0; i < kKeys; ++i)
        map[std::string(reinterpret_cast<const char*>(f.keys[i].bytes), 9)] = {uint64_t(i) << 16, 1000};
    std::mt19937 rng(2);
    for (auto _ : state) {
        const qelKey72& k = f.keys[rng() % kKeys];
        benchmark::DoNotOptimize(map.find(std::string(reinterpret_cast<const char*>(k.bytes), 9)));
    }
}
BENCHMARK(BM_UnorderedMap);

}  // namespace

BENCHMARK_MAIN();
