// The listfile's text, its parser and entries, and the attributes file.
#include <algorithm>

#include "ArchiveTestUtil.h"

using namespace System_SFile;

namespace {

// Init gets the exact byte count, so no terminator is needed in the text. The names are copied
// into strings because the Listfile that holds their characters dies on return.
std::vector<std::string> Split(const std::string& text) {
    Listfile l;
    l.Init(text.data(), text.size());
    return std::vector<std::string>(l.names.begin(), l.names.end());
}

// CR, LF and CRLF all end a name, and text after the last line end is dropped: "a\r\nb" yields
// only "a". An empty line is skipped between bare LFs but yields an empty name between CRLFs.
// Spaces belong to the name.
TEST(ArchiveListfile, LineEndsSplitNames) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\nb", {"a"}},
        {"a\n\nb\n", {"a", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"", {}},
        {" spaced name \n", {" spaced name "}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.names) << c.text;
}

TEST(ArchiveListfile, AddedNamesShareArenas) {
    Listfile l;
    l.Init("one\r\n", 5);
    l.Add("two");
    l.Add("three");
    ASSERT_EQ(l.names.size(), 3u);
    EXPECT_STREQ(l.names[2], "three");
    // This compares pointers, not text. "two" takes three characters and a terminator, so "three"
    // starts four bytes later in the same arena.
    EXPECT_EQ(l.names[2], l.names[1] + 4);
}

// Special names are matched on the part after the directory, and case counts: the upper-case patch
// name is an ordinary file. Special names that the text lacks follow after its last line;
// "(listfile)" was already seen, so it does not come again.
TEST(ArchiveListfile, TheParserMarksSpecialNamesAndHandsOutTheRestAtTheEnd) {
    Listfile l;
    const std::string text = "x\r\n(listfile)\r\ndir\\(patch_metadata)\r\ndir\\(PATCH_METADATA)\r\n";
    l.Init(text.data(), text.size());
    ListFileParser p(l);
    std::vector<std::pair<std::string, bool>> seen;
    while (!p.EndOfFile()) seen.emplace_back(p.GetNextFile(), p.IsSpecialFile());
    const std::vector<std::pair<std::string, bool>> want = {
        {"x", false},           {"(listfile)", true},   {"dir\\(patch_metadata)", true},
        {"dir\\(PATCH_METADATA)", false}, {"(attributes)", true}, {"(signature)", true}};
    EXPECT_EQ(seen, want);
    p.Reset();
    ASSERT_FALSE(p.EndOfFile());
    EXPECT_STREQ(p.GetNextFile(), "x");
}

// A null name sorts first and must not be dereferenced. "b" and "B" compare equal, so block 1 goes
// before block 2; a plain byte comparison would have put "B" ahead of "a".
TEST(ArchiveListfile, EntriesSortWithoutRegardToCaseThenByBlock) {
    const char* B = "B";
    const char* a = "a";
    const char* b = "b";
    std::vector<ListfileEntry> entries = {{B, 2}, {a, 5}, {b, 1}, {nullptr, 9}};
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries[0].name, nullptr);
    EXPECT_STREQ(entries[1].name, "a");
    EXPECT_STREQ(entries[2].name, "b");
    EXPECT_STREQ(entries[3].name, "B");
}

// Both locale entries carry the same check, so one line of text must name them both.
// "not\stored.txt" matches no hash and adds no entry, and "(listfile)" may go unnamed without
// making the result false.
TEST(ArchiveListfile, OneLineNamesAFileStoredForTwoLocales) {
    ARCHIVEREC r;
    r.tablesInitialised = true;
    r.hashes.assign(8, HASHENTRY{});
    // The five slots not written below keep this fill, and the expected results show that they do
    // not count as unnamed files.
    std::memset(r.hashes.data(), 0xFF, 8 * sizeof(HASHENTRY));
    const uint64_t check = ComputeHashCheck("text\\hello.txt");
    r.hashes[1] = HASHENTRY{uint32_t(check), uint32_t(check >> 32), 0, 0, 0, 0};
    r.hashes[2] = HASHENTRY{uint32_t(check), uint32_t(check >> 32), 0x407, 0, 0, 1};
    const uint64_t other = ComputeHashCheck("(listfile)");
    r.hashes[5] = HASHENTRY{uint32_t(other), uint32_t(other >> 32), 0, 0, 0, 2};
    r.listfile = new Listfile();
    // Each line is 14 characters plus CRLF, 32 bytes in all. The closing CRLF matters, since an
    // unterminated name would be lost.
    r.listfile->Init("text\\hello.txt\r\nnot\\stored.txt\r\n", 32);
    EXPECT_TRUE(r.AcquireListfile());
    ASSERT_EQ(r.listfileEntries.size(), 2u);
    r.ReleaseListfile();
    EXPECT_TRUE(r.listfileEntries.empty());
    r.listfile->Init("(listfile)\r\n", 12);
    EXPECT_FALSE(r.AcquireListfile()) << "hello.txt is not named";
    r.ReleaseListfile();
}

