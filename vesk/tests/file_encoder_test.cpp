// The one-shot and streaming encoders against each other, the decoders, and the independent python
// writer of tools/krne_fixtures; the encoders' own rules and failures.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "codec/file_encoder.h"

#include "support/fixtures.h"
#include "support/stream_feed.h"
#include "testlog.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

using streamfeed::Bytes;

namespace {

#ifdef PARLON_SANITIZE
// Largest input of the EveryForm runs. Sanitizer builds run much slower, so they get 4 MiB, which
// still fills sixteen 256K blocks.
constexpr size_t kLarge = 4u << 20;
#else
constexpr size_t kLarge = 64u << 20;
#endif

// Key lookup handed to the encoders and decoders. It knows one key id and returns false for
// others, which is how the refusal table reaches veskMissingEncryptionKey. The python writer must
// hold the same key, or the encrypted forms would differ in their bytes.
bool Keys(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    static const unsigned char known[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    if (std::memcmp(id.bytes, known, 8) != 0) return false;
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<unsigned char>(i);
    return true;
}

// Text with some noise: compresses, but not to nothing.
Bytes TextLike(size_t size, uint32_t seed) {
    static const char* words[] = {"kestrel ", "marsh ", "ember ", "lattice\n", "quill ", "harbor ", "tern, "};
    // The standard fixes the output sequence of mt19937, so the same size and seed give the same
    // bytes on every run.
    std::mt19937 rng(seed);
    Bytes d;
    d.reserve(size);
    while (d.size() < size) {
        if (rng() % 16 == 0) {
            d.push_back(static_cast<unsigned char>(rng()));
            continue;
        }
        // The size check inside the word loop may cut the last word short, so the result has
        // exactly the requested length, and size 0 gives an empty buffer.
        for (const char* w = words[rng() % 7]; *w && d.size() < size; ++w) d.push_back(static_cast<unsigned char>(*w));
    }
    return d;
}

// Mostly noise with runs of text: large inputs that zlib's highest level still gets through fast.
Bytes Mixed(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes d;
    // The last piece may run past size by up to 2047 bytes of text, so the reserve leaves room for
    // it and the final resize cuts it off.
    d.reserve(size + 4096);
    while (d.size() < size) {
        if (rng() % 8 == 0) {
            const Bytes t = TextLike(2048, rng());
            d.insert(d.end(), t.begin(), t.end());
        } else {
            for (int i = 0; i < 512; ++i) d.push_back(static_cast<unsigned char>(rng()));
        }
    }
    d.resize(size);
    return d;
}

struct Encoded {
    veskResult result = veskUnknownFailure;
    Bytes bytes;
    veskKey eKey{};
};

Encoded OneShot(const Bytes& input, const char* espec, bool frame) {
    Encoded e;
    void* out = nullptr;
    unsigned size = 0;
    e.result = veskFileEncode(input.data(), unsigned(input.size()), espec, out, size, e.eKey,
                              frame ? veskFileEncodeFlagFrame : veskFileEncodeFlagNone, Keys, nullptr);
    // Bytes are copied only on success and before the buffer is released, so a refused encode
    // leaves them empty, as PlainFramedAndRefusedForms checks.
    if (e.result == veskSuccess)
        e.bytes.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + size);
    veskFileEncodeFree(out);
    return e;
}

struct HeaderSink {
    Bytes bytes;
    unsigned calls = 0;
    size_t consumedBefore = 0;  // input consumed before the call that delivered the header
    static veskResult Take(void* context, const void* data, unsigned length) {
        auto* s = static_cast<HeaderSink*>(context);
        // Assigning replaces what was there, so a second delivery would overwrite the first
        // header, not extend it.
        s->bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
        ++s->calls;
        return veskSuccess;
    }
};

// Runs the streaming encoder and rebuilds the complete file from its two outputs: the header that
// arrives through the callback and the body collected by the feed. A failed Initialize returns
// early with no bytes.
Encoded Streamed(const Bytes& input, const char* espec, bool frame, const streamfeed::Options& o,
                 HeaderSink* sinkOut = nullptr) {
    Encoded e;
    HeaderSink sink;
    veskFileStreamEncoder enc;
    unsigned headerSize = 0;
    e.result = enc.Initialize(input.size(), espec, frame ? unsigned(veskFileStreamEncoder::FlagV2) : 0u,
                              HeaderSink::Take, &sink, &headerSize, Keys, nullptr, nullptr);
    if (e.result != veskSuccess) return e;
    streamfeed::Outcome run = streamfeed::Run(enc, input, o);
    e.result = run.result;
    // A run that reports success but leaves input unread is turned into a failure here, so callers
    // need to check only the result.
    if (e.result == veskSuccess && run.consumed != input.size()) e.result = veskUnknownFailure;
    e.bytes = sink.bytes;
    // The header goes in front of the body whenever it was delivered, because the one-shot form
    // returns both as one buffer and the two are compared byte for byte.
    e.bytes.insert(e.bytes.end(), run.output.begin(), run.output.end());
    e.eKey = fixtures::Md5(e.bytes.data(), e.bytes.size());
    // The key is worked out here, not taken from the encoder. For an unframed file with a header
    // it is the MD5 of the header alone; plain and framed files are hashed whole by the line
    // above.
    if (!sink.bytes.empty() && !frame) e.eKey = fixtures::Md5(sink.bytes.data(), sink.bytes.size());
    if (sinkOut) *sinkOut = sink;
    return e;
}

std::string TempPath(const char* tag) {
    static int n = 0;
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps parallel test runs apart, and the counter keeps calls within one
    // process apart.
    return std::string(tmp ? tmp : "/tmp") + "/vesk_fe_" + std::to_string(getpid()) + "_" + tag + std::to_string(n++);
}

void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Encoded Python(const Bytes& input, const char* espec, bool frame) {
    Encoded e;
    const std::string in = TempPath("in"), out = TempPath("out");
    WriteFile(in, input);
    // The single quotes stop the shell from expanding the braces and asterisks of the
    // specification. The writer gets 1 or 0 for the frame and the two paths, and prints the key as
    // 32 hex digits at the start of its first line.
    const std::string cmd = std::string("/usr/bin/python3 ") + PARLON_SOURCE_DIR +
                            "/tools/krne_fixtures/krne_fixtures.py encode '" + espec + "' " + (frame ? "1 " : "0 ") +
                            in + " " + out;
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = {};
    if (p && std::fgets(line, sizeof line, p)) e.eKey = fixtures::KeyFromHex(std::string(line, 32));
    // pclose gives the exit status and closes the stream, so the key line has to be read before
    // it. A failed popen or a nonzero exit both end as veskUnknownFailure.
    e.result = p && pclose(p) == 0 ? veskSuccess : veskUnknownFailure;
    e.bytes = fixtures::ReadFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return e;
}

// Decodes through the streaming decoder, which is told both sizes up front. The status goes to r,
// and a failed Initialize returns empty output.
Bytes StreamDecode(const Bytes& encoded, const veskKey& eKey, size_t decodedSize, const char* espec, bool v2,
                   const streamfeed::Options& o, veskResult& r) {
    veskFileStreamDecoder dec;
    r = dec.Initialize(eKey, decodedSize, encoded.size(), espec, 16, Keys, nullptr, nullptr, nullptr, v2);
    if (r != veskSuccess) return {};
    streamfeed::Outcome run = streamfeed::Run(dec, encoded, o);
    r = run.result;
    return run.output;
}

struct Case {
    const char* espec;
    bool frame;
};
// Covers whole-file forms, fixed-size blocks, blocks with content hashes (ich), content-defined
// blocks (**) and encryption both inside blocks and around the whole file. Only the last entry is
// framed.
const Case kCases[] = {
    {"n", false},
    {"z:{6,sva}", false},
    {"b:256K*=z", false},
    {"b:{16K=n,*=z}", false},
    {"b:{ich,256K*=z}", false},
    {"b:{64K**=z}", false},
    {"b:{256K*=e:{a1a2a3a4a5a6a7a8,1122334455667788,z}}", false},
    {"e:{a1a2a3a4a5a6a7a8,1122334455667788,z}", false},
    {"z", true},
};

}  // namespace

