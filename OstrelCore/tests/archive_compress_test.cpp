// Block compression against the fixture encoders and python's zlib: every method reads back equal,
// and damaged or oversized blocks fail without touching memory outside their buffers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/SFile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Ostrel::Strova::CompressionAlgorithm;

// The returned prefix ends in a space so that Tool can append the subcommand and its arguments
// directly.
std::string Blocks() { return "python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_blocks.py "; }

// Non-zero bytes are drawn from the seven letters 'a' to 'g', so zeros come only from zeroPercent,
// and 0 gives data with no zero at all. The standard fixes the output of mt19937, so a seed gives
// the same bytes on every platform.
Bytes Sample(size_t n, uint32_t seed, int zeroPercent) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<int>(rng() % 100) < zeroPercent ? 0 : static_cast<uint8_t>(rng() % 7 + 'a');
    return b;
}

// Uses the full byte range with no pattern, which leaves neither repeats nor a small alphabet for
// a compressor to exploit.
Bytes Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The result of Pack. After a failed compression ok is false and bytes is empty.
struct Compressed {
    Bytes bytes;
    bool needsChecksum = false;
    bool ok = false;
};

Compressed Pack(const Bytes& in, std::vector<CompressionAlgorithm> list) {
    Compressed c;
    // The capacity is one byte more than the input. The length variable carries that capacity in
    // and the size of the finished block out.
    c.bytes.assign(in.size() + 1, 0xCC);
    uint32_t length = static_cast<uint32_t>(c.bytes.size());
    c.ok = System_SComp::Compress(c.bytes.data(), &length, &c.needsChecksum, in.data(),
                                  static_cast<uint32_t>(in.size()), static_cast<uint32_t>(list.size()), list.data());
    // Emptying the buffer on failure keeps the 0xCC filler from being taken for compressed data.
    c.bytes.resize(c.ok ? length : 0);
    return c;
}

// Sixteen guard bytes of 0xEE follow the room that the decoder is told about. False stands for a
// refused block as well as for a successful decode that changed a guard byte.
bool Unpack(const Bytes& block, size_t expected, Bytes* out) {
    out->assign(expected + 16, 0xEE);
    uint32_t length = static_cast<uint32_t>(expected);
    if (!System_SComp::Decompress(out->data(), &length, block.data(), static_cast<uint32_t>(block.size())))
        return false;
    // Nothing past the expected length is written.
    for (size_t i = expected; i < out->size(); ++i)
        if ((*out)[i] != 0xEE) return false;
    // Cutting to the reported length makes a caller's comparison check the decoded size along with
    // the content.
    out->resize(length);
    return true;
}

// Both helpers go through the same two files, "in" and "out", so each call overwrites the previous
// exchange and returns its result by value.
class BlockCodecs : public archivetest::ArchiveDir {
protected:
    // A value-returning function cannot use the ASSERT macros, so a failing tool is recorded with
    // EXPECT and the test goes on with whatever was read.
    Bytes Tool(const std::string& args, const Bytes& input) {
        WriteText(Path("in"), std::string(input.begin(), input.end()));
        EXPECT_EQ(Run(Blocks() + args + " '" + Path("in") + "' '" + Path("out") + "'"), 0) << args;
        const std::string s = ReadText(Path("out"));
        return Bytes(s.begin(), s.end());
    }
    // Returns the bare zlib stream. A caller has to put the method byte 0x02 in front before
    // Unpack can read it.
    Bytes PythonZlib(const Bytes& input, int level) {
        WriteText(Path("in"), std::string(input.begin(), input.end()));
        const std::string cmd =
            "python3 -c \"import zlib,sys; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],"
            "'rb').read()," +
            std::to_string(level) + "))\" '" + Path("in") + "' '" + Path("out") + "'";
        EXPECT_EQ(Run(cmd), 0);
        const std::string s = ReadText(Path("out"));
        return Bytes(s.begin(), s.end());
    }
};

