// File and block streams: spans, damaged blocks, framed files, decrypting, and when the header
// callback is called.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "codec/codec_stream.h"
#include "codec/file_encoder.h"
#include "codec/frame.h"

#include "support/fixtures.h"
#include "support/stream_feed.h"
#include "testlog.h"

#include <random>

using streamfeed::Bytes;

namespace {

// Runs the file and block stream classes against data made by the one-shot encoder. Input makes
// repeatable test bytes, Encode turns them into a file and its e-key, and the streams are then fed
// through streamfeed::Run or by hand in pieces. Header bytes reach a test through a callback,
// Sink::Take, apart from the stream's output, so a whole file is the callback's bytes followed by
// the output. Failures are checked by result code and often by the logged text, with the log
// cleared first.
const char* const kEncryptedBlocks = "b:{256K*=e:{a1a2a3a4a5a6a7a8,1122334455667788,z}}";

// Key lookup handed to the encoders and decoders. It knows one id, the one named in
// kEncryptedBlocks, and answers with the bytes 0 to 15; false for any other id is what leads to
// veskMissingEncryptionKey in the encoder failures.
bool Keys(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    static const unsigned char known[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    if (std::memcmp(id.bytes, known, 8) != 0) return false;
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<unsigned char>(i);
    return true;
}

// About three bytes in four come from eight letters and the rest are arbitrary, so the data
// compresses but not to almost nothing. The same seed gives the same bytes on every run.
Bytes Input(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes d(size);
    for (size_t i = 0; i < size; ++i) d[i] = static_cast<unsigned char>(rng() % 4 ? "abcdefgh"[rng() % 8] : rng());
    return d;
}

struct Encoded {
    Bytes bytes;
    veskKey eKey{};
};

// Copies the result out before releasing the encoder's buffer. The check is EXPECT because ASSERT
// can't be used in a function that returns a value.
Encoded Encode(const Bytes& input, const char* espec, bool frame = false) {
    Encoded e;
    void* out = nullptr;
    unsigned size = 0;
    EXPECT_EQ(veskSuccess, veskFileEncode(input.data(), unsigned(input.size()), espec, out, size, e.eKey,
                                          frame ? veskFileEncodeFlagFrame : veskFileEncodeFlagNone, Keys, nullptr));
    e.bytes.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + size);
    veskFileEncodeFree(out);
    return e;
}

streamfeed::Outcome DecodeWhole(const Encoded& e, size_t decodedSize, const char* espec, bool v2,
                                const streamfeed::Options& o = {}) {
    veskFileStreamDecoder dec;
    EXPECT_EQ(veskSuccess, dec.Initialize(e.eKey, decodedSize, e.bytes.size(), espec, 16, Keys, nullptr, nullptr,
                                          nullptr, v2));
    return streamfeed::Run(dec, e.bytes, o);
}

// Records what a header callback receives. Take replaces the bytes on each call rather than
// appending, so tests check the length of calls to be sure that it ran once. With no counter
// attached it still logs a 0 for each run.
struct Sink {
    Bytes bytes;
    std::vector<unsigned> calls;  // Process call numbers at which the callback ran
    unsigned* processCalls = nullptr;
    size_t producedBefore = 0;
    size_t* produced = nullptr;
    static veskResult Take(void* context, const void* data, unsigned length) {
        auto* s = static_cast<Sink*>(context);
        s->bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
        s->calls.push_back(s->processCalls ? *s->processCalls : 0);
        if (s->produced) s->producedBefore = *s->produced;
        return veskSuccess;
    }
};

}  // namespace

