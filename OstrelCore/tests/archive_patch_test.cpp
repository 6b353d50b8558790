// Binary patches: both forms against the python writer and applier, the format's corner cases, and the
// patch metadata header.
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/Digest.h"
#include "Ostrel/Patch.h"

using namespace Ostrel::Patch;
using Bytes = std::vector<uint8_t>;

namespace {

#ifdef PARLON_SANITIZE
constexpr bool k_sanitized = true;
#else
// With PARLON_SANITIZE defined the random test below runs 3 rounds instead of 8; the table cases
// are the same in both builds.
constexpr bool k_sanitized = false;
#endif

std::string PatchTool() { return "python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_patch.py "; }

// Appends low byte first whatever the host's byte order, because the patch headers are
// little-endian: 40 becomes 28 00 00 00 in hex.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Sign and magnitude, not two's complement: the magnitude sits in the low word with the sign in
// that word's bit 31, and the high word stays zero. So -4 gives the bytes 04 00 00 80 and four
// zeros. Magnitudes must stay below 2^31, or they would run into the sign bit.
void Put64(Bytes& b, int64_t v) {
    Put32(b, v < 0 ? uint32_t(-v) | 0x80000000u : uint32_t(v));
    Put32(b, 0);
}
// Reads exactly four characters and writes no terminator, so a tag must be at least four
// characters long.
void PutTag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(tag[i]));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Writes 16 bytes at out without any size check, so the caller makes the room first, as Chunked
// does with its resize.
void Md5(uint8_t* out, const Bytes& data) {
    Ostrel::Util::Digest<16> d;
    Ostrel::Util::MD5::Hash(d, data.data(), uint32_t(data.size()));
    std::memcpy(out, d.bytes, 16);
}

// One step of a difference patch: take add bytes from the difference block and sum them with the
// source, take copy bytes from the extra block as they are, then move the source position by seek,
// which may be negative.
struct Control {
    int64_t add, copy, seek;
};

