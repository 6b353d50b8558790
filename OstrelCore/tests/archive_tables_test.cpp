// Header search and table loading on archives written by the fixture writer.
#include <fcntl.h>
#include <unistd.h>

#include "ArchiveTestUtil.h"
#include "Ostrel/SVAGlobals.h"

using namespace System_SFile;

namespace {

// Handles opened through Open are closed in TearDown before the directory's own clean-up runs.
// Repair on demand is switched off first, because several tests expect a damaged archive to fail.
class ArchiveTables : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
    }
    void TearDown() override {
        for (uint64_t h : m_open) SFileCloseArchive(h);
        ArchiveDir::TearDown();
    }

    // A successful open hands the handle to TearDown, so a test that closes its archive itself
    // must call SFileOpenArchive directly or the handle would be closed twice. With expectOk
    // false, a success counts as the failure.
    uint64_t Open(const std::string& path, uint32_t flags, bool expectOk = true) {
        uint64_t h = 0;
        const bool ok = SFileOpenArchive(path.c_str(), 0, flags, &h);
        EXPECT_EQ(ok, expectOk) << path << " flags " << flags << ": " << LastStackText();
        if (ok) m_open.push_back(h);
        return h;
    }

    // Changes four bytes of the file in place, before the archive is opened. The archives patched
    // here have no prefix, so a file offset is also a header offset. A failed ASSERT leaves this
    // helper only, not the calling test.
    static void PatchU32(const std::string& path, off_t offset, uint32_t value) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &value, 4, offset), 4);
        ::close(fd);
    }

    // Compares slot by slot and not as a set, because where an entry sits decides whether probing
    // finds it. A model row holds check1, check2, locale, platform and block index, in that order.
    static void ExpectClassicEqualsModel(ARCHIVEREC* r, const nlohmann::json& m) {
        ASSERT_EQ(r->hashes.size(), m["hash"].size());
        for (size_t i = 0; i < r->hashes.size(); ++i) {
            const HASHENTRY& e = r->hashes[i];
            const auto& x = m["hash"][i];
            ASSERT_EQ(e.check1, x[0].get<uint32_t>()) << i;
            ASSERT_EQ(e.check2, x[1].get<uint32_t>()) << i;
            ASSERT_EQ(e.locale, x[2].get<uint16_t>()) << i;
            ASSERT_EQ(e.platform, x[3].get<uint8_t>()) << i;
            ASSERT_EQ(e.blockIndex, x[4].get<uint32_t>()) << i;
        }
        ExpectBlocksEqualModel(r, m);
    }

    // Reads through GetBlockEntry, so the same check serves the classic and the packed block
    // table. A model row holds position, stored size, file size and flags.
    static void ExpectBlocksEqualModel(ARCHIVEREC* r, const nlohmann::json& m) {
        ASSERT_EQ(r->header.BlockEntries(), m["blocks"].size());
        for (uint32_t i = 0; i < m["blocks"].size(); ++i) {
            const BLOCKENTRY e = r->GetBlockEntry(i);
            const auto& x = m["blocks"][i];
            ASSERT_EQ(uint64_t(e.position), x[0].get<uint64_t>()) << i;
            ASSERT_EQ(e.compressedSize, x[1].get<uint64_t>()) << i;
            ASSERT_EQ(e.fileSize, x[2].get<uint64_t>()) << i;
            ASSERT_EQ(e.flags, x[3].get<uint32_t>()) << i;
        }
    }

    // The model lists names in block order, so the entry found for the name at index i must be i
    // itself.
    static void ExpectPackedFindsEveryName(ARCHIVEREC* r, const nlohmann::json& m) {
        ASSERT_NE(r->packedHashes, nullptr);
        for (size_t i = 0; i < m["names"].size(); ++i) {
            const std::string name = m["names"][i];
            EXPECT_EQ(r->packedHashes->GetEntry(name.c_str(), r->packedBlocks), i) << name;
        }
    }

    std::vector<uint64_t> m_open;
};

struct Layout {
    const char* options;
    uint32_t version;  // as the library reports it
};