TEST(FileStreamDecoder, SpansProduceExactlyTheirBytes) {
    const Bytes input = Input(1000000, 1);
    for (const char* espec : {"b:64K*=z", "b:{10000=n,64K*=z}", "b:{16K**=z}", kEncryptedBlocks}) {
        SCOPED_TRACE(espec);
        const Encoded e = Encode(input, espec);
        unsigned hs;
        veskResult r;
        veskEncodingHeader* h = veskEncodingHeaderCreate(e.eKey, 16, e.bytes.data(), unsigned(e.bytes.size()), hs, &r);
        ASSERT_NE(nullptr, h);
        std::mt19937 rng(5);
        for (int round = 0; round < 12; ++round) {
            veskSpan decoded{uint32_t(rng() % input.size()), 0};
            // The size lies between 1 and what is left after the offset, so a span is never empty
            // and never runs past the end: offset 999999 of 1000000 can only give size 1.
            decoded.size = uint32_t(rng() % (input.size() - decoded.offset) + 1);
            // With 64K blocks this is offset 65636, so the decoder has to drop the first 100 bytes
            // of the second block.
            if (round == 0) decoded = {h->blocks[0].decodedSize + 100, 5000};  // 100 bytes into a block
            veskSpan encoded, blocks;
            ASSERT_EQ(veskSuccess, veskEncodingHeaderTranslateSpan(h, decoded, encoded, &blocks));
            // The encoded offset counts from the start of the file, header included. The decoder
            // gets only these bytes, as it already has the parsed header.
            const Bytes span(e.bytes.begin() + encoded.offset, e.bytes.begin() + encoded.offset + encoded.size);
            veskFileStreamDecoder dec;
            ASSERT_EQ(veskSuccess, dec.Initialize(h, decoded, encoded, Keys, nullptr, nullptr, nullptr));
            streamfeed::Options o;
            o.seed = uint32_t(round);
            // Odd rounds use small limits for input and output, so blocks are split over many
            // calls; even rounds allow up to 1 MiB.
            o.maxPiece = round % 2 ? 777 : 1 << 20;
            o.maxRoom = round % 2 ? 300 : 1 << 20;
            const streamfeed::Outcome out = streamfeed::Run(dec, span, o);
            EXPECT_EQ(veskSuccess, out.result);
            EXPECT_EQ(Bytes(input.begin() + decoded.offset, input.begin() + decoded.offset + decoded.size), out.output)
                << decoded.offset << "+" << decoded.size;
        }
        // Spans the blocks do not contain, or input that starts inside a block.
        const veskSpan whole{hs, uint32_t(e.bytes.size() - hs)};
        // The first two spans both end one byte past the input, and the third starts its encoded
        // bytes one past the first block's start. Initialize accepts all three, and the error
        // appears only once the stream runs.
        const veskSpan bad[][2] = {
            {{0, uint32_t(input.size()) + 1}, whole},
            {{1, uint32_t(input.size())}, whole},
            {{0, 10}, {hs + 1, 100}},
        };
        for (const auto& b : bad) {
            veskFileStreamDecoder dec;
            ASSERT_EQ(veskSuccess, dec.Initialize(h, b[0], b[1], Keys, nullptr, nullptr, nullptr));
            EXPECT_EQ(veskInvalidParameter, streamfeed::Run(dec, e.bytes, {}).result);
        }
        // The header is released only after the last decoder set up with it has been destroyed.
        veskEncodingHeaderDestroy(h);
    }
    veskFileStreamDecoder none;
    EXPECT_EQ(veskInvalidParameter, none.Initialize(nullptr, {0, 1}, {0, 1}, Keys, nullptr, nullptr, nullptr));
}

