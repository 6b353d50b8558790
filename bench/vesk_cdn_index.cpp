// CDN indexes: merging 300 archive indexes of 20,000 elements against sorting the same elements
// with std::sort and hashing the 4 KiB blocks; a disk-backed sorted batch of 100,000 lookups against
// reading each needed block once with pread and scanning it.
#include <benchmark/benchmark.h>
#include <oc/md5.h>
#include "download/cdn_index.h"
#include "download/cdn_index_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The numbers are kept in host byte order here and become big-endian only when Build or the
// reference writer passes them through Put32.
struct Element {
    unsigned char key[16];
    uint32_t size;
    uint32_t offset;
};

// Compares keys as unsigned bytes from the first byte on. Build records the last key of each block
// as its largest, and the forward block walk in PreadAndScan relies on that, so elements must be
// sorted by this order first.
bool KeyLess(const Element& a, const Element& b) {
    return std::memcmp(a.key, b.key, 16) < 0;
}

void Md5(const void* p, size_t n, unsigned char out[16]) {
    ocMD5 md5;
    md5.Data(p, n);
    ocHash128 h;
    md5.Done(h);
    std::memcpy(out, h.bytes, 16);
}

// Writes the high byte first: 0x01020304 becomes 01 02 03 04 on any host.
void Put32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Version 1, 4 KiB blocks, 16-byte keys, 4-byte sizes and offsets, 8-byte hashes.
Bytes Build(const std::vector<Element>& elements, veskKey& key) {
    // 4096 / 24 gives 170 elements per block. They fill 4080 bytes, and the last 16 bytes of a
    // block stay zero.
    const unsigned blockSize = 4096, elementSize = 24, perBlock = blockSize / elementSize;
    // Rounds up, so 20,000 elements need 118 blocks: 117 full ones and one with 110 elements.
    const size_t blocks = (elements.size() + perBlock - 1) / perBlock;
    // The layout is the blocks, a 16-byte last key per block, an 8-byte hash per block, the 8-byte
    // hash of those two tables, then the 20-byte footer. The zero fill matters, because block
    // padding and the still empty footer hash are both hashed as zeros.
    Bytes b(blocks * blockSize + blocks * (16 + 8) + 8 + 20, 0);
    unsigned char* toc = b.data() + blocks * blockSize;
    for (size_t i = 0; i < elements.size(); ++i) {
        unsigned char* e = b.data() + (i / perBlock) * blockSize + (i % perBlock) * elementSize;
        std::memcpy(e, elements[i].key, 16);
        Put32(e + 16, elements[i].size);
        Put32(e + 20, elements[i].offset);
        // The second condition records the last key of a final block that is not full.
        if (i % perBlock == perBlock - 1 || i + 1 == elements.size()) std::memcpy(toc + (i / perBlock) * 16, e, 16);
    }
    unsigned char h[16];
    for (size_t i = 0; i < blocks; ++i) {
        // The hash covers the whole 4096 bytes, padding included, and only the first 8 bytes of
        // the MD5 are kept.
        Md5(b.data() + i * blockSize, blockSize, h);
        std::memcpy(toc + blocks * 16 + i * 8, h, 8);
    }
    // Covers the last keys and the block hashes together (16 + 8 bytes per block), so it can only
    // run once both tables are filled.
    Md5(toc, blocks * 24, h);
    std::memcpy(toc + blocks * 24, h, 8);
    unsigned char* f = b.data() + b.size() - 20;
    const uint32_t count = uint32_t(elements.size());
    f[0] = 1;
    f[3] = 4;
    f[4] = 4;
    f[5] = 4;
    f[6] = 16;
    f[7] = 8;
    // The count goes in as the host stores it, unlike the big-endian numbers inside the elements.
    std::memcpy(f + 8, &count, 4);
    // The footer is hashed with its last 8 bytes still zero, and the result then goes into those
    // bytes. Every other footer field has to be set before this.
    Md5(f, 20, h);
    std::memcpy(f + 12, h, 8);
    // The key is the MD5 of the last 28 bytes, the table hash and the finished footer. This closes
    // a chain: the key covers the table hash, that covers the block hashes, and those cover the
    // elements.
    Md5(b.data() + b.size() - 28, 28, key.bytes);
    return b;
}

// The same seed gives the same elements on every run. The result is unsorted, so callers sort it
// before Build.
std::vector<Element> Random(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Element> v(n);
    for (auto& e : v) {
        uint64_t a = rng(), c = rng();
        std::memcpy(e.key, &a, 8);
        std::memcpy(e.key + 8, &c, 8);
        e.size = uint32_t(rng());
        e.offset = uint32_t(rng());
    }
    return v;
}

// Holds the same data in two forms: the sorted elements for the sorting reference and the loaded
// indexes for the merger.
struct Archives {
    std::vector<std::vector<Element>> elements;
    std::vector<veskCdnIndex> indexes;
    Archives() : elements(300), indexes(300) {
        for (unsigned i = 0; i < 300; ++i) {
            elements[i] = Random(20000, i + 1);
            std::sort(elements[i].begin(), elements[i].end(), KeyLess);
            veskKey key;
            Bytes b = Build(elements[i], key);
            if (indexes[i].InitializeFromBuffer(key, b.data(), uint32_t(b.size())) != veskSuccess) std::abort();
        }
    }
};

