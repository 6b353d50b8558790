// The LRU table with 1M keys: touching keys at random, adding and removing keys, and loading a
// 1M-entry checkpoint, each beside a std::list + std::unordered_map LRU (or, for the load, a read
// of the file and its MD5).
#include <qelt/lru_table.h>

#include <oc/md5.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kKeys = 1000000;

qelKey72 Key(uint64_t n) {
    qelKey72 k{};
    n = n * 0x9e3779b97f4a7c15ull + 1;
    std::memcpy(k.bytes, &n, 8);
    k.bytes[8] = static_cast<unsigned char>(n >> 29);
    return k;
}

struct KeyHash {
    size_t operator()(const qelKey72& k) const {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes), 9));
    }
};

struct RefLru {
    std::list<qelKey72> order;
    std::unordered_map<qelKey72, std::list<qelKey72>::iterator, KeyHash> where;

    void Access(const qelKey72& k) {
        auto it = where.find(k);
        if (it != where.end()) {
            order.splice(order.begin(), order, it->second);
            return;
        }
        order.push_front(k);
        where.emplace(k, order.begin());
    }
    void Remove(const qelKey72& k) {
        auto it = where.find(k);
        if (it == where.end()) return;
        order.erase(it->second);
        where.erase(it);
    }
};

std::vector<uint32_t> RandomIndices(size_t n, uint32_t range) {
    std::mt19937 rng(5);
    std::vector<uint32_t> v(n);
    for (uint32_t& x : v) x = rng() % range;
    return v;
}

void BM_TableTouch(benchmark::State& state) {
    qelLruTable t(ocGetDefaultAllocator());
    t.InitializeNewTable();
    for (uint32_t i = 0; i < kKeys; ++i) t.AddOrAccessKey(Key(i));
    const std::vector<uint32_t> idx = RandomIndices(1 << 20, kKeys);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.AddOrAccessKey(Key(idx[i++ & (idx.size() - 1)])));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableTouch);

void BM_ReferenceTouch(benchmark::State& state) {
    RefLru r;
    for (uint32_t i = 0; i < kKeys; ++i) r.Access(Key(i));
    const std::vector<uint32_t> idx = RandomIndices(1 << 20, kKeys);
    size_t i = 0;
    for (auto _ : state) r.Access(Key(idx[i++ & (idx.size() - 1)]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceTouch);

// One add and one remove per iteration, the table staying at 1M keys.
void BM_TableAddRemove(benchmark::State& state) {
    qelLruTable t(ocGetDefaultAllocator());
    t.InitializeNewTable();
    for (uint32_t i = 0; i < kKeys; ++i) t.AddOrAccessKey(Key(i));
    uint64_t next = kKeys, oldest = 0;
    for (auto _ : state) {
        t.AddEntry(Key(next++));
        t.RemoveKey(Key(oldest++));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TableAddRemove);

void BM_ReferenceAddRemove(benchmark::State& state) {
    RefLru r;
    for (uint32_t i = 0; i < kKeys; ++i) r.Access(Key(i));
    uint64_t next = kKeys, oldest = 0;
    for (auto _ : state) {
        r.Access(Key(next++));
        r.Remove(Key(oldest++));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReferenceAddRemove);

struct CheckpointFile {
    std::string path;
    uint32_t length = 0;
    CheckpointFile() {
        char tmpl[] = "/tmp/qelt-bench-lru-XXXXXX";
        path = std::string(mkdtemp(tmpl)) + "/0000000000000001.lru";
        qelLruTable t(ocGetDefaultAllocator());
        t.InitializeNewTable();
        for (uint32_t i = 0; i < kKeys; ++i) t.AddOrAccessKey(Key(i));
        const uint8_t* image = t.GetBufferForWrite(length);
        std::vector<uint8_t> file(image, image + length);
        qelLruTable::ComputeDigest(file.data(), length, file.data() + 4);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, file.data(), length) != ssize_t(length)) std::abort();
        close(fd);
    }
    ~CheckpointFile() {
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
};

void ReadAll(const std::string& path, uint8_t* buffer, uint32_t length) {
    const int fd = open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void BM_TableLoadCheckpoint(benchmark::State& state) {
    static CheckpointFile file;
    for (auto _ : state) {
        qelLruTable t(ocGetDefaultAllocator());
        uint8_t* buffer = t.AllocateBufferForRead(file.length);
        ReadAll(file.path, buffer, file.length);
        if (!t.InitializeAgainstReadData(file.length, [](const qelKey72&) { return true; })) std::abort();
        benchmark::DoNotOptimize(t.Count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * file.length);
}
BENCHMARK(BM_TableLoadCheckpoint)->Unit(benchmark::kMillisecond);

void BM_ReferenceReadAndMD5(benchmark::State& state) {
    static CheckpointFile file;
    std::vector<uint8_t> buffer(file.length);
    for (auto _ : state) {
        ReadAll(file.path, buffer.data(), file.length);
        ocMD5 md5;
        md5.Data(buffer.data(), buffer.size());
        ocHash128 h;
        md5.Done(h);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * file.length);
}
BENCHMARK(BM_ReferenceReadAndMD5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
