// Writing 256 MiB of mixed files into a new archive in 16 KiB zlib sectors through SFileCreateFile
// and SFileWriteFile, against compress2 of the same sectors at the same level plus pwrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ostrel/SFile.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/Strova.h"

namespace {

constexpr uint64_t k_total = 256ull << 20;
constexpr uint32_t k_sector = 16384;
constexpr uint32_t k_piece = 1u << 20;

// Words and numbers (about a third of their size under zlib) and some noise that stays raw.
std::vector<uint8_t> Payload() {
    static const char* words[] = {"lumen ",  "quill ", "tessera ", "amber ", "vane ",
                                  "ostrel ", "\n",     "0x1f ",    "gantry "};
    std::vector<uint8_t> data;
    data.reserve(k_total);
    uint32_t x = 34;
    while (data.size() < k_total) {
        x = x * 1103515245u + 12345u;
        // Every eighth MiB of the output, such as the bytes from 7 to 8 MiB, becomes noise, 32 MiB
        // in all. The position is taken from the data's own size, so no counter is needed.
        if ((data.size() >> 20) % 8 == 7) {
            data.push_back(static_cast<uint8_t>(x >> 13));
            continue;
        }
        const char* w = words[(x >> 16) % 9];
        data.insert(data.end(), w, w + std::strlen(w));
        data.push_back(static_cast<uint8_t>('0' + (x >> 8) % 10));
    }
    data.resize(k_total);
    return data;
}

// File sizes from 4 KiB to 8 MiB, filling the total.
std::vector<uint64_t> Sizes() {
    std::vector<uint64_t> sizes;
    uint64_t used = 0;
    uint32_t x = 7;
    while (used < k_total) {
        x = x * 1103515245u + 12345u;
        // The shift runs from 0 to 11, and 4096 << 11 is 8 MiB. The next line trims the last file
        // to what is left, so the sizes add up to exactly k_total. None is zero, because the loop
        // only runs while something is left.
        uint64_t s = 4096ull << ((x >> 16) % 12);
        s = std::min(s, k_total - used);
        sizes.push_back(s);
        used += s;
    }
    return sizes;
}

struct Fixture {
    std::string dir;
    // The member initialisers run before the constructor body. The files lie back to back in data:
    // each starts where the sizes before it end.
    std::vector<uint8_t> data = Payload();
    std::vector<uint64_t> sizes = Sizes();
    Fixture() {
        char pattern[] = "/tmp/sva-write-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_ArchiveWrite(benchmark::State& state) {
    Fixture& f = Get();
    SFileDisableRepairOnDemand(true);
    const std::string path = f.dir + "/bench.sva";
    for (auto _ : state) {
        // Clears what the previous iteration left, so that each one writes a new archive at the
        // same path.
        std::remove(path.c_str());
        std::remove((path + ".writeCacheBackup").c_str());
        Ostrel::Strova::ArchiveOptions o;
        o.sectorSize = k_sector;
        uint64_t h = 0;
        if (!SFileCreateArchive(path.c_str(), 0, 0, &h, &o)) state.SkipWithError("create");
        // Plain checksums only: the reference computes none either.
        System_SFile::GetArchivePtr(h, false)->checksumFlags = 0;
        uint64_t at = 0;
        for (size_t i = 0; i < f.sizes.size(); ++i) {
            HSFILERecord* file = nullptr;
            const std::string name = "bench\\" + std::to_string(i);
            if (!SFileCreateFile(h, name.c_str(), f.sizes[i], 0x200, &file)) state.SkipWithError("file");
            // Each call gets at most 1 MiB: an 8 MiB file takes eight writes, a 4 KiB file a
            // single short one.
            for (uint64_t done = 0; done < f.sizes[i]; done += k_piece) {
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(k_piece, f.sizes[i] - done));
                SFileWriteFile(file, f.data.data() + at + done, n);
            }
            at += f.sizes[i];
            SFileCloseFile(file);
        }
        // Closing lies inside the timed loop, so whatever the archive writes at that point is
        // counted.
        SFileCloseArchive(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}

void BM_Compress2AndPwrite(benchmark::State& state) {
    Fixture& f = Get();
    const std::string path = f.dir + "/reference.bin";
    std::vector<uint8_t> out(compressBound(k_sector) + 1);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        off_t position = 0;
        uint64_t at = 0;
        for (uint64_t size : f.sizes) {
            std::vector<uint32_t> table;
            const off_t start = position;
            // Leaves room for the sector table ahead of the data, with two words more than there
            // are sectors. For 20000 bytes, 19999 / 16384 is 1, and 1 + 3 words make 16 bytes. A
            // size of zero would wrap around, but Sizes yields none.
            position += static_cast<off_t>(((size - 1) / k_sector + 3) * 4);
            for (uint64_t done = 0; done < size; done += k_sector) {
                const uLong n = static_cast<uLong>(std::min<uint64_t>(k_sector, size - done));
                uLongf length = static_cast<uLongf>(out.size() - 1);
                compress2(out.data() + 1, &length, f.data.data() + at + done, n, Z_DEFAULT_COMPRESSION);
                const uint8_t* bytes = out.data();
                size_t stored = length + 1;
                // The comparison is with n, not with the full sector size, so a short last sector
                // is also stored raw when compression does not make it smaller.
                if (stored >= n) {
                    bytes = f.data.data() + at + done;
                    stored = n;
                }
                if (pwrite(fd, bytes, stored, position) != static_cast<ssize_t>(stored)) state.SkipWithError("pwrite");
                // The offset is recorded before position moves on, so it marks the start of this
                // sector relative to the start of its file.
                table.push_back(static_cast<uint32_t>(position - start));
                position += static_cast<off_t>(stored);
            }
            // The offsets are known only once all sectors are compressed, so the table is written
            // last, into the space reserved ahead of them.
            if (pwrite(fd, table.data(), table.size() * 4, start) < 0) state.SkipWithError("pwrite");
            at += size;
        }
        // Flushing to the device is part of the measured time.
        fsync(fd);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}

}  // namespace

// A fixed count replaces the library's own search for one, since each iteration writes the full
// 256 MiB.
BENCHMARK(BM_ArchiveWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Compress2AndPwrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
