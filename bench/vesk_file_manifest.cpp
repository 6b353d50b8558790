// File manifest lookups of all 100,000 paths of a 5,000-folder manifest in random order, against a
// std::map of the same paths; and the patch index: Initialize of 500,000 records against inserting
// their keys into a std::unordered_map, and FindBSDiffRecord against that map's find.
#include <benchmark/benchmark.h>
#include <vesk/file_manifest.h>
#include "patch/patch_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned kFolders = 5000;
constexpr unsigned kPerFolder = 20;

// Appends the low n bytes of x, highest first: Put(v, 0x1234, 4) adds 00 00 12 34.
void Put(std::vector<unsigned char>& v, uint64_t x, unsigned n) {
    for (unsigned i = n; i-- > 0;) v.push_back(uint8_t(x >> (8 * i)));
}

// The reader and the std::map are built from the same loop over the files, so every entry of paths
// is found in both.
struct Manifest {
    ocRefCountPtr<veskFileManifestReader> reader;
    std::vector<std::string> paths;  // shuffled
    std::map<std::string, uint32_t> reference;
};

// A name tree node: a file (its index) or a folder of named children.
struct Node {
    // Index 0 is a real file, so -1 marks a folder and Value tests for >= 0.
    int file = -1;
    std::map<std::string, Node> children;
};

// Declared early because EmitList and Value call each other to descend the tree.
std::vector<unsigned char> EmitList(const std::vector<std::pair<std::string, const Node*>>& items);