TEST_F(ArchiveTables, EveryLayoutLoadsTheWritersTables) {
    // The reported version is not always the one written: both version 2 layouts are reported as
    // 1, and the --het ones as 3.
    const Layout layouts[] = {
        {"--version 0", 0},           {"--version 1", 1},
        {"--version 2", 1},           {"--version 2 --v2-68", 1},
        {"--version 3", 3},           {"--version 3 --md5chunk 4096", 3},
        {"--version 1 --prefix 1000", 1}, {"--version 1 --userdata", 1},
        {"--version 1 --high", 1},    {"--version 3 --high --md5chunk 512", 3},
        {"--het --md5chunk 4096", 3}, {"--het", 3},
    };
    int n = 0;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.options);
        nlohmann::json model;
        const std::string path = Make("a" + std::to_string(n++) + ".sva", l.options, &model);
        const auto& m = model["archives"][0];
        // Flags 0 load the classic tables; the second open of the same file below asks for the
        // packed form, so both records are live side by side.
        const uint64_t h = Open(path, 0);
        ASSERT_NE(h, 0u);
        ARCHIVEREC* r = archivetest::Record(h);
        EXPECT_EQ(SFileGetArchiveVersion(h), l.version);
        EXPECT_EQ(r->start, m["start"].get<int64_t>());
        ASSERT_TRUE(r->InitializeTables());
        ExpectClassicEqualsModel(r, m);
        if (m.contains("userdata")) {
            EXPECT_EQ(r->userDataPosition, m["userdata"]["position"].get<int64_t>());
            EXPECT_EQ(r->userDataSize, m["userdata"]["size"].get<uint32_t>());
        }

        // The packed form: loaded from the archive's packed tables, or converted from the classic ones.
        const uint64_t hp = Open(path, 0x400 | 0x40);
        ARCHIVEREC* p = archivetest::Record(hp);
        ASSERT_TRUE(p->InitializeTables());
        ASSERT_NE(p->packedBlocks, nullptr);
        // Converted from the classic table, the archive's own listfile names a file stored for another
        // locale only, so the classic table stays beside the packed blocks.
        EXPECT_EQ(p->hashes.empty(), m["packed"].get<bool>());
        ExpectBlocksEqualModel(p, m);
        if (m["packed"].get<bool>()) {
            ExpectPackedFindsEveryName(p, m);
        } else {
            // The tables were loaded above; calling again on a loaded record must still answer
            // true.
            ASSERT_TRUE(r->InitializeTables());
            const std::string text = m["listfile"];
            // One file is stored for one locale and platform only: look it up from there.
            r->locale = 0x409;
            r->platform = 1;
            // The blocks are converted before the hashes, and the lookups below need both:
            // GetEntry is given packedBlocks. The names come from the listfile text, as the
            // classic table keeps only their check values.
            r->ConvertToNewBlockTableFormat(true);
            r->ConvertToNewHashTableFormat(text.data(), text.size(), true);
            ExpectBlocksEqualModel(r, m);
            ASSERT_NE(r->packedHashes, nullptr);
            // The last name is left out: it is the listfile itself, which its own text does not
            // name.
            for (size_t i = 0; i + 1 < m["names"].size(); ++i) {
                const std::string name = m["names"][i];
                EXPECT_EQ(r->packedHashes->GetEntry(name.c_str(), r->packedBlocks), i) << name;
            }
        }
    }
}

