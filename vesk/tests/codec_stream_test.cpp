// Streaming coders fed in pieces, against the fixture writer's blocks and the one-shot codecs.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "codec/codec.h"
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "codec/encryption.h"

#include "support/fixtures.h"
#include "testlog.h"

#include <algorithm>

using fixtures::Bytes;
using fixtures::Krne;

namespace {
// The key getter's context is a plain void*, so the const of the shared fixture set is cast away
// here. Tests pass the result next to fixtures::KeyGetter.
void* Keys() {
    return const_cast<fixtures::Set*>(&Krne());
}

// Feeds input in chunks of `chunk` bytes with at most `room` bytes of output per call, the way
// the block streams do: consumed bytes are dropped, the rest is presented again unchanged.
Bytes Feed(veskCodecStreamer& coder, const Bytes& input, size_t chunk, size_t room, size_t outCap,
           veskResult* failure = nullptr) {
    Bytes pending;
    // Pending never holds more than the whole input, so this one allocation lasts for the entire
    // loop. The extra byte gives it storage even when the input is empty.
    pending.reserve(input.size() + 1);
    // The spare byte keeps out.data() + outPos inside the vector once outPos reaches outCap. It is
    // never offered to the coder, because the room passed below is capped at outCap - outPos.
    Bytes out(outCap + 1);
    size_t outPos = 0, inPos = 0;
    int idle = 0;
    for (;;) {
        // A chunk is added on every round, even if the coder took nothing last time. That lets a
        // coder that needs a longer header see pending grow: with chunk 1 it is shown 1, 2, 3
        // bytes and so on until it can start.
        if (inPos < input.size()) {
            size_t n = std::min(chunk, input.size() - inPos);
            pending.insert(pending.end(), input.begin() + inPos, input.begin() + inPos + n);
            inPos += n;
        }
        size_t produced = 0, consumed = 0;
        // When the output is full this call passes zero room but still runs, so a coder can
        // consume trailing input that produces no bytes.
        veskResult r = coder.Process(out.data() + outPos, std::min(room, outCap - outPos), pending.data(),
                                     pending.size(), produced, consumed);
        if (r != veskSuccess) {
            // The error leaves only through this pointer. Callers that pass none notice a failure
            // because the returned bytes are then too short for their comparison.
            if (failure) *failure = r;
            break;
        }
        pending.erase(pending.begin(), pending.begin() + consumed);
        outPos += produced;
        // Process has no "finished" result, so the end is inferred: all input was handed over and
        // four calls in a row moved nothing. Any progress resets the count, which leaves room for
        // a coder that needs an extra call to flush.
        if (produced == 0 && consumed == 0 && inPos == input.size()) {
            if (++idle > 3) break;
        } else {
            idle = 0;
        }
    }
    out.resize(outPos);
    return out;
}

// One way of slicing a run: chunk is the input added per round, room the most output allowed per
// call.
struct Piece {
    size_t chunk, room;
};
// {1, 1} stops a coder at every byte boundary. 63 and 64 sit just below and on Salsa20's 64-byte
// block, so the keystream position has to survive between calls. The last pair hands over inputs
// of up to 1 MiB in one go.
const Piece kPieces[] = {{1, 1}, {7, 100}, {63, 64}, {64, 1 << 20}, {1000, 333}, {1 << 20, 1 << 20}};
}  // namespace

