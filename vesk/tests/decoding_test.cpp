// Decoding of files written by the independent fixture writer.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "codec/decoding.h"
#include "codec/espec.h"
#include "codec/frame.h"

#include "support/fixtures.h"
#include "testlog.h"

using fixtures::Bytes;
using fixtures::File;
using fixtures::Krne;

namespace {
// The decode calls take the getter's context as a plain void pointer, so const has to be cast away
// here. Every test passes this same shared set; a getter that wrote through it would change the
// fixtures for the tests that run later.
void* Keys() {
    return const_cast<fixtures::Set*>(&Krne());
}

// Drops the header size and the result code, so a failure shows only as a null return, which
// callers assert on. The caller owns the header and ends it with veskEncodingHeaderDestroy.
veskEncodingHeader* Header(const File& f, const Bytes& bytes) {
    unsigned hs;
    veskResult r;
    return veskEncodingHeaderCreate(f.eKey, 16, bytes.data(), unsigned(bytes.size()), hs, &r);
}

// Leaves out the one fixture whose key the getter cannot supply; UnknownKeyStopsAtOnce covers that
// file by itself.
bool Decodable(const File& f) {
    return f.name != "unknown_key";
}
}  // namespace

TEST(DecodeFixtures, WholeFilesGiveTheSourceBack) {
    // An empty or short fixture set would let the loop below pass without checking anything.
    ASSERT_GE(Krne().files.size(), 10u);
    for (const File& f : Krne().files) {
        if (!Decodable(f)) continue;
        for (bool staged : {false, true}) {
            // The decoder gets a mutable pointer to its input, so the staged and the unstaged run
            // each start from a fresh copy.
            Bytes enc = f.encoded;
            // One byte more than the decoder is told about. It holds 0xEE, and finding it changed
            // afterwards means that the decoder wrote beyond decodedSize.
            Bytes out(f.decodedSize + 1, 0xEE);
            veskDecodeErrorContext errors;
            veskResult r =
                veskFileDecode(out.data(), f.decodedSize, enc.data(), enc.size(), f.eKey, f.ESpecOrNull(), 16,
                               staged, fixtures::KeyGetter, Keys(), true, true, nullptr, nullptr, &errors);
            ASSERT_EQ(veskSuccess, r) << f.name << " staged " << staged;
            EXPECT_EQ(0, memcmp(out.data(), f.source.data(), f.decodedSize)) << f.name;
            EXPECT_EQ(0xEE, out[f.decodedSize]) << f.name << ": wrote past the decoded size";
            EXPECT_EQ(0u, errors.Count());
        }
    }
}

TEST(DecodeFixtures, HeaderKeyAndPredictedSize) {
    for (const File& f : Krne().files) {
        // A headerSize of 0 marks a file without a block table, so there is nothing to parse or
        // predict.
        if (f.headerSize == 0) continue;
        unsigned hs;
        veskResult r;
        veskEncodingHeader* h =
            veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), unsigned(f.encoded.size()), hs, &r);
        ASSERT_NE(nullptr, h) << f.name;
        EXPECT_EQ(f.headerSize, hs);
        // The encoding key is the MD5 of the header bytes alone, not of the whole file, so hashing
        // the first hs bytes must give back the key that names the file.
        EXPECT_EQ(fixtures::Md5(f.encoded.data(), hs), h->eKey) << f.name;
        EXPECT_EQ(f.eKey, h->eKey);
        unsigned predicted = 0;
        // The prediction works from the e-spec text and the decoded size only; no encoded byte is
        // passed in.
        EXPECT_EQ(veskSuccess, veskEncodingHeaderGetSize(f.espec.c_str(), f.decodedSize, predicted))
            << f.name;
        EXPECT_EQ(hs, predicted) << f.name << " " << f.espec;
        // The e-spec's instructions describe exactly the header's blocks.
        veskBlockArgs args;
        ASSERT_EQ(veskSuccess, veskESpecParseBlockArgs(f.decodedSize, f.espec.c_str(), nullptr, args))
            << f.name;
        // Runs on across all instructions, since the header keeps one flat list of blocks. Two
        // instructions of 3 and 2 blocks would be compared with header blocks 0 to 2 and then 3 to
        // 4.
        unsigned b = 0;
        for (uint32_t i = 0; i < args.instructionCount; ++i) {
            if (args.instructions[i].blockSize == 0) continue;
            for (uint32_t n = 0; n < args.instructions[i].blockCount; ++n, ++b) {
                // An assertion, not an expectation, because the next line indexes the header's
                // blocks with b.
                ASSERT_LT(b, h->blockCount);
                EXPECT_EQ(args.instructions[i].blockSize, h->blocks[b].decodedSize)
                    << f.name << " block " << b;
            }
        }
        // The loop alone would miss surplus blocks at the end of the header; equal counts rule
        // them out.
        EXPECT_EQ(h->blockCount, b);
        veskESpecFreeBlockArgs(args);
        veskEncodingHeaderDestroy(h);
    }
}