TEST(FileStreamDecoder, DamagedBlocksFailWithTheirHash) {
    // Damage the uncompressed payload, a zlib check value the codec never reads, and a compressed
    // byte: the block's hash catches each, and the stream answers the same failure again.
    const Bytes input = Input(100000, 2);
    struct Damage {
        const char* espec;
        size_t fromEnd;  // position from the end of the first block
    } damages[] = {{"b:{50000=n,*=z}", 10}, {"b:{50000=z,*=z}", 1}, {"b:{50000=z,*=z}", 40}};
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.espec);
        Encoded e = Encode(input, d.espec);
        // The first block's encoded size, stored big-endian in bytes 12 to 15.
        const uint32_t first = uint32_t(e.bytes[12]) << 24 | uint32_t(e.bytes[13]) << 16 | uint32_t(e.bytes[14]) << 8 |
                               e.bytes[15];
        // 12 leading bytes and 24 for each of the two blocks make 60, where the first block's data
        // begins.
        const size_t hs = 12 + 2 * 24;
        // hs + first is one past the block's end, so a distance of 1 hits its last byte, part of
        // the zlib check value, while 40 lands before that 4-byte value. The XOR flips one bit, so
        // the byte is sure to change.
        e.bytes[hs + first - d.fromEnd] ^= 0x20;
        testlog::Clear();
        veskFileStreamDecoder dec;
        ASSERT_EQ(veskSuccess, dec.Initialize(e.eKey, input.size(), e.bytes.size(), d.espec, 16, Keys, nullptr,
                                              nullptr, nullptr, false));
        const streamfeed::Outcome out = streamfeed::Run(dec, e.bytes, {});
        EXPECT_EQ(veskDataError, out.result);
        EXPECT_TRUE(testlog::Contains("Failed decode block (0): hash verification failed"));
        unsigned char b[16];
        size_t p, c;
        // The file is offered again from its start, yet the stream keeps its error and doesn't
        // begin anew.
        EXPECT_EQ(veskDataError, dec.Process(b, sizeof b, e.bytes.data(), e.bytes.size(), p, c));
    }
    // A header that claims more decoded bytes than the block holds (its hashes otherwise right).
    Encoded e = Encode(Bytes(input.begin(), input.begin() + 100), "b:{*=n}");
    // Lowest byte of the only block's big-endian decoded size, raised from 100 to 101.
    e.bytes[19] = 101;
    // The e-key is the MD5 of the header, 12 + 24 = 36 bytes here. Without a new one the header
    // itself would be refused before the block was reached.
    e.eKey = fixtures::Md5(e.bytes.data(), 36);
    testlog::Clear();
    // The decoder is told 101 as well, so that the total agrees with the header and only the block
    // falls short.
    EXPECT_EQ(veskDataError, DecodeWhole(e, 101, "b:{*=n}", false).result);
    EXPECT_TRUE(testlog::Contains("Failed decode block (0): block ended before its decoded size"));
}

TEST(FileStreamDecoder, FramedFiles) {
    const Bytes input = Input(70000, 3);
    const Encoded framed = Encode(input, "z", true);
    const streamfeed::Outcome ok = DecodeWhole(framed, input.size(), "z", true);
    EXPECT_EQ(veskSuccess, ok.result);
    EXPECT_EQ(input, ok.output);

    // Without the frame header: 8 and the message; with only 7 bytes: waiting.
    const Encoded plain = Encode(input, "z");
    testlog::Clear();
    EXPECT_EQ(veskDataError, DecodeWhole(plain, input.size(), "z", true).result);
    EXPECT_TRUE(testlog::Contains("VESKv2 file is missing the encoding header. Error (0): "));
    veskFileStreamDecoder dec;
    ASSERT_EQ(veskSuccess, dec.Initialize(framed.eKey, input.size(), framed.bytes.size(), "z", 16, Keys, nullptr,
                                          nullptr, nullptr, true));
    Bytes seven(framed.bytes.begin(), framed.bytes.begin() + 7), out(100);
    // Both start at 9 so that the zeros below prove Process wrote them. Nothing is consumed, so a
    // caller has to offer these seven bytes again together with more.
    size_t p = 9, c = 9;
    EXPECT_EQ(veskSuccess, dec.Process(out.data(), out.size(), seven.data(), seven.size(), p, c));
    EXPECT_EQ(0u, p);
    EXPECT_EQ(0u, c);

    // A 'b' e-spec under the V2 flag is block form.
    const Encoded blocks = Encode(input, "b:{*=z}");
    EXPECT_EQ(input, DecodeWhole(blocks, input.size(), "b:{*=z}", true).output);
}

