// Reading a 256 MiB file stored in 16 KiB zlib sectors (level 9) through SFileReadFile in 1 MiB
// pieces, against pread of the same sectors and zlib's uncompress into the same buffer.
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
#include "Ostrel/SVAEncrypt.h"
#include "Ostrel/Strova.h"

namespace {

// The sizes are powers of two, so nothing is left over: 256 MiB / 16 KiB gives 16384 sectors, a
// piece holds 64 sectors and the file 256 pieces. Both read loops rely on this and have no path
// for a short last piece or sector.
constexpr uint32_t k_fileSize = 256u << 20;
constexpr uint32_t k_sector = 16384;
constexpr uint32_t k_sectors = k_fileSize / k_sector;
constexpr uint32_t k_piece = 1u << 20;
constexpr uint32_t k_dataStart = 512;
const char* const k_name = "bench\\payload.bin";

// Copies the value in the host's byte order, at any alignment. The vector is not grown, so at + 4
// must lie within its size.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Words and numbers: about a third of its size under zlib.
std::vector<uint8_t> Payload() {
    static const char* words[] = {"lumen ",  "quill ", "tessera ", "amber ", "vane ",
                                  "ostrel ", "\n",     "0x1f ",    "gantry "};
    std::vector<uint8_t> data;
    data.reserve(k_fileSize);
    // A fixed seed gives the same bytes, and so the same compressed size, on every run.
    uint32_t x = 34;
    while (data.size() < k_fileSize) {
        // Unsigned arithmetic wraps modulo 2^32. The choices use bits from 8 and 16 upwards
        // because the lowest bits of such a generator repeat after very short periods.
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 9];
        data.insert(data.end(), w, w + std::strlen(w));
        data.push_back(static_cast<uint8_t>('0' + (x >> 8) % 10));
    }
    // The last word may run past the end, so the surplus is cut off here.
    data.resize(k_fileSize);
    return data;
}

// Builds the archive file once and holds it open for the timed reads. The sector table stays in
// memory as well, so the reference benchmark can find the same sectors without parsing the
// archive.
struct Fixture {
    std::string dir, path;
    std::vector<uint32_t> table;  // sector offsets, relative to the file's start
    uint64_t archive = 0;

