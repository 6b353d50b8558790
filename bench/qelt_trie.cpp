// Trie-directory containers: 4 KiB random reads over 1,000 loose files through the open-file cache
// (capacity 512) against pread on descriptors opened beforehand and against open + pread + close;
// compaction of a 65,536-file tree against find walking the same tree.
#include <qelt/trie_directory.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFiles = 1000;
constexpr uint32_t kFileSize = 64 * 1024;
constexpr uint32_t kRead = 4096;

std::string TempFolder() {
    char tmpl[] = "/tmp/qelt-bench-trie-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return made ? made : "/tmp";
}

qelKey128 Key(uint32_t n) {
    qelKey128 k{};
    std::mt19937 g(n * 2654435761u + 1);
    for (auto& b : k.bytes) b = uint8_t(g());
    return k;
}

struct Store {
    std::string dir = TempFolder();
    qelTrieDirectoryContainer* c = nullptr;
    std::vector<std::string> paths;
    Store() {
        qelTrieDirectoryOpenConfig config;
        config.cacheCapacity = 512;
        qelTrieDirectoryOpen(c, dir.c_str(), qelDynamicOpenCreate, config);
        std::vector<uint8_t> data(kFileSize, 0x33);
        for (uint32_t i = 0; i < kFiles; ++i) {
            qelTrieDirectoryReserveFile(c, Key(i), kFileSize);
            qelTrieDirectoryWriteFile(c, Key(i), 0, data.data(), kFileSize, qelWriteFlagNone);
            char path[1024];
            qelTrieDirectoryGetPath(path, sizeof path, dir.c_str(), Key(i));
            paths.push_back(path);
        }
    }
    ~Store() {
        qelTrieDirectoryClose(c);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Store& Shared() {
    static Store store;
    return store;
}

void BM_TrieRead(benchmark::State& state) {
    Store& s = Shared();
    std::mt19937 g(5);
    std::vector<uint8_t> buf(kRead);
    for (auto _ : state) {
        const uint32_t i = g() % kFiles;
        uint32_t got = 0;
        qelTrieDirectoryReadFile(s.c, Key(i), (g() % (kFileSize / kRead)) * kRead, buf.data(), kRead, got);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(state.iterations() * kRead);
}

void BM_PreadOpenedBefore(benchmark::State& state) {
    Store& s = Shared();
    std::vector<int> fds;
    for (auto& p : s.paths) fds.push_back(open(p.c_str(), O_RDONLY));
    std::mt19937 g(5);
    std::vector<uint8_t> buf(kRead);
    std::vector<qelKey128> keys;
    for (uint32_t i = 0; i < kFiles; ++i) keys.push_back(Key(i));
    for (auto _ : state) {
        const uint32_t i = g() % kFiles;
        // The key is made as the container's reader makes it, so both loops do the same work around the read.
        benchmark::DoNotOptimize(Key(i));
        benchmark::DoNotOptimize(pread(fds[i], buf.data(), kRead, (g() % (kFileSize / kRead)) * kRead));
    }
    for (int fd : fds) close(fd);
    state.SetBytesProcessed(state.iterations() * kRead);
}

void BM_OpenPreadClose(benchmark::State& state) {
    Store& s = Shared();
    std::mt19937 g(5);
    std::vector<uint8_t> buf(kRead);
    for (auto _ : state) {
        const uint32_t i = g() % kFiles;
        benchmark::DoNotOptimize(Key(i));
        const int fd = open(s.paths[i].c_str(), O_RDONLY);
        benchmark::DoNotOptimize(pread(fd, buf.data(), kRead, (g() % (kFileSize / kRead)) * kRead));
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kRead);
}

// 65,536 loose files, half of them unknown to the index (reserved once, files remade per run).
struct Tree {
    std::string dir = TempFolder();
    qelTrieDirectoryContainer* c = nullptr;
    explicit Tree(uint32_t step = 2) {
        qelTrieDirectoryOpenConfig config;
        qelTrieDirectoryOpen(c, dir.c_str(), qelDynamicOpenCreate, config);
        struct Gen {
            uint32_t next = 0;
            uint32_t step;
            static bool Next(void* self, qelKey128& key, unsigned long long& size) {
                auto* g = static_cast<Gen*>(self);
                if (g->next >= 65536) return false;
                key = Key(g->next);
                g->next += g->step;
                size = 1;
                return true;
            }
        } gen;
        gen.step = step;
        qelTrieDirectoryReserveBatch(c, 65536 / step, &Gen::Next, &gen, false);
    }
    ~Tree() {
        qelTrieDirectoryClose(c);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
    void Fill() {
        for (uint32_t i = 0; i < 65536; ++i) {
            char path[1024];
            qelTrieDirectoryGetPath(path, sizeof path, dir.c_str(), Key(i));
            int fd = open(path, O_CREAT | O_WRONLY, 0644);
            if (fd < 0) {
                std::string parent(path);
                parent.resize(parent.rfind('/'));
                mkdir(parent.substr(0, parent.rfind('/')).c_str(), 0755);
                mkdir(parent.c_str(), 0755);
                fd = open(path, O_CREAT | O_WRONLY, 0644);
            }
            if (fd >= 0) close(fd);
        }
    }
};

// Range 2: half the files unknown and removed; range 1: every file known, nothing removed.
void BM_Compaction(benchmark::State& state) {
    Tree t(uint32_t(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        t.Fill();
        state.ResumeTiming();
        qelTrieDirectoryCompactAsync(t.c, qelTrieDirCompactConfig{});
        qelTrieDirectoryCompactGetResult(t.c);
    }
    state.SetItemsProcessed(state.iterations() * 65536);
}

void BM_FindOverTree(benchmark::State& state) {
    Tree t;
    t.Fill();
    const std::string cmd = "find '" + t.dir + "' > /dev/null";
    for (auto _ : state) (void)!std::system(cmd.c_str());
    state.SetItemsProcessed(state.iterations() * 65536);
}

}  // namespace

BENCHMARK(BM_TrieRead);
BENCHMARK(BM_PreadOpenedBefore);
BENCHMARK(BM_OpenPreadClose);
BENCHMARK(BM_Compaction)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FindOverTree)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
