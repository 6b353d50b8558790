/*
 * Checks RSA signature blocks in both directions against a Python tool: blocks generated here have
 * to verify there, and streams signed there have to verify here, whole or in pieces. The suite
 * makes two openssl keys once and its tests share them, the second serving as the wrong key. A
 * signed stream is the data followed by a 260-byte block, made of a 4-byte magic and a 256-byte
 * signature; streaming goes through Begin, ProvideData and Finish in that order. The remaining
 * tests use no generated key and cover the bare RSA arithmetic, the replaceable built-in key, the
 * key container and the crypto-API calls.
 */
#include "Ostrel/Signature.h"

#include "FileTestUtil.h"
#include "Ostrel/SFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// The build has to define PARLON_SOURCE_DIR as a string literal, since it is joined to the path by
// literal concatenation.
const std::string k_tool = PARLON_SOURCE_DIR "/tools/sva_writer/sva_bignum.py";

using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives no bytes, so a tool that wrote nothing shows up in a size
// check such as the one for 516.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the file is complete before a command-line tool reads it.
void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A key made by openssl for this run, with its parts as little-endian bytes.
struct Key {
    std::string pem;
    Bytes modulus, exponent, privateExponent;
};

class Signature : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; the tests only read the keys afterwards.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/ostrel_signature_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        s_dir = dir;
        for (int i = 0; i < 2; ++i) {
            Key& key = s_keys[i];
            key.pem = s_dir + "/key" + std::to_string(i) + ".pem";
            filetest::CommandOutput("openssl genrsa -out '" + key.pem + "' 2048 2>/dev/null");
            filetest::CommandOutput("python3 '" + k_tool + "' key '" + key.pem + "' '" + key.pem + ".bin'");
            const Bytes all = ReadFile(key.pem + ".bin");
            // The tool writes the modulus, the public exponent and the private exponent one after
            // the other: 256 + 4 + 256 = 516 bytes.
            ASSERT_EQ(all.size(), 516u);
            key.modulus.assign(all.begin(), all.begin() + 256);
            key.exponent.assign(all.begin() + 256, all.begin() + 260);
            key.privateExponent.assign(all.begin() + 260, all.end());
        }
    }
    // The ! makes use of the result, because GCC's unused-result warning is not silenced by a cast
    // to void alone.
    static void TearDownTestSuite() { (void)!std::system(("rm -rf '" + s_dir + "'").c_str()); }

    static std::string Path(const std::string& name) { return s_dir + "/" + name; }

    // Python's signed copy of the data (and name).
    static Bytes PythonSigned(const Key& key, const Bytes& data, const std::string& name = "") {
        WriteFile(Path("data"), data);
        // An empty name leaves the argument out altogether instead of passing an empty one. Each
        // call writes to the same two files, so the result is read back at once.
        filetest::CommandOutput("python3 '" + k_tool + "' sign '" + key.pem + "' '" + Path("data") + "' '" +
                                Path("signed") + "'" + (name.empty() ? "" : " '" + name + "'"));
        return ReadFile(Path("signed"));
    }

    // Feeds the stream in chunks, the last one shorter: 260 bytes by 64 are four chunks of 64 and
    // one of 4. piece must not be 0, or the loop would not advance.
    static bool VerifyInPieces(const Key& key, const Bytes& stream, uint32_t piece) {
        SSignatureData* state = nullptr;
        if (!SSignatureVerifyStream_Begin(&state, 256, 4)) return false;
        EXPECT_EQ(SSignatureVerifyStream_GetSignatureLength(state), 260u);
        for (size_t at = 0; at < stream.size(); at += piece) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, stream.size() - at));
            SSignatureVerifyStream_ProvideData(state, stream.data() + at, n);
        }
        // The key's bytes are needed only now, but their lengths were fixed in Begin, so they have
        // to be 256 and 4 bytes long. The state is not used after this call.
        return SSignatureVerifyStream_Finish(state, key.modulus.data(), key.exponent.data());
    }

    static std::string s_dir;
    static Key s_keys[2];
};

std::string Signature::s_dir;
Key Signature::s_keys[2];

// The standard fixes the output of mt19937, so a seed gives the same data in every run, although
// the keys are new each time.
Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

}  // namespace

