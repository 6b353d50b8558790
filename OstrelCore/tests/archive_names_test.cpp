// Name hashes, the table cipher and the packed tables against the fixture writer.
#include <random>

#include "ArchiveTestUtil.h"

using namespace System_SFile;

namespace {

// Adds nothing to ArchiveDir; it gives the tests that need a directory for the writer's files a
// suite name of their own.
class ArchiveNames : public archivetest::ArchiveDir {};

// Compares four hash kinds, the table hash and the name check with values computed by the separate
// writer, so a mistake here cannot hide by being made on both sides of the comparison.
TEST_F(ArchiveNames, HashesAndChecksMatchTheWriterOverRandomNames) {
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::vector<std::string> names;
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        std::string name;
        const int length = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < length; ++k) {
            char c;
            // Line ends would split a name in the text file, and a zero byte would cut it short in
            // c_str(), so these are drawn again. Bytes from 0x80 up stay in on purpose.
            do {
                c = static_cast<char>(rng() % 256);
            } while (c == '\n' || c == '\0' || c == '\r');
            name += c;
        }
        names.push_back(name);
        text += name + "\n";
    }
    WriteText(Path("names.txt"), text);
    ASSERT_EQ(Run(archivetest::Writer() + "hashes '" + Path("names.txt") + "' '" + Path("hashes.txt") + "'"), 0);
    std::istringstream in(ReadText(Path("hashes.txt")));
    for (const std::string& name : names) {
        std::string h[6];
        // The writer gives six hex numbers per name: hash kinds 0 to 3, then CalculateHash, then
        // ComputeHashCheck.
        for (auto& s : h) in >> s;
        // Tested before the conversions, because std::stoul throws on an empty string.
        ASSERT_TRUE(in) << "writer gave fewer lines";
        for (uint32_t kind = 0; kind < 4; ++kind) {
            ASSERT_EQ(System_SVAEncrypt::Hash(name.c_str(), kind), std::stoul(h[kind], nullptr, 16)) << kind;
        }
        ASSERT_EQ(HashEntryTable::CalculateHash(name.c_str()), std::stoull(h[4], nullptr, 16));
        ASSERT_EQ(ComputeHashCheck(name.c_str()), std::stoull(h[5], nullptr, 16));
    }
}

TEST_F(ArchiveNames, CipherMatchesTheWriterAndRoundTrips) {
    std::mt19937 rng(99);
    for (int round = 0; round < 6; ++round) {
        const uint32_t key = rng();
        // Lengths run from 1 to 300, so many are not a multiple of four and leave a tail behind
        // the last whole word.
        std::vector<uint8_t> data(1 + rng() % 300);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::string hex;
        char two[3];
        for (uint8_t b : data) {
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        FILE* p = popen((archivetest::Writer() + "cipher " + std::to_string(key) + " " + hex).c_str(), "r");
        ASSERT_NE(p, nullptr);
        // The longest answer is 300 * 2 digits plus newline and terminator, 602 bytes, so one
        // fgets gets the whole line. It keeps the newline, which is why one is added in the
        // comparison.
        char line[1024] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        std::vector<uint8_t> mine = data;
        System_SVAEncrypt::Encrypt(mine.data(), static_cast<uint32_t>(mine.size()), key);
        std::string out;
        for (uint8_t b : mine) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        EXPECT_EQ(out + "\n", std::string(line));
        // Decrypting in place with the same key and length must restore every byte, the tail
        // included.
        System_SVAEncrypt::Decrypt(mine.data(), static_cast<uint32_t>(mine.size()), key);
        EXPECT_EQ(mine, data);
    }
}

// ASCII case and the two separators hash alike. 0xE9 and 0xC9, an upper and lower case pair in
// Latin-1, must stay distinct, so a locale-aware toupper would break this. An empty name gives the
// starting value for each kind.
TEST(ArchiveNameHash, FoldsCaseAndSeparatorAndKeepsHighBytes) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(System_SVAEncrypt::Hash("a/b", kind), System_SVAEncrypt::Hash("A\\B", kind));
        EXPECT_EQ(System_SVAEncrypt::Hash("", kind), 0x7FED7FEDu);
        EXPECT_NE(System_SVAEncrypt::Hash("\xE9", kind), System_SVAEncrypt::Hash("\xC9", kind));
    }
    EXPECT_EQ(ComputeHashCheck(""), 0x7FED7FED7FED7FEDull);
    // The cipher works on whole four-byte words. Of ten bytes the first eight change and the last
    // two stay as they are.
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    System_SVAEncrypt::Decrypt(ten, 10, 0x1234);
    EXPECT_EQ(ten[8], 9);
    EXPECT_EQ(ten[9], 10);
    EXPECT_FALSE(ten[0] == 1 && ten[1] == 2 && ten[2] == 3 && ten[3] == 4);
    // Three bytes hold no whole word, so nothing changes and the sum stays 1 + 2 + 3 = 6.
    uint8_t three[3] = {1, 2, 3};
    System_SVAEncrypt::Decrypt(three, 3, 0x1234);
    EXPECT_EQ(three[0] + three[1] + three[2], 6);
}