// Built on the first call and shared by both merge benchmarks. They call it before their timed
// loop, so the set-up is not measured.
Archives& Inputs() {
    static Archives a;
    return a;
}

void BM_Merge300Indexes(benchmark::State& state) {
    Archives& a = Inputs();
    veskCdnIndexMerger merger;
    for (auto _ : state) {
        if (merger.MergeIndices(a.indexes.data(), 300, nullptr) != veskSuccess) state.SkipWithError("merge");
        uint32_t size;
        veskKey key;
        benchmark::DoNotOptimize(merger.GetGeneratedData(size, key));
    }
    state.SetItemsProcessed(state.iterations() * 6000000);
}
BENCHMARK(BM_Merge300Indexes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the same 6,000,000 elements sorted, written as 26-byte group elements into 4 KiB
// blocks and each block hashed.
void BM_SortAndHashReference(benchmark::State& state) {
    Archives& a = Inputs();
    struct Tagged {
        Element e;
        uint32_t archive;
    };
    std::vector<Tagged> all;
    all.reserve(6000000);
    // 4096 / 26 gives 157 elements per block. 6,000,000 elements fill 38,216 blocks and leave 88
    // for one more, which is the + 1.
    Bytes out((6000000 / 157 + 1) * 4096);
    for (auto _ : state) {
        // The refill is left out of the time, and it has to happen each round: without it, later
        // iterations would sort input that is already in order.
        state.PauseTiming();
        all.clear();
        for (uint32_t i = 0; i < 300; ++i)
            for (const auto& e : a.elements[i]) all.push_back({e, i});
        state.ResumeTiming();
        std::sort(all.begin(), all.end(), [](const Tagged& x, const Tagged& y) {
            const int c = std::memcmp(x.e.key, y.e.key, 16);
            // Equal keys are ordered by archive number, so the result does not depend on how
            // std::sort places ties.
            return c < 0 || (c == 0 && x.archive < y.archive);
        });
        size_t block = 0, at = 0;
        unsigned char h[16];
        for (size_t i = 0; i < all.size(); ++i) {
            unsigned char* p = out.data() + block * 4096 + at * 26;
            std::memcpy(p, all[i].e.key, 16);
            Put32(p + 16, all[i].e.size);
            // The archive number takes two big-endian bytes between size and offset: archive 299
            // is 01 2B.
            p[20] = uint8_t(all[i].archive >> 8);
            p[21] = uint8_t(all[i].archive);
            Put32(p + 22, all[i].e.offset);
            // A block is hashed when it holds 157 elements or when the input ends, so the short
            // last block is hashed too, with zeros after its 88 elements.
            if (++at == 157 || i + 1 == all.size()) {
                Md5(out.data() + block * 4096, 4096, h);
                ++block;
                at = 0;
            }
        }
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations() * 6000000);
}
BENCHMARK(BM_SortAndHashReference)->Unit(benchmark::kMillisecond)->Iterations(3);

struct DiskIndex {
    std::string dir;
    veskKey key;
    std::vector<Element> elements;
    std::vector<veskKey> lookups;  // 100,000 sorted keys of the index
    aioInstance* aio = nullptr;
    DiskIndex() {
        char tmpl[] = "/tmp/vesk_bench_cdnidx_XXXXXX";
        dir = mkdtemp(tmpl);
        elements = Random(2000000, 77);
        std::sort(elements.begin(), elements.end(), KeyLess);
        Bytes b = Build(elements, key);
        if (veskCdnIndexWriteFile(key, dir.c_str(), b.data(), uint32_t(b.size())) != veskSuccess) std::abort();
        std::mt19937 rng(5);
        std::vector<size_t> picks(100000);
        // A position can be drawn twice, so the lookups may hold the same key more than once.
        for (auto& p : picks) p = rng() % elements.size();
        // The elements are sorted by key, so sorting the positions also sorts the lookup keys.
        std::sort(picks.begin(), picks.end());
        for (size_t p : picks) {
            veskKey k;
            std::memcpy(k.bytes, elements[p].key, 16);
            lookups.push_back(k);
        }
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult r;
        aio = aioInstanceCreate(desc, &r);
    }
    // The index file goes before its folder, because rmdir removes only an empty directory.
    ~DiskIndex() {
        aioInstanceDestroy(aio);
        char path[1024];
        veskCdnIndexMakeFilePath(path, sizeof path, dir.c_str(), key);
        std::remove(path);
        rmdir(dir.c_str());
    }
};

DiskIndex& Disk() {
    static DiskIndex d;
    return d;
}

// Reads the file's parts synchronously for the load; the lookups read blocks through aio.
class SyncHandler : public veskCdnIndexReadHandler {
public:
    // Calls back before it returns, on the calling thread. A short read counts as a failure, just
    // like a read error.
    void ReadIndexFile(aioFile& file, const veskSpan& span, void* buffer, veskCdnIndexCallback callback,
                       void* context) override {
        ssize_t n = pread(file.fd, buffer, span.size, span.offset);
        callback(context, n == ssize_t(span.size) ? veskSuccess : veskUnknownFailure);
    }
};

void BM_DiskBackedLookupFiles(benchmark::State& state) {
    DiskIndex& d = Disk();
    std::vector<const veskKey*> ptrs;
    for (const auto& k : d.lookups) ptrs.push_back(&k);
    // A plain bool array, because std::vector<bool> packs its bits and cannot hand out a bool
    // pointer.
    std::unique_ptr<bool[]> found(new bool[ptrs.size()]);
    std::vector<uint64_t> offsets(ptrs.size());
    SyncHandler handler;
    veskCdnIndex index;
    // Starts as a failure, so a load whose callback never ran is not taken for a success.
    veskResult loaded = veskUnknownFailure;
    // The context is the address of loaded, which is read only after the call has returned.
    // SyncHandler answers within its own call, so no wait is needed here.
    if (index.StartInitializationFromDisk(d.aio, d.key, d.dir.c_str(), true, &handler,
                                          [](void* c, const veskResult& r) { *static_cast<veskResult*>(c) = r; },
                                          &loaded) != veskSuccess ||
        loaded != veskSuccess) {
        state.SkipWithError("load");
        return;
    }
    for (auto _ : state) {
        if (index.LookupFiles(ptrs.data(), 16, uint32_t(ptrs.size()), found.get(), offsets.data()) != veskSuccess)
            state.SkipWithError("lookup");
        benchmark::DoNotOptimize(offsets.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(ptrs.size()));
}
BENCHMARK(BM_DiskBackedLookupFiles)->Unit(benchmark::kMillisecond);

// The reference: pread each needed block once and scan it for the keys that fall in it.
template <bool Hash>
void PreadAndScan(benchmark::State& state) {
    DiskIndex& d = Disk();
    char path[1024];
    veskCdnIndexMakeFilePath(path, sizeof path, d.dir.c_str(), d.key);
    const int fd = open(path, O_RDONLY);
    // Must match the layout in Build: 2,000,000 elements give 11,765 blocks of up to 170.
    const size_t perBlock = 4096 / 24, blocks = (d.elements.size() + perBlock - 1) / perBlock;
    std::vector<unsigned char> lastKeys(blocks * 16), hashes(blocks * 8);
    // The last keys start right after the blocks and the hashes right after the keys. Both are
    // read before the timed loop, so only block reads are measured.
    if (pread(fd, lastKeys.data(), lastKeys.size(), off_t(blocks * 4096)) < 0) std::abort();
    if (pread(fd, hashes.data(), hashes.size(), off_t(blocks * 4096 + blocks * 16)) < 0) std::abort();
    std::vector<uint64_t> offsets(d.lookups.size());
    unsigned char block[4096];
    for (auto _ : state) {
        // No block has the number ~0, so the first lookup of each iteration always reads its
        // block.
        size_t b = 0, current = ~size_t(0);
        for (size_t k = 0; k < d.lookups.size(); ++k) {
            // The walk stops at the first block whose last key is not below the wanted key, the
            // only block that can hold it. It never steps back, which is why the lookups must be
            // sorted.
            const unsigned char* key = d.lookups[k].bytes;
            while (b < blocks && std::memcmp(&lastKeys[b * 16], key, 16) < 0) ++b;
            // The key lies beyond the last block, and so do all later ones, since they are no
            // smaller.
            if (b == blocks) break;
            // Neighbouring lookups often share a block, on average more than eight for each of the
            // 11,765, and the block is read only for the first of them.
            if (b != current) {
                if (pread(fd, block, 4096, off_t(b * 4096)) != 4096) std::abort();
                if (Hash) {
                    unsigned char h[16];
                    Md5(block, 4096, h);
                    if (std::memcmp(h, &hashes[b * 8], 8) != 0) std::abort();
                }
                current = b;
            }
            // The last block holds 120 elements, and this bound keeps the scan out of its zero
            // padding.
            const size_t n = std::min(perBlock, d.elements.size() - b * perBlock);
            offsets[k] = 0;
            for (size_t i = 0; i < n; ++i) {
                const unsigned char* e = block + i * 24;
                if (std::memcmp(e, key, 16) == 0) {
                    // Reverses Put32 for the offset at bytes 20 to 23, after the 16-byte key and
                    // the 4-byte size.
                    offsets[k] = (uint32_t(e[20]) << 24) | (uint32_t(e[21]) << 16) | (uint32_t(e[22]) << 8) | e[23];
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(offsets.data());
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * int64_t(d.lookups.size()));
}
void BM_PreadAndScanReference(benchmark::State& state) {
    PreadAndScan<false>(state);
}
void BM_PreadHashAndScanReference(benchmark::State& state) {
    PreadAndScan<true>(state);
}
BENCHMARK(BM_PreadAndScanReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadHashAndScanReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
