/*
 * Checks the functions that read, validate, compare and rewrite encoding specs, the short texts
 * such as "b:{256K*=z}" that say how a file's blocks are stored. Most tests walk a table: each row
 * is fed to one parser, and its result code, its outputs and sometimes a piece of the logged error
 * are compared with the row. The log is shared by the whole process, so a test clears it before
 * the call whose message it looks for. Parsers that hand out arrays are paired with their free
 * function, and a null end pointer means the text runs to its terminator.
 */
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "codec/espec.h"

#include "testlog.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // (size, count) per slot

// One row of the block table. The decoded size belongs to the input, because open-ended blocks
// such as "256K*" and "*" are resolved against it.
struct BlockCase {
    const char* espec;
    unsigned decodedSize;
    bool ok;
    // Expected slots in order. Left empty in failing rows, where it is not compared.
    Runs runs;
    const char* message;  // part of the logged error, or null
    // 1 for the "**" form, where block sizes are not fixed by the spec; 0 for the others.
    uint32_t mode = 0;
    // The size written before "**", so 65536 for "64K**" and 0 when it is left out.
    uint32_t average = 0;
    // Set when the braces contain "ich", which is accepted before or after the block instructions
    // but not outside the braces.
    bool ich = false;
};

// The instruction holds its nested spec as a begin/end pair with the end excluded, not as a
// terminated string, so it is copied by range before it is compared.
std::string Nested(const veskESpecBlockInstruction& in) {
    return std::string(in.especBegin, in.especEnd);
}
}  // namespace

// A sized "*" always fills two slots: the whole blocks that fit, then the remainder. With "256K*"
// and 614400 bytes that is 2 blocks of 262144 and one of 90112; with 524288 bytes the remainder
// slot is still there with size 0. A bare "*" takes what the fixed blocks leave: 100000 - 1768 -
// 66443 = 31789.
TEST(ESpecBlocks, ParseTable) {
    // The failing rows pin the size rules. Without a variable block the sizes must add up exactly:
    // 2 * 16384 = 32768 is refused for 40000. With one, the fixed part may not exceed the file: 3
    // * 16384 = 49152 is refused as well. A written 0 is an error for size and count, yet an
    // omitted size, as in "=n", is accepted as 0.
    const BlockCase cases[] = {
        {"b:256K*=z", 600 * 1024, true, {{262144, 2}, {90112, 1}}, nullptr},
        {"b:256K*=z", 512 * 1024, true, {{262144, 2}, {0, 1}}, nullptr},
        {"b:256K*=z", 0, true, {{262144, 0}, {0, 1}}, nullptr},
        {"b:{1768=z,66443=n,*=z}", 100000, true, {{1768, 1}, {66443, 1}, {31789, 1}}, nullptr},
        {" B : { 16 k * 2 = n , * = z } ", 40000, true, {{16384, 2}, {7232, 1}}, nullptr},
        {"b:{1M*2=n}", 2097152, true, {{1048576, 2}}, nullptr},
        {"b:{=n,100=z}", 100, true, {{0, 1}, {100, 1}}, nullptr},
        {"b:{64K**=z}", 12345, true, {{0, 0}}, nullptr, 1, 65536},
        {"b:{**=z}", 12345, true, {{0, 0}}, nullptr, 1, 0},
        {"b:{ich,256K*=z}", 1000, true, {{262144, 0}, {1000, 1}}, nullptr, 0, 0, true},
        {"b:{256K*=z,ich}", 1000, true, {{262144, 0}, {1000, 1}}, nullptr, 0, 0, true},
        {"b:256K*=z,ich", 1000, false, {}, nullptr},
        {"b:{256K*=z,*=n}", 1000, false, {}, "multiple variable blocks"},
        {"b:{64K**=z,16K=n}", 1000, false, {}, "multiple instructions detected while using dynamic sizing"},
        {"b:{16K=n,64K**=z}", 1000, false, {}, "multiple instructions detected while using dynamic sizing"},
        {"b:{16K*2=n}", 40000, false, {}, "block encoding doesn't match raw size"},
        {"b:{16K*3=n,*=z}", 40000, false, {}, "variable block encoding doesn't match raw size"},
        {"b:{0=n}", 0, false, {}, "block size must not be zero"},
        {"b:{1K*0=n}", 0, false, {}, "block count must not be zero"},
        {"b:{1K**2=n}", 1024, false, {}, nullptr},
        {"b:{1K n}", 1024, false, {}, nullptr},
        {"b", 0, false, {}, nullptr},
        {"b:{1K=n", 1024, false, {}, nullptr},
        {"b:1K=n}", 1024, false, {}, nullptr},
        {"z", 0, false, {}, nullptr},
        {"b:{1K=z:{9}x}", 1024, false, {}, nullptr},
    };
    for (const BlockCase& c : cases) {
        // Without this, a message left by an earlier row could satisfy the check below.
        testlog::Clear();
        veskBlockArgs args;
        veskResult r = veskESpecParseBlockArgs(c.decodedSize, c.espec, nullptr, args);
        EXPECT_EQ(c.ok ? veskSuccess : veskInvalidParameter, r) << c.espec;
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.espec;
        }
        // A failed parse must leave no array and a zero count, so a caller has nothing to free on
        // that path.
        if (!c.ok) {
            EXPECT_EQ(nullptr, args.instructions) << c.espec;
            EXPECT_EQ(0u, args.instructionCount) << c.espec;
            continue;
        }
        // Slots are flattened to pairs so that one comparison covers their number, order and
        // values.
        Runs got;
        for (uint32_t i = 0; i < args.instructionCount; ++i)
            got.emplace_back(args.instructions[i].blockSize, args.instructions[i].blockCount);
        EXPECT_EQ(c.runs, got) << c.espec;
        EXPECT_EQ(c.mode, args.mode) << c.espec;
        EXPECT_EQ(c.average, args.averageBlockSize) << c.espec;
        EXPECT_EQ(c.ich, args.includesContentHashes != 0) << c.espec;
        veskESpecFreeBlockArgs(args);
        // Freeing also resets the pointer, which lets the same args object be used for another
        // parse, as the next test does.
        EXPECT_EQ(nullptr, args.instructions);
    }
}