// For each seed the writer leaves two packed tables and a JSON model of their contents. The tables
// are loaded, compared entry by entry, and saved again; equal bytes show that the bit widths and
// layout survive as well as the values.
TEST_F(ArchiveNames, PackedTablesFromTheWriterUnpackAndSaveBackUnchanged) {
    for (int seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(Run(archivetest::Writer() + "tables " + std::to_string(seed) + " '" + m_root + "'"), 0);
        const std::string bet = ReadText(Path("bet.bin")), het = ReadText(Path("het.bin"));
        const nlohmann::json model = nlohmann::json::parse(ReadText(Path("model.json")));
        std::unique_ptr<BlockEntryTable> blocks(
            BlockEntryTable::CreateBlockTableFromBuffer(bet.data(), static_cast<uint32_t>(bet.size()), 0));
        std::unique_ptr<HashEntryTable> hashes(
            HashEntryTable::CreateHashEntryTableFromBuffer(het.data(), static_cast<uint32_t>(het.size())));
        ASSERT_TRUE(blocks && hashes);
        // Checked first, since the loop below uses the table's count to index into the model.
        ASSERT_EQ(blocks->entryCount, model["blocks"].size());
        for (uint32_t i = 0; i < blocks->entryCount; ++i) {
            BLOCKENTRY e;
            ASSERT_TRUE(blocks->UnpackEntry(i, e));
            const auto& m = model["blocks"][i];
            ASSERT_EQ(uint64_t(e.position), m[0].get<uint64_t>());
            ASSERT_EQ(e.compressedSize, m[1].get<uint64_t>());
            ASSERT_EQ(e.fileSize, m[2].get<uint64_t>());
            ASSERT_EQ(e.flags, m[3].get<uint32_t>());
        }
        for (size_t i = 0; i < model["names"].size(); ++i) {
            const std::string name = model["names"][i];
            // The lookup needs the block table too, because it holds the check bits that confirm a
            // match in the hash table.
            ASSERT_EQ(hashes->GetEntry(name.c_str(), blocks.get()), model["entries"][i].get<uint32_t>());
        }
        // A name that is not stored gives 0xFFFFFFFF, so this value cannot serve as an entry
        // index.
        EXPECT_EQ(hashes->GetEntry("not\\there.txt", blocks.get()), 0xFFFFFFFFu);
        std::string saved(blocks->GetBlockTableBytes(), '\0');
        ASSERT_TRUE(blocks->SaveBlockTableToBuffer(saved.data(), static_cast<uint32_t>(saved.size())));
        EXPECT_EQ(saved, bet);
        std::string savedHet(hashes->GetHashEntryTableBytes(), '\0');
        ASSERT_TRUE(hashes->SaveHashEntryTableToBuffer(savedHet.data(), static_cast<uint32_t>(savedHet.size())));
        EXPECT_EQ(savedHet, het);
    }
}

// Field widths come from the entries passed to InitializeBlockTable. The largest position, 70000,
// lies between 2^16 and 2^17 and so needs 17 bits. One shared flags value needs no index bits at
// all.
TEST(ArchivePackedTables, LayoutFollowsTheLargestValues) {
    BlockEntryTable same(3, 0);
    std::vector<BLOCKENTRY> entries(3);
    entries[0].position = 0;
    entries[1].position = 1000;
    entries[2].position = 70000;
    for (auto& e : entries) e.flags = 0x80000000u;
    same.InitializeBlockTable(entries);
    EXPECT_EQ(same.bitsPosition, 17u);
    EXPECT_EQ(same.bitsFlagIndex, 0u);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(same.PackEntry(i, entries[i]));
    BLOCKENTRY out;
    ASSERT_TRUE(same.UnpackEntry(2, out));
    EXPECT_EQ(out.position, 70000);
    EXPECT_EQ(out.flags, 0x80000000u);

    BlockEntryTable two(2, 0);
    entries.resize(2);
    entries[1].flags = 0x80000200u;
    two.InitializeBlockTable(entries);
    // Two distinct flags values get an index of 2 bits, although 1 would tell them apart.
    EXPECT_EQ(two.bitsFlagIndex, 2u);
    // Packed entries store an index into the flags values gathered at initialization. 0x1234 is
    // not among them, so the entry cannot be packed.
    BLOCKENTRY stranger = entries[0];
    stranger.flags = 0x1234;
    EXPECT_FALSE(two.PackEntry(0, stranger));

    HashEntryTable het(1000, 64);
    // Slots number four thirds of the entries, rounded down: 1000 * 4 / 3 = 1333. Ten index bits
    // reach 1023, enough for 1000 entries.
    EXPECT_EQ(het.slotCount, 1333u);
    EXPECT_EQ(het.indexSize, 10u);
    BlockEntryTable forChecks(1000, 0);
    // Adding and finding names both use the check bits in this table, so their layout has to be
    // set before the first call.
    forChecks.SetHashCheckLayout(56);
    EXPECT_EQ(het.GetEntry("data\\one.txt", &forChecks), 0xFFFFFFFFu);
    EXPECT_TRUE(het.AddEntry("Data/One.txt", 5, &forChecks));
    // Case and separator are folded, so this is the name already added. It is refused, and the
    // first index, 5, stays in place.
    EXPECT_FALSE(het.AddEntry("data\\one.txt", 6, &forChecks));
    EXPECT_EQ(het.GetEntry("DATA\\ONE.TXT", &forChecks), 5u);
}