std::vector<unsigned char> Folder(const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out = {0xFF};
    // The top bit marks a folder, and the low 31 bits hold its length including these four bytes.
    // A 10-byte body gives 0x8000000E.
    Put(out, 0x80000000u | (4 + body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<unsigned char> Value(const Node& n) {
    if (n.file >= 0) {
        std::vector<unsigned char> out = {0xFF};
        // The byte offset of the file's record, 12 bytes each, so file 3 gives 36. The largest,
        // 99,999 * 12, stays far below the top bit that marks a folder.
        Put(out, uint64_t(n.file) * 12, 4);
        return out;
    }
    std::vector<std::pair<std::string, const Node*>> items;
    for (const auto& [name, child] : n.children) items.emplace_back(name, &child);
    // The zero byte stands where a path has its slash. The folders EmitList makes for shared
    // beginnings go without it, since there the name simply continues.
    std::vector<unsigned char> out = {0};
    auto folder = Folder(EmitList(items));
    out.insert(out.end(), folder.begin(), folder.end());
    return out;
}

// Names that share a beginning are stored once: the beginning, then a folder of the continuations.
std::vector<unsigned char> EmitList(const std::vector<std::pair<std::string, const Node*>>& items) {
    std::vector<unsigned char> out;
    // Names with different first characters share no beginning, so each first character gets a
    // group of its own, and the members of a group share at least one character.
    std::map<char, std::vector<std::pair<std::string, const Node*>>> groups;
    for (const auto& item : items) {
        // An empty name is one that ended exactly at the shared beginning, such as dir1 beside
        // dir10. Its value comes first in the list, with no length byte before it.
        if (item.first.empty()) {
            auto v = Value(*item.second);
            out.insert(out.end(), v.begin(), v.end());
        } else {
            groups[item.first[0]].push_back(item);
        }
    }
    for (const auto& [c, group] : groups) {
        // Cut down to what all names of the group have in common. For dir1, dir10 and dir2 it ends
        // as "dir", leaving "1", "10" and "2"; one level down, "1" and "10" share "1" and leave ""
        // and "0".
        std::string prefix = group[0].first;
        for (const auto& item : group) {
            size_t n = 0;
            while (n < prefix.size() && n < item.first.size() && prefix[n] == item.first[n]) ++n;
            prefix.resize(n);
        }
        // The length is a single byte, and 0xFF already opens a value, so a piece must be shorter
        // than 255 characters. The longest name here, such as file19.dat, has 10.
        out.push_back(uint8_t(prefix.size()));
        out.insert(out.end(), prefix.begin(), prefix.end());
        if (group.size() == 1) {
            auto v = Value(*group[0].second);
            out.insert(out.end(), v.begin(), v.end());
            continue;
        }
        std::vector<std::pair<std::string, const Node*>> rest;
        for (const auto& item : group) rest.emplace_back(item.first.substr(prefix.size()), item.second);
        // The recursion ends because the prefix holds at least one character, so the names get
        // shorter at each level.
        auto folder = Folder(EmitList(rest));
        out.insert(out.end(), folder.begin(), folder.end());
    }
    return out;
}

// 5,000 folders "dir<n>/" of 20 files "file<k>.dat" each, stored as the format's prefix tree; one
// container entry per file.
const Manifest& GetManifest() {
    // Built once, on the first call, and shared by both lookup benchmarks, so neither times the
    // set-up.
    static Manifest m = [] {
        Manifest m;
        Node root;
        std::vector<unsigned char> files, containers;
        int index = 0;
        for (unsigned d = 0; d < kFolders; ++d) {
            Node& folder = root.children["dir" + std::to_string(d)];
            for (unsigned f = 0; f < kPerFolder; ++f, ++index) {
                std::string name = "file" + std::to_string(f) + ".dat";
                folder.children[name].file = index;
                // A file record is 1 + 4 + 4 + 3 = 12 bytes, the step Value multiplies by. The
                // size 1000 + index differs for each file, which lets the check below tell a wrong
                // record from the right one.
                files.push_back(1);
                Put(files, 0, 4);
                Put(files, 1000 + index, 4);
                // The offset of this file's 24-byte container entry. The last is 99,999 * 24 =
                // 2,399,976, which fits in three bytes.
                Put(files, uint64_t(index) * 24, 3);
                // The index's four bytes, lowest first, repeated four times, so each file has its
                // own 16-byte key. With the two sizes that follow, the entry is 16 + 4 + 4 = 24
                // bytes.
                for (int b = 0; b < 16; ++b) containers.push_back(uint8_t(index >> (b % 4 * 8)));
                Put(containers, 900 + index, 4);
                Put(containers, 1000 + index, 4);
                std::string path = "dir" + std::to_string(d) + "/" + name;
                m.paths.push_back(path);
                m.reference.emplace(path, index);
            }
        }
        std::vector<std::pair<std::string, const Node*>> top;
        for (const auto& [name, child] : root.children) top.emplace_back(name, &child);
        std::vector<unsigned char> pathTable = Folder(EmitList(top));
        std::vector<unsigned char> f = {'V', 'V', 'F', 'S', 1, 0, 16, 16};
        Put(f, 0, 4);
        // The header is 8 + 4 + 6 * 4 + 2 = 38 bytes, and the three tables follow it without gaps.
        // A field added to the header must be added to the 38 too, or all three offsets point
        // wrong.
        const uint32_t pt = 38, ft = pt + uint32_t(pathTable.size()), ct = ft + uint32_t(files.size());
        Put(f, pt, 4);
        Put(f, pathTable.size(), 4);
        Put(f, ft, 4);
        Put(f, files.size(), 4);
        Put(f, ct, 4);
        Put(f, containers.size(), 4);
        Put(f, 8, 2);
        f.insert(f.end(), pathTable.begin(), pathTable.end());
        f.insert(f.end(), files.begin(), files.end());
        f.insert(f.end(), containers.begin(), containers.end());
        unsigned char* data;
        m.reader = veskFileManifestReader::Allocate(uint32_t(f.size()), data);
        std::memcpy(data, f.data(), f.size());
        if (!m.reader->Initialize(data, uint32_t(f.size()))) std::abort();
        // Looks up every path before any timing and aborts on a miss or a wrong size, so the
        // benchmark cannot measure failed lookups.
        for (const std::string& p : m.paths) {
            const char* cursor = p.c_str();
            veskFileInfo info;
            if (!m.reader->GetFileInfo(cursor, info) || info.decodedSize != 1000u + m.reference[p]) std::abort();
        }
        // A fixed seed, so both benchmarks walk the same random order.
        std::shuffle(m.paths.begin(), m.paths.end(), std::mt19937(5));
        return m;
    }();
    return m;
}

void BM_FileManifest_GetFileInfoAllPaths(benchmark::State& state) {
    const Manifest& m = GetManifest();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const std::string& p : m.paths) {
            const char* cursor = p.c_str();
            veskFileInfo info;
            if (m.reader->GetFileInfo(cursor, info)) sum += info.decodedSize;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_Reference_MapAllPaths(benchmark::State& state) {
    const Manifest& m = GetManifest();
    for (auto _ : state) {
        uint64_t sum = 0;
        // find is dereferenced unchecked, which holds because each path was put into reference
        // when it was added to paths.
        for (const std::string& p : m.paths) sum += m.reference.find(p)->second;
        benchmark::DoNotOptimize(sum);
    }
}

constexpr uint32_t kRecords = 500000;

struct Index {
    std::vector<unsigned char> bytes;
    std::vector<veskKey> targets;
};

// One bsdiff version 1 block of 500,000 records with 16-byte keys, no e-spec table.
const Index& GetIndex() {
    static Index ix = [] {
        Index ix;
        std::mt19937_64 rng(3);
        std::vector<unsigned char> block;
        // Lowest byte first, the reverse of Put.
        auto le = [&](uint64_t v, unsigned n) {
            for (unsigned i = 0; i < n; ++i) block.push_back(uint8_t(v >> (8 * i)));
        };
        le(kRecords, 4);
        block.push_back(16);
        for (uint32_t i = 0; i < kRecords; ++i) {
            // In the record's order: source key, patch key, target key. Only the target goes into
            // targets, as lookups are made by it.
            veskKey k[3];
            for (auto& key : k)
                for (int b = 0; b < 16; b += 8) {
                    uint64_t r = rng();
                    std::memcpy(key.bytes + b, &r, 8);
                }
            block.insert(block.end(), k[0].bytes, k[0].bytes + 16);
            le(100, 4);
            block.insert(block.end(), k[1].bytes, k[1].bytes + 16);
            le(200, 4);
            le(300, 4);
            block.insert(block.end(), k[2].bytes, k[2].bytes + 16);
            ix.targets.push_back(k[2]);
        }
        // The 14 bytes of fixed fields, the 4-byte block count and 8 bytes for the one block's
        // entry: 26, which is where the block starts.
        const uint32_t header = 14 + 4 + 8;
        std::vector<unsigned char>& b = ix.bytes;
        auto put = [&](uint64_t v, unsigned n) {
            for (unsigned i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
        };
        put(header, 4);
        put(0, 4);
        put(0, 4);
        put(0, 2);
        put(1, 4);
        put(2, 4);
        put(block.size(), 4);
        b.insert(b.end(), block.begin(), block.end());
        // Shuffled so that lookups do not follow the order in which the records are stored.
        std::shuffle(ix.targets.begin(), ix.targets.end(), std::mt19937(9));
        return ix;
    }();
    return ix;
}

struct Key9 {
    // Hashes the first 9 bytes only. Eq9 must compare the same 9, or keys it calls equal could
    // land in different buckets.
    size_t operator()(const veskKey& k) const { return ocMurmurHashData32(k.bytes, 9, 0); }
};
struct Eq9 {
    bool operator()(const veskKey& a, const veskKey& b) const { return std::memcmp(a.bytes, b.bytes, 9) == 0; }
};

void BM_PatchIndex_Initialize(benchmark::State& state) {
    const Index& ix = GetIndex();
    for (auto _ : state) {
        // The reader is created and destroyed inside the loop, so the time includes freeing what
        // Initialize built, as it does for the map below.
        veskPatchIndexBinaryReader reader;
        veskPatchIndexParams params{{}, ix.bytes.data(), uint32_t(ix.bytes.size()), 0};
        if (reader.Initialize(params) != veskSuccess) std::abort();
        benchmark::DoNotOptimize(reader.GetBSDiffRecordCount());
    }
}

void BM_Reference_UnorderedMapInsert(benchmark::State& state) {
    const Index& ix = GetIndex();
    for (auto _ : state) {
        std::unordered_map<veskKey, veskFileBsDiffPatchRecord, Key9, Eq9> map;
        // Skips the 26 header bytes and the block's own 5, a record count and a key size.
        const unsigned char* p = ix.bytes.data() + 26 + 5;
        // A record is 16 + 4 + 16 + 4 + 4 + 16 = 60 bytes, with the target key at 44. Fields are
        // copied out with memcpy because they are not aligned.
        for (uint32_t i = 0; i < kRecords; ++i, p += 60) {
            veskFileBsDiffPatchRecord r{};
            std::memcpy(r.sourceKey.bytes, p, 16);
            std::memcpy(&r.sourceDecodedSize, p + 16, 4);
            std::memcpy(r.patchKey.bytes, p + 20, 16);
            veskKey target;
            std::memcpy(target.bytes, p + 44, 16);
            map.emplace(target, r);
        }
        benchmark::DoNotOptimize(map.size());
    }
}

void BM_PatchIndex_Find(benchmark::State& state) {
    const Index& ix = GetIndex();
    // Static, because the library may call this function several times while it settles the
    // iteration count; the index is then parsed only once.
    static veskPatchIndexBinaryReader* reader = [&] {
        auto* r = new veskPatchIndexBinaryReader;
        veskPatchIndexParams params{{}, ix.bytes.data(), uint32_t(ix.bytes.size()), 0};
        r->Initialize(params);
        return r;
    }();
    size_t i = 0;
    // The modulo wraps back to the first target after 500,000 lookups.
    for (auto _ : state) benchmark::DoNotOptimize(reader->FindBSDiffRecord(ix.targets[i++ % kRecords]));
}

void BM_Reference_UnorderedMapFind(benchmark::State& state) {
    const Index& ix = GetIndex();
    static auto* map = [&] {
        // Holds an int instead of the patch record, so its nodes are smaller than those of the
        // insert benchmark.
        auto* m = new std::unordered_map<veskKey, int, Key9, Eq9>;
        for (const veskKey& k : ix.targets) m->emplace(k, 1);
        return m;
    }();
    size_t i = 0;
    for (auto _ : state) {
        auto it = map->find(ix.targets[i++ % kRecords]);
        benchmark::DoNotOptimize(it);
    }
}

}  // namespace

BENCHMARK(BM_FileManifest_GetFileInfoAllPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_MapAllPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchIndex_Initialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_UnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchIndex_Find);
BENCHMARK(BM_Reference_UnorderedMapFind);
BENCHMARK_MAIN();
