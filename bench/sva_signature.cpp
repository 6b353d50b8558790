// Strong signatures: 2048-bit modular powers with the public exponent 65537 and with a full-size
// private exponent against OpenSSL's BN_mod_exp on the same numbers, and stream verification of
// 256 MiB in memory against SHA-1 alone over the same bytes, and authentication of a 256 MiB
// archive file signed with a key made by openssl.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Ostrel/BigNum.h"
#include "Ostrel/Digest.h"
#include "Ostrel/SFile.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/Signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

// All numbers are stored lowest byte first, the order both libraries are given them in.
struct Operands {
    Bytes modulus, base, privateExponent, publicExponent;
};

const Operands& Numbers() {
    static const Operands o = [] {
        Operands x;
        // The fixed seed makes the operands the same on every run, so timings of different builds
        // compare like with like.
        std::mt19937 random(2048);
        auto fill = [&](Bytes& b, size_t n) {
            b.resize(n);
            for (uint8_t& v : b) v = static_cast<uint8_t>(random());
        };
        fill(x.modulus, 256);
        x.modulus[0] |= 1;      // odd, as an RSA modulus is
        x.modulus[255] |= 0x80;  // a full 2048 bits
        fill(x.base, 256);
        // With its top bit clear the base is below 2^2047, while the modulus is at least that, so
        // the base is already reduced.
        x.base[255] &= 0x7F;
        fill(x.privateExponent, 256);
        // The top bit makes the exponent a full 2048 bits long, whatever was drawn.
        x.privateExponent[255] |= 0x80;
        // 65537 is 0x010001. Only two of its bits are set, so a power needs few multiplications
        // beyond the squarings.
        x.publicExponent = {0x01, 0x00, 0x01};
        return x;
    }();
    return o;
}

// The operands are converted before the loop, so only the modular power itself is timed.
void Ours(benchmark::State& state, bool privateExponent) {
    const Operands& o = Numbers();
    const Bytes& e = privateExponent ? o.privateExponent : o.publicExponent;
    Ostrel::BigNum m, a, x, r;
    SBigFromBinary(m, o.modulus.data(), 256);
    SBigFromBinary(a, o.base.data(), 256);
    SBigFromBinary(x, e.data(), static_cast<uint32_t>(e.size()));
    for (auto _ : state) {
        SBigPowMod(r, a, x, m);
        benchmark::DoNotOptimize(r.Get());
    }
}

// Times OpenSSL on the operands Ours uses, then computes the power once more with SBigPowMod,
// outside the timed loop, and compares the two results.
void Reference(benchmark::State& state, bool privateExponent) {
    const Operands& o = Numbers();
    const Bytes& e = privateExponent ? o.privateExponent : o.publicExponent;
    BIGNUM* m = BN_lebin2bn(o.modulus.data(), 256, nullptr);
    BIGNUM* a = BN_lebin2bn(o.base.data(), 256, nullptr);
    BIGNUM* x = BN_lebin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    BIGNUM* r = BN_new();
    // One context serves all iterations, so its scratch numbers are not set up anew for each
    // power.
    BN_CTX* ctx = BN_CTX_new();
    for (auto _ : state) {
        BN_mod_exp(r, a, x, m, ctx);
        benchmark::DoNotOptimize(r);
    }
    // Both sides agree, so the two compute the same thing.
    Ostrel::BigNum om, oa, ox, orr;
    SBigFromBinary(om, o.modulus.data(), 256);
    SBigFromBinary(oa, o.base.data(), 256);
    SBigFromBinary(ox, e.data(), static_cast<uint32_t>(e.size()));
    SBigPowMod(orr, oa, ox, om);
    Bytes mine, theirs(256);
    SBigToBinaryArray(orr, &mine, false);
    // Pads a result whose high bytes are zero. The lowest byte comes first, so zeros added at the
    // end leave the value unchanged, and both sides have 256 bytes to compare.
    mine.resize(256);
    BN_bn2lebinpad(r, theirs.data(), 256);
    if (mine != theirs) state.SkipWithError("results differ");
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(x);
    BN_free(a);
    BN_free(m);
}