class EveryForm : public ::testing::TestWithParam<Case> {};

TEST_P(EveryForm, AgreesWithTheStreamTheDecodersAndThePythonWriter) {
    const Case c = GetParam();
    // The three middle sizes sit around one 256K block: a byte short of it, exactly full, and a
    // byte over, which forces a second block of one byte.
    const size_t sizes[] = {0, 1, (256u << 10) - 1, 256u << 10, (256u << 10) + 1, kLarge};
    uint32_t seed = 7;
    for (size_t size : sizes) {
        const Bytes input = size == kLarge ? Mixed(size, 9) : TextLike(size, uint32_t(size) + 3);
        {
            SCOPED_TRACE(std::string(c.espec) + (c.frame ? " framed" : "") + " size " + std::to_string(size));
            const Encoded one = OneShot(input, c.espec, c.frame);
            const bool blockForm = c.espec[0] == 'b';
            // This specification demands a first block of 16K, so the inputs of 0 and 1 bytes
            // cannot satisfy it and both encoders must refuse them.
            const bool fixedTooBig = std::string(c.espec) == "b:{16K=n,*=z}" && size < (16u << 10);
            if (fixedTooBig) {
                EXPECT_EQ(veskInvalidParameter, one.result);
                EXPECT_EQ(veskInvalidParameter, Streamed(input, c.espec, c.frame, {}).result);
                continue;
            }
            // A whole-file compression that does not shrink the input is refused by the one-shot form.
            if (one.result == veskBufferTooSmall && !blockForm && !c.frame && c.espec[0] != 'n') continue;
            ASSERT_EQ(veskSuccess, one.result);

            for (int round = 0; round < 2; ++round) {
                streamfeed::Options o;
                o.seed = ++seed;
                // The first round keeps the default limits of the feed, and the second caps input
                // pieces and output room at 4096 bytes. Large inputs skip the second, since 64 MiB
                // would take at least 16384 pieces.
                if (round == 1) o.maxPiece = o.maxRoom = 4096;
                if (round == 1 && size == kLarge) continue;
                const Encoded st = Streamed(input, c.espec, c.frame, o);
                ASSERT_EQ(veskSuccess, st.result) << "round " << round;
                ASSERT_EQ(one.bytes, st.bytes) << "round " << round;
                // Streamed hashes the bytes itself, so this also checks the key that the one-shot
                // encoder reported.
                EXPECT_EQ(one.eKey, st.eKey);
            }

            const Encoded py = Python(input, c.espec, c.frame);
            ASSERT_EQ(veskSuccess, py.result);
            EXPECT_EQ(one.bytes, py.bytes);
            EXPECT_EQ(one.eKey, py.eKey);

            // The plain form of an empty input has no bytes at all, so the one-shot decode is left
            // out for it. The streaming decode below still runs.
            if (!one.bytes.empty()) {
                // The extra byte gives back a real address even when size is 0; it is cut off
                // before the comparison. Decoding a copy keeps one.bytes unchanged for the
                // streaming rounds.
                Bytes copy = one.bytes, back(size + 1);
                // A framed file names its own encoding after the frame header, so it is decoded
                // here without a specification.
                const char* espec = c.frame ? nullptr : c.espec;
                EXPECT_EQ(veskSuccess, veskFileDecode(back.data(), size, copy.data(), copy.size(), one.eKey, espec, 16,
                                                      false, Keys, nullptr, true));
                back.resize(size);
                EXPECT_EQ(input, back);
            }
            for (int round = 0; round < 2; ++round) {
                streamfeed::Options o;
                o.seed = ++seed;
                if (round == 1) o.maxPiece = o.maxRoom = 1000;
                if (round == 1 && size == kLarge) continue;
                veskResult r;
                const Bytes back = StreamDecode(one.bytes, one.eKey, size, c.espec, c.frame, o, r);
                EXPECT_EQ(veskSuccess, r);
                EXPECT_EQ(input, back) << "round " << round;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileEncoder, EveryForm, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    // GoogleTest accepts only letters, digits and underscores in these names and needs them
    // unique. Other characters become underscores, and the index separates names that would then
    // collide: the plain n becomes n_0 and the framed z becomes z_framed_8.
    for (const char* p = info.param.espec; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name.substr(0, 40) + (info.param.frame ? "_framed" : "") + "_" + std::to_string(info.index);
});

TEST(FileEncoder, LayoutOfTheDefaultManifestSpec) {
    const Bytes input = TextLike(600u << 10, 11);
    const Encoded e = OneShot(input, "b:256K*=z", false);
    ASSERT_EQ(veskSuccess, e.result);
    unsigned hs = 0;
    veskResult r;
    veskEncodingHeader* h = veskEncodingHeaderCreate(e.eKey, 16, e.bytes.data(), unsigned(e.bytes.size()), hs, &r);
    ASSERT_NE(nullptr, h);
    // The header is 12 fixed bytes plus 24 for each block: 12 + 3 * 24 = 84. The 600K input splits
    // into 256K, 256K and a last block of 88K.
    EXPECT_EQ(84u, hs);
    ASSERT_EQ(3u, h->blockCount);
    const uint32_t want[] = {256u << 10, 256u << 10, 88u << 10};
    size_t at = hs;
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(want[i], h->blocks[i].decodedSize);
        EXPECT_EQ('Z', e.bytes[at]);
        // Each encodedSize counts the leading type byte, so adding it lands on the type byte of
        // the next block, and after the last block on the end of the file.
        at += h->blocks[i].encodedSize;
    }
    EXPECT_EQ(e.bytes.size(), at);
    EXPECT_EQ(fixtures::Md5(e.bytes.data(), 84), e.eKey);
    veskEncodingHeaderDestroy(h);

    // Content hashes: format 0x10, the MD5 of every block's decoded bytes.
    const Encoded ich = OneShot(input, "b:{ich,256K*=z}", false);
    ASSERT_EQ(veskSuccess, ich.result);
    EXPECT_EQ(0x10, ich.bytes[8]);
    // The first block entry starts at offset 12 and its hash follows the usual 24 bytes, so it
    // lies at offset 36.
    EXPECT_EQ(0, std::memcmp(ich.bytes.data() + 12 + 24, fixtures::Md5(input.data(), 256u << 10).bytes, 16));
}

TEST(FileEncoder, EmptyInputGivesTheTwelveByteHeaderThatDecodesToNothing) {
    for (const char* espec : {"b:256K*=z", "b:{64K**=z}", "b:{ich,*=n}"}) {
        SCOPED_TRACE(espec);
        const Encoded e = OneShot({}, espec, false);
        ASSERT_EQ(veskSuccess, e.result);
        ASSERT_EQ(12u, e.bytes.size());
        // These eight bytes are the magic and the header size 12 in big-endian order. Byte 8 is
        // passed over because it depends on the specification, being 0x10 with content hashes.
        EXPECT_EQ(0, std::memcmp(e.bytes.data(), "KRNE\0\0\0\x0c", 8));
        // The block count fills bytes 9 to 11, and their OR is zero only if all three are.
        EXPECT_EQ(0, e.bytes[9] | e.bytes[10] | e.bytes[11]);
        EXPECT_EQ(fixtures::Md5(e.bytes.data(), 12), e.eKey);
        Bytes copy = e.bytes;
        unsigned char none = 0;
        EXPECT_EQ(veskSuccess, veskFileDecode(&none, 0, copy.data(), copy.size(), e.eKey, espec, 16, false, Keys,
                                              nullptr, true));
    }
    // Count 0 stands only with header size 12.
    unsigned char bad[36] = {'K', 'R', 'N', 'E', 0, 0, 0, 36, 0x0F, 0, 0, 0};
    unsigned hs;
    veskResult r;
    // The header claims 36 bytes, the size for one block entry, while its count says 0. The two
    // disagree, so no header is created.
    EXPECT_EQ(nullptr, veskEncodingHeaderCreate(veskInvalidKey, 16, bad, sizeof bad, false, hs, &r));
    EXPECT_EQ(veskDataError, r);
}

TEST(FileEncoder, PlainFramedAndRefusedForms) {
    const Bytes input = TextLike(5000, 2);
    const Encoded n = OneShot(input, "n", false);
    ASSERT_EQ(veskSuccess, n.result);
    // Without a frame the plain form adds nothing: the output is the input, and the key is the MD5
    // of the content.
    EXPECT_EQ(input, n.bytes);
    EXPECT_EQ(fixtures::Md5(input.data(), input.size()), n.eKey);

    const Encoded framed = OneShot(input, "z", true);
    ASSERT_EQ(veskSuccess, framed.result);
    // A frame is the magic with a header size of 0, followed directly by the type byte and data of
    // the single block. The key covers all of it.
    EXPECT_EQ(0, std::memcmp(framed.bytes.data(), "KRNE\0\0\0\0Z", 9));
    EXPECT_EQ(fixtures::Md5(framed.bytes.data(), framed.bytes.size()), framed.eKey);
    // The frame flag means nothing to a block specification.
    EXPECT_EQ(OneShot(input, "b:{*=z}", false).bytes, OneShot(input, "b:{*=z}", true).bytes);

    struct Refused {
        const char* espec;
        bool frame;
        veskResult result;
        const char* message;
    } refused[] = {
        {"c", false, veskNotSupported, nullptr},
        {"c", true, veskInvalidParameter, "invalid encoding detected in block for e-spec 'c'"},
        {"b:{1000=c:{1},*=z}", false, veskInvalidParameter, "invalid encoding detected in block"},
        {"b:{1000=g:{12},*=z}", false, veskInvalidParameter, "invalid encoding detected in block"},
        {"b:{**=z}", false, veskInvalidParameter, "missing average block size when using dynamic block sizing."},
        {"q", false, veskInvalidParameter, "Invalid encoding specifier: 'q'"},
        {"e:{a1a2a3a4a5a6a7a8,11223344,b:{*=n}}", false, veskInvalidParameter, nullptr},
        {"b:{*=e:{0102030405060708,11223344,z}}", false, veskMissingEncryptionKey, nullptr},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.espec);
        // The log is emptied for each entry so that a message left by an earlier one cannot
        // satisfy the check. Entries with a null message check only the result, the empty output
        // and the invalid key.
        testlog::Clear();
        const Encoded e = OneShot(input, c.espec, c.frame);
        EXPECT_EQ(c.result, e.result);
        EXPECT_TRUE(e.bytes.empty());
        EXPECT_EQ(veskInvalidKey, e.eKey);
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message));
        }
    }
}