TEST(DecodeFixtures, SpansOfWholeBlocks) {
    for (const File& f : Krne().files) {
        if (f.headerSize == 0 || !Decodable(f)) continue;
        veskEncodingHeader* h = Header(f, f.encoded);
        ASSERT_NE(nullptr, h);
        const unsigned n = h->blockCount;
        // Keeps the number of first/last pairs small for files with many blocks. With 100 blocks
        // the step is 16 and the starts are 0, 16, 32 up to 96; with 12 or fewer, every pair is
        // tried.
        const unsigned step = n > 12 ? n / 6 : 1;
        for (unsigned first = 0; first < n; first += step) {
            for (unsigned last = first; last < n; last += step) {
                veskSpan a = veskEncodingHeaderBlockIndexToESpan(*h, first);
                veskSpan b = veskEncodingHeaderBlockIndexToESpan(*h, last);
                // Reaches from the start of block first to the end of block last. Offsets 100 and
                // 300 with a last size of 50 give a span of 250 bytes at 100.
                veskSpan encoded{a.offset, b.offset + b.size - a.offset};
                veskSpan decoded;
                ASSERT_EQ(veskSuccess, veskEncodingHeaderGetRawSpan(*h, encoded, decoded));
                // Holds only the bytes of the span, so its index 0 is encoded.offset in the file.
                // Span decoding has to subtract that offset itself.
                Bytes bytes(f.encoded.begin() + encoded.offset,
                            f.encoded.begin() + encoded.offset + encoded.size);
                // The whole range, then a piece from inside it.
                for (veskSpan want :
                     {decoded, veskSpan{decoded.offset + decoded.size / 3, decoded.size / 2}}) {
                    // A decoded range of one byte makes the inner piece 1 / 2 = 0 bytes long,
                    // which leaves nothing to decode. For 90 bytes the piece is 45 long and starts
                    // 30 in, so it ends inside the range.
                    if (want.size == 0) continue;
                    Bytes src = bytes;
                    Bytes out(want.size);
                    veskDecodeErrorContext errors;
                    veskResult r = veskSpanDecode(out.data(), want, src.data(), encoded, h, &errors, true,
                                                  fixtures::KeyGetter, Keys(), true, nullptr, nullptr);
                    ASSERT_EQ(veskSuccess, r) << f.name << " blocks " << first << ".." << last;
                    // The wanted span counts from the start of the whole decoded file, not from
                    // the first block passed in, hence the same offset into the source.
                    EXPECT_EQ(0, memcmp(out.data(), f.source.data() + want.offset, want.size)) << f.name;
                }
                EXPECT_EQ(veskSuccess, veskSpanValidateEncoded(bytes.data(), encoded, h, nullptr));
            }
        }
        veskEncodingHeaderDestroy(h);
    }
}