// The 36 bytes are a 4-byte big-endian size (0x1000 is 4096) and 32 control bytes. A zero run's
// control holds its length minus 3, so 31 times 0x7F covers 31 * 130 = 4030 zeros and 0x3F covers
// the last 63 + 3 = 66.
TEST_F(BlockCodecs, FourThousandZerosMakeThirtySixBytesOfRLEZero) {
    const Bytes zeros(4096, 0);
    Bytes out(4096);
    // The capacity going in is one byte below the input size, and the call replaces it with the
    // number of bytes produced.
    uint32_t length = 4095;
    System_SComp::RLEZeroCompress(out.data(), &length, zeros.data(), 4096, nullptr, 0);
    ASSERT_EQ(length, 36u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0x10, 0}));
    for (int i = 4; i < 35; ++i) EXPECT_EQ(out[i], 0x7F) << i;
    EXPECT_EQ(out[35], 0x3F);

    // Through Compress the same 36 bytes get a leading method byte, hence 37. The checksum flag is
    // set here, while the deflate blocks further down leave it clear; a zlib stream ends in its
    // own Adler-32.
    const Compressed c = Pack(zeros, {{0x20, 0}});
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.bytes.size(), 37u);
    EXPECT_EQ(c.bytes[0], 0x20);
    EXPECT_TRUE(c.needsChecksum);
    Bytes back;
    ASSERT_TRUE(Unpack(c.bytes, 4096, &back));
    EXPECT_EQ(back, zeros);
}

TEST_F(BlockCodecs, RLEZeroMatchesTheFixtureEncoderAndReadsBack) {
    // The sizes sit around the limits of one control byte: 128 literals or 130 zeros. So 129
    // literals need a second control, 300 split into 128 + 128 + 44, and 133 zeros leave exactly
    // 3, the shortest run, after a full one.
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"two zeros stay in the literal", {'a', 0, 0, 'b', 'c', 'd', 'e', 'f'}},
        {"three zeros split it", {'a', 0, 0, 0, 'b', 'c', 'd', 'e'}},
        {"129 literals", Sample(129, 1, 0)},
        {"300 literals", Sample(300, 2, 0)},
        {"sparse", Sample(5000, 3, 80)},
        {"zeros 131", Bytes(131 + 4, 0)},
        {"zeros 133 then data", [] { Bytes b(133, 0); b.insert(b.end(), {1, 2, 3, 4, 5}); return b; }()},
        {"ends with one non-zero", {0, 0, 0, 0, 0, 0, 7}},
        {"ends with zeros", {9, 9, 9, 9, 9, 0, 0}},
    };
    for (const Case& c : cases) {
        const Bytes expected = Tool("rlezero", c.input);
        // RLE can lengthen its input by the size header and the controls, so the buffer is well
        // above the input size.
        Bytes out(c.input.size() * 2 + 16);
        uint32_t length = static_cast<uint32_t>(out.size());
        System_SComp::RLEZeroCompress(out.data(), &length, c.input.data(), static_cast<uint32_t>(c.input.size()),
                                      nullptr, 0);
        out.resize(length);
        EXPECT_EQ(out, expected) << c.name;
        Bytes back(c.input.size());
        uint32_t n = static_cast<uint32_t>(back.size());
        // Decoding starts from the fixture encoder's bytes, which ties the reader to the format
        // and not just to this library's own writer.
        ASSERT_TRUE(System_SComp::RLEZeroDecompress(back.data(), &n, expected.data(),
                                                    static_cast<uint32_t>(expected.size())))
            << c.name;
        back.resize(n);
        EXPECT_EQ(back, c.input) << c.name;
    }
    // Three zeros between literals: literal, a zero run of control 0x00, literal.
    const Bytes split = Tool("rlezero", {'a', 0, 0, 0, 'b', 'c', 'd', 'e'});
    // The header says 8 bytes. A literal control is 0x80 plus the count minus 1, so 0x80 takes one
    // byte and 0x83 takes four: 1 + 3 + 4 = 8.
    EXPECT_EQ(split, (Bytes{0, 0, 0, 8, 0x80, 'a', 0x00, 0x83, 'b', 'c', 'd', 'e'}));
}