TEST_F(Signature, GeneratedBlocksVerifyInPythonAndHere) {
    const Key& key = s_keys[0];
    // 0 signs an empty stream, 259 to 261 lie around the block's own length, and 100000 covers
    // many hash blocks.
    for (size_t size : {0u, 1u, 259u, 260u, 261u, 100000u}) {
        Bytes data = Random(size, static_cast<uint32_t>(size));
        Ostrel::Util::Digest<20> digest;
        Ostrel::Util::SHA1::Hash(digest, data.data(), static_cast<uint32_t>(data.size()));
        Bytes block;
        // Signing needs the digest and not the data, and pairs the modulus with the private
        // exponent; the checks below pair it with the public one.
        ASSERT_TRUE(SSignatureGenerate(digest, key.modulus.data(), 256, key.privateExponent.data(), 256, &block));
        ASSERT_EQ(block.size(), 260u);
        // The letters of SIGN in reverse, as a little-endian machine stores them from a 32-bit
        // value.
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), (Bytes{'N', 'G', 'I', 'S'}));
        // The block comes back by itself; putting it behind the data is what makes a signed
        // stream.
        data.insert(data.end(), block.begin(), block.end());
        WriteFile(Path("generated"), data);
        EXPECT_EQ(
            filetest::CommandOutput("python3 '" + k_tool + "' verify '" + key.pem + "' '" + Path("generated") + "'"),
            "valid\n")
            << size;
        EXPECT_TRUE(SSignatureVerify(data.data(), static_cast<uint32_t>(data.size()), key.modulus.data(), 256,
                                     key.exponent.data(), 4))
            << size;
    }
}

TEST_F(Signature, PythonBlocksVerifyInAnyPiecesAndFailWhenChanged) {
    const Key& key = s_keys[0];
    const Key& other = s_keys[1];
    // 63 and 64 lie on either side of the end of SHA-1's 64-byte block.
    for (size_t size : {0u, 63u, 64u, 5000u}) {
        const Bytes stream = PythonSigned(key, Random(size, 7 + static_cast<uint32_t>(size)));
        ASSERT_EQ(stream.size(), size + 260);
        Bytes appended = stream;
        // With one byte more, the last 260 bytes begin inside the block, at its G instead of its
        // N.
        appended.push_back(0);
        Bytes changed = stream;
        // For 5000 this flips a bit of byte 2500. For 0 it takes byte 4, the first one after the
        // magic.
        changed[size ? size / 2 : 4] ^= 0x01;  // a data byte, or the signature of an empty stream
        // Single bytes, then one hash block at a time, then everything in one call: the last piece
        // size is exactly the length of appended, the longest of the streams.
        for (uint32_t piece : {1u, 64u, static_cast<uint32_t>(stream.size() + 1)}) {
            EXPECT_TRUE(VerifyInPieces(key, stream, piece)) << size << " by " << piece;
            EXPECT_FALSE(VerifyInPieces(key, appended, piece)) << size << " by " << piece;
            EXPECT_FALSE(VerifyInPieces(key, changed, piece)) << size << " by " << piece;
            EXPECT_FALSE(VerifyInPieces(other, stream, piece)) << size << " by " << piece;
        }
    }
}

TEST_F(Signature, ShortStreamsBadMagicAndBadLengthsFail) {
    const Key& key = s_keys[0];
    Bytes stream = PythonSigned(key, Random(100, 3));
    // Shorter than a block.
    EXPECT_FALSE(SSignatureVerify(stream.data(), 259, key.modulus.data(), 256, key.exponent.data(), 4));
    // Byte 100 follows the data and is the N of the magic. Data and signature stay as they were,
    // so the magic alone has to cause the failure.
    stream[100] = 'X';
    EXPECT_FALSE(SSignatureVerify(stream.data(), static_cast<uint32_t>(stream.size()), key.modulus.data(), 256,
                                  key.exponent.data(), 4));
    // A pointer that is not null, to show that a refused Begin resets it; nothing here
    // dereferences it.
    SSignatureData* state = reinterpret_cast<SSignatureData*>(1);
    EXPECT_FALSE(SSignatureVerifyStream_Begin(&state, 20, 4));
    EXPECT_EQ(state, nullptr);
    EXPECT_FALSE(SSignatureVerifyStream_Begin(&state, 8193, 4));
    EXPECT_FALSE(SSignatureVerifyStream_Begin(&state, 256, 8193));
    ASSERT_TRUE(SSignatureVerifyStream_Begin(&state, 256, 4));
    // Ends a stream without a verdict and needs no key. Null is accepted as well.
    SSignatureNoVerifyStream_Finish(state);
    SSignatureNoVerifyStream_Finish(nullptr);
    Bytes block;
    EXPECT_FALSE(SSignatureGenerate(Ostrel::Util::Digest<20>{}, key.modulus.data(), 20, key.privateExponent.data(),
                                    256, &block));
}