// Lays out a 32-byte header (magic, control length, difference length, new size), then 12 bytes
// per control, the difference block and the extra block. Nothing is checked for consistency, which
// lets the tests build broken patches by passing sizes that do not match the blocks.
Bytes Difference(const std::vector<Control>& controls, const Bytes& diff, const Bytes& extra, int64_t newSize) {
    Bytes b{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    Put64(b, int64_t(controls.size() * 12));
    Put64(b, int64_t(diff.size()));
    Put64(b, newSize);
    for (const Control& c : controls) {
        Bytes e;
        Put64(e, c.add);
        // Only the low word of the 8-byte form is kept, so a control entry is three 4-byte
        // numbers. The sign survives because Put64 stores it in bit 31 of that word.
        b.insert(b.end(), e.begin(), e.begin() + 4);
        e.clear();
        Put64(e, c.copy);
        b.insert(b.end(), e.begin(), e.begin() + 4);
        e.clear();
        Put64(e, c.seek);
        b.insert(b.end(), e.begin(), e.begin() + 4);
    }
    Append(b, diff);
    Append(b, extra);
    return b;
}

// The run-length form of data: literal runs of up to 128 bytes.
Bytes Rle(const Bytes& data, uint32_t lengthWord) {
    Bytes b;
    Put32(b, lengthWord);
    // The control byte holds the run length less one under a set top bit: 128 bytes are written as
    // FF, and the 50-byte patch of FormatCases becomes B1 followed by its 50 bytes. Empty data
    // leaves just the length word. That word is the caller's and need not match the data.
    for (size_t i = 0; i < data.size(); i += 128) {
        const size_t n = std::min<size_t>(128, data.size() - i);
        b.push_back(uint8_t(0x80 | (n - 1)));
        b.insert(b.end(), data.begin() + i, data.begin() + i + n);
    }
    return b;
}

// Builds a 16-byte PTCH chunk, a 40-byte MD5_ chunk and an XFRM chunk of 12 bytes plus data; chunk
// sizes count their own headers. Without the leading chunk the tags start at bytes 0, 16 and 56,
// and the cases that damage b[16] and b[57] depend on these offsets.
Bytes Chunked(const Bytes& source, const Bytes& target, const char* transform, const Bytes& data,
              bool leading = false, uint32_t ptchWord = 0) {
    Bytes b;
    if (leading) {
        PutTag(b, "NOTE");
        // 13 is the 8-byte chunk header plus the five letters, so the PTCH chunk after it starts
        // at an odd offset.
        Put32(b, 13);
        b.insert(b.end(), {'h', 'e', 'l', 'l', 'o'});
    }
    PutTag(b, "PTCH");
    Put32(b, ptchWord);
    Put32(b, uint32_t(source.size()));
    Put32(b, uint32_t(target.size()));
    PutTag(b, "MD5_");
    Put32(b, 40);
    // The room for both digests is made before either pointer is taken, since a resize may move
    // the vector's storage. The source digest comes first, the target digest second.
    b.resize(b.size() + 32);
    Md5(&b[b.size() - 32], source);
    Md5(&b[b.size() - 16], target);
    PutTag(b, "XFRM");
    Put32(b, uint32_t(12 + data.size()));
    PutTag(b, transform);
    Append(b, data);
    return b;
}

// Builds the 24-byte old header: header size, a zero, version 4 and the transform flag in one byte
// each, then the source CRC, source size and target size. The eight bytes after them are zeros
// from the resize. A nonzero crcDelta makes the stored CRC disagree with the source.
Bytes Legacy(uint8_t transform, const Bytes& source, uint32_t targetSize, const Bytes& data, uint32_t crcDelta = 0) {
    Bytes b{24, 0, 4, transform};
    Put32(b, uint32_t(crc32(0, source.data(), uInt(source.size()))) + crcDelta);
    Put32(b, uint32_t(source.size()));
    Put32(b, targetSize);
    b.resize(24);
    Append(b, data);
    return b;
}

// The size of out is passed as the destination size, so the caller must size it to the expected
// target before the call.
bool ApplyBytes(const Bytes& patch, Bytes& out, const Bytes& source) {
    return Apply(patch.data(), uint32_t(patch.size()), out.data(), uint32_t(out.size()), source.data(),
                 uint32_t(source.size()), 0);
}

class ArchivePatch : public archivetest::ArchiveDir {
protected:
    void WriteBytes(const std::string& path, const Bytes& b) { WriteText(path, std::string(b.begin(), b.end())); }
    Bytes ReadBytes(const std::string& path) {
        const std::string s = ReadText(path);
        return Bytes(s.begin(), s.end());
    }
};

// Random edits of random sources, written by the python differ in every form and applied here and by
// the python applier: all three agree.
TEST_F(ArchivePatch, AppliesWhatThePythonWriterMakes) {
    // The seed is fixed, so a failing round comes back on the next run of the same build.
    std::mt19937 rng(38);
    const int rounds = k_sanitized ? 3 : 8;
    const char* forms[] = {"chunked-bsd0", "chunked-bsdp-lead", "chunked-bsd0-meta",
                           "old-bsd0",     "old-bsdp",          "old-cpog"};
    for (int round = 0; round < rounds; ++round) {
        // The size runs from 0 to 5999, so an empty source is possible, and the edits below must
        // cope with an empty target.
        Bytes source(rng() % 6000);
        for (uint8_t& b : source) b = uint8_t(rng() % 7 == 0 ? 0 : rng());
        Bytes target = source;
        for (int e = int(rng() % 12); e > 0; --e) {
            // The guard avoids a remainder by zero. Otherwise at lies below the target's size,
            // which keeps the insert position and the erase range valid.
            const size_t at = target.empty() ? 0 : rng() % target.size();
            switch (rng() % 3) {
                case 0: target.insert(target.begin() + at, rng() % 80, uint8_t(rng())); break;
                case 1:
                    target.erase(target.begin() + at, target.begin() + std::min(target.size(), at + rng() % 80));
                    break;
                default:
                    // The loop bound draws a new random number at each step, so the edited run
                    // ends at the first draw that does not reach past the bytes already changed.
                    // Adding 1 to 3 changes each byte it touches.
                    for (size_t i = at; i < std::min(target.size(), at + rng() % 40); ++i) target[i] += 1 + rng() % 3;
            }
        }
        WriteBytes(Path("src"), source);
        WriteBytes(Path("dst"), target);
        ASSERT_EQ(Run(PatchTool() + "forms '" + Path("src") + "' '" + Path("dst") + "' '" + m_root + "'"), 0);
        for (const char* form : forms) {
            SCOPED_TRACE(form);
            Bytes patch = ReadBytes(Path(std::string(form) + ".patch"));
            // The metadata form puts a 28-byte header before the patch. Its size and MD5 cover
            // just the bytes after that header, which is cut off here because Apply takes the bare
            // patch.
            if (std::strstr(form, "meta")) {
                System_Strova::SvaDeltaMetadata meta;
                ASSERT_EQ(System_Strova::ParseDeltaMetadata(patch.data(), int32_t(patch.size()), &meta),
                          System_Strova::MetadataStatus::k_ok);
                EXPECT_EQ(meta.deltaSize, patch.size() - 28);
                uint8_t md5[16];
                Md5(md5, Bytes(patch.begin() + 28, patch.end()));
                EXPECT_EQ(std::memcmp(md5, meta.md5, 16), 0);
                patch.erase(patch.begin(), patch.begin() + 28);
            }
            // Filled with EE so that bytes the patch leaves unwritten stand out in the comparisons
            // below.
            Bytes out(target.size(), 0xEE);
            ASSERT_TRUE(ApplyBytes(patch, out, source)) << "round " << round;
            EXPECT_EQ(out, ReadBytes(Path(std::string(form) + ".out")));
            EXPECT_EQ(out, target);

            // The same patch once more through the object interface, whose sizes and source check
            // must agree with the files it was made from.
            Patch* p = Patch::GetPatch(patch.data(), patch.size());
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->GetSourceSize(), source.size());
            EXPECT_EQ(p->GetDestSize(), target.size());
            char message[128];
            EXPECT_TRUE(p->ValidateSource(source.data(), source.size(), message, sizeof message));
            delete p;
        }
    }
}

