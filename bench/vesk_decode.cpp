// Decoding a 256 MiB block-encoded file with MD5 verification, against the same work done with zlib
// and OpenSSL directly over the same blocks in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <vesk/encoding_header.h>
#include <zlib.h>
#include "codec/codec.h"
#include "codec/decoding.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// Encodes one generated source twice, as 'Z' blocks and as 'N' blocks, and times each encoded file
// through the library decoder and through a hand-written loop. Source, Zlib and Plain build their
// data on first use and keep it in function statics. The benchmark wrappers fetch it as a call
// argument, so building falls outside the timed loops. The MD5 helper hashes header and blocks
// while encoding and again in the reference loop.
void MD5(const unsigned char* data, size_t size, unsigned char* out) {
    EVP_Digest(data, size, out, nullptr, EVP_md5(), nullptr);
}

// A whole multiple of kBlock, giving 1024 full blocks and no short last one.
constexpr size_t kSize = 256u << 20;
constexpr size_t kBlock = 256u << 10;

// file is the header followed by the blocks back to back, so blocks[0].first is also the header's
// size.
struct Encoded {
    std::vector<unsigned char> file;
    veskKey eKey;
    std::vector<std::pair<size_t, size_t>> blocks;  // encoded offset and size of each block
};

const std::vector<unsigned char>& Source() {
    static std::vector<unsigned char> data = [] {
        // Text-like content: words from a small vocabulary with some noise, about 3:1 under zlib.
        std::vector<unsigned char> d(kSize);
        std::mt19937 rng(42);
        static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, "};
        size_t i = 0;
        while (i < kSize) {
            if (rng() % 16 == 0) {
                d[i++] = static_cast<unsigned char>(rng());
                continue;
            }
            const char* w = words[rng() % 7];
            for (; *w && i < kSize; ++w) d[i++] = static_cast<unsigned char>(*w);
        }
        return d;
    }();
    return data;
}

Encoded Encode(char codec) {
    const auto& src = Source();
    const unsigned count = unsigned(kSize / kBlock);
    std::vector<std::vector<unsigned char>> blocks(count);
    std::vector<veskEncodingHeader::BlockEntry> entries(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char* piece = src.data() + size_t(i) * kBlock;
        size_t written = 0;
        if (codec == 'Z') {
            size_t max;
            // Gets the same 9, 15 and false as the encode call below, so that max is the bound for
            // those settings.
            veskZLibGetMaxESize(9, 15, false, kBlock, max);
            blocks[i].resize(max);
            veskZLibEncode(blocks[i].data(), max, piece, kBlock, 9, 15, false, written, true);
        } else {
            // The extra byte is for the codec byte in front of the block's data.
            blocks[i].resize(kBlock + 1);
            veskUncompressedEncode(blocks[i].data(), kBlock + 1, piece, kBlock, written, true);
        }
        // Drops the unused tail, which would otherwise be copied into the file and shift the
        // blocks after it.
        blocks[i].resize(written);
        entries[i].decodedSize = kBlock;
        entries[i].encodedSize = uint32_t(written);
        // The hash covers the encoded bytes including the codec byte, and the reference loop
        // hashes the same span.
        MD5(blocks[i].data(), written, entries[i].hash);
    }
    Encoded e;
    const unsigned hs = veskEncodingHeaderGetSize(count, false);
    e.file.resize(hs);
    veskEncodingHeaderWrite(e.file.data(), entries.data(), count, nullptr);
    // The key is the MD5 of the header alone. The header carries the hash of each block, which
    // ties the blocks to the key.
    MD5(e.file.data(), hs, e.eKey.bytes);
    for (auto& b : blocks) {
        // Recorded before the insert, while file.size() is still the start of this block.
        e.blocks.emplace_back(e.file.size(), b.size());
        e.file.insert(e.file.end(), b.begin(), b.end());
    }
    return e;
}

const Encoded& Zlib() {
    static Encoded e = Encode('Z');
    return e;
}
const Encoded& Plain() {
    static Encoded e = Encode('N');
    return e;
}

void Vesk(benchmark::State& state, const Encoded& e) {
    // Works on a copy, so the shared static file is not itself passed to the decoder.
    std::vector<unsigned char> src = e.file, out(kSize);
    for (auto _ : state) {
        veskResult r = veskFileDecode(out.data(), out.size(), src.data(), src.size(), e.eKey, "b:256K*=z", 16,
                                      false, nullptr, nullptr, true);
        if (r != veskSuccess) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Compared after the loop to keep the check out of the measured time; out then holds the last
    // iteration's result.
    if (std::memcmp(out.data(), Source().data(), kSize) != 0) state.SkipWithError("wrong output");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// The same checks and decoding done directly: MD5 of the header and of every encoded block, then
// inflate (or copy) of every block.
void Reference(benchmark::State& state, const Encoded& e, bool inflateBlocks) {
    std::vector<unsigned char> out(kSize);
    unsigned char digest[16];
    for (auto _ : state) {
        MD5(e.file.data(), e.blocks[0].first, digest);
        benchmark::DoNotOptimize(digest);
        size_t at = 0;
        for (const auto& [offset, size] : e.blocks) {
            const unsigned char* block = e.file.data() + offset;
            MD5(block, size, digest);
            benchmark::DoNotOptimize(digest);
            if (inflateBlocks) {
                // uncompress reads n as the room available and overwrites it with the size
                // produced, so it is set afresh for each block.
                uLongf n = kBlock;
                uncompress(out.data() + at, &n, block + 1, uLong(size - 1));
            } else {
                std::memcpy(out.data() + at, block + 1, size - 1);
            }
            at += kBlock;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_VeskDecodeZlib(benchmark::State& s) {
    Vesk(s, Zlib());
}
void BM_ReferenceInflateMd5(benchmark::State& s) {
    Reference(s, Zlib(), true);
}
void BM_VeskDecodeUncompressed(benchmark::State& s) {
    Vesk(s, Plain());
}
void BM_ReferenceMemcpyMd5(benchmark::State& s) {
    Reference(s, Plain(), false);
}

}  // namespace

// Pairs run back to back so that each is compared with its reference under the same conditions.
BENCHMARK(BM_VeskDecodeZlib)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceInflateMd5)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_VeskDecodeUncompressed)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceMemcpyMd5)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_MAIN();