// Walks the blocks of each fixture with two cursors, one in the encoded file and one in the
// source, and decodes every block once per slicing with a fresh decoder.
TEST(StreamDecoders, EveryFixtureBlockInPieces) {
    for (const char* name : {"mixed", "mixed_ich", "encrypted_all", "one_n"}) {
        const auto& f = Krne().Get(name);
        unsigned hs;
        veskResult r;
        veskEncodingHeader* h =
            veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), unsigned(f.encoded.size()), hs, &r);
        ASSERT_NE(nullptr, h);
        // The first block starts right after the encoding header, so the encoded cursor begins at
        // the header size while the decoded one begins at 0.
        size_t at = hs, dec = 0;
        for (unsigned i = 0; i < h->blockCount; ++i) {
            const auto& b = h->blocks[i];
            Bytes block(f.encoded.begin() + at, f.encoded.begin() + at + b.encodedSize);
            Bytes want(f.source.begin() + dec, f.source.begin() + dec + b.decodedSize);
            for (const Piece& piece : kPieces) {
                // Null and a failure code are set first, so a codec byte that no case below
                // handles ends in the assertion after the switch and not in a call through a
                // garbage pointer.
                veskCodecStreamer* coder = nullptr;
                veskResult made = veskUnknownFailure;
                switch (block[0]) {
                    // This decoder is told the decoded size, which leaves out the codec byte. The
                    // two others are told the full encoded size of the block.
                    case 'N':
                        coder = _veskFactoryCodecStreamer<veskUncompressedDecoder>(
                            &made, size_t(b.decodedSize), true);
                        break;
                    case 'Z':
                        coder =
                            _veskFactoryCodecStreamer<veskZLibDecoder>(&made, size_t(b.encodedSize), true);
                        break;
                    // The block index is part of the nonce, so it has to be the block's real
                    // position in the file. A wrong index would decrypt to different bytes without
                    // an error from the cipher.
                    case 'E':
                        coder = _veskFactoryCodecStreamer<veskEncryptionDecoder>(
                            &made, size_t(b.encodedSize), i, fixtures::KeyGetter, Keys(),
                            static_cast<veskScratchBufferPool*>(nullptr), true);
                        break;
                }
                ASSERT_NE(nullptr, coder) << name << " block " << i;
                EXPECT_EQ(want, Feed(*coder, block, piece.chunk, piece.room, b.decodedSize))
                    << name << " block " << i << " chunk " << piece.chunk;
                // Coders made by the factory are released through this call. One cannot be reused
                // for the next slicing, since it has already run through its block.
                veskDestroyCodecStreamer(coder);
            }
            at += b.encodedSize;
            dec += b.decodedSize;
        }
        veskEncodingHeaderDestroy(h);
    }
}

// With the last Initialize argument false the decoder stops after decryption, so its output still
// starts with the inner codec byte. It must match what the in-place decrypt leaves behind the
// header.
TEST(StreamDecoders, DecryptOnlyMatchesTheOneShotDecrypt) {
    const auto& f = Krne().Get("encrypted_all");
    veskSpan s0;
    unsigned hs;
    veskResult r;
    veskEncodingHeader* h =
        veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), unsigned(f.encoded.size()), hs, &r);
    ASSERT_NE(nullptr, h);
    // Block 1 is used because index 0 leaves the IV unchanged in the nonce, so a decoder that
    // ignored the index would go unnoticed there.
    s0 = veskEncodingHeaderBlockIndexToESpan(*h, 1);
    Bytes block(f.encoded.begin() + s0.offset, f.encoded.begin() + s0.offset + s0.size);
    // The one-shot call overwrites its buffer, so it works on a copy and block stays encrypted for
    // the streaming runs.
    Bytes oneShot = block;
    // 20 is the header size with an 8-byte IV: 12 fixed bytes plus 8. The fixture has to keep that
    // IV length for the offsets here to hold.
    ASSERT_EQ(veskSuccess, veskEncryptionInPlaceDecode(oneShot.data(), oneShot.size(), oneShot.size() - 20, 1,
                                                       fixtures::KeyGetter, Keys()));
    for (const Piece& piece : kPieces) {
        veskEncryptionDecoder d;
        ASSERT_EQ(veskSuccess, d.Initialize(block.size(), 1, fixtures::KeyGetter, Keys(), nullptr, false));
        EXPECT_EQ(Bytes(oneShot.begin() + 20, oneShot.end()),
                  Feed(d, block, piece.chunk, piece.room, block.size()))
            << piece.chunk;
    }
    veskEncodingHeaderDestroy(h);

    // A whole file under an 'e' e-spec: no header, inner codec without codec byte.
    const auto& pe = Krne().Get("plain_e");
    veskEncryptionKeyId id;
    veskEncryptionIV iv;
    unsigned ivLength;
    const char *nb, *ne;
    // Key id and IV come from the e-spec because the data itself has no header to read them from.
    // They are then passed to the longer Initialize overload, with the inner codec named
    // explicitly.
    ASSERT_EQ(veskSuccess, veskESpecParseEncryptionArgs(pe.espec.c_str(), nullptr, id, iv, ivLength, nb, ne));
    for (const Piece& piece : kPieces) {
        veskEncryptionDecoder d;
        ASSERT_EQ(veskSuccess, d.Initialize(pe.encoded.size(), 0, id, iv, fixtures::KeyGetter, Keys(),
                                            veskEncodingZLib, nullptr, true));
        EXPECT_EQ(pe.source, Feed(d, pe.encoded, piece.chunk, piece.room, pe.decodedSize)) << piece.chunk;
    }
    // An id the getter does not know is refused in Initialize, before any data arrives.
    veskEncryptionDecoder unknown;
    veskEncryptionKeyId other{{0xFF}};
    EXPECT_EQ(veskMissingEncryptionKey, unknown.Initialize(10, 0, other, iv, fixtures::KeyGetter, Keys(),
                                                           veskEncodingZLib, nullptr, true));
    // Key id and IV are the valid ones from above, so the error can only come from the inner
    // codec.
    veskEncryptionDecoder badInner;
    EXPECT_EQ(veskDataError, badInner.Initialize(10, 0, id, iv, fixtures::KeyGetter, Keys(),
                                                 veskEncodingBlock, nullptr, true));
}