// One table of the format's cases, each a small patch built here from the tables.
TEST_F(ArchivePatch, FormatCases) {
    const Bytes source{10, 20, 30, 40, 50, 60, 70, 80};
    // Through the plain patch: 10+1, 20+2, 30+3 and 40+4 give 11, 22, 33 and 44, and the two extra
    // bytes 9 and 9 follow.
    const Bytes target{11, 22, 33, 44, 9, 9};
    // add 4 bytes as differences, copy 2 extra bytes.
    const Bytes plain = Difference({{4, 2, 0}}, {1, 2, 3, 4}, {9, 9}, 6);
    const Bytes copyData{1, 2, 3, 4, 5, 6};
    // A case with an error text must fail in CreatePatch; the others must build, and ok then says
    // whether ApplyPatch succeeds. In the old BSD0 form the length word also counts the 24-byte
    // header, so the 50-byte plain patch is stored as 74 and a word of 23 is refused.
    struct Case {
        const char* name;
        Bytes patch;
        Bytes source;
        size_t outSize;
        bool ok;
        Bytes expect;  // when ok
        const char* error;  // creation error text, or null when a patch is built
    } cases[] = {
        {"chunked BSDP", Chunked(source, target, "BSDP", plain), source, 6, true, target, nullptr},
        {"leading chunk skipped", Chunked(source, target, "BSDP", plain, true), source, 6, true, target, nullptr},
        {"PTCH second word ignored", Chunked(source, target, "BSDP", plain, false, 0xFFFFFFF0u), source, 6, true,
         target, nullptr},
        {"chunked BSD0", Chunked(source, target, "BSD0", Rle(plain, uint32_t(plain.size()))), source, 6, true, target,
         nullptr},
        {"chunked COPY", Chunked(source, source, "COPY", {}), source, 8, true, source, nullptr},
        {"chunked COPY of unequal sizes", Chunked(source, target, "COPY", {}), source, 6, false, {}, nullptr},
        {"chunked CPOG fails", Chunked(source, target, "CPOG", copyData), source, 6, false, {}, nullptr},
        {"chunked COUP fails", Chunked(source, target, "COUP", {}), source, 6, false, {}, nullptr},
        {"BSD0 of four bytes fails", Chunked(source, target, "BSD0", {6, 0, 0, 0}), source, 6, false, {}, nullptr},
        {"BSD0 of three bytes fails", Chunked(source, target, "BSD0", {6, 0, 0}), source, 6, false, {}, nullptr},
        {"old CPOG copies", Legacy(16, source, 6, copyData), source, 6, true, copyData, nullptr},
        {"old COPY copies", Legacy(1, source, 6, copyData), source, 6, true, copyData, nullptr},
        {"old BSDP", Legacy(2, source, 6, plain), source, 6, true, target, nullptr},
        {"old BSD0", Legacy(4, source, 6, Rle(plain, uint32_t(plain.size() + 24))), source, 6, true, target, nullptr},
        {"old BSD0 length word below 24", Legacy(4, source, 6, Rle(plain, 23)), source, 6, false, {}, nullptr},
        {"old transform 8 has none", Legacy(8, source, 6, plain), source, 6, false, {}, nullptr},
        {"old COUP fails", Legacy(32, source, 6, plain), source, 6, false, {}, nullptr},
        {"old wrong source CRC", Legacy(2, source, 6, plain, 1), source, 6, false, {}, nullptr},
        {"old wrong source size", Legacy(2, source, 6, plain), Bytes(source.begin(), source.end() - 1), 6, false, {},
         nullptr},
        {"old transform 3", Legacy(3, source, 6, plain), source, 6, false, {},
         "Old style patch - Invalid flag for transform type"},
        {"old version 5", [&] { Bytes b = Legacy(2, source, 6, plain); b[2] = 5; return b; }(), source, 6, false, {},
         "Old style patch - version mismatch"},
        {"old header size 25", [&] { Bytes b = Legacy(2, source, 6, plain); b[0] = 25; return b; }(), source, 6, false,
         {}, "Old style patch - header size mismatch"},
        {"too short", Bytes(20, 1), source, 6, false, {}, "Failed to read old-style header - too short?"},
        {"no MD5 chunk", [&] { Bytes b = Chunked(source, target, "BSDP", plain); b[16] = 'X'; return b; }(), source, 6,
         false, {}, "New style patch - couldn't find MD5 chunk"},
        {"MD5 chunk cut short", Bytes{'P', 'T', 'C', 'H', 0, 0, 0, 0, 8, 0, 0, 0, 6, 0, 0, 0, 'M', 'D', '5', '_', 40, 0,
                                      0, 0},
         source, 6, false, {}, "New style patch - couldn't find MD5 chunk"},
        {"no transform chunk", [&] { Bytes b = Chunked(source, target, "BSDP", plain); b[57] = 'Z'; return b; }(),
         source, 6, false, {}, "New style patch - couldn't find transform chunk"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchBuffer* buffer = new PatchBuffer(c.patch.data(), c.patch.size());
        const char* error = nullptr;
        Patch* p = Patch::CreatePatch(buffer, &error);
        if (c.error) {
            EXPECT_EQ(p, nullptr);
            EXPECT_STREQ(error, c.error);
            continue;
        }
        ASSERT_NE(p, nullptr) << (error ? error : "");
        Bytes out(c.outSize, 0xEE);
        EXPECT_EQ(p->ApplyPatch(c.source.data(), c.source.size(), out.data(), out.size()), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.expect);
        }
        // The stored CRC is off by one here. The refusal must come before any output is written,
        // so all six bytes keep their fill, and ValidateSource names the mismatch.
        if (std::string(c.name) == "old wrong source CRC") {
            EXPECT_EQ(out, Bytes(6, 0xEE)) << "the destination is untouched";
            char message[128];
            EXPECT_FALSE(p->ValidateSource(c.source.data(), c.source.size(), message, sizeof message));
            EXPECT_NE(std::string(message).find("(CRC mismatch: expected 0x"), std::string::npos);
        }
        // Flag 8 is accepted when the patch is created but maps to no transform, so it fails at
        // apply time; flag 3 is refused at creation.
        if (std::string(c.name) == "old transform 8 has none") {
            EXPECT_EQ(p->GetTransformType(), 0u);
        }
        if (std::string(c.name) == "chunked CPOG fails") {
            EXPECT_NE(filetest::LastErrorText().find("ApplyTransform - apply patch error"),
                      std::string::npos);
        }
        delete p;
    }
}