// Nine entries are one more than a byte of delta bits can cover, which brings out how the last
// entry is treated.
class ArchiveAttributes : public ::testing::Test {
protected:
    void SetUp() override {
        r.tablesInitialised = true;
        r.header.SetU32(0x1C, 9);
        r.blocks.assign(9, BLOCKENTRY{});
    }
    // Builds eight header bytes, with 100 in the first and the flags at offset 4, then a zeroed
    // payload. A test fills in the sections it needs.
    static std::vector<uint8_t> File(uint32_t flags, size_t payload) {
        std::vector<uint8_t> f(8 + payload, 0);
        f[0] = 100;
        std::memcpy(f.data() + 4, &flags, 4);
        return f;
    }
    ARCHIVEREC r;
};

// Flag 1 takes 4 bytes per entry, 2 takes 8, 4 takes 16 and 8 takes packed bits. Flags 1 and 2
// thus need 12 * 9 = 108 bytes: 107 is refused, and 112 passes only with a further flag such as
// 0x10 set. With flag 8, one byte is enough for nine entries, and extra bytes are accepted.
TEST_F(ArchiveAttributes, SectionSizesAreCheckedAgainstTheFlags) {
    const size_t n = 9;
    struct Case {
        uint32_t flags;
        size_t payload;
        bool ok;
    } cases[] = {
        {0, 0, true},
        {1 | 2, 12 * n, true},
        {1 | 2, 12 * n + 4, false},
        {1 | 2 | 0x10, 12 * n + 4, true},
        {1 | 2, 12 * n - 1, false},
        {8, 1, true},
        {8, 4 * n, true},
        {4 | 8, 16 * n + 1, true},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> f = File(c.flags, c.payload);
        EXPECT_EQ(r.ApplyAttributes(f.data(), f.size()), c.ok) << c.flags << " " << c.payload;
    }
    std::vector<uint8_t> huge = File(1, 9 * 512 + 1);
    EXPECT_FALSE(r.ApplyAttributes(huge.data(), huge.size()));
}

// The sections follow the header in flag order: 36 bytes of CRCs, 72 of times, 144 of MD5s, then
// the bits.
TEST_F(ArchiveAttributes, ValuesLandInTheEntries) {
    std::vector<uint8_t> f = File(1 | 2 | 4 | 8, 9 * 28 + 1);
    for (uint32_t i = 0; i < 9; ++i) {
        const uint32_t crc = 0xC0C00000u + i;
        std::memcpy(f.data() + 8 + 4 * i, &crc, 4);
        const uint64_t t = 1000000ull * i;
        std::memcpy(f.data() + 8 + 36 + 8 * i, &t, 8);
        f[8 + 36 + 72 + 16 * i] = static_cast<uint8_t>(i + 1);
    }
    // Bits run from the highest down, so 0xA0 is 1010 0000. Entry 8 has no bit in this one byte
    // and stays false.
    f[8 + 36 + 72 + 144] = 0xA0;  // entries 0 and 2 are deltas
    // Set beforehand to show that loading new MD5s clears the mark of an earlier check.
    r.blocks[3].md5Checked = true;
    ASSERT_TRUE(r.ApplyAttributes(f.data(), f.size()));
    EXPECT_EQ(r.blocks[4].crc, 0xC0C00004u);
    EXPECT_EQ(r.blocks[5].time, 5000000u);
    EXPECT_EQ(r.blocks[6].md5[0], 7);
    EXPECT_TRUE(r.blocks[0].isDelta);
    EXPECT_FALSE(r.blocks[1].isDelta);
    EXPECT_TRUE(r.blocks[2].isDelta);
    EXPECT_FALSE(r.blocks[8].isDelta);
    EXPECT_FALSE(r.blocks[3].md5Checked);
}

TEST_F(ArchiveAttributes, PackedTablesKeepOnlyTheAttributesAskedFor) {
    r.openFlags = 0x80 | 0x1000;
    r.packedBlocks = new BlockEntryTable(9, r.openFlags);
    // The layout must be set from the entries before any of them is packed.
    r.packedBlocks->InitializeBlockTable(r.blocks);
    for (uint32_t i = 0; i < 9; ++i) r.packedBlocks->PackEntry(i, r.blocks[i]);
    // With the plain entries gone, GetBlockEntry has only the packed table to answer from.
    r.blocks.clear();
    std::vector<uint8_t> f = File(1 | 4 | 8, 9 * 20 + 1);
    f[8] = 0x11;
    // No times are present, so the MD5s directly follow the 36 bytes of CRCs.
    f[8 + 36] = 0x77;
    f[8 + 36 + 144] = 0x80;
    ASSERT_TRUE(r.ApplyAttributes(f.data(), f.size()));
    const BLOCKENTRY e = r.GetBlockEntry(0);
    EXPECT_EQ(e.crc, 0x11u);
    EXPECT_EQ(e.md5[0], 0) << "MD5s were not asked for";
    EXPECT_TRUE(e.isDelta);
    // A packed entry keeps its delta mark through this call.
    r.SetIsDelta(0, false);
    EXPECT_TRUE(r.GetBlockEntry(0).isDelta);
}

}  // namespace