TEST_F(BlockCodecs, ZlibSectorsInflateEqualToPythonsAndTheWindowFollowsTheSize) {
    const Bytes text = Sample(16384, 7, 10);
    for (int level : {1, 6, 9}) {
        Bytes block{0x02};
        const Bytes z = PythonZlib(text, level);
        block.insert(block.end(), z.begin(), z.end());
        Bytes back;
        ASSERT_TRUE(Unpack(block, text.size(), &back)) << level;
        EXPECT_EQ(back, text);
    }
    // The parameter affects only the compressing side. The block starts with 0x02 for each value,
    // and Unpack is not told which one was used.
    for (uint8_t parameter : {1, 2, 0}) {
        const Compressed c = Pack(text, {{0x02, parameter}});
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.bytes[0], 0x02);
        EXPECT_FALSE(c.needsChecksum);
        Bytes back;
        ASSERT_TRUE(Unpack(c.bytes, text.size(), &back));
        EXPECT_EQ(back, text);
    }
    // The result is the exponent of the smallest power of two that holds the size: 300 needs 512,
    // which is 9 bits, and 16385 just passes 16384 and needs 15, the largest window zlib has.
    EXPECT_EQ(System_SComp::ZlibWindowBits(256), 8);
    EXPECT_EQ(System_SComp::ZlibWindowBits(300), 9);
    EXPECT_EQ(System_SComp::ZlibWindowBits(16384), 14);
    EXPECT_EQ(System_SComp::ZlibWindowBits(16385), 15);
}

TEST_F(BlockCodecs, ListsPickTheShortestAndRefuseWhatTheyCannotRun) {
    const Bytes sparse = Sample(8192, 11, 70);
    // RLEZero first, then deflate of its output.
    const Compressed both = Pack(sparse, {{0x22, 1}});
    ASSERT_TRUE(both.ok);
    EXPECT_EQ(both.bytes[0], 0x22);
    Bytes back;
    ASSERT_TRUE(Unpack(both.bytes, sparse.size(), &back));
    EXPECT_EQ(back, sparse);

    // Which entry wins is left open. The checks only demand a block no longer than two of the
    // candidates packed alone, and that it reads back.
    const Compressed best = Pack(sparse, {{0x20, 0}, {0x22, 1}, {0x02, 1}});
    ASSERT_TRUE(best.ok);
    EXPECT_LE(best.bytes.size(), Pack(sparse, {{0x20, 0}}).bytes.size());
    EXPECT_LE(best.bytes.size(), both.bytes.size());
    ASSERT_TRUE(Unpack(best.bytes, sparse.size(), &back));
    EXPECT_EQ(back, sparse);

    // Nothing shortens noise: stored raw at its own length, and read back as a copy.
    const Bytes noise = Noise(1000, 5);
    // A raw result has no method byte, so 1000 bytes in are 1000 bytes out. The block itself says
    // nothing about being raw; the reader can tell only from its length being equal to the
    // expected size.
    const Compressed raw = Pack(noise, {{0x02, 1}, {0x20, 0}, {0x08, 0}});
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.bytes, noise);
    EXPECT_TRUE(raw.needsChecksum);
    ASSERT_TRUE(Unpack(raw.bytes, noise.size(), &back));
    EXPECT_EQ(back, noise);

    // Each refusal leaves the method value itself as the last error, so 0x12 is expected both in
    // the list and from SFileGetLastError.
    struct Refusal {
        uint8_t method;
        const char* text;
    } refusals[] = {
        {0x12, "System_SComp::Compress - Lzma compression isn't enabled"},
        {0x10, "System_SComp::Compress - Unrecognized Compression Type"},
        {0x30, "System_SComp::Compress - Unrecognized Compression Type"},
        {0x41, "System_SComp::Compress - Unrecognized Compression Type"},
    };
    // The first entry, 0x02, can compress this sample, yet one method that cannot run fails the
    // whole call and no block comes back.
    for (const Refusal& r : refusals) {
        // Even after an earlier entry gained.
        EXPECT_FALSE(Pack(sparse, {{0x02, 1}, {r.method, 0}}).ok) << int(r.method);
        EXPECT_EQ(LastStackText(), r.text);
        EXPECT_EQ(SFileGetLastError(), r.method);
    }
}