TEST_F(ArchiveTables, ListfileEntriesFromTextNameEveryFile) {
    nlohmann::json model;
    const std::string path = Make("l.sva", "--version 1", &model);
    const auto& m = model["archives"][0];
    ARCHIVEREC* r = archivetest::Record(Open(path, 0));
    ASSERT_TRUE(r->InitializeTables());
    const std::string text = m["listfile"];
    r->listfile = new Listfile();
    r->listfile->Init(text.data(), text.size());
    ASSERT_EQ(r->listfile->names.size() + 1, m["names"].size());
    ASSERT_TRUE(r->AcquireListfile());
    // Sets make the comparison independent of the order of the entries.
    std::set<std::pair<std::string, uint32_t>> got, want;
    for (const ListfileEntry& e : r->listfileEntries) {
        // Entries with 0xFFFFFFFF have no block and are left out of the comparison.
        if (e.blockIndex != 0xFFFFFFFFu) got.emplace(e.name, e.blockIndex);
    }
    for (size_t i = 0; i + 1 < m["names"].size(); ++i) want.emplace(m["names"][i].get<std::string>(), uint32_t(i));
    EXPECT_EQ(got, want);
    r->ReleaseListfile();

    // Rebuilt at a new size, every file is still found; the listfile names every one of them.
    ASSERT_TRUE(RebuildHashTable(r, 4096));
    EXPECT_EQ(r->hashes.size(), 4096u);
    for (size_t i = 0; i < m["names"].size(); ++i) {
        const std::string name = m["names"][i];
        // The search returns a slot of the hash table, not a block; the block index has to be read
        // from that slot.
        const uint32_t slot = SearchHashTable(r, name.c_str(), true);
        if (name == "zeta\\eta\\theta.dat") continue;  // another locale
        ASSERT_NE(slot, 0xFFFFFFFFu) << name;
        EXPECT_EQ(r->hashes[slot].blockIndex, i);
    }
    // A listfile that leaves a file out cannot rebuild, and the table stays as it was.
    const std::vector<HASHENTRY> before = r->hashes;
    // The 16 bytes are one name of 14 characters and its line end. The rebuild asks for 64 slots,
    // so a table that had been replaced would show in its size.
    r->listfile->Init("data\\alpha.txt\r\n", 16);
    EXPECT_FALSE(RebuildHashTable(r, 64));
    EXPECT_EQ(r->hashes.size(), before.size());
    EXPECT_EQ(std::memcmp(r->hashes.data(), before.data(), before.size() * sizeof(HASHENTRY)), 0);
}