TEST(StreamDecoders, WaitsAndRefuses) {
    veskEncryptionDecoder d;
    ASSERT_EQ(veskSuccess, d.Initialize(100, 0, fixtures::KeyGetter, Keys(), nullptr, true));
    // Eleven bytes end right after the IV length at offset 10, one short of the 12 fixed header
    // bytes. That is an incomplete header and not bad data, so the decoder answers success and
    // waits.
    unsigned char eleven[11] = {'E', 8};
    unsigned char out[16];
    // Both counts start at 9 so that the zero checks prove Process writes them even when it does
    // nothing.
    size_t p = 9, c = 9;
    EXPECT_EQ(veskSuccess, d.Process(out, sizeof out, eleven, sizeof eleven, p, c));
    EXPECT_EQ(0u, p);
    EXPECT_EQ(0u, c);
    // A null output pointer is refused although the room is 0. The same input was accepted just
    // before, so the pointer is the cause.
    EXPECT_EQ(veskInvalidParameter, d.Process(nullptr, 0, eleven, 11, p, c));

    veskUncompressedDecoder n;
    n.Initialize(10, true);
    // The codec byte alone is consumed without output, so a caller must count consumed bytes as
    // progress too.
    unsigned char justN[1] = {'N'};
    EXPECT_EQ(veskSuccess, n.Process(out, sizeof out, justN, 1, p, c));
    EXPECT_EQ(1u, c);
    EXPECT_EQ(0u, p);
    veskUncompressedDecoder bad;
    bad.Initialize(10, true);
    unsigned char x[2] = {'X', 1};
    EXPECT_EQ(veskDataError, bad.Process(out, sizeof out, x, 2, p, c));

    veskZLibDecoder z;
    ASSERT_EQ(veskSuccess, z.Initialize(6, true));
    // 0x78 0xDA is a valid zlib header. The first deflate byte, 0xFF, then selects the reserved
    // block type 3, which inflate rejects.
    unsigned char garbage[6] = {'Z', 0x78, 0xDA, 0xFF, 0xFF, 0xFF};
    testlog::Clear();
    Bytes g(garbage, garbage + 6);
    veskResult failure = veskSuccess;
    Feed(z, g, 2, 16, 16, &failure);
    EXPECT_EQ(veskDataError, failure);
    EXPECT_TRUE(testlog::Contains("encoded data is malformed"));

    // The factory hands back null when Initialize fails and puts the reason into its first
    // argument, which still held veskDataError from the check above.
    EXPECT_EQ(nullptr, _veskFactoryCodecStreamer<veskLZ4HCDecoder>(&failure, size_t(10), true));
    EXPECT_EQ(veskNotSupported, failure);
    alignas(16) unsigned char aligned[64];
    veskBCPackDecoder bc;
    bc.Initialize(32, 32, 1, nullptr);
    // The buffer is 16-byte aligned, so adding 1 makes the input misaligned and that is refused
    // first. With aligned input, 16 bytes of room give success, and only 64 bytes of room lead to
    // the not-supported answer.
    EXPECT_EQ(veskInvalidParameter, bc.Process(aligned, 64, aligned + 1, 63, p, c));
    EXPECT_EQ(veskSuccess, bc.Process(aligned, 16, aligned, 64, p, c));
    EXPECT_EQ(veskNotSupported, bc.Process(aligned, 64, aligned, 64, p, c));
}