TEST(FileEncoder, BlockCountsAndSizesThatCannotBeWritten) {
    // A count that the 3-byte field cannot hold, fixed by the instructions.
    const Bytes big(16777216, 'x');
    for (int stream = 0; stream < 2; ++stream) {
        testlog::Clear();
        const veskResult r = stream ? Streamed(big, "b:{1*16777216=n}", false, {}).result
                                    : OneShot(big, "b:{1*16777216=n}", false).result;
        EXPECT_EQ(veskInvalidParameter, r);
        EXPECT_TRUE(testlog::Contains("block count would exceed maximum of 16777215"));
    }
    // Sizes that agree with the input only modulo 2^32 are not read past the input.
    for (int stream = 0; stream < 2; ++stream) {
        testlog::Clear();
        // 4194304 blocks of 1024 bytes add up to exactly 2^32, which is 0 in 32 bits and would
        // then match the empty input. The mismatch is found only if the sum is kept wider.
        const veskResult r = stream ? Streamed({}, "b:{1K*4194304=n}", false, {}).result
                                    : OneShot({}, "b:{1K*4194304=n}", false).result;
        EXPECT_EQ(veskInvalidParameter, r);
        EXPECT_TRUE(testlog::Contains("Size mismatch detected for e-spec 'b:{1K*4194304=n}'"));
    }
#ifndef PARLON_SANITIZE
    // More content-defined blocks than the header can count fail instead of wrapping the count.
    testlog::Clear();
    // An average of 1 makes every byte its own block, so the limit is passed while cutting, not
    // foreseen from the specification.
    EXPECT_EQ(veskInvalidParameter, OneShot(big, "b:{1**=n}", false).result);
    EXPECT_TRUE(testlog::Contains("'b:{1**=n}', block count would exceed maximum of 16777215"));
#endif
}