// Commas and braces inside a nested spec belong to that spec: the first instruction here contains
// two commas and an inner pair of braces, and still counts as one.
TEST(ESpecBlocks, NestedSpecsAndManyInstructions) {
    const char* text = "b:{1K=e:{a1a2a3a4a5a6a7a8,11223344,z:{9}},2K=z:{6,12},*=n}";
    veskBlockArgs args;
    ASSERT_EQ(veskSuccess, veskESpecParseBlockArgs(5000, text, nullptr, args));
    ASSERT_EQ(3u, args.instructionCount);
    // The range keeps the nested spec's own closing brace but leaves out the comma that separates
    // it from the next instruction.
    EXPECT_EQ("e:{a1a2a3a4a5a6a7a8,11223344,z:{9}}", Nested(args.instructions[0]));
    EXPECT_EQ("z:{6,12}", Nested(args.instructions[1]));
    EXPECT_EQ("n", Nested(args.instructions[2]));
    veskESpecFreeBlockArgs(args);

    // More than the first 16 slots: the array grows.
    std::string many = "b:{";
    // Forty blocks of 10 bytes use 400 of the 1000 bytes, so the final "*" lands in slot 40 with
    // the remaining 600. Checking that last slot shows that the instructions after the growth are
    // stored in the right place.
    for (int i = 0; i < 40; ++i) many += "10=n,";
    many += "*=z}";
    ASSERT_EQ(veskSuccess, veskESpecParseBlockArgs(1000, many.c_str(), nullptr, args));
    EXPECT_EQ(41u, args.instructionCount);
    EXPECT_EQ(600u, args.instructions[40].blockSize);
    veskESpecFreeBlockArgs(args);

    // A span that stops early: only the first instruction's text is read.
    const char* whole = "b:{10=n}trailing";
    // The first 8 characters end just past the closing brace, so "trailing" lies outside the span
    // and does not make the parse fail.
    ASSERT_EQ(veskSuccess, veskESpecParseBlockArgs(10, whole, whole + 8, args));
    veskESpecFreeBlockArgs(args);
}