TEST(FileStreamEncoder, HeadersReachTheCallbackAtTheRightMoment) {
    const Bytes input = Input(600000, 4);
    for (const char* espec : {"b:64K*=z", "b:{16K**=n}", "b:{ich,1000=n,*=z}"}) {
        SCOPED_TRACE(espec);
        Sink sink;
        veskFileStreamEncoder enc;
        unsigned headerSize = 99;
        ASSERT_EQ(veskSuccess,
                  enc.Initialize(input.size(), espec, 0, Sink::Take, &sink, &headerSize, Keys, nullptr, nullptr));
        // Only the '16K**' spec is held to a value here: it must report 0, meaning no size known
        // in advance, in place of the 99 set above. The others are compared with the callback's
        // bytes further down.
        EXPECT_EQ(espec[3] == '1' && espec[4] == '6' ? 0u : headerSize, headerSize);
        // Feed by hand: the header comes with the call that takes the last byte, never before.
        std::mt19937 rng(9);
        Bytes in = input, out(2 << 20);
        // avail is the total input released so far, not what remains, so each call is offered
        // avail - pos bytes.
        size_t pos = 0, avail = 0, outPos = 0;
        unsigned call = 0;
        sink.processCalls = &call;
        unsigned lastByteCall = 0;
        // The loop stops once all input is taken and the header has arrived, with no further
        // draining. The encoder must therefore have written its last output by the call that takes
        // the last byte, or the file comparison below fails.
        while (pos < in.size() || sink.calls.empty()) {
            avail = std::min(in.size(), avail + 1 + rng() % 50000);
            size_t p = 0, c = 0;
            ++call;
            ASSERT_EQ(veskSuccess,
                      enc.Process(out.data() + outPos, 1 + rng() % 70000, in.data() + pos, avail - pos, p, c));
            pos += c;
            outPos += p;
            if (pos == in.size() && lastByteCall == 0) lastByteCall = call;
            // Turns a stream that makes no progress into a failure instead of an endless loop.
            ASSERT_LT(call, 100000u);
        }
        ASSERT_EQ(1u, sink.calls.size());
        EXPECT_EQ(lastByteCall, sink.calls[0]);
        if (headerSize) {
            EXPECT_EQ(headerSize, sink.bytes.size());
        }
        // The header goes in front although it arrives last, since it describes blocks that must
        // be encoded first. The result has to match the one-shot encoder byte for byte.
        Bytes file = sink.bytes;
        file.insert(file.end(), out.begin(), out.begin() + outPos);
        EXPECT_EQ(Encode(input, espec).bytes, file);
    }

    // The framed form hands over exactly the 8-byte frame header before any output.
    Sink sink;
    size_t produced = 0;
    sink.produced = &produced;
    veskFileStreamEncoder enc;
    unsigned headerSize = 0;
    ASSERT_EQ(veskSuccess,
              enc.Initialize(input.size(), "z", veskFileStreamEncoder::FlagV2, Sink::Take, &sink, &headerSize, Keys,
                             nullptr, nullptr));
    EXPECT_EQ(8u, headerSize);
    const streamfeed::Outcome out = streamfeed::Run(enc, input, {});
    EXPECT_EQ(veskSuccess, out.result);
    ASSERT_EQ(1u, sink.calls.size());
    EXPECT_EQ(0u, sink.producedBefore);
    EXPECT_EQ(Bytes({'K', 'R', 'N', 'E', 0, 0, 0, 0}), sink.bytes);

    // A failing callback is the stream's failure, and stays it.
    veskFileStreamEncoder refusing;
    auto no = [](void*, const void*, unsigned) { return veskDiskFull; };
    // All ten bytes go in with one call, so the callback already runs in the first Process and its
    // own code, veskDiskFull, comes back unchanged.
    ASSERT_EQ(veskSuccess, refusing.Initialize(10, "b:{*=n}", 0, no, nullptr, nullptr, Keys, nullptr, nullptr));
    Bytes ten(10, 'a'), room(100);
    size_t p, c;
    EXPECT_EQ(veskDiskFull, refusing.Process(room.data(), room.size(), ten.data(), ten.size(), p, c));
    EXPECT_EQ(veskDiskFull, refusing.Process(room.data(), room.size(), ten.data(), ten.size(), p, c));
}