// Chains the two streaming encoders, zlib inside encryption, and reads the results back with the
// one-shot decoders, so a mistake shared by the streaming pair cannot hide.
TEST(StreamEncoders, ZlibAndEncryptionRoundTrip) {
    const auto& f = Krne().Get("fill_z");
    const Bytes src(f.source.begin(), f.source.begin() + 200000);
    for (const Piece& piece : kPieces) {
        if (piece.chunk == 1) continue;  // byte-by-byte deflate is only slow, not different
        veskZLibEncoder z;
        ASSERT_EQ(veskSuccess, z.Initialize(src.size(), 9, 15, false, true));
        // Twice the source plus 64 is ample for deflate. If the capacity ran out, Feed would
        // return a cut stream and the decode below would fail.
        Bytes enc = Feed(z, src, piece.chunk, piece.room, 2 * src.size() + 64);
        ASSERT_GT(enc.size(), 2u) << piece.chunk;
        Bytes out(src.size());
        EXPECT_EQ(veskSuccess,
                  veskZLibDecode(out.data(), out.size(), enc.data(), enc.size(), true, false, nullptr))
            << piece.chunk << "/" << piece.room;
        EXPECT_EQ(src, out) << piece.chunk;

        veskEncryptionKeyId id;
        bool overflow;
        ocFromChars("a1a2a3a4a5a6a7a8", 16, id, overflow);
        veskEncryptionIV iv{{5, 6, 7}};
        veskEncryptionEncoder e;
        ASSERT_EQ(veskSuccess,
                  e.Initialize(enc.size(), 4, id, iv, 3, fixtures::KeyGetter, Keys(), nullptr, true));
        Bytes block = Feed(e, enc, piece.chunk, piece.room, enc.size() + 64);
        // The header is 12 fixed bytes plus the 3-byte IV, so 15 bytes are added. Encryption
        // itself does not change the length.
        ASSERT_EQ(enc.size() + 15, block.size()) << piece.chunk;
        Bytes decoded(src.size());
        veskKey noHash{};
        // Index 4 repeats the one given to the encoder. One call undoes both layers, the 'E'
        // header and cipher first and then the 'Z' block inside.
        EXPECT_EQ(veskSuccess,
                  veskBlockDecode(decoded.data(), decoded.size(), block.data(), block.size(), 4, noHash, 16,
                                  false, fixtures::KeyGetter, Keys(), false, nullptr, nullptr));
        EXPECT_EQ(src, decoded) << piece.chunk;
    }
    veskEncryptionEncoder none;
    EXPECT_EQ(veskMissingEncryptionKey, none.Initialize(10, 0, veskEncryptionKeyId{}, veskEncryptionIV{}, 8,
                                                        nullptr, nullptr, nullptr, true));

    veskUncompressedEncoder n;
    // The size given is the payload without the codec byte: 5 in, 6 out.
    n.Initialize(5, true);
    Bytes five{1, 2, 3, 4, 5};
    EXPECT_EQ(Bytes({'N', 1, 2, 3, 4, 5}), Feed(n, five, 2, 2, 16));
}

TEST(BareZlibStream, DecodesPiecesAndReportsTheEnd) {
    Bytes src(50000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 / 13);
    size_t max, written;
    veskZLibGetMaxESize(6, 15, false, src.size(), max);
    Bytes enc(max);
    ASSERT_EQ(veskSuccess,
              veskZLibEncode(enc.data(), max, src.data(), src.size(), 6, 15, false, written, false));
    // The buffer was sized for the worst case, so it is cut to the real length. Otherwise the loop
    // below would offer unused bytes after the stream.
    enc.resize(written);
    veskResult r;
    veskZlibStream* s = veskZlibStreamCreate(&r);
    ASSERT_NE(nullptr, s);
    Bytes out(src.size());
    size_t in = 0, at = 0;
    bool ended = false;
    while (!ended) {
        size_t p, c;
        // Only consumed bytes advance the cursor, so leftovers are offered again. The piece
        // shrinks to what is left and may reach 0 before the end is reported.
        size_t n = std::min<size_t>(1000, enc.size() - in);
        ASSERT_EQ(veskSuccess, veskZlibStreamDecode(s, out.data() + at, out.size() - at, enc.data() + in, n,
                                                    p, c, &ended));
        in += c;
        at += p;
        // Each call has to take input, give output or report the end. Without this check a stuck
        // decoder would loop forever.
        ASSERT_TRUE(p || c || ended);
    }
    EXPECT_EQ(src, out);
    veskZlibStreamDestroy(s);
}