// Level and window bits fall back to 9 and 15 when left out, and an empty position keeps its
// default: "z:{,lz4hc}" is level 9, "z:{5,,9}" is level 5 with 9 bits. Numbers follow C prefixes,
// so "010" is octal 8. A number too large to hold is reported as '-1'. Repeating the same bit
// count only logs a message, while two different ones fail.
TEST(ESpecZ, ArgumentsAndTypes) {
    // The output fields are meaningful in failing rows too: what was read before the error is kept
    // and the rest stays at its default. "z:{5,16}" fails with level 5 and 15 bits.
    struct Case {
        const char* text;
        veskResult result;
        // Comes from the separate type parser, which can succeed where the argument parser fails:
        // "z:{10}" is still zlib by type although its level is out of range.
        veskEncodingType type;
        uint32_t level, bits;
        // Expected size-window flag, set by the "sva" argument; the window bits stay at 15 beside
        // it.
        uint8_t sva;
        uint32_t variant;
        const char* message;
    } cases[] = {
        {"z", veskSuccess, veskEncodingZLib, 9, 15, 0, 0, nullptr},
        {"Z", veskSuccess, veskEncodingZLib, 9, 15, 0, 0, nullptr},
        {"z:{6,lz4hc}", veskSuccess, veskEncodingLZ4HC, 6, 15, 0, 1, nullptr},
        {"z:{lz4hc}", veskInvalidParameter, veskEncodingZLib, 9, 15, 0, 0, nullptr},
        {"z:{,lz4hc}", veskSuccess, veskEncodingLZ4HC, 9, 15, 0, 1, nullptr},
        {"z:{9,sva}", veskSuccess, veskEncodingZLib, 9, 15, 1, 0, nullptr},
        {"z:{9,12,12}", veskSuccess, veskEncodingZLib, 9, 12, 0, 0, "specified multiple times"},
        {"z:{9,12,13}", veskInvalidParameter, veskEncodingZLib, 9, 12, 0, 0,
         "window bit counts do not match"},
        {"z:{010}", veskSuccess, veskEncodingZLib, 8, 15, 0, 0, nullptr},
        {"z:{0}", veskInvalidParameter, veskEncodingZLib, 9, 15, 0, 0, "invalid z-compression level '0'"},
        {"z:{10}", veskInvalidParameter, veskEncodingZLib, 9, 15, 0, 0, "The valid range is [1, 9]"},
        {"z:{5,16}", veskInvalidParameter, veskEncodingZLib, 5, 15, 0, 0,
         "invalid zlib window bit count '16'"},
        {"z:{5,fast}", veskInvalidParameter, veskEncodingZLib, 5, 15, 0, 0,
         "unknown encoding variant 'fast}'"},
        {"z:{5,,9}", veskSuccess, veskEncodingZLib, 5, 9, 0, 0, nullptr},
        {"z:5", veskSuccess, veskEncodingZLib, 5, 15, 0, 0, nullptr},
        {"z:{5} x", veskInvalidParameter, veskEncodingZLib, 5, 15, 0, 0, nullptr},
        {"z:{5", veskInvalidParameter, veskEncodingZLib, 5, 15, 0, 0, nullptr},
        {"z:{99999999999}", veskInvalidParameter, veskEncodingZLib, 9, 15, 0, 0, "'-1'"},
        {"n", veskInvalidParameter, veskEncodingUncompressed, 9, 15, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        // A fresh object for each row, since the defaults are checked and a reused one would carry
        // over values from the row before.
        veskZArgs args;
        EXPECT_EQ(c.result, veskESpecParseZArgs(c.text, nullptr, args)) << c.text;
        EXPECT_EQ(c.level, args.level) << c.text;
        EXPECT_EQ(c.bits, args.windowBits) << c.text;
        EXPECT_EQ(c.sva, args.sizeWindow) << c.text;
        EXPECT_EQ(c.variant, args.variant) << c.text;
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.text;
        }
        EXPECT_EQ(c.type, veskESpecParseEncodingType(c.text, nullptr)) << c.text;
    }
}