TEST(FileStreamEncoder, InitializationFailures) {
    // Some rows depend on the size or flags as well as the spec: a 1000-byte block can't be cut
    // from 999 bytes, and 1 << 33 doesn't fit in 32 bits. The 'e' row is well formed but names an
    // id that Keys doesn't know.
    struct Bad {
        const char* espec;
        uint64_t size;
        unsigned flags;
        veskResult result;
    } bad[] = {
        {"b:{1000=n}", 999, 0, veskInvalidParameter},
        {"b:{**=z}", 10, 0, veskInvalidParameter},
        {"q", 10, 0, veskInvalidParameter},
        {"g", 10, 0, veskInvalidParameter},
        {"c", 10, veskFileStreamEncoder::FlagV2, veskInvalidParameter},
        {"z:{9,lz4hc}", 10, 0, veskNotSupported},
        {"e:{0102030405060708,11,z}", 10, 0, veskMissingEncryptionKey},
        {"b:{*=n}", uint64_t(1) << 33, 0, veskInvalidParameter},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.espec);
        veskResult r = veskSuccess;
        // The arguments after the result pointer are those of Initialize, in its order. When that
        // fails, the factory returns null and the reason goes to r.
        veskFileStreamEncoder* enc = _veskFactoryCodecStreamer<veskFileStreamEncoder>(
            &r, b.size, b.espec, b.flags, veskStreamHeaderCallback(nullptr), static_cast<void*>(nullptr),
            static_cast<unsigned*>(nullptr), Keys, static_cast<void*>(nullptr),
            static_cast<veskScratchBufferPool*>(nullptr));
        EXPECT_EQ(nullptr, enc);
        EXPECT_EQ(int(b.result), int(r));
    }
}

TEST(FileStreamDecrypter, GivesTheUnencryptedEncoding) {
    const Bytes input = Input(700000, 6);
    const Encoded enc = Encode(input, kEncryptedBlocks);
    // Same 256K block layout and inner 'z' as the encrypted file, so removing the encryption
    // should give exactly this file. 700000 bytes make three blocks.
    const Encoded plain = Encode(input, "b:{256K*=z}");
    for (size_t piece : {size_t(1) << 20, size_t(999)}) {
        Sink sink;
        veskFileStreamDecrypter dec;
        ASSERT_EQ(veskSuccess, dec.Initialize(enc.eKey, enc.bytes.size(), Sink::Take, &sink, kEncryptedBlocks, 16,
                                              Keys, nullptr));
        streamfeed::Options o;
        o.maxPiece = o.maxRoom = piece;
        const streamfeed::Outcome out = streamfeed::Run(dec, enc.bytes, o);
        ASSERT_EQ(veskSuccess, out.result);
        Bytes file = sink.bytes;
        file.insert(file.end(), out.output.begin(), out.output.end());
        EXPECT_EQ(plain.bytes, file);
        // The header handed to the callback must be the unencrypted file's own, because its MD5
        // has to equal that file's e-key.
        EXPECT_EQ(plain.eKey, fixtures::Md5(sink.bytes.data(), sink.bytes.size()));
        EXPECT_EQ(dec.HeaderSize(), sink.bytes.size());
    }
    // A block that is not encrypted, a damaged one, and a plain e-spec.
    const char* mixed = "b:{256K=e:{a1a2a3a4a5a6a7a8,1122334455667788,z},*=z}";
    // Only the first block is encrypted. Blocks are counted from 0, so the message below names
    // block 1.
    const Encoded m = Encode(input, mixed);
    veskFileStreamDecrypter dec;
    ASSERT_EQ(veskSuccess, dec.Initialize(m.eKey, m.bytes.size(), nullptr, nullptr, mixed, 16, Keys, nullptr));
    testlog::Clear();
    EXPECT_EQ(veskNotSupported, streamfeed::Run(dec, m.bytes, {}).result);
    EXPECT_TRUE(testlog::Contains("Failed decrypt block (1): no encryption codec id detected"));

    Encoded damaged = Encode(input, kEncryptedBlocks);
    // The header takes 12 + 3 * 24 = 84 bytes, so this changes a byte 100 into the first block and
    // leaves the header intact.
    damaged.bytes[12 + 3 * 24 + 100] ^= 1;
    veskFileStreamDecrypter dd;
    ASSERT_EQ(veskSuccess,
              dd.Initialize(damaged.eKey, damaged.bytes.size(), nullptr, nullptr, nullptr, 16, Keys, nullptr));
    EXPECT_EQ(veskDataError, streamfeed::Run(dd, damaged.bytes, {}).result);

    veskFileStreamDecrypter wrong;
    testlog::Clear();
    // Unlike the two cases above, this fails in Initialize: the spec encrypts the file as a whole
    // and has no blocks.
    EXPECT_EQ(veskInvalidParameter,
              wrong.Initialize(enc.eKey, 10, nullptr, nullptr, "e:{a1a2a3a4a5a6a7a8,11,z}", 16, Keys, nullptr));
    EXPECT_TRUE(testlog::Contains(".  Encryption is only supported with block encoding."));
}