TEST_F(ArchiveTables, HeaderSearchFindsMovesAndRefuses) {
    const std::string prefixed = Make("p.sva", "--version 1 --prefix 1000");
    ARCHIVEREC* r = archivetest::Record(Open(prefixed, 0));
    // A prefix of 1000 bytes puts the header at 1024, the next multiple of 512.
    EXPECT_EQ(r->start, 1024);
    // Flag 0x8 accepts an archive only at the start of the file, so the one that was just found at
    // 1024 is now refused.
    Open(prefixed, 0x8, false);
    EXPECT_EQ(SFileGetLastError(), 108);
    EXPECT_EQ(LastStackText(), "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + prefixed);

    nlohmann::json model;
    const std::string twice = Make("t.sva", "--version 1 --twice", &model);
    // With two archives in one file, the plain search stops at the first and flag 0x20 takes the
    // last.
    EXPECT_EQ(archivetest::Record(Open(twice, 0))->start, 0);
    EXPECT_EQ(archivetest::Record(Open(twice, 0x20))->start, model["archives"][1]["start"].get<int64_t>());
    // The last archive of the file must also be at the start position: none is.
    Open(twice, 0x20 | 0x8, false);

    const std::string user = Make("u.sva", "--version 1 --userdata");
    EXPECT_EQ(archivetest::Record(Open(user, 0))->start, 0x600);

    // A version-3 header whose MD5 is wrong is reported, and the search goes past it.
    const std::string bad = Make("b.sva", "--version 3 --bad-header-md5");
    Open(bad, 0, false);
    EXPECT_EQ(SFileGetLastError(), 108);
    EXPECT_NE(System_File::GetFileError()->stack->text, nullptr);
    // The error code is the same 108 as for a file with no archive; the reason is found only in
    // the error's text.
    EXPECT_NE(std::string(System_File::GetFileError()->stack->text)
                  .find("s_OpenArchive - Failed to validate archive header hash - " + bad),
              std::string::npos);

    Open(Make("z.sva", "--version 1 --hash-zero"), 0, false);
    EXPECT_EQ(SFileGetLastError(), 108);

    // The signature and 39 zeros make 43 bytes, one fewer than the 44 of a version-1 header.
    WriteText(Path("short.sva"), std::string("SVA\x1a", 4) + std::string(39, '\0'));
    Open(Path("short.sva"), 0, false);
    EXPECT_EQ(SFileGetLastError(), 108);

    // A user-data header that points at itself names no archive (and does not hold the search).
    WriteText(Path("self.sva"), std::string("SVA\x1b\x10\0\0\0\0\0\0", 12) + std::string(2000, '\0'));
    // The length of 12 takes in the literal's own terminator: four bytes of signature, a 32-bit
    // 0x10 and a 32-bit zero, the offset that leads back to the same header.
    Open(Path("self.sva"), 0, false);
    EXPECT_EQ(SFileGetLastError(), 108);

    // A file that does not exist gives 2, which keeps it apart from a file without an archive.
    Open(Path("missing.sva"), 0, false);
    EXPECT_EQ(SFileGetLastError(), 2);
}

TEST_F(ArchiveTables, AVersionZeroHeaderIgnoresTheBytesAfterIt) {
    nlohmann::json model;
    ARCHIVEREC* r = archivetest::Record(Open(Make("v0.sva", "--version 0", &model), 0));
    EXPECT_EQ(r->header.HiBlockPos(), 0u);
    // Offset 0x28 is 40, beyond the 32 bytes of a version-0 header. What lies there in the file
    // belongs to something else and must read as zero.
    EXPECT_EQ(r->header.U16(0x28), 0u);
    ASSERT_TRUE(r->InitializeTables());
    ExpectClassicEqualsModel(r, model["archives"][0]);
}

// A table that does not load leaves no tables behind: the next call loads again, and nothing of the
// empty stand-in can be written over the archive.
TEST_F(ArchiveTables, AFailedTableLoadIsNotRememberedAsLoaded) {
    const std::string path = Make("f.sva", "--version 1");
    PatchU32(path, 0x1C, 1);  // hash entries now point past the block table
    // Opening succeeds because flags 0 do not load the tables; the damage first shows in
    // InitializeTables.
    const uint64_t h = Open(path, 0);
    ARCHIVEREC* r = archivetest::Record(h);
    EXPECT_FALSE(r->InitializeTables());
    EXPECT_FALSE(r->tablesInitialised);
    EXPECT_FALSE(r->InitializeTables());
    EXPECT_FALSE(r->WriteArchiveHeader());
    // Searching a record without tables answers "not found" instead of failing.
    EXPECT_EQ(SearchHashTable(r, "data\\alpha.txt", true), 0xFFFFFFFFu);

    // Flag 0x800 loads the tables as part of opening, so the same damage now makes the open itself
    // fail, with 2200.
    Open(path, 0x800, false);
    EXPECT_EQ(SFileGetLastError(), 2200);
    EXPECT_EQ(LastStackText(), "OpenArchive - INIT TABLE ERROR - " + path);
}

TEST_F(ArchiveTables, CountsTheFileCannotHoldAreRefusedBeforeAllocating) {
    const std::string path = Make("c.sva", "--version 1");
    PatchU32(path, 0x18, 0x10000000);  // 4 GiB of hash entries
    ARCHIVEREC* r = archivetest::Record(Open(path, 0));
    EXPECT_FALSE(r->InitializeTables());
    EXPECT_TRUE(r->hashes.empty());

    const std::string blocks = Make("d.sva", "--version 1");
    PatchU32(blocks, 0x1C, 0x0FFFFFFF);
    uint64_t h = 0;
    // Opening may refuse such a count or leave it to the table load. Either is accepted, which is
    // why this does not go through Open with its fixed expectation.
    if (SFileOpenArchive(blocks.c_str(), 0, 0, &h)) {
        m_open.push_back(h);
        EXPECT_FALSE(archivetest::Record(h)->InitializeTables());
    }
}

TEST_F(ArchiveTables, WrittenTablesLoadAgain) {
    nlohmann::json model;
    const std::string path = Make("w.sva", "--het --md5chunk 512 --prefix 1000", &model);
    const auto& m = model["archives"][0];
    const std::string text = m["listfile"];
    {
        // Opened without the fixture's Open, because the archive is closed inside this block to be
        // loaded afresh below.
        uint64_t h = 0;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        ARCHIVEREC* r = archivetest::Record(h);
        ASSERT_TRUE(r->InitializeTables());
        r->locale = 0x409;
        r->platform = 1;
        r->ConvertToNewBlockTableFormat(false);
        r->ConvertToNewHashTableFormat(text.data(), text.size(), false);
        ASSERT_NE(r->packedHashes, nullptr);

        // Read-only, the archive takes no tables.
        r->nextFreePosition = static_cast<int64_t>(r->header.ArchiveSize64());
        EXPECT_FALSE(r->WriteHashTable());

        Ostrel::Strova::SvaHandleRecord* writable = System_Strova::OpenDiskFile(path.c_str(), 0, 0x100F);
        ASSERT_NE(writable, nullptr);
        // Table positions count from the archive's start, not the file's. Without this offset the
        // new tables would land 1024 bytes too early, over the end of the archive.
        writable->userDataOffset = r->start;
        delete r->archiveFile;
        r->archiveFile = new HSFILERecord(writable);
        // Starting 64 bytes behind the old end keeps the old tables intact and makes the new ones
        // recognisable: their positions lie past the old archive size.
        r->nextFreePosition = static_cast<int64_t>(r->header.ArchiveSize64()) + 64;
        // Starts as true so that the false expected below can only come from WriteBlockTable,
        // which finds no position that needs more than 32 bits.
        bool high = true;
        ASSERT_TRUE(r->WriteBitPackedHashTable());
        ASSERT_TRUE(r->WriteBitPackedBlockTable());
        ASSERT_TRUE(r->WriteHashTable());
        ASSERT_TRUE(r->WriteBlockTable(high, true));
        EXPECT_FALSE(high);
        // The header goes last, since it records where the tables were written.
        ASSERT_TRUE(r->WriteArchiveHeader());
        EXPECT_GT(r->header.HetPos(), static_cast<uint64_t>(m["size"].get<int64_t>()));
        ASSERT_TRUE(SFileCloseArchive(h));
    }
    // A position past the old size shows that the tables loaded here are the rewritten ones and
    // not those of the fixture writer.
    ARCHIVEREC* classic = archivetest::Record(Open(path, 0));
    ASSERT_TRUE(classic->InitializeTables());
    EXPECT_GT(classic->header.HashPos(), static_cast<uint64_t>(m["size"].get<int64_t>()));
    ExpectClassicEqualsModel(classic, m);
    ARCHIVEREC* packed = archivetest::Record(Open(path, 0x400));
    ASSERT_TRUE(packed->InitializeTables());
    ExpectBlocksEqualModel(packed, m);
    for (size_t i = 0; i + 1 < m["names"].size(); ++i) {
        const std::string name = m["names"][i];
        EXPECT_EQ(packed->packedHashes->GetEntry(name.c_str(), packed->packedBlocks), i) << name;
    }
}

TEST_F(ArchiveTables, AVersionZeroArchiveCannotStoreHighPositions) {
    const std::string path = Make("h0.sva", "--version 0");
    uint64_t h = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    m_open.push_back(h);
    ARCHIVEREC* r = archivetest::Record(h);
    ASSERT_TRUE(r->InitializeTables());
    Ostrel::Strova::SvaHandleRecord* writable = System_Strova::OpenDiskFile(path.c_str(), 0, 0x100F);
    ASSERT_NE(writable, nullptr);
    delete r->archiveFile;
    r->archiveFile = new HSFILERecord(writable);
    r->nextFreePosition = static_cast<int64_t>(r->header.ArchiveSize64());
    // 2^33 does not fit in 32 bits, and a version-0 header has no place for a table of high parts.
    // The write is refused, and high tells the caller why.
    r->blocks[0].position = int64_t(1) << 33;
    bool high = false;
    EXPECT_FALSE(r->WriteBlockTable(high, true));
    EXPECT_TRUE(high);
}

TEST_F(ArchiveTables, TheMD5MapHoldsEveryEntryInUse) {
    const std::string path = Make("m.sva", "--version 1");
    // Three forms: classic, packed with MD5s kept (0x40), and packed without them.
    for (uint32_t flags : {0u, 0x400u | 0x40u, 0x400u}) {
        SCOPED_TRACE(flags);
        ARCHIVEREC* r = archivetest::Record(Open(path, flags));
        ASSERT_TRUE(r->InitializeTables());
        const uint32_t n = r->header.BlockEntries();
        // The attributes are eight bytes of header, where the 4 announces MD5s, followed by 16
        // bytes for each block entry.
        std::vector<uint8_t> f(8 + 16 * n, 0);
        f[4] = 4;
        // The MD5s repeat on purpose, as the map must hold several entries under one key. With
        // seven entries, 0, 3 and 6 get the zero MD5 and 1 and 4 get the one looked up below.
        for (uint32_t i = 0; i < n; ++i) f[8 + 16 * i] = static_cast<uint8_t>(i % 3);
        ASSERT_TRUE(r->ApplyAttributes(f.data(), f.size()));
        r->InitializeMD5Map();
        EXPECT_TRUE(r->md5MapBuilt);
        EXPECT_EQ(r->md5Map.size(), n);
        Ostrel::Util::Digest<16> one{};
        one.bytes[0] = 1;
        // Without MD5s kept, the packed form maps every entry from the zero MD5.
        const bool kept = flags != 0x400u;
        EXPECT_EQ(r->md5Map.count(one), kept ? 2u : 0u);
        EXPECT_EQ(r->md5Map.count(Ostrel::Util::Digest<16>{}), kept ? 3u : n);
    }
}

TEST_F(ArchiveTables, ClassicSearchFollowsLocaleAndPlatformRules) {
    ARCHIVEREC r;
    // The record has no file behind it, so it is marked as loaded and its table is filled by hand.
    r.tablesInitialised = true;
    r.hashes.assign(8, HASHENTRY{});
    std::memset(r.hashes.data(), 0xFF, 8 * sizeof(HASHENTRY));
    const char* name = "art\\icon.png";
    const uint64_t check = ComputeHashCheck(name);
    // Masking with 7 picks the first slot because the table has eight, a power of two.
    const uint32_t start = System_SVAEncrypt::Hash(name, 0) & 7;
    // Masks the slot as the search does, so entries put behind the start wrap: with start 6, start
    // + 3 lands in slot 1.
    auto put = [&](uint32_t slot, uint16_t locale, uint8_t platform, uint32_t block) {
        r.hashes[slot & 7] = HASHENTRY{uint32_t(check), uint32_t(check >> 32), locale, platform, 0, block};
    };
    put(start, 0, 0, 1);
    r.locale = 0x409;
    r.platform = 2;
    // A neutral entry (locale 0, platform 0) serves a record set to 0x409 and 2 only when the last
    // argument is true. With false, locale and platform must be equal, as they are once the record
    // is set to 0 and 0.
    EXPECT_EQ(SearchHashTable(&r, name, true), start);
    EXPECT_EQ(SearchHashTable(&r, name, false), 0xFFFFFFFFu);
    r.locale = 0;
    r.platform = 0;
    EXPECT_EQ(SearchHashTable(&r, name, false), start);

    // Two acceptable candidates: the later one in probe order wins; a deleted match is stepped over;
    // the probe wraps round the end of the table.
    r.locale = 0x409;
    r.platform = 2;
    // Replaces the neutral entry. This one matches the locale and is neutral in platform, the one
    // at start + 2 is the reverse; neither is exact, so position decides between them.
    put(start, 0x409, 0, 1);
    put(start + 1, 0x7, 7, 0xFFFFFFFEu);
    put(start + 2, 0, 2, 3);
    EXPECT_EQ(SearchHashTable(&r, name, true), (start + 2) & 7);
    // The exact search has to pass three entries of the same name, two partial matches and a
    // deleted one, before it reaches the one that fits both.
    put(start + 3, 0x409, 2, 4);
    EXPECT_EQ(SearchHashTable(&r, name, false), (start + 3) & 7);
}

}  // namespace