// Blanks around the element are ignored, but the letter must end there or be followed by
// arguments: "nx" gives no type. An argument list that is opened and has nothing in it, as in
// "b:{" or "z:{ ", gives none either.
TEST(ESpecTypes, LettersAndOtherElements) {
    struct Case {
        const char* text;
        veskEncodingType type;
    } cases[] = {
        {"", veskEncodingNone},           {"   ", veskEncodingNone},
        {"n", veskEncodingUncompressed},  {" n ", veskEncodingUncompressed},
        {"b:{1=n}", veskEncodingBlock},   {"c:{3}", veskEncodingBCPack},
        {"e:{x}", veskEncodingEncrypted}, {"g:{4}", veskEncodingGDeflate},
        {"q", veskEncodingNone},          {"nx", veskEncodingNone},
        {"b:{", veskEncodingNone},        {"z:{ ", veskEncodingNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type, veskESpecParseEncodingType(c.text, nullptr)) << "'" << c.text << "'";

    EXPECT_EQ(veskSuccess, veskESpecParseUncompressedArgs(" n\t", nullptr));
    // The uncompressed parser takes only the lowercase letter, unlike the z parser, which accepts
    // "Z". It also takes no argument list, not even an empty one.
    EXPECT_EQ(veskInvalidParameter, veskESpecParseUncompressedArgs("N", nullptr));
    EXPECT_EQ(veskInvalidParameter, veskESpecParseUncompressedArgs("n:{}", nullptr));

    veskGArgs g;
    EXPECT_EQ(veskSuccess, veskESpecParseGArgs("g:{4}", nullptr, g));
    EXPECT_EQ(4u, g.level);
    EXPECT_EQ(veskInvalidParameter, veskESpecParseGArgs("g:{13}", nullptr, g));
    EXPECT_EQ(veskInvalidParameter, veskESpecParseGArgs("z:{4}", nullptr, g));
    unsigned bcn = 0;
    // The argument is optional here and defaults to 1. The variable starts at 0 so that the check
    // proves the default was written.
    EXPECT_EQ(veskSuccess, veskESpecParseBCPackArgs("c", nullptr, bcn));
    EXPECT_EQ(1u, bcn);
    EXPECT_EQ(veskSuccess, veskESpecParseBCPackArgs("c:{7}", nullptr, bcn));
    EXPECT_EQ(7u, bcn);
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, veskESpecParseBCPackArgs("c:{8}", nullptr, bcn));
    EXPECT_TRUE(testlog::Contains("invalid BCn '8'. The valid range is [1, 7]"));
}

TEST(ESpecEncryption, Arguments) {
    veskEncryptionKeyId id;
    veskEncryptionIV iv;
    // A start value no case expects, so the checks below show that the parser wrote the length.
    unsigned ivLength = 99;
    const char *nb = nullptr, *ne = nullptr;
    const char* text = "e:{a1a2a3a4a5a6a7a8,11223344,z:{9}}";
    ASSERT_EQ(veskSuccess, veskESpecParseEncryptionArgs(text, nullptr, id, iv, ivLength, nb, ne));
    EXPECT_EQ(0xa1, id.bytes[0]);
    EXPECT_EQ(0xa8, id.bytes[7]);
    EXPECT_EQ(4u, ivLength);
    // Four bytes were given; the rest of the 8-byte field must be zero, so a short IV has one
    // fixed padded form.
    const unsigned char wantIv[8] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(wantIv, iv.bytes, 8));
    EXPECT_EQ("z:{9}", std::string(nb, ne));

    ASSERT_EQ(veskSuccess,
              veskESpecParseEncryptionArgs("e:{a1a2a3a4a5a6a7a8,,n}", nullptr, id, iv, ivLength, nb, ne));
    // The IV may be empty, but its comma must be there: the nested spec is found by position.
    EXPECT_EQ(0u, ivLength);
    EXPECT_EQ("n", std::string(nb, ne));
    // Without outer braces the nested spec runs to the end of the text, and the closing brace
    // there belongs to "b:{10=n}".
    ASSERT_EQ(veskSuccess, veskESpecParseEncryptionArgs("e:a1a2a3a4a5a6a7a8,0102030405060708,b:{10=n}",
                                                        nullptr, id, iv, ivLength, nb, ne));
    EXPECT_EQ("b:{10=n}", std::string(nb, ne));

    // The rows fail at successive stages: key ID, IV, nested spec, closing brace. The key ID must
    // be exactly 8 bytes of hex: 15 digits are invalid, while 8 digits are well formed but
    // truncated, with 4 bytes reported. The outputs are not checked after a failure.
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"e", "requires key ID, IV, and nested eSpec"},
        {"e:{a1a2a3a4a5a6a7a,00,n}", "invalid encryption key ID in 'e:{a1a2a3a4a5a6a7a,00,n}'"},
        {"e:{a1a2a3a4,00,n}",
         "truncated encryption key ID in 'e:{a1a2a3a4,00,n}'. Expected 8 bytes, but got 4"},
        {"e:{,00,n}", "Expected 8 bytes, but got 0"},
        {"e:{a1a2a3a4a5a6a7a8}", "missing encryption IV and nested eSpec"},
        {"e:{a1a2a3a4a5a6a7a8,0011x,n}", "invalid encryption IV"},
        {"e:{a1a2a3a4a5a6a7a8,0011}", "missing nested eSpec for encryption"},
        {"e:{a1a2a3a4a5a6a7a8,0011,z:{9", "invalid encryption sub e-spec"},
        {"e:{a1a2a3a4a5a6a7a8,0011,z:{9}", nullptr},
        {"e:{a1a2a3a4a5a6a7a8,0011,n} x", nullptr},
        {"ex", nullptr},
        {"z", nullptr},
    };
    for (const auto& b : bad) {
        testlog::Clear();
        EXPECT_EQ(veskInvalidParameter,
                  veskESpecParseEncryptionArgs(b.text, nullptr, id, iv, ivLength, nb, ne))
            << b.text;
        if (b.message) {
            EXPECT_TRUE(testlog::Contains(b.message)) << b.text;
        }
    }
}