// Widths, counts and sizes come from the archive: a stored table that cannot be right is refused.
TEST(ArchivePackedTables, BuffersWithImpossibleFieldsAreRefused) {
    HashEntryTable het(10, 64);
    BlockEntryTable checks(10, 0);
    checks.SetHashCheckLayout(56);
    ASSERT_TRUE(het.AddEntry("x", 1, &checks));
    std::string good(het.GetHashEntryTableBytes(), '\0');
    ASSERT_TRUE(het.SaveHashEntryTableToBuffer(good.data(), static_cast<uint32_t>(good.size())));
    // Takes the buffer by value, so each call damages one field of a fresh copy: the entry count
    // at offset 4, the slot count at 8 or the key width at 12.
    auto patched = [&](std::string buffer, size_t offset, uint32_t value) {
        std::memcpy(buffer.data() + offset, &value, 4);
        return std::unique_ptr<HashEntryTable>(
            HashEntryTable::CreateHashEntryTableFromBuffer(buffer.data(), static_cast<uint32_t>(buffer.size())));
    };
    // Writes back the width the table already has. Its success shows that the refusals below come
    // from the changed values and not from the patching.
    EXPECT_TRUE(patched(good, 12, 64));
    // Ten entries call for 10 * 4 / 3 = 13 slots, so 14 cannot be right.
    EXPECT_FALSE(patched(good, 8, 14)) << "slot count disagrees with the entry count";
    EXPECT_FALSE(patched(good, 12, 8)) << "key width below 9";
    EXPECT_FALSE(patched(good, 12, 65)) << "key width above 64";
    EXPECT_FALSE(patched(good, 4, 0x7FFFFFFF)) << "entry count the buffer cannot hold";
    EXPECT_FALSE(HashEntryTable::CreateHashEntryTableFromBuffer(good.data(), 31));

    BlockEntryTable bet(4, 0);
    std::vector<BLOCKENTRY> entries(4);
    for (uint32_t i = 0; i < 4; ++i) {
        entries[i].position = 100 * i;
        // Gives every entry its own flags value, so the saved table carries a list of four.
        entries[i].flags = 0x80000000u | i;
    }
    bet.InitializeBlockTable(entries);
    // The check bits are part of each packed entry, so their width is settled before PackEntry
    // runs.
    bet.SetHashCheckLayout(56);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(bet.PackEntry(i, entries[i]));
    std::string body(bet.GetBlockTableBytes(), '\0');
    ASSERT_TRUE(bet.SaveBlockTableToBuffer(body.data(), static_cast<uint32_t>(body.size())));
    // Copies the good table on each call, so one patch never carries over into the next.
    auto patchedBet = [&](size_t offset, uint32_t value) {
        std::string b = body;
        std::memcpy(b.data() + offset, &value, 4);
        return std::unique_ptr<BlockEntryTable>(
            BlockEntryTable::CreateBlockTableFromBuffer(b.data(), static_cast<uint32_t>(b.size()), 0));
    };
    EXPECT_TRUE(patchedBet(8, 0));
    EXPECT_FALSE(patchedBet(36, 65)) << "position wider than 64 bits";
    EXPECT_FALSE(patchedBet(56, 80)) << "hash check wider than 64 bits";
    EXPECT_FALSE(patchedBet(4, 0x10000000)) << "entry count the buffer cannot hold";
    EXPECT_FALSE(patchedBet(72, 0x40000000)) << "flag count the buffer cannot hold";
    // The flag count patched above occupies bytes 72 to 75, so a buffer of 75 bytes ends inside
    // that field and must be refused before it is read.
    EXPECT_FALSE(BlockEntryTable::CreateBlockTableFromBuffer(body.data(), 75, 0));
}

// Names are matched without regard to case: "FILE7" replaces the digest of "file7". One deletion
// then removes the name altogether, which shows that no second entry was added.
TEST(ArchiveSignatureMap, AddsReplacesFindsAndDeletes) {
    SignatureHashTable map;
    Ostrel::Util::Digest<16> a{}, b{}, out{};
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    // The name is a temporary string, so the map cannot rely on the pointer after the call.
    for (int i = 0; i < 50; ++i) map.AddEntry(("file" + std::to_string(i)).c_str(), a);
    map.AddEntry("FILE7", b);
    ASSERT_TRUE(map.GetEntry("file7", out));
    EXPECT_EQ(out, b);
    EXPECT_TRUE(map.DelEntry("file7"));
    EXPECT_FALSE(map.GetEntry("file7", out));
    // Deleting one name must leave the other 49 within reach, including those whose hashes collide
    // with it.
    for (int i = 0; i < 50; ++i) {
        if (i != 7) {
            EXPECT_TRUE(map.GetEntry(("file" + std::to_string(i)).c_str(), out)) << i;
        }
    }
}

}  // namespace