TEST(DecodeFixtures, CorruptMiddleBlockIsTheOnlyOneReported) {
    const File& f = Krne().Get("mixed");
    veskEncodingHeader* h = Header(f, f.encoded);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(6u, h->blockCount);
    for (unsigned bad : {1u, 2u, 3u}) {  // a plain, an encrypted and a zlib block in the middle
        Bytes enc = f.encoded;
        veskSpan s = veskEncodingHeaderBlockIndexToESpan(*h, bad);
        // XOR with a nonzero value is sure to change the byte, and the middle of the span keeps
        // the damage inside this one block.
        enc[s.offset + s.size / 2] ^= 0x5A;
        for (bool verify : {true, false}) {
            Bytes copy = enc;
            if (!verify) {
                // Without hashes only a broken stream shows: break block 1's zlib header.
                if (bad != 1) continue;
                copy[s.offset + 1] = 0xFF;
            }
            Bytes out(f.decodedSize);
            veskDecodeErrorContext errors;
            veskResult r =
                veskFileDecode(out.data(), out.size(), copy.data(), copy.size(), f.eKey, f.ESpecOrNull(), 16,
                               false, fixtures::KeyGetter, Keys(), verify, true, nullptr, nullptr, &errors);
            // The call as a whole fails although decoding went on past the bad block; the error
            // context tells which block it was.
            EXPECT_EQ(veskDataError, r) << bad;
            EXPECT_EQ(1u, errors.Count()) << bad;
            EXPECT_TRUE(errors.Contains(bad)) << bad;
            // The other blocks were still decoded.
            veskSpan last{0, 0}, lastDecoded{0, 0};
            // Asks for the file's final byte to learn the decoded range of the block that holds
            // it, so the last block can be compared without knowing its size.
            veskEncodingHeaderTranslateSpan(h, {f.decodedSize - 1, 1}, last, &lastDecoded);
            EXPECT_EQ(0, memcmp(out.data() + lastDecoded.offset, f.source.data() + lastDecoded.offset,
                                lastDecoded.size));
            EXPECT_EQ(0, memcmp(out.data(), f.source.data(), 4096));
        }
        // Span decoding of three blocks around it reports only it, too.
        veskSpan a = veskEncodingHeaderBlockIndexToESpan(*h, bad - 1);
        // bad runs from 1 to 3 in a file of six blocks, so a neighbour exists on both sides.
        veskSpan c = veskEncodingHeaderBlockIndexToESpan(*h, bad + 1);
        veskSpan encoded{a.offset, c.offset + c.size - a.offset};
        veskSpan decoded;
        ASSERT_EQ(veskSuccess, veskEncodingHeaderGetRawSpan(*h, encoded, decoded));
        Bytes src(enc.begin() + encoded.offset, enc.begin() + encoded.offset + encoded.size);
        Bytes out(decoded.size);
        veskDecodeErrorContext errors;
        EXPECT_EQ(veskDataError, veskSpanDecode(out.data(), decoded, src.data(), encoded, h, &errors, false,
                                                fixtures::KeyGetter, Keys(), true, nullptr, nullptr));
        EXPECT_EQ(1u, errors.Count());
        // Blocks are reported by their number in the file, not by their place in the span. For bad
        // = 3 the span starts at block 2, and the report must say 3, not 1.
        EXPECT_TRUE(errors.Contains(bad));
        veskDecodeErrorContext validation;
        Bytes again(enc.begin() + encoded.offset, enc.begin() + encoded.offset + encoded.size);
        EXPECT_EQ(veskDataError, veskSpanValidateEncoded(again.data(), encoded, h, &validation));
        EXPECT_EQ(1u, validation.Count());
        EXPECT_TRUE(validation.Contains(bad));
        // Takes neither a key getter nor an error context: damage in the encrypted block is found
        // from the encoded bytes alone, and only the result tells of it.
        EXPECT_EQ(veskDataError,
                  veskFileValidateEncoded(enc.data(), enc.size(), f.eKey, f.ESpecOrNull(), 16));
    }
    veskEncodingHeaderDestroy(h);
}