namespace {
// Key lookup for the validation test. The return value alone says whether the key is known,
// decided by the first ID byte, so IDs starting with a1 are found and those starting with b1 are
// not. The key bytes are filled in either case.
bool KnowsA1(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    std::memset(key.bytes, 1, 16);
    return id.bytes[0] == 0xa1;
}
}  // namespace

// Validation looks at each encrypted element, not just the first, and asks the callback for its
// key.
TEST(ESpecValidate, EveryEncryptionElement) {
    EXPECT_EQ(veskInvalidParameter, veskESpecValidate("", nullptr, nullptr));
    EXPECT_EQ(veskInvalidParameter, veskESpecValidate(nullptr, nullptr, nullptr));
    EXPECT_EQ(veskSuccess, veskESpecValidate("b:256K*=z", KnowsA1, nullptr));
    testlog::Clear();
    // A short IV is accepted with a warning in the log; an empty one counts as length 0.
    EXPECT_EQ(veskSuccess, veskESpecValidate("b:{1K=e:{a1a2a3a4a5a6a7a8,,n},*=z}", KnowsA1, nullptr));
    EXPECT_TRUE(testlog::Contains(
        "Support for IV length less than 8-bytes will be deprecated soon. Current length: 0"));
    // Nested arguments in braces stay inside the element.
    EXPECT_EQ(veskSuccess,
              veskESpecValidate("b:{*=e:{a1a2a3a4a5a6a7a8,1122334455667788,z:{9}}}", KnowsA1, nullptr));
    testlog::Clear();
    // The first element's key is known and the second's is not, so the call succeeds only if every
    // key is found. The log names the missing ID.
    EXPECT_EQ(veskMissingEncryptionKey,
              veskESpecValidate("b:{1K=e:{a1a2a3a4a5a6a7a8,1122334455667788,n},*=e:{b1b2b3b4b5b6b7b8,11,z}}",
                                KnowsA1, nullptr));
    EXPECT_TRUE(testlog::Contains("Could not find encryption key with keyId b1b2b3b4b5b6b7b8"));
    // With no callback the key lookup is skipped and the unknown b1 key passes, but the syntax is
    // still checked: the 2-byte ID below is refused.
    EXPECT_EQ(veskSuccess, veskESpecValidate("b:{*=e:{b1b2b3b4b5b6b7b8,11,z}}", nullptr, nullptr));
    EXPECT_EQ(veskInvalidParameter, veskESpecValidate("b:{*=e:{b1b2,11,z}}", nullptr, nullptr));
}

// Over 4096 bytes the spec covers 0-1023 unencrypted, 1024-2047 with key a1, 2048-3071 with key 01
// and 3072-4095 with a1 again. The IDs come back in order of first use, each once.
TEST(ESpecKeyIds, RangesAndDuplicates) {
    const char* text =
        "b:{1K=n,1K=e:{a1a2a3a4a5a6a7a8,1122334455667788,n},1K=e:{0102030405060708,11,z},*=e:{"
        "a1a2a3a4a5a6a7a8,"
        "1122334455667788,z}}";
    // A size of 0 means up to the end of the file, and a range reaching past the end is accepted.
    // Offset 3000 with size 100 ends at 3099, so it touches both the 01 block and the last a1
    // block, in that order.
    struct Case {
        unsigned offset, size;
        std::vector<unsigned char> firstBytes;
    } cases[] = {
        {0, 0, {0xa1, 0x01}},      {0, 1024, {}},     {1024, 1, {0xa1}},         {2048, 1024, {0x01}},
        {3000, 100, {0x01, 0xa1}}, {3072, 0, {0xa1}}, {100, 5000, {0xa1, 0x01}},
    };
    for (const auto& c : cases) {
        veskEncryptionKeyId* ids = nullptr;
        unsigned count = 99;
        ASSERT_EQ(veskSuccess, veskEncryptionGetKeyIDsFromESpec(text, 4096, ids, count, c.offset, c.size))
            << c.offset;
        std::vector<unsigned char> got;
        for (unsigned i = 0; i < count; ++i) got.push_back(ids[i].bytes[0]);
        EXPECT_EQ(c.firstBytes, got) << c.offset << "+" << c.size;
        // A range without encrypted blocks succeeds with a null array, which is still passed to
        // the free function.
        if (count == 0) {
            EXPECT_EQ(nullptr, ids);
        }
        veskEncryptionFreeKeyIDs(ids);
    }
    veskEncryptionKeyId* ids = nullptr;
    unsigned count = 0;
    // An offset equal to the file size is already out of range, even with size 0.
    EXPECT_EQ(veskInvalidParameter, veskEncryptionGetKeyIDsFromESpec(text, 4096, ids, count, 4096, 0));
    EXPECT_EQ(veskInvalidParameter, veskEncryptionGetKeyIDsFromESpec("z", 4096, ids, count, 0, 0));
    // The two elements differ in IV but share a key ID, and duplicates are judged by the ID alone.
    const char* same = "b:{1K=n,1K=e:{a1a2a3a4a5a6a7a8,11,n},*=e:{a1a2a3a4a5a6a7a8,22,z}}";
    ASSERT_EQ(veskSuccess, veskEncryptionGetKeyIDsFromESpec(same, 4096, ids, count, 0, 0));
    EXPECT_EQ(1u, count);
    veskEncryptionFreeKeyIDs(ids);
    // With "**" the block boundaries are unknown, but its single element applies to the whole
    // file, so its ID is still reported.
    ASSERT_EQ(veskSuccess, veskEncryptionGetKeyIDsFromESpec("b:{64K**=e:{0102030405060708,11,z}}", 4096, ids,
                                                            count, 0, 0));
    EXPECT_EQ(1u, count);
    veskEncryptionFreeKeyIDs(ids);
}

