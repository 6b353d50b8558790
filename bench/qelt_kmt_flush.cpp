// Flushing a version-7 table of 1M sorted records into a new file, beside write(2) of as many bytes.
#include <qelt/key_mapping_table.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Prepares one bound table on first use, then times flushing it again and again into a truncated
// file. The plain benchmark writes a buffer of the table's data size to the same path, so both
// report throughput over the same number of bytes.
constexpr uint32_t kRecords = 1000000;

struct Fixture {
    std::string dir;
    ocFile file;
    qelKeyMappingTable table;
    uint64_t bytes = 0;
    Fixture() {
        char tmpl[] = "/tmp/qelt-bench-flush-XXXXXX";
        dir = mkdtemp(tmpl);
        std::mt19937_64 rng(1);
        std::vector<qelKmtFlushEntry> entries(kRecords);
        for (uint32_t i = 0; i < kRecords; ++i) {
            for (auto& b : entries[i].key.bytes) b = uint8_t(rng());
            // Each record gets its own 4096-byte slot, so the 4000-byte spans never overlap:
            // record 3 starts at 12288. Widening before the shift keeps offsets from wrapping if
            // kRecords grows past 1048576.
            entries[i].span = {uint64_t(i) << 12, 4000};
        }
        ocFile seed;
        ocOpenFile(seed, (dir + "/seed").c_str(), ocFileReadWriteTruncate);
        // An empty table bound to a seed file serves only to write the entries into the real table
        // file. The measured table can be bound to that file only afterwards, and its size is read
        // last.
        qelKeyMappingTable empty;
        empty.Initialize(ocGetDefaultAllocator(), nullptr);
        empty.Bind(seed, qelDynamicOpenCreate, 0, 0);
        ocOpenFile(file, (dir + "/table").c_str(), ocFileReadWriteTruncate);
        empty.FlushWithNewAllocations(file, entries.data(), kRecords);
        table.Initialize(ocGetDefaultAllocator(), nullptr);
        table.Bind(file, qelDynamicOpenReadWrite, 0, 0);
        bytes = table.DataSize();
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_KmtFlush(benchmark::State& state) {
    Fixture& f = Get();
    const std::string path = f.dir + "/out";
    for (auto _ : state) {
        ocFile out;
        ocOpenFile(out, path.c_str(), ocFileReadWriteTruncate);
        benchmark::DoNotOptimize(f.table.FlushTo(out));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}
BENCHMARK(BM_KmtFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSameBytes(benchmark::State& state) {
    Fixture& f = Get();
    const std::string path = f.dir + "/out";
    std::vector<char> data(f.bytes, 1);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        while (done < data.size()) {
            // write may accept fewer bytes than asked, so the loop advances by what was taken.
            // Pieces are at most 180000 bytes, and the last one is whatever remains.
            const ssize_t n = write(fd, data.data() + done, std::min<size_t>(data.size() - done, 180000));
            if (n <= 0) break;
            done += size_t(n);
        }
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