TEST(DecodeFixtures, UnknownKeyStopsAtOnce) {
    const File& f = Krne().Get("unknown_key");
    Bytes enc = f.encoded;
    Bytes out(f.decodedSize);
    veskDecodeErrorContext errors;
    // Emptied first, so that the message looked for below can only come from this decode.
    testlog::Clear();
    EXPECT_EQ(veskMissingEncryptionKey,
              veskFileDecode(out.data(), out.size(), enc.data(), enc.size(), f.eKey, f.ESpecOrNull(), 16,
                             false, fixtures::KeyGetter, Keys(), true, true, nullptr, nullptr, &errors));
    // A missing key is not data damage: it has its own result code and no block is entered in the
    // error context.
    EXPECT_EQ(0u, errors.Count());
    EXPECT_TRUE(testlog::Contains("encryption key id deadbeefdeadbeef was not found"));

    veskEncodingHeader* h = Header(f, f.encoded);
    ASSERT_NE(nullptr, h);
    veskSpan a = veskEncodingHeaderBlockIndexToESpan(*h, 1);
    veskSpan c = veskEncodingHeaderBlockIndexToESpan(*h, 2);
    veskSpan encoded{a.offset, c.offset + c.size - a.offset};
    Bytes src(enc.begin() + encoded.offset, enc.begin() + encoded.offset + encoded.size);
    veskSpan decoded{1000, 2000};
    Bytes part(decoded.size);
    EXPECT_EQ(veskMissingEncryptionKey,
              veskSpanDecode(part.data(), decoded, src.data(), encoded, h, &errors, false,
                             fixtures::KeyGetter, Keys(), true, nullptr, nullptr));
    // The same context served both calls, so this zero covers the span decode as well as the file
    // decode.
    EXPECT_EQ(0u, errors.Count());
    // Without any key getter the result is the same.
    Bytes enc2 = f.encoded;
    EXPECT_EQ(veskMissingEncryptionKey, veskFileDecode(out.data(), out.size(), enc2.data(), enc2.size(),
                                                       f.eKey, nullptr, 16, false, nullptr, nullptr, true));
    veskEncodingHeaderDestroy(h);
}

TEST(DecodeFixtures, KeyIdsOfAnEncryptedFile) {
    const File& f = Krne().Get("mixed");
    veskEncryptionKeyId* ids = nullptr;
    unsigned count = 0;
    ASSERT_EQ(veskSuccess,
              veskEncryptionGetKeyIDsFromEFile(f.encoded.data(), f.encoded.size(), f.eKey, 16, ids, count));
    // Must stop the test when it fails, as both entries are read below. The ids come back in an
    // order that is not ascending: a1... stands before 01...
    ASSERT_EQ(2u, count);
    // Eight id bytes make 16 hex digits, plus the terminator.
    char hex[17];
    ocToString(hex, sizeof hex, ids[0]);
    EXPECT_STREQ("a1a2a3a4a5a6a7a8", hex);
    ocToString(hex, sizeof hex, ids[1]);
    EXPECT_STREQ("0102030405060708", hex);
    veskEncryptionFreeKeyIDs(ids);
    // Cleared after the free so that the null check below is not looking at the old array. count
    // is left at 2, which means the next call has to write the 0 itself.
    ids = nullptr;
    const File& plain = Krne().Get("many_small");
    EXPECT_EQ(veskSuccess, veskEncryptionGetKeyIDsFromEFile(plain.encoded.data(), plain.encoded.size(),
                                                            plain.eKey, 16, ids, count));
    EXPECT_EQ(nullptr, ids);
    EXPECT_EQ(0u, count);
}