TEST(SignatureRSA, ProcessWritesTheResultZeroFilled) {
    struct Row {
        Bytes modulus, exponent, in, out;
    };
    // All numbers are little-endian. In the first row the modulus is 0x0100, which leaves the
    // lowest input byte. In the second it is 0x0100F1 = 65777, larger than 125 = 0x7D, so nothing
    // is reduced. The last row keeps zero at zero in a buffer longer than the modulus.
    const Row rows[] = {
        {{0x00, 0x01}, {0x01}, {0x02, 0x01, 0xAA, 0xBB}, {0x02, 0x00, 0x00, 0x00}},  // 0xBBAA0102 mod 256
        {{0xF1, 0x00, 0x01}, {0x03}, {0x05, 0x00, 0x00}, {0x7D, 0x00, 0x00}},       // 5^3
        {{0x07}, {0x00}, {0x05, 0x09}, {0x01, 0x00}},                                // x^0
        {{0x11}, {0x02}, {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Row& row : rows) {
        Ostrel::Crypt::RSA rsa;
        rsa.Prepare(row.modulus.data(), static_cast<uint32_t>(row.modulus.size()), row.exponent.data(),
                    static_cast<uint32_t>(row.exponent.size()));
        Bytes buffer = row.in;
        // Works in place: the buffer is input and result, its length stays, and the high bytes the
        // result doesn't need become zero. Prepare has to come first, as it supplies the key.
        rsa.Process(buffer.data(), static_cast<uint32_t>(buffer.size()));
        EXPECT_EQ(buffer, row.out);
    }
}

TEST(SignatureRSA, BuiltInKeyIsAPublic2048BitKeyAndCanBeOverridden) {
    using namespace Ostrel::Strova;
    const VerificationKey key = BuiltInVerificationKey();
    ASSERT_EQ(key.modulusLength, 256u);
    ASSERT_EQ(key.exponentLength, 4u);
    // The bytes are little-endian, so 255 is the highest one; with its top bit set the modulus
    // uses all 2048 bits.
    EXPECT_GE(key.modulus[255], 0x80);
    // 0x00010001, that is 65537.
    EXPECT_EQ(Bytes(key.exponent, key.exponent + 4), (Bytes{0x01, 0x00, 0x01, 0x00}));
    const uint8_t modulus[3] = {1, 2, 3}, exponent[1] = {3};
    const VerificationKey mine{modulus, 3, exponent, 1};
    OverrideVerificationKeyForTesting(&mine);
    // Compares pointers, not bytes: the key in force points straight at the local array, which
    // therefore has to live until the override is lifted.
    EXPECT_EQ(BuiltInVerificationKey().modulus, modulus);
    // Null brings the built-in key back. Without it, later tests in this process would meet the
    // 3-byte key.
    OverrideVerificationKeyForTesting(nullptr);
    EXPECT_EQ(BuiltInVerificationKey().modulus, key.modulus);
}

TEST(SignatureKey, SetReplacesEveryPartAndGrowsPastTheInlineRoom) {
    System_SFile::DigitalSignatureKey key;
    const Bytes big(300, 0x42), small = {1, 2, 3};
    key.Set(small.data(), 3, big.data(), 300, small.data(), 3, "first");
    EXPECT_EQ(key.part1.Count(), 3u);
    EXPECT_EQ(key.part2.Count(), 300u);
    EXPECT_FALSE(key.part2.IsInline());
    EXPECT_EQ(key.part2[299], 0x42);
    // The sizes swap roles: part1 grows from 3 to 5 and no longer fits inline, while part2 shrinks
    // from 300 to 2 and returns to its inline room.
    key.Set(big.data(), 5, small.data(), 2, nullptr, 0, nullptr);
    EXPECT_EQ(key.part1.Count(), 5u);
    EXPECT_EQ(key.part1[4], 0x42);
    EXPECT_FALSE(key.part1.IsInline());
    EXPECT_EQ(key.part2.Count(), 2u);
    EXPECT_TRUE(key.part2.IsInline());
    EXPECT_EQ(key.part2[1], 2);
    // Null with length 0 empties the part, and a null name clears "first" instead of keeping it.
    EXPECT_EQ(key.part3.Count(), 0u);
    EXPECT_EQ(key.name, "");
}

TEST(SignatureKey, CryptoAuthenticationReportsNotAuthenticated) {
    // Starts at a value the call is not expected to write, so the check below shows that the
    // result is set even though the call fails.
    int32_t result = 5;
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(0, &result));
    EXPECT_EQ(result, Ostrel::Strova::kAuthNotVerified);
    EXPECT_EQ(SFileGetLastError(), 1244);
    EXPECT_EQ(filetest::LastErrorText(), "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    EXPECT_FALSE(SFileAuthenticateArchiveCrypto(0, nullptr));
    EXPECT_FALSE(System_SVASignature::SignFileCryptoAPI(1, "x"));
}