TEST_F(ArchivePatch, DifferencesAndRuns) {
    const Bytes source{1, 2, 3, 4};
    // The old position runs past the source: those bytes stay as the difference bytes; a negative
    // seek goes back.
    {
        Bytes out(8);
        // The first control gives 10+1 and 10+2 and the seek skips source byte 2. The second gives
        // 10+4, then 10 and 10 from past the end, leaving the position at 6. The seek of -4 brings
        // it to 2, so the last control gives 7+3, 7+4 and a bare 7.
        const Bytes patch = Difference({{2, 0, 1}, {3, 0, -4}, {3, 0, 0}}, {10, 10, 10, 10, 10, 7, 7, 7}, {}, 8);
        EXPECT_TRUE(ApplyBSDiffPatch(patch.data(), patch.size(), out.data(), out.size(), source.data(), 4));
        EXPECT_EQ(out, (Bytes{11, 12, 14, 10, 10, 10, 11, 7}));
    }
    // A stream is a 4-byte length and then runs: a control byte below 80 hex stands for that many
    // zeros plus one, a higher one for its low seven bits plus one literal bytes. In "too long"
    // the length is 513, and the limit counts only the one byte after the length word, which
    // allows 128.
    struct Run {
        const char* name;
        Bytes stream;
        bool ok;
        Bytes expect;
    } runs[] = {
        // Two zero runs, one literal of three.
        {"exact", {8, 0, 0, 0, 0x01, 0x82, 7, 8, 9, 0x02}, true, {0, 0, 7, 8, 9, 0, 0, 0}},
        // The stream ends early: the rest reads as zeros.
        {"short", {8, 0, 0, 0, 0x81, 5, 6}, true, {5, 6, 0, 0, 0, 0, 0, 0}},
        // The stream runs on: writing stops at the decoded length, the input is used up.
        {"long", {3, 0, 0, 0, 0x84, 1, 2, 3, 4, 5, 0x7F, 0x81, 9, 9}, true, {1, 2, 3}},
        // More than 128 bytes per input byte cannot be made.
        {"too long", {0x01, 0x02, 0, 0, 0x7F}, false, {}},
        {"128 per byte", {0x80, 0, 0, 0, 0x7F}, true, Bytes(128, 0)},
        {"no length", {1, 0, 0}, false, {}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        // The length goes in as the stream's size and comes back as the decoded size. The result
        // is released with std::free, so it has to come from malloc.
        uint64_t length = r.stream.size();
        uint8_t* decoded = BSDiff::DecodeRLE(r.stream.data(), &length, 0);
        EXPECT_EQ(decoded != nullptr, r.ok);
        if (decoded) {
            EXPECT_EQ(Bytes(decoded, decoded + length), r.expect);
        }
        std::free(decoded);
    }
    // A length word of 4 GiB - 1 for a few bytes of input is refused before anything is allocated.
    Bytes huge{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 1};
    uint64_t length = huge.size();
    EXPECT_EQ(BSDiff::DecodeRLE(huge.data(), &length, 0), nullptr);

    // Broken difference patches fail.
    const Bytes target{1, 2};
    const Bytes bad[] = {
        Difference({{2, 0, 0}}, {0, 0}, {}, 3),                       // new size differs
        Difference({{3, 0, 0}}, {0, 0, 0}, {}, 2),                    // add past the new size
        Difference({{1, 1, 0}}, {0}, {}, 2),                          // copy past the extra block
        Difference({{2, 0, 0}}, {0, 0, 0}, {}, 2),                    // difference block not used up
        Difference({{-1, 0, 0}}, {}, {}, 2),                          // negative add
        Bytes{'B', 'S', 'D', 'I', 'F', 'F', '4', '1'},            // wrong magic
    };
    for (const Bytes& patch : bad) {
        Bytes out(2);
        EXPECT_FALSE(ApplyBSDiffPatch(patch.data(), patch.size(), out.data(), out.size(), target.data(), 2));
    }
    // A control block longer than the patch.
    Bytes overlong = Difference({{2, 0, 0}}, {0, 0}, {}, 2);
    // Byte 8 is the low byte of the control length, which grows from 12 to 240 while the whole
    // patch is 46 bytes.
    overlong[8] = 0xF0;
    Bytes out(2);
    EXPECT_FALSE(ApplyBSDiffPatch(overlong.data(), overlong.size(), out.data(), 2, target.data(), 2));
}

TEST_F(ArchivePatch, ChunkSearchAndPaging) {
    const Bytes source{1, 2, 3};
    Bytes patch = Chunked(source, source, "COPY", {}, true);
    MemoryStream stream(patch.data(), patch.size());
    // PatchStream reads through a Read method taking offset, destination and count; this adapter
    // forwards it to the stream's ReadP.
    struct Reader {
        MemoryStream& s;
        bool Read(uint64_t at, void* out, uint64_t n) { return s.ReadP(at, out, n); }
    } reader{stream};
    PatchStream<Reader> chunks(reader);
    uint64_t offset = 0;
    MD5Chunk chunk{};
    ASSERT_TRUE(chunks.Search(k_tagMD5, &offset, &chunk));
    EXPECT_EQ(offset, 13u + 16u);
    EXPECT_EQ(chunk.size, 40u);
    // The last search left the offset at the chunk it found, so it goes back to 0 before each new
    // one.
    offset = 0;
    ASSERT_TRUE(chunks.Search(k_tagXFRM, &offset, &chunk));
    EXPECT_EQ(offset, 13u + 16u + 40u);
    offset = 0;
    EXPECT_FALSE(chunks.Search(Tag("NONE"), &offset, &chunk));

    // A patch built over a stream pages in only what the walk and the apply need.
    PatchBuffer* buffer = new PatchBuffer(&stream);
    Patch* p = Patch::CreatePatch(buffer, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->GetPatchClass(), "v2patch");
    EXPECT_EQ(p->GetTransformType(), k_tagCOPY);
    Bytes out(3);
    EXPECT_TRUE(p->ApplyPatch(source.data(), 3, out.data(), 3));
    EXPECT_EQ(out, source);
    char message[128];
    // The same length with one byte changed, so the sizes agree and only the digest can tell the
    // two apart.
    const Bytes other{1, 2, 4};
    EXPECT_FALSE(p->ValidateSource(other.data(), 3, message, sizeof message));
    EXPECT_NE(std::string(message).find("(MD5 mismatch: expected 0x"), std::string::npos);
    delete p;
}

TEST(ArchivePatchMetadata, HeaderAndStackKey) {
    using namespace System_Strova;
    Bytes header;
    Put32(header, 28);
    Put32(header, 0x80000000u);
    Put32(header, 1234);
    // Bytes 12 to 27, the digest's place, are filled with AB.
    header.resize(28, 0xAB);
    SvaDeltaMetadata meta;
    EXPECT_EQ(ParseDeltaMetadata(header.data(), 28, &meta), MetadataStatus::k_ok);
    EXPECT_EQ(meta.deltaSize, 1234u);
    EXPECT_EQ(meta.md5[15], 0xAB);

    EXPECT_EQ(ParseDeltaMetadata(header.data(), 7, &meta), MetadataStatus::k_short);
    EXPECT_NE(filetest::LastErrorText().find("read incomplete 7"), std::string::npos);
    Bytes flags = header;
    flags[4] = 1;  // 0x80000001
    EXPECT_EQ(ParseDeltaMetadata(flags.data(), 28, &meta), MetadataStatus::k_corrupt);
    EXPECT_NE(filetest::LastErrorText().find("meta corrupted 0"), std::string::npos);
    Bytes third = header;
    // Byte 2 of the first word becomes 5, and the text reports that 5; the flag damage above
    // leaves it 0 and reports 0.
    third[2] = 5;
    EXPECT_EQ(ParseDeltaMetadata(third.data(), 28, &meta), MetadataStatus::k_corrupt);
    EXPECT_NE(filetest::LastErrorText().find("meta corrupted 5"), std::string::npos);

    // The stack of key 0x0202 moves to 0x8402; lock and MD5 verification above stay.
    EXPECT_EQ(DeltaStackKey(FindIOStackManager(0x0202)->bits), 0x8402);
    // In all three pairs bit 0x0200 is cleared and 0x8400 is set while the other bits stay: 0x0212
    // becomes 0x0012, then 0x8412.
    EXPECT_EQ(DeltaStackKey(FindIOStackManager(0x0212)->bits), 0x8412);
    EXPECT_EQ(DeltaStackKey(FindIOStackManager(0x4202)->bits), 0xC402);
}

}  // namespace