TEST(DecodeFixtures, DecryptOnlyKeepsTheLayoutAndDecodesAfterwards) {
    const File& f = Krne().Get("encrypted_all");
    Bytes enc = f.encoded;
    // The input's size is enough for the output, because decryption only takes encryption headers
    // away.
    Bytes out(enc.size());
    veskKey newKey;
    size_t newSize = 0;
    ASSERT_EQ(veskSuccess,
              veskFileDecryptWithESpec(out.data(), out.size(), enc.data(), enc.size(), f.eKey, 16,
                                       f.espec.c_str(), fixtures::KeyGetter, Keys(), newKey, newSize, true));
    EXPECT_EQ(f.encoded.size() - 5 * 20, newSize);  // five blocks lose their 20-byte encryption headers
    Bytes decoded(f.decodedSize);
    // Decryption rewrites the file, so it goes by newKey and newSize from here on. No key getter
    // is passed, which shows that no encrypted block is left.
    EXPECT_EQ(veskSuccess, veskFileDecode(decoded.data(), decoded.size(), out.data(), newSize, newKey,
                                          "b:16K*=z", 16, false, nullptr, nullptr, true));
    EXPECT_EQ(f.source, decoded);

    const File& pe = Krne().Get("plain_e");
    Bytes penc = pe.encoded;
    Bytes pout(penc.size());
    ASSERT_EQ(veskSuccess,
              veskFileDecryptWithESpec(pout.data(), pout.size(), penc.data(), penc.size(), pe.eKey, 16,
                                       pe.espec.c_str(), fixtures::KeyGetter, Keys(), newKey, newSize, true));
    Bytes pd(pe.decodedSize);
    EXPECT_EQ(veskSuccess, veskFileDecode(pd.data(), pd.size(), pout.data(), newSize, newKey, "z", 16, false,
                                          nullptr, nullptr, true));
    EXPECT_EQ(pe.source, pd);

    // A file with plain blocks cannot be decrypted block by block.
    const File& mixed = Krne().Get("mixed");
    Bytes menc = mixed.encoded;
    Bytes mout(menc.size());
    EXPECT_EQ(veskDataError, veskFileDecrypt(mout.data(), mout.size(), menc.data(), menc.size(), mixed.eKey,
                                             16, fixtures::KeyGetter, Keys(), true, newKey, newSize));
}

TEST(DecodeFixtures, WrongEKeyAndPrefixKeys) {
    for (const char* name : {"one_z", "plain_z", "v2_z"}) {
        const File& f = Krne().Get(name);
        veskKey wrong = f.eKey;
        // Changes only the last of the 16 key bytes, so whether the key still matches depends on
        // how many bytes the decoder is told to compare.
        wrong.bytes[15] ^= 1;
        Bytes enc = f.encoded;
        Bytes out(f.decodedSize);
        EXPECT_EQ(veskDataError, veskFileDecode(out.data(), out.size(), enc.data(), enc.size(), wrong,
                                                f.ESpecOrNull(), 16, false, nullptr, nullptr, true))
            << name;
        enc = f.encoded;
        // With a key length of 9 only bytes 0 to 8 count; the difference in byte 15 goes unseen
        // and the file decodes.
        EXPECT_EQ(veskSuccess, veskFileDecode(out.data(), out.size(), enc.data(), enc.size(), wrong,
                                              f.ESpecOrNull(), 9, false, nullptr, nullptr, true))
            << name;
        EXPECT_EQ(f.source, out);
    }
}

TEST(DecodeFixtures, UnencodedSizes) {
    uint64_t size = 0;
    const File& b = Krne().Get("fill_z");
    EXPECT_EQ(veskSuccess,
              veskEncodingDeriveUnencodedSize(b.encoded.data(), b.encoded.size(), "b", size, false));
    EXPECT_EQ(b.decodedSize, size);
    const File& v = Krne().Get("v2_n");
    EXPECT_EQ(veskSuccess,
              veskEncodingDeriveUnencodedSize(v.encoded.data(), v.encoded.size(), "n", size, true));
    // For content stored as it is, the size follows from the length: 1009 encoded bytes would give
    // 1000.
    EXPECT_EQ(v.encoded.size() - 9, size);
    const File& vz = Krne().Get("v2_z");
    // The e-spec is held against the data: calling a zlib file "n" is an error, not a wrong size.
    // With the matching "z" below, the size still cannot be derived, which is reported as not
    // supported.
    EXPECT_EQ(veskDataError,
              veskEncodingDeriveUnencodedSize(vz.encoded.data(), vz.encoded.size(), "n", size, true));
    EXPECT_EQ(veskNotSupported,
              veskEncodingDeriveUnencodedSize(vz.encoded.data(), vz.encoded.size(), "z", size, false));
    EXPECT_EQ(veskInvalidParameter,
              veskEncodingDeriveUnencodedSize(vz.encoded.data(), vz.encoded.size(), "", size, false));
}