TEST(FileEncoder, SmallAndHugeAveragesEndEveryBlock) {
    // Averages below 8 used to cut at 0 and an average of 2^30 had a maximum of 0: both appended
    // empty blocks without end.
    const Bytes input = TextLike(3000, 5);
    for (const char* espec : {"b:{1**=n}", "b:{2**=n}", "b:{3**=z}", "b:{7**=n}", "b:{1024M**=z}", "b:{4095M**=n}"}) {
        SCOPED_TRACE(espec);
        const Encoded one = OneShot(input, espec, false);
        ASSERT_EQ(veskSuccess, one.result);
        streamfeed::Options o;
        // Small pieces make the streaming encoder look for cuts across many calls, and its blocks
        // must still equal those of the one-shot form.
        o.maxPiece = 100;
        EXPECT_EQ(one.bytes, Streamed(input, espec, false, o).bytes);
        EXPECT_EQ(one.bytes, Python(input, espec, false).bytes);
        Bytes copy = one.bytes, back(input.size());
        EXPECT_EQ(veskSuccess, veskFileDecode(back.data(), back.size(), copy.data(), copy.size(), one.eKey, espec, 16,
                                              false, Keys, nullptr, true));
        EXPECT_EQ(input, back);
    }
    const Encoded ones = OneShot(input, "b:{1**=n}", false);
    // The count is read in big-endian order from bytes 9 to 11. For 3000 one-byte blocks they hold
    // 0x00, 0x0B and 0xB8, that is 11 * 256 + 184.
    EXPECT_EQ(input.size(), (uint32_t(ones.bytes[9]) << 16 | uint32_t(ones.bytes[10]) << 8 | ones.bytes[11]));
}