TEST(BlockStreams, CodecChoiceAndItsFailures) {
    // The first byte of a block selects its codec. A null message means that only the result code
    // is checked.
    struct Block {
        Bytes bytes;
        veskResult result;
        const char* message;
    } blocks[] = {
        {{'F', 1, 2, 3}, veskNotSupported, "Failed decode block (4): recursive block encoding is no longer supported"},
        {{'Q', 1, 2, 3}, veskDataError, "Failed decode block (4): unknown block codec 'Q'"},
        {{'4', 1, 2, 3}, veskNotSupported, nullptr},
    };
    for (Block& b : blocks) {
        veskBlockStreamDecoder d;
        // The first argument is the block index, which comes back as '(4)' in the messages. With a
        // null e-spec the codec is unknown until the first byte arrives, so Initialize succeeds
        // and Process reports the failure.
        ASSERT_EQ(veskSuccess, d.Initialize(4, b.bytes.size(), nullptr, Keys, nullptr, nullptr, nullptr, true));
        testlog::Clear();
        Bytes out(10);
        size_t p, c;
        EXPECT_EQ(b.result, d.Process(out.data(), out.size(), b.bytes.data(), b.bytes.size(), p, c));
        if (b.message) {
            EXPECT_TRUE(testlog::Contains(b.message));
        }
    }
    veskBlockStreamDecoder d;
    EXPECT_EQ(veskInvalidParameter, d.Initialize(0, 10, "", Keys, nullptr, nullptr, nullptr, false));
    veskBlockStreamDecoder unknown;
    testlog::Clear();
    // With a spec given, the bad choice is caught here, before any data: a block can't itself be
    // split into blocks.
    EXPECT_EQ(veskInvalidParameter, unknown.Initialize(3, 10, "b:{*=n}", Keys, nullptr, nullptr, nullptr, false));
    EXPECT_TRUE(testlog::Contains("Failed decode block (3): unknown encoding type"));

    veskBlockStreamEncoder e;
    testlog::Clear();
    // The spec's length is passed separately; 'c:{1}' is 5 characters long.
    EXPECT_EQ(veskInvalidParameter, e.Initialize(0, 10, "c:{1}", 5, Keys, nullptr, nullptr, true));
    EXPECT_TRUE(testlog::Contains("invalid encoding detected in block for e-spec 'c:{1}'"));
    veskBlockStreamEncoder n;
    EXPECT_EQ(veskInvalidParameter, n.Initialize(0, 10, "n:{1}", 5, Keys, nullptr, nullptr, true));
}