    Fixture() {
        char pattern[] = "/tmp/sva-read-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        path = dir + "/bench.sva";
        const std::vector<uint8_t> data = Payload();
        std::vector<uint8_t> stored;
        // One entry more than there are sectors, so sector i spans table[i] to table[i + 1], the
        // last one included. The table itself comes first in the stored file: 16385 entries of 4
        // bytes put the first sector at offset 65540.
        table.resize(k_sectors + 1);
        table[0] = (k_sectors + 1) * 4;
        std::vector<uint8_t> out(compressBound(k_sector) + 1);
        std::vector<uint8_t> body;
        body.reserve(k_fileSize / 2);
        for (uint32_t i = 0; i < k_sectors; ++i) {
            // compress2 reads this as the room available and overwrites it with the size produced,
            // so it must be set again for each sector. One byte is held back for the mark in front
            // of the stream.
            uLongf length = out.size() - 1;
            out[0] = 0x02;
            compress2(out.data() + 1, &length, data.data() + size_t(i) * k_sector, k_sector, 9);
            // The mark counts towards the stored length. A stream of 16383 bytes would make 16384
            // with it and is dropped for the raw sector, so a stored length of exactly 16384 can
            // only mean raw data.
            if (length + 1 < k_sector) {
                body.insert(body.end(), out.begin(), out.begin() + length + 1);
            } else {
                body.insert(body.end(), data.begin() + size_t(i) * k_sector, data.begin() + size_t(i + 1) * k_sector);
            }
            table[i + 1] = table[0] + static_cast<uint32_t>(body.size());
        }
        // The last table entry is also the whole stored size, table included. The hash table (16
        // slots of 16 bytes) and the single 16-byte block entry follow, so the file ends 272 bytes
        // after the stored data.
        const uint32_t storedSize = table[k_sectors];
        const uint32_t hashPos = k_dataStart + storedSize, hashCount = 16;
        const uint32_t blockPos = hashPos + hashCount * 16;
        const uint32_t end = blockPos + 16;

        std::vector<uint8_t> hashes(hashCount * 16, 0xFF);
        // The mask works as a modulo because the slot count is a power of two. With one name in
        // the table its first slot is bound to be free, so there is no probing.
        const uint32_t slot = System_SVAEncrypt::Hash(k_name, 0) & (hashCount - 1);
        Put32(hashes, slot * 16, System_SVAEncrypt::Hash(k_name, 1));
        Put32(hashes, slot * 16 + 4, System_SVAEncrypt::Hash(k_name, 2));
        Put16(hashes, slot * 16 + 8, 0);
        hashes[slot * 16 + 10] = 0;
        hashes[slot * 16 + 11] = 0;
        Put32(hashes, slot * 16 + 12, 0);
        // Encryption works in place, so every field of the table has to be written before this
        // call.
        System_SVAEncrypt::Encrypt(hashes.data(), hashes.size(), System_SVAEncrypt::HashTableKey());
        std::vector<uint8_t> blocks(16);
        Put32(blocks, 0, k_dataStart);
        Put32(blocks, 4, storedSize);
        Put32(blocks, 8, k_fileSize);
        Put32(blocks, 12, 0x80000200u);
        System_SVAEncrypt::Encrypt(blocks.data(), blocks.size(), System_SVAEncrypt::BlockTableKey());

        std::vector<uint8_t> header(k_dataStart, 0);
        std::memcpy(header.data(), "SVA\x1a", 4);
        Put32(header, 0x04, 44);
        Put32(header, 0x08, end);
        Put16(header, 0x0C, 1);
        Put16(header, 0x0E, 5);  // 512 << 5 = 16 KiB sectors
        Put32(header, 0x10, hashPos);
        Put32(header, 0x14, blockPos);
        Put32(header, 0x18, hashCount);
        Put32(header, 0x1C, 1);

        std::vector<uint8_t> tableBytes(table.size() * 4);
        std::memcpy(tableBytes.data(), table.data(), tableBytes.size());
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        // The write order must match the offsets computed above: header padded to 512 bytes,
        // sector table, sectors, hash table, block table.
        std::fwrite(header.data(), 1, header.size(), f);
        std::fwrite(tableBytes.data(), 1, tableBytes.size(), f);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fwrite(hashes.data(), 1, hashes.size(), f);
        std::fwrite(blocks.data(), 1, blocks.size(), f);
        std::fclose(f);
        SFileDisableRepairOnDemand(true);
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) std::abort();
    }
    ~Fixture() {
        SFileCloseArchive(archive);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Fixture& Get() {
    // Built on the first call. Both benchmarks call this before their timed loop, so generating
    // and compressing the payload is not measured.
    static Fixture f;
    return f;
}

void BM_SFileReadFile(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<uint8_t> buffer(k_piece);
    for (auto _ : state) {
        HSFILERecord* file = nullptr;
        // Opening and closing the file inside the archive is part of each timed iteration; opening
        // the archive is not.
        if (!SFileOpenFileEx(f.archive, k_name, Ostrel::Util::Digest<16>{}, 0, &file)) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint32_t done = 0; done < k_fileSize; done += k_piece) {
            uint32_t read = 0;
            if (!SFileReadFile(file, buffer.data(), k_piece, &read) || read != k_piece) {
                state.SkipWithError("read failed");
                break;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
        SFileCloseFile(file);
    }
    // Widened first, since the product passes 32 bits from 16 iterations on.
    state.SetBytesProcessed(int64_t(state.iterations()) * k_fileSize);
}

// The same sectors by hand: one pread per piece's stored span, then uncompress sector by sector.
void BM_PreadUncompress(benchmark::State& state) {
    Fixture& f = Get();
    const int fd = open(f.path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(k_piece), stored(k_piece + 4096);
    const uint32_t perPiece = k_piece / k_sector;
    for (auto _ : state) {
        for (uint32_t first = 0; first < k_sectors; first += perPiece) {
            // For the last piece first is 16320, and first + 64 reaches entry 16384, the extra one
            // at the end of the table. No stored sector is longer than 16 KiB, so a span is at
            // most 1 MiB and fits the buffer.
            const uint32_t span = f.table[first + perPiece] - f.table[first];
            if (pread(fd, stored.data(), span, k_dataStart + f.table[first]) != static_cast<ssize_t>(span)) {
                state.SkipWithError("pread failed");
                break;
            }
            for (uint32_t i = 0; i < perPiece; ++i) {
                // Table offsets count from the start of the stored file; subtracting the piece's
                // first offset turns them into positions in the buffer just read.
                const uint32_t at = f.table[first + i] - f.table[first];
                const uint32_t length = f.table[first + i + 1] - f.table[first + i];
                uint8_t* out = buffer.data() + size_t(i) * k_sector;
                if (length == k_sector) {
                    std::memcpy(out, stored.data() + at, k_sector);
                    continue;
                }
                // Like compress2, uncompress takes the room available and returns the size
                // written, so this is reset per sector. The input starts one byte in, past the
                // mark that is not part of the zlib stream.
                uLongf produced = k_sector;
                uncompress(out, &produced, stored.data() + at + 1, length - 1);
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * k_fileSize);
}

// Wall-clock time is reported, so waiting for the file counts as well as CPU work.
BENCHMARK(BM_SFileReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