namespace {
struct Source {
    Bytes bytes;  // the whole "file"
    bool cancel = false;
    veskResult fail = veskSuccess;
    unsigned reads = 0;
};
// The return value and result are separate channels: false means cancelled, while true with a
// failure in result means the read itself failed. A read near the end of the data comes back
// short, and one past it yields 0 bytes.
bool ReadAt(void* context, void* buffer, size_t capacity, uint64_t offset, size_t wanted, size_t& read,
            veskResult& result) {
    auto* s = static_cast<Source*>(context);
    ++s->reads;
    if (s->cancel) return false;
    result = s->fail;
    read = 0;
    if (s->fail != veskSuccess) return true;
    EXPECT_LE(wanted, capacity);
    if (offset < s->bytes.size()) read = std::min<size_t>(wanted, s->bytes.size() - offset);
    std::memcpy(buffer, s->bytes.data() + offset, read);
    return true;
}
}  // namespace

TEST(ZlibFileStream, PullsTheBlockThroughItsReadCallback) {
    const auto& f = Krne().Get("one_z");
    unsigned hs;
    veskResult r;
    veskEncodingHeader* h =
        veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), unsigned(f.encoded.size()), hs, &r);
    ASSERT_NE(nullptr, h);
    Source src{f.encoded};
    // A buffer of 1 forces a callback per input byte. The largest size asks for far more than
    // small pieces need, and the output has to be the same for each.
    for (size_t bufferSize : {1, 100, 4096, 1 << 20}) {
        veskZLibFileStream* s =
            veskZLibFileStreamCreate(hs, h->blocks[0].encodedSize, ReadAt, &src, true, &r, bufferSize);
        ASSERT_NE(nullptr, s);
        Bytes out;
        unsigned char piece[777];
        size_t produced = 0;
        bool more = true;
        while (more) {
            more = veskZLibFileStreamDecode(s, piece, sizeof piece, &r, &produced);
            // Bytes are kept before the loop condition is tested again, because the call that
            // returns false may still have produced the last of them.
            out.insert(out.end(), piece, piece + produced);
            ASSERT_EQ(veskSuccess, r);
        }
        EXPECT_EQ(f.source, out) << bufferSize;
        veskZLibFileStreamDestroy(s);
    }

    unsigned char piece[64];
    struct Case {
        uint64_t start, size;
        bool cancel;
        veskResult fail;
        veskResult want;
    } cases[] = {
        {hs, h->blocks[0].encodedSize, true, veskSuccess, veskCancelled},
        {hs, h->blocks[0].encodedSize, false, veskNotFound, veskDataError},  // while reading the codec byte
        {hs + 1, h->blocks[0].encodedSize - 1, false, veskSuccess, veskDataError},  // no codec byte there
        {hs, 1, false, veskSuccess, veskDataError},
        {hs, 40, false, veskSuccess, veskDataError},  // ends before the stream does
    };
    for (const auto& c : cases) {
        Source bad{f.encoded, c.cancel, c.fail};
        // Creation succeeds for each of these cases, and the problem shows up only while decoding.
        // The 16-byte buffer makes the 40-byte case need several reads, so it fails in mid-stream.
        veskZLibFileStream* s = veskZLibFileStreamCreate(c.start, c.size, ReadAt, &bad, true, &r, 16);
        ASSERT_NE(nullptr, s);
        veskResult got = veskSuccess;
        // False ends the loop for errors and for a normal end alike, so got is what tells them
        // apart.
        while (veskZLibFileStreamDecode(s, piece, sizeof piece, &got)) {
        }
        EXPECT_EQ(c.want, got) << c.start << "+" << c.size;
        veskZLibFileStreamDestroy(s);
    }
    EXPECT_FALSE(veskZLibFileStreamDecode(nullptr, piece, 1, &r));
    EXPECT_EQ(veskInvalidParameter, r);
    veskEncodingHeaderDestroy(h);
}