// Every row uses 5000 decoded bytes. An encrypted "1K*2" counts 2048; if the trailing "*" is
// encrypted too, its 1928 bytes bring the count to 3976. Outside a block spec the whole size
// counts or nothing does, and an uppercase "E" counts as 0.
TEST(ESpecEncryptedBytes, Count) {
    struct Case {
        const char* text;
        veskResult result;
        unsigned count;
    } cases[] = {
        {"e:{a1a2a3a4a5a6a7a8,11,z}", veskSuccess, 5000},
        {"E:{a1a2a3a4a5a6a7a8,11,z}", veskSuccess, 0},
        {"z", veskSuccess, 0},
        {"b:{1K=n,1K*2=e:{a1a2a3a4a5a6a7a8,11,z},*=n}", veskSuccess, 2048},
        {"b:{1K=n,1K*2=e:{a1a2a3a4a5a6a7a8,11,z},*=e:{a1a2a3a4a5a6a7a8,11,z}}", veskSuccess, 3976},
        {"b:{64K**=e:{a1a2a3a4a5a6a7a8,11,z}}", veskSuccess, 5000},
        {"b:{64K**=z}", veskSuccess, 0},
        {"b:{64K**=z,1K=n}", veskInvalidParameter, 0},
        {"b:{1K=n,**=z}", veskInvalidParameter, 0},
        {"b:{1K=n", veskInvalidParameter, 0},
        {"b:{ich,1K=n}", veskInvalidParameter, 0},
        {"", veskInvalidParameter, 0},
    };
    for (const auto& c : cases) {
        // Neither 0 nor any expected count, so rows expecting 0 prove that the count was written.
        unsigned count = 12345;
        EXPECT_EQ(c.result, veskESpecGetEncryptedByteCount(c.text, 5000, count)) << c.text;
        if (c.result == veskSuccess) {
            EXPECT_EQ(c.count, count) << c.text;
        }
    }
}