TEST_F(BlockCodecs, ImplodedBlocksOfEveryFormExplodeEqual) {
    // Five repeated words give the encoder matches to refer back to, and the occasional random
    // byte adds literals outside the words' alphabet.
    const Bytes text = [] {
        Bytes b;
        const std::string words[] = {"ember ", "quill ", "lattice ", "mossy ", "vane "};
        std::mt19937 rng(3);
        while (b.size() < 6000) {
            const std::string& w = words[rng() % 5];
            b.insert(b.end(), w.begin(), w.end());
            if (rng() % 9 == 0) b.push_back(static_cast<uint8_t>(rng()));
        }
        return b;
    }();
    // The two numbers are the stream's header bytes: whether literals are coded, and the
    // dictionary size, where 4, 5 and 6 mean 1024, 2048 and 4096 bytes. The text of at least 6000
    // bytes is longer than the largest dictionary.
    for (int coded : {0, 1})
        for (int dict : {4, 5, 6}) {
            const std::string form = std::to_string(coded) + " " + std::to_string(dict);
            const Bytes imploded = Tool("implode " + form, text);
            Bytes out(text.size());
            uint32_t length = static_cast<uint32_t>(out.size());
            ASSERT_TRUE(System_SComp::PkwareDecompress(out.data(), &length, imploded.data(),
                                                       static_cast<uint32_t>(imploded.size())))
                << form;
            out.resize(length);
            EXPECT_EQ(out, text) << form;

            // The same stream is decoded again through Decompress, which picks the method from the
            // leading 0x08.
            Bytes block{0x08};
            block.insert(block.end(), imploded.begin(), imploded.end());
            Bytes back;
            ASSERT_TRUE(Unpack(block, text.size(), &back)) << form;
            EXPECT_EQ(back, text) << form;

            // One byte short of room, or the stream cut: failure, not an overrun.
            Bytes small(text.size() - 1);
            // The length is both input and output, so it has to be loaded again before each call.
            length = static_cast<uint32_t>(small.size());
            EXPECT_FALSE(System_SComp::PkwareDecompress(small.data(), &length, imploded.data(),
                                                        static_cast<uint32_t>(imploded.size())));
            length = static_cast<uint32_t>(out.size());
            out.resize(text.size());
            EXPECT_FALSE(System_SComp::PkwareDecompress(out.data(), &length, imploded.data(),
                                                        static_cast<uint32_t>(imploded.size() / 2)));
        }
}

TEST_F(BlockCodecs, DamagedBlocksFailInsideTheirBuffers) {
    Bytes back;
    // Longer than the output, and empty: the size error.
    EXPECT_FALSE(Unpack(Bytes(20, 1), 10, &back));
    // The numbers in the message are the expected size and then the block size.
    EXPECT_NE(LastStackText().find("Decompress - size error 10 20"), std::string::npos) << LastStackText();
    EXPECT_FALSE(Unpack(Bytes{}, 10, &back));
    EXPECT_NE(LastStackText().find("size error"), std::string::npos);

    EXPECT_FALSE(Unpack(Bytes{0x41, 1, 2}, 10, &back));
    EXPECT_EQ(LastStackText(), "System_SComp::Decompress - Unrecognized Compression Type");

    const Bytes text = Sample(4000, 9, 20);
    Compressed z = Pack(text, {{0x02, 1}});
    ASSERT_TRUE(z.ok);
    Bytes corrupt = z.bytes;
    // XOR with a non-zero value always changes the byte. Damage that still decodes as deflate is
    // caught by the Adler-32 at the end of the zlib stream.
    corrupt[corrupt.size() / 2] ^= 0x5A;
    EXPECT_FALSE(Unpack(corrupt, text.size(), &back));
    // A deflate stream that inflates past the expected size.
    EXPECT_FALSE(Unpack(z.bytes, text.size() - 1, &back));

    // In the first case the header announces 0x1000 = 4096 bytes for a capacity of 100. In the
    // second the control 0xFF announces 128 literals while only three bytes follow.
    struct Rle {
        const char* name;
        Bytes block;
        size_t expected;
    } rle[] = {
        {"header beyond the capacity", {0x20, 0, 0, 0x10, 0, 0x7F, 0x7F}, 100},
        {"literal run past the input", {0x20, 0, 0, 0, 20, 0xFF, 1, 2, 3}, 20},
        {"header only", {0x20, 0, 0, 0, 3}, 3},
    };
    for (const Rle& c : rle) EXPECT_FALSE(Unpack(c.block, c.expected, &back)) << c.name;

    // Explode: a bad header, and a reference before the start of the output.
    EXPECT_FALSE(Unpack(Bytes{0x08, 2, 4, 0, 0, 0}, 10, &back));
    // The header 0, 4 is valid here. The set low bit of 0x01 then starts a reference while nothing
    // has been written, so any distance points before the output.
    EXPECT_FALSE(Unpack(Bytes{0x08, 0, 4, 0x01, 0, 0, 0}, 10, &back));
}

}  // namespace
