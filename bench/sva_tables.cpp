// Archive tables: name lookups in the packed and classic forms against a hash map on the same
// hashes, and loading a million-entry packed archive against reading and hashing its bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrel/SFile.h"

using namespace System_SFile;

namespace {

// A power of two, so the lookup loops can wrap their index with a mask instead of a division.
constexpr uint32_t k_entries = 1u << 20;

std::vector<std::string> Names() {
    std::vector<std::string> names(k_entries);
    char text[64];
    for (uint32_t i = 0; i < k_entries; ++i) {
        // The running number makes every name unique; i = 100 gives bench\dir3\file_100.dat.
        std::snprintf(text, sizeof text, "bench\\dir%u\\file_%u.dat", i % 97, i);
        names[i] = text;
    }
    return names;
}

// The two tables belong together: adding to or searching the hash table needs the block table as
// an argument. keys[i] is the hash of name i, whose block is entry i.
struct Packed {
    std::unique_ptr<BlockEntryTable> blocks;
    std::unique_ptr<HashEntryTable> hashes;
    std::vector<uint64_t> keys;
};

Packed& PackedTables() {
    static Packed p = [] {
        Packed t;
        const std::vector<std::string> names = Names();
        std::vector<BLOCKENTRY> entries(k_entries);
        for (uint32_t i = 0; i < k_entries; ++i) {
            // Files start 1000 bytes apart and are at most 999 long, so they never overlap: entry
            // 1 starts at 5096 and has 901 bytes. The flags alternate between two values.
            entries[i].position = 4096 + int64_t(i) * 1000;
            entries[i].fileSize = entries[i].compressedSize = 900 + i % 100;
            entries[i].flags = 0x80000000u | ((i & 1) << 9);
        }
        t.blocks = std::make_unique<BlockEntryTable>(k_entries, 0);
        // The block table is given the complete list before single entries are packed, and its
        // hash check layout is set before the first name is added below.
        t.blocks->InitializeBlockTable(entries);
        for (uint32_t i = 0; i < k_entries; ++i) t.blocks->PackEntry(i, entries[i]);
        t.blocks->SetHashCheckLayout(56);
        t.hashes = std::make_unique<HashEntryTable>(k_entries, 64);
        for (uint32_t i = 0; i < k_entries; ++i) {
            t.hashes->AddEntry(names[i].c_str(), i, t.blocks.get());
            // Hashing the names here keeps that work out of the timed packed and hash map lookups.
            t.keys.push_back(HashEntryTable::CalculateHash(names[i].c_str()));
        }
        return t;
    }();
    return p;
}

void BM_PackedLookup(benchmark::State& state) {
    Packed& t = PackedTables();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.hashes->GetEntry(t.keys[i], t.blocks.get()));
        // 7919 is odd and so shares no factor with 2^20: the walk visits every entry once before
        // it repeats. The stride keeps successive lookups from using neighbouring keys. From
        // 1045308 the next index is 1053227 - 1048576 = 4651.
        i = (i + 7919) & (k_entries - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackedLookup);

void BM_UnorderedMapLookup(benchmark::State& state) {
    Packed& t = PackedTables();
    std::unordered_map<uint64_t, uint32_t> map;
    map.reserve(k_entries);
    for (uint32_t i = 0; i < k_entries; ++i) map.emplace(t.keys[i], i);
    size_t i = 0;
    for (auto _ : state) {
        // Each key was inserted above, so find cannot return end and its result is used without a
        // test.
        benchmark::DoNotOptimize(map.find(t.keys[i])->second);
        i = (i + 7919) & (k_entries - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookup);

void BM_ClassicLookup(benchmark::State& state) {
    static ARCHIVEREC record;
    static std::vector<std::string> names = Names();
    // The record is static and filled on the first call only; later calls by the library find it
    // ready.
    if (record.hashes.empty()) {
        record.tablesInitialised = true;
        // Twice as many slots as names leaves half the table empty, so a probe for a free slot
        // always ends.
        const uint32_t size = k_entries * 2;
        record.hashes.assign(size, HASHENTRY{});
        std::memset(record.hashes.data(), 0xFF, size * sizeof(HASHENTRY));
        for (uint32_t i = 0; i < k_entries; ++i) {
            // Names that fall on a taken slot move on to the next one, and the mask leads from the
            // last slot back to the first.
            uint32_t slot = System_SVAEncrypt::Hash(names[i].c_str(), 0) & (size - 1);
            while (record.hashes[slot].blockIndex != k_hashEmpty) slot = (slot + 1) & (size - 1);
            const uint64_t check = ComputeHashCheck(names[i].c_str());
            record.hashes[slot] = HASHENTRY{uint32_t(check), uint32_t(check >> 32), 0, 0, 0, i};
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        // This lookup is handed the name, not a ready key, so hashing the name is part of the
        // measured time.
        benchmark::DoNotOptimize(SearchHashTable(&record, names[i].c_str(), true));
        i = (i + 7919) & (k_entries - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassicLookup);

// A version-3 archive holding only packed tables for a million entries.
const std::string& PackedArchive() {
    static std::string path = [] {
        Packed& t = PackedTables();
        std::string het(t.hashes->GetHashEntryTableBytes(), '\0'), bet(t.blocks->GetBlockTableBytes(), '\0');
        t.hashes->SaveHashEntryTableToBuffer(het.data(), static_cast<uint32_t>(het.size()));
        t.blocks->SaveBlockTableToBuffer(bet.data(), static_cast<uint32_t>(bet.size()));
        // The body arrives by value, so the caller's string stays unencrypted. The 12 bytes in
        // front (magic, version, body size) are added after encryption and stay readable.
        auto wrap = [](const char* magic, std::string body, uint32_t key) {
            System_SVAEncrypt::Encrypt(body.data(), static_cast<uint32_t>(body.size()), key);
            std::string out(12, '\0');
            std::memcpy(out.data(), magic, 4);
            const uint32_t version = 1, size = static_cast<uint32_t>(body.size());
            std::memcpy(out.data() + 4, &version, 4);
            std::memcpy(out.data() + 8, &size, 4);
            return out + body;
        };
        const std::string hetStored = wrap("HET\x1a", het, System_SVAEncrypt::HashTableKey());
        const std::string betStored = wrap("BET\x1a", bet, System_SVAEncrypt::BlockTableKey());
        SVAHeader h{};
        // The packed tables follow each other from offset 512, and 32 bytes behind them hold the
        // place of the two classic tables, which stay zero.
        const uint64_t hetPos = 512, betPos = hetPos + hetStored.size(), hashPos = betPos + betStored.size();
        const uint64_t end = hashPos + 32;
        std::memcpy(h.bytes, "SVA\x1a", 4);
        h.SetU32(0x04, 208);
        h.SetU32(0x08, static_cast<uint32_t>(end));
        h.SetU16(0x0C, 3);
        h.SetU16(0x0E, 3);
        h.SetU32(0x10, static_cast<uint32_t>(hashPos));
        h.SetU32(0x14, static_cast<uint32_t>(hashPos + 16));
        h.SetU32(0x18, 1);
        h.SetU32(0x1C, k_entries);
        h.SetU64(0x2C, end);
        h.SetU64(0x34, betPos);
        h.SetU64(0x3C, hetPos);
        h.SetU64(0x5C, hetStored.size());
        h.SetU64(0x64, betStored.size());
        Ostrel::Util::Digest<16> d;
        // The MD5 covers the first 192 bytes and is stored right behind them at 0xC0, completing
        // the 208-byte header. All header fields must be set before this, or the digest would not
        // match.
        Ostrel::Util::MD5::Hash(d, h.bytes, 192);
        std::memcpy(h.bytes + 0xC0, d.bytes, 16);
        std::string file(end, '\0');
        std::memcpy(file.data(), h.bytes, 208);
        std::memcpy(file.data() + hetPos, hetStored.data(), hetStored.size());
        std::memcpy(file.data() + betPos, betStored.data(), betStored.size());
        char name[] = "/tmp/sva-bench-XXXXXX";
        // mkstemp replaces the X characters in place, so name must be a writable array and holds
        // the real path afterwards.
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
        close(fd);
        return std::string(name);
    }();
    return path;
}

void BM_LoadPackedArchive(benchmark::State& state) {
    // Fetched before the loop, so building the tables and the file is not timed.
    const std::string& path = PackedArchive();
    SFileEnableLoadAdditionalAttributes(false);
    for (auto _ : state) {
        uint64_t handle = 0;
        if (!SFileOpenArchive(path.c_str(), 0, 0x400 | 0x800, &handle)) state.SkipWithError("open failed");
        SFileCloseArchive(handle);
    }
}
BENCHMARK(BM_LoadPackedArchive)->Unit(benchmark::kMillisecond);

void BM_ReadAndMD5Archive(benchmark::State& state) {
    const std::string& path = PackedArchive();
    // Kept outside the loop so that the memory is allocated once and later iterations reuse it.
    std::vector<unsigned char> bytes;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        // Seeking to the end yields the size. pread takes its own offset, so there is no need to
        // seek back.
        const off_t size = lseek(fd, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(size));
        if (pread(fd, bytes.data(), bytes.size(), 0) != size) state.SkipWithError("read failed");
        close(fd);
        unsigned char digest[16];
        EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_ReadAndMD5Archive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