TEST(ESpecCompare, EquivalenceAndDecryption) {
    const char* spaced = " Z : { 9 } ";
    EXPECT_TRUE(veskESpecStringsAreEquivalent(spaced, nullptr, "z:{9}", nullptr));
    // The comparison is of text, apart from blanks and letter case, not of meaning: 15 is the
    // default window size, yet spelling it out makes the specs differ.
    EXPECT_FALSE(veskESpecStringsAreEquivalent("z:{9}", nullptr, "z:{9,15}", nullptr));
    EXPECT_TRUE(veskESpecStringsAreEquivalent("", nullptr, "  ", nullptr));
    const char* two = "z:{9}z:{8}";
    // The end pointer stops after the first 5 characters, so the second element does not take
    // part.
    EXPECT_TRUE(veskESpecStringsAreEquivalent(two, two + 5, "z:{9}", nullptr));

    // To count as the decryption, the plain spec must have the same size and block layout, and
    // each block of the encrypted spec must be encrypted around an equivalent nested spec. One
    // unencrypted block is enough for a no, and so are two identical unencrypted specs.
    struct Case {
        const char* encrypted;
        unsigned encryptedSize;
        const char* plain;
        unsigned plainSize;
        bool is;
    } cases[] = {
        {"e:{a1a2a3a4a5a6a7a8,11,z:{9}}", 100, "Z:{ 9 }", 100, true},
        {"e:{a1a2a3a4a5a6a7a8,11,z:{9}}", 100, "z:{8}", 100, false},
        {"e:{a1a2a3a4a5a6a7a8,11,z}", 100, "z", 101, false},
        {"b:{256K*=e:{a1a2a3a4a5a6a7a8,1122334455667788,z}}", 600000, "b:{256K*=z}", 600000, true},
        {"b:{1K=e:{a1a2a3a4a5a6a7a8,11,n},*=e:{a1a2a3a4a5a6a7a8,11,z}}", 5000, "b:{1K=n,*=z}", 5000, true},
        {"b:{1K=e:{a1a2a3a4a5a6a7a8,11,n},*=z}", 5000, "b:{1K=n,*=z}", 5000, false},
        {"b:{2K=e:{a1a2a3a4a5a6a7a8,11,n},*=e:{a1a2a3a4a5a6a7a8,11,z}}", 5000, "b:{1K=n,*=z}", 5000, false},
        {"b:{256K*=z}", 600000, "b:{256K*=z}", 600000, false},
        {"z", 10, "z", 10, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.is,
                  veskESpecIsDecryption(c.encrypted, nullptr, c.encryptedSize, c.plain, nullptr, c.plainSize))
            << c.encrypted << " / " << c.plain;
}

namespace {
const veskEncryptionKeyId kId{{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}};
// Longer than the 8 IV bytes that appear in the rewritten spec; the trailing 0xff bytes would show
// up in the output if more were used.
const veskKey kIv{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xff, 0xff}};
// Left open on purpose: each expected text appends the nested spec and the closing brace.
const std::string kE = "e:{a1a2a3a4a5a6a7a8,1122334455667788,";
}  // namespace

// Each block's spec is wrapped in an encryption element, and a spec without blocks first becomes a
// single "*" block. Text is otherwise carried over, including a leading blank and missing outer
// braces, except that a size with a count is written in bytes: "1K*3" becomes "1024*3" while "2M"
// stays. A spec that already has encryption gives veskCancelled rather than an error.
TEST(ESpecTransform, RewritesForEncryptedBackgroundDownload) {
    struct Case {
        const char* text;
        veskResult result;
        std::string out;
    } cases[] = {
        {"b:{256K*=z}", veskSuccess, "b:{256K*=" + kE + "z}}"},
        {"z", veskSuccess, "b:{*=" + kE + "z}}"},
        {" z:{9}", veskSuccess, "b:{*=" + kE + " z:{9}}}"},
        {"b:256K*=z", veskSuccess, "b:256K*=" + kE + "z}"},
        {"b:{1768=z,66443=n,*=z}", veskSuccess, "b:{1768=" + kE + "z},66443=" + kE + "n},*=" + kE + "z}}"},
        {"b:{1K*3=n,2M=z,1500=n,**=z}", veskInvalidParameter, ""},
        {"b:{1K*3=n,2M=z,1500=n,*=z}", veskSuccess,
         "b:{1024*3=" + kE + "n},2M=" + kE + "z},1500=" + kE + "n},*=" + kE + "z}}"},
        {"b:{64K**=z}", veskSuccess, "b:{64K**=" + kE + "z}}"},
        {"b:{=n,10=z}", veskSuccess, "b:{=" + kE + "n},10=" + kE + "z}}"},
        {"b:{*=e:{a1a2a3a4a5a6a7a8,11,z}}", veskCancelled, ""},
        {"E:{a1a2a3a4a5a6a7a8,11,z}", veskCancelled, ""},
        {"", veskInvalidParameter, ""},
        {"b", veskInvalidParameter, ""},
        {"zz", veskInvalidParameter, ""},
        {"b:{ich,1K=n}", veskInvalidParameter, ""},
    };
    for (const auto& c : cases) {
        char out[512];
        unsigned size = 0;
        veskResult r = veskESpecTransformForEBGDL(out, sizeof out, c.text, kId, kIv, size);
        EXPECT_EQ(c.result, r) << c.text;
        // Only the result code is specified for a refused spec here, so the buffer is not read.
        if (r != veskSuccess) continue;
        EXPECT_EQ(c.out, out) << c.text;
        // On success the reported size is the text's length without the terminator.
        EXPECT_EQ(c.out.size(), size) << c.text;
        // The rewrite is the encrypted form of the original.
        EXPECT_TRUE(veskESpecIsDecryption(out, nullptr, 9000000, c.text, nullptr, 9000000) ||
                    veskESpecParseEncodingType(c.text, nullptr) != veskEncodingBlock ||
                    veskESpecParseBlockArgs(9000000, c.text, nullptr, *std::make_unique<veskBlockArgs>()) !=
                        veskSuccess)
            << c.text;
    }
}