void BM_PowMod2048_E65537(benchmark::State& state) { Ours(state, false); }
void BM_BNModExp2048_E65537(benchmark::State& state) { Reference(state, false); }
void BM_PowMod2048_Private(benchmark::State& state) { Ours(state, true); }
void BM_BNModExp2048_Private(benchmark::State& state) { Reference(state, true); }
BENCHMARK(BM_PowMod2048_E65537)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BNModExp2048_E65537)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowMod2048_Private)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BNModExp2048_Private)->Unit(benchmark::kMillisecond);

constexpr uint32_t k_streamSize = 256u << 20;

// Filled once, four bytes per draw; the size is a multiple of four, so the last copy ends exactly
// at the end. The stream and SHA-1 benchmarks read these bytes, and SignedArchive uses them as
// filler.
const Bytes& Stream() {
    static const Bytes s = [] {
        Bytes b(k_streamSize);
        std::mt19937 random(256);
        for (size_t i = 0; i < b.size(); i += 4) {
            const uint32_t v = random();
            std::memcpy(&b[i], &v, 4);
        }
        return b;
    }();
    return s;
}

// In 64 KiB pieces, the way an archive is read.
void BM_VerifyStream256MiB(benchmark::State& state) {
    const Bytes& s = Stream();
    const Operands& o = Numbers();
    for (auto _ : state) {
        SSignatureData* v = nullptr;
        SSignatureVerifyStream_Begin(&v, 256, 3);
        // 256 MiB divides into exactly 4096 pieces of 64 KiB, so the fixed length never reads past
        // the end.
        for (size_t at = 0; at < s.size(); at += 65536) SSignatureVerifyStream_ProvideData(v, &s[at], 65536);
        // The modulus is random and belongs to no signature over these bytes. The result is
        // therefore only kept alive for the optimiser and not checked.
        benchmark::DoNotOptimize(SSignatureVerifyStream_Finish(v, o.modulus.data(), o.publicExponent.data()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k_streamSize);
}

void BM_SHA1_256MiB(benchmark::State& state) {
    const Bytes& s = Stream();
    for (auto _ : state) {
        Ostrel::Util::Digest<20> d;
        Ostrel::Util::SHA1::Hash(d, s.data(), k_streamSize);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k_streamSize);
}
BENCHMARK(BM_VerifyStream256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1_256MiB)->Unit(benchmark::kMillisecond);

// A writer archive whose header claims 256 MiB, filled to that size with the bytes above and signed
// here with a fresh openssl key; removed at exit.
struct SignedArchive {
    std::string dir, path;
    Bytes modulus, exponent;
    // Set by the constructor's last statement, so every early return leaves it false and the
    // benchmark reports an error instead of running.
    bool ready = false;

    SignedArchive() {
        char pattern[] = "/tmp/ostrel-bench-sign-XXXXXX";
        // dir is still empty here, which tells the destructor that there is nothing to delete.
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        path = dir + "/big.sva";
        const std::string tools = PARLON_SOURCE_DIR "/tools/sva_writer/";
        const std::string pem = dir + "/key.pem";
        // The steps are joined with &&, so the first one to fail stops the rest and gives a
        // non-zero status.
        const std::string make = "openssl genrsa -out '" + pem + "' 2048 2>/dev/null && python3 " + tools +
                                 "sva_bignum.py key '" + pem + "' '" + pem + ".bin' && python3 " + tools +
                                 "sva_writer.py archive '" + path + "' '" + dir + "/model.json' >/dev/null";
        if (std::system(make.c_str()) != 0) return;
        std::ifstream keyIn(pem + ".bin", std::ios::binary);
        const Bytes key((std::istreambuf_iterator<char>(keyIn)), std::istreambuf_iterator<char>());
        // The key file is 256 bytes of modulus, 4 of public exponent and 256 of private exponent,
        // 516 in all.
        if (key.size() != 516) return;
        modulus.assign(key.begin(), key.begin() + 256);
        exponent.assign(key.begin() + 256, key.begin() + 260);
        const Bytes privateExponent(key.begin() + 260, key.end());
        std::ifstream in(path, std::ios::binary);
        Bytes archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // At least 64 bytes are needed for the header fields read below. An archive above 256 MiB
        // would be cut by the resize and make the filler length wrap around.
        if (archive.size() < 64 || archive.size() > k_streamSize) return;
        const size_t written = archive.size();
        archive.resize(k_streamSize);
        std::memcpy(archive.data() + written, Stream().data() + written, k_streamSize - written);
        const uint32_t size = k_streamSize;
        // The archive ends with its tables: they move to the end of the 256 MiB.
        uint32_t hashPos, blockPos, hashCount, blockCount;
        std::memcpy(&hashPos, &archive[0x10], 4);
        std::memcpy(&blockPos, &archive[0x14], 4);
        std::memcpy(&hashCount, &archive[0x18], 4);
        std::memcpy(&blockCount, &archive[0x1C], 4);
        // Both tables are copied out before anything is written at the new place, so an overlap of
        // old and new positions could do no harm. Entries of either table take 16 bytes.
        const Bytes hashes(archive.begin() + hashPos, archive.begin() + hashPos + hashCount * 16);
        const Bytes blocks(archive.begin() + blockPos, archive.begin() + blockPos + blockCount * 16);
        // With 16 hash slots and 2 blocks, for example, the tables take 288 bytes: the hash table
        // starts at 268435168, the block table at 268435424, and that one ends at 268435456,
        // exactly 256 MiB.
        const uint32_t newHash = size - static_cast<uint32_t>(hashes.size() + blocks.size());
        const uint32_t newBlock = newHash + static_cast<uint32_t>(hashes.size());
        std::memcpy(&archive[newHash], hashes.data(), hashes.size());
        std::memcpy(&archive[newBlock], blocks.data(), blocks.size());
        std::memcpy(&archive[0x08], &size, 4);
        std::memcpy(&archive[0x10], &newHash, 4);
        std::memcpy(&archive[0x14], &newBlock, 4);
        Ostrel::Util::Digest<20> digest;
        // The digest covers the whole archive, header included, so the moved tables and the
        // patched header fields must be in place first. Changing a byte afterwards would
        // invalidate the signature.
        Ostrel::Util::SHA1::Hash(digest, archive.data(), k_streamSize);
        Bytes block;
        if (!SSignatureGenerate(digest, modulus.data(), 256, privateExponent.data(), 256, &block)) return;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        // The signature block goes after the 256 MiB that the header claims, and so lies outside
        // the bytes that were hashed.
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        ready = out.good();
    }
    ~SignedArchive() {
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

void BM_AuthenticateArchive256MiB(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count. As
    // a static, the archive and its key are made only once.
    static SignedArchive signedArchive;
    uint64_t h = 0;
    if (!signedArchive.ready || !SFileOpenArchive(signedArchive.path.c_str(), 0, 0, &h)) {
        state.SkipWithError("no signed archive");
        return;
    }
    for (auto _ : state) {
        int32_t result = 0;
        // The exponent is passed with 4 bytes, as the key file stores it, not with the 3 used for
        // the stream benchmark.
        SFileAuthenticateArchiveEx(h, &result, signedArchive.modulus.data(), 256, signedArchive.exponent.data(), 4,
                                   nullptr);
        // Any other result ends the run with an error, so a failed authentication is never
        // reported as a timing.
        if (result != 5) {
            state.SkipWithError("the archive did not authenticate");
            break;
        }
    }
    SFileCloseArchive(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * k_streamSize);
}
// One iteration hashes a whole file, hence milliseconds.
BENCHMARK(BM_AuthenticateArchive256MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