TEST(ESpecTransform, BufferSizes) {
    // Plain form: a buffer exactly as long as the text has no room for the terminator.
    const std::string want = "b:{*=" + kE + "z}}";
    std::vector<char> out(want.size());
    unsigned size = 0;
    EXPECT_EQ(veskBufferTooSmall,
              veskESpecTransformForEBGDL(out.data(), unsigned(out.size()), "z", kId, kIv, size));
    // The expected text is 45 characters, and 45 is what is reported: the terminator is not
    // included, so a retry needs one byte more than this.
    EXPECT_EQ(want.size(), size);
    // The truncated output is still terminated: 44 characters and the zero fill the 45 bytes.
    EXPECT_EQ(want.substr(0, want.size() - 1), out.data());
    out.resize(want.size() + 1);
    EXPECT_EQ(veskSuccess, veskESpecTransformForEBGDL(out.data(), unsigned(out.size()), "z", kId, kIv, size));
    EXPECT_EQ(want, out.data());

    // Block form: too small reports the room needed; enough room reports the text's length.
    const std::string bwant = "b:{256K*=" + kE + "z}}";
    unsigned need = 0;
    char small[16];
    EXPECT_EQ(veskBufferTooSmall,
              veskESpecTransformForEBGDL(small, sizeof small, "b:{256K*=z}", kId, kIv, need));
    // At least, not exactly: the reported room may exceed the 49 characters plus terminator, but
    // must be enough for the second call.
    EXPECT_GE(need, bwant.size() + 1);
    std::vector<char> fit(need);
    EXPECT_EQ(veskSuccess, veskESpecTransformForEBGDL(fit.data(), need, "b:{256K*=z}", kId, kIv, size));
    EXPECT_EQ(bwant, fit.data());
    EXPECT_EQ(bwant.size(), size);
}

// The prediction is 12 bytes plus 24 for each block, or 40 when "ich" adds a content hash. 600K in
// 256K blocks makes 3 blocks, so 12 + 72 = 84; 512K makes exactly 2, since the empty remainder
// slot is not counted.
TEST(ESpecHeaderSize, Predictions) {
    unsigned size = 0;
    EXPECT_EQ(veskSuccess, veskEncodingHeaderGetSize("b:256K*=z", 600 * 1024, size));
    EXPECT_EQ(12u + 3 * 24, size);
    EXPECT_EQ(veskSuccess, veskEncodingHeaderGetSize("b:256K*=z", 512 * 1024, size));
    EXPECT_EQ(12u + 2 * 24, size);
    EXPECT_EQ(veskSuccess, veskEncodingHeaderGetSize("b:{ich,256K*=z}", 600 * 1024, size));
    EXPECT_EQ(12u + 3 * 40, size);
    // With "**" the number of blocks is not known in advance, which is reported apart from a
    // malformed spec.
    EXPECT_EQ(veskNotAvailable, veskEncodingHeaderGetSize("b:{64K**=z}", 600 * 1024, size));
    EXPECT_EQ(veskInvalidParameter, veskEncodingHeaderGetSize("b:{1*=n}", 20000000, size));
    EXPECT_EQ(veskInvalidParameter, veskEncodingHeaderGetSize("b:{16K*2=n}", 40000, size));
    // One-byte blocks make the block count equal to the file size. The largest count accepted here
    // is 16777215, or 2^24 - 1, while the 20000000 above is refused.
    EXPECT_EQ(veskSuccess, veskEncodingHeaderGetSize("b:{1*=n}", 16777215, size));
    EXPECT_EQ(12u + 16777215u * 24, size);
    EXPECT_TRUE(veskESpecBlockEncodingIncludesCHashes("b:{ich,1=n}"));
    // The "ich" word is case-sensitive, although element letters such as "B" and size suffixes
    // such as "k" are not.
    EXPECT_FALSE(veskESpecBlockEncodingIncludesCHashes("b:{ICH,1=n}"));
}
