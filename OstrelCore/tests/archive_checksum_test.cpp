// The checksum layer on plain files that belong to an archive record: checksums filled by writes,
// catch-up reads, and signature checks on the first full read.
#include <zlib.h>

#include <cstring>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Streaming.h"
#include "Ostrel/StrovaLayers.h"

using namespace System_Strova;
using Ostrel::Strova::SvaHandleRecord;

namespace {

constexpr int32_t k_readMode = 0x1001;   // read, existing file
constexpr int32_t k_writeMode = 0x100F;  // read and write
constexpr uint32_t k_index = 2;

std::vector<std::pair<std::string, std::string>> s_reports;
void Recorder(const char* name, const char* text) { s_reports.emplace_back(name, text); }

class ArchiveChecksum : public filetest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        m_archive.blocks.resize(4);
        std::snprintf(m_archive.path, sizeof m_archive.path, "%s", Path("invented.sva").c_str());
        m_path = Path("file.bin");
        m_data.resize(10000);
        std::mt19937 rng(41);
        for (uint8_t& b : m_data) b = uint8_t(rng());
        WriteText(m_path, std::string(m_data.begin(), m_data.end()));
        s_reports.clear();
        Ostrel::Strova::SetSignatureErrorCallback(Recorder);
    }
    void TearDown() override {
        Ostrel::Strova::SetSignatureCheckMode(0);
        Ostrel::Strova::SetSignatureErrorCallback(nullptr);
        ScratchDir::TearDown();
    }

    // A plain file of the archive on the base, userdata and checksum layers.
    SvaHandleRecord* Open(int32_t mode, bool awaitsCheck) {
        const size_t length = m_path.size() + 1;
        void* memory = std::calloc(1, sizeof(SvaHandleRecord) + length);
        SvaHandleRecord* r = new (memory) SvaHandleRecord();
        std::memcpy(r->Name(), m_path.c_str(), length);
        r->stack = FindIOStackManager(k_keyBase | k_keyChecksum);
        r->archive = &m_archive;
        r->blockIndex = k_index;
        r->block.md5Checked = awaitsCheck;
        SvaParams p{};
        p.operation = Ostrel::Strova::k_open;
        p.record = r;
        p.name = r->Name();
        p.flags = static_cast<uint32_t>(mode);
        if (!Call(r->stack, &p)) {
            std::free(memory);
            return nullptr;
        }
        r->refCount = 1;
        return r;
    }

    bool ReadAt(SvaHandleRecord* r, int64_t at, int32_t count) {
        std::vector<uint8_t> out(static_cast<size_t>(count));
        return Read(r, out.data(), at, &count);
    }

    void Sign(const std::vector<uint8_t>& content) {
        Ostrel::Util::Digest<16> md5;
        Ostrel::Util::MD5::Hash(md5, content.data(), uint32_t(content.size()));
        m_archive.signatureHashes.AddEntry(m_path.c_str(), md5);
        m_archive.blocks[k_index].md5Checked = true;
    }

    System_SFile::ARCHIVEREC m_archive;
    std::string m_path;
    std::vector<uint8_t> m_data;
};

TEST_F(ArchiveChecksum, WritingInOrderFillsCrcAndMd5) {
    struct Case {
        uint32_t flags;
        bool crc, md5;
    } cases[] = {{0x5, true, true}, {0x1, true, false}, {0x4, false, true}, {0x0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        m_archive.checksumFlags = c.flags;
        m_archive.blocks[k_index] = System_SFile::BLOCKENTRY{};
        SvaHandleRecord* r = Open(k_writeMode, false);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(SetFileSize(r, 10000));
        for (int64_t at = 0; at < 10000; at += 3000) {
            const int32_t n = int32_t(std::min<int64_t>(3000, 10000 - at));
            ASSERT_TRUE(Write(r, &m_data[size_t(at)], at, n));
            if (at == 0) {
                EXPECT_EQ(m_archive.blocks[k_index].crc, 0u) << "nothing before the last byte";
            }
        }
        const System_SFile::BLOCKENTRY& e = m_archive.blocks[k_index];
        EXPECT_EQ(e.crc, c.crc ? uint32_t(crc32(0, m_data.data(), 10000)) : 0u);
        Ostrel::Util::Digest<16> md5;
        Ostrel::Util::MD5::Hash(md5, m_data.data(), 10000);
        uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(e.md5, c.md5 ? md5.bytes : zero, 16), 0);
        r->Release();
    }
}

TEST_F(ArchiveChecksum, ShortGapsAreCaughtUp) {
    m_archive.checksumFlags = 0x4;
    SvaHandleRecord* r = Open(k_readMode, false);
    ASSERT_NE(r, nullptr);
    ChecksumData* d = GetChecksumData(r);
    ASSERT_TRUE(ReadAt(r, 0, 500));
    EXPECT_EQ(d->position, 500);
    ASSERT_TRUE(ReadAt(r, 600, 400));
    EXPECT_EQ(d->position, 1000) << "a 100-byte gap is read and checksummed";
    ASSERT_TRUE(ReadAt(r, 5000, 100));
    EXPECT_EQ(d->position, 1000) << "a 4000-byte jump is left behind";
    // Reading on from the rolling position finishes the MD5 into the entry.
    ASSERT_TRUE(ReadAt(r, 1000, 9000));
    Ostrel::Util::Digest<16> md5;
    Ostrel::Util::MD5::Hash(md5, m_data.data(), 10000);
    EXPECT_EQ(std::memcmp(m_archive.blocks[k_index].md5, md5.bytes, 16), 0);
    r->Release();
}

TEST_F(ArchiveChecksum, SignatureMismatchesAreReportedOnEveryFullRead) {
    Ostrel::Strova::SetSignatureCheckMode(2);
    std::vector<uint8_t> other = m_data;
    other[9000] ^= 1;
    Sign(other);
    SvaHandleRecord* r = Open(k_readMode, true);
    ASSERT_NE(r, nullptr);
    // One piece of an unrepaired file: no report, and the next read checks again.
    EXPECT_FALSE(ReadAt(r, 0, 10000));
    EXPECT_TRUE(s_reports.empty());
    EXPECT_FALSE(ReadAt(r, 0, 10000));
    EXPECT_TRUE(s_reports.empty());
    EXPECT_EQ(GetChecksumData(r)->position, 0);
    // In two pieces: the report, and the mark stays, so the next full read is reported too.
    for (int pass = 1; pass <= 2; ++pass) {
        EXPECT_TRUE(ReadAt(r, 0, 6000));
        EXPECT_FALSE(ReadAt(r, 6000, 4000));
        ASSERT_EQ(s_reports.size(), size_t(pass));
        EXPECT_TRUE(m_archive.GetMD5Check(k_index));
    }
    char hex[33];
    Ostrel::Util::Digest<16> actual;
    Ostrel::Util::MD5::Hash(actual, m_data.data(), 10000);
    actual.ToAscii(hex, sizeof hex);
    EXPECT_EQ(s_reports[0].first, m_path);
    EXPECT_EQ(s_reports[0].second, std::string(hex) + " 10000 " + std::to_string(Ostrel::Streaming::s_streamingReady) +
                                       "\n" + m_archive.path + "\n");
    r->Release();

    // A repaired file is reported even when read in one piece.
    s_reports.clear();
    r = Open(k_readMode, true);
    ASSERT_NE(r, nullptr);
    r->repaired = 1;
    EXPECT_FALSE(ReadAt(r, 0, 10000));
    EXPECT_EQ(s_reports.size(), 1u);
    r->Release();
}

TEST_F(ArchiveChecksum, MatchingSignatureClearsTheMark) {
    Ostrel::Strova::SetSignatureCheckMode(1);
    Sign(m_data);
    SvaHandleRecord* r = Open(k_readMode, true);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(ReadAt(r, 0, 10000));
    EXPECT_FALSE(m_archive.GetMD5Check(k_index));
    EXPECT_TRUE(s_reports.empty());
    r->Release();
    // Without the mode, or opened for writing, there is no check.
    Sign(std::vector<uint8_t>(10, 0));
    Ostrel::Strova::SetSignatureCheckMode(0);
    r = Open(k_readMode, true);
    EXPECT_TRUE(ReadAt(r, 0, 10000));
    r->Release();
    Ostrel::Strova::SetSignatureCheckMode(1);
    r = Open(k_writeMode, true);
    EXPECT_TRUE(ReadAt(r, 0, 10000));
    r->Release();
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(ArchiveChecksum, CloseHalfwayAndReopenResumes) {
    Ostrel::Strova::SetSignatureCheckMode(1);
    Sign(m_data);
    SvaHandleRecord* r = Open(k_readMode, true);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(ReadAt(r, 0, 5000));
    r->Release();
    ASSERT_EQ(m_archive.partialChecksums.size(), 1u);
    EXPECT_EQ(m_archive.partialChecksums[0].position, 5000);
    // The second half alone completes the check: 5000 bytes would be too far to catch up.
    r = Open(k_readMode, true);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(m_archive.partialChecksums.empty());
    EXPECT_EQ(GetChecksumData(r)->position, 5000);
    EXPECT_TRUE(ReadAt(r, 5000, 5000));
    EXPECT_FALSE(m_archive.GetMD5Check(k_index));
    r->Release();
}

// The signature map shrinks when removals leave it three-eighths full, and closes gaps otherwise.
TEST(ArchiveSignatureMapRemove, ShrinksOrClosesTheGap) {
    System_SFile::SignatureHashTable map;
    Ostrel::Util::Digest<16> md5{};
    for (int i = 0; i < 7; ++i) map.AddEntry(("invented/name" + std::to_string(i)).c_str(), md5);
    ASSERT_EQ(map.Capacity(), 16u);
    EXPECT_TRUE(map.DelEntry("invented/name0"));
    EXPECT_EQ(map.Capacity(), 16u) << "7 used before: the gap is closed";
    EXPECT_TRUE(map.DelEntry("invented/name1"));
    EXPECT_EQ(map.Capacity(), 8u) << "6 used before: halved";
    for (int i = 2; i < 7; ++i) EXPECT_TRUE(map.GetEntry(("invented/name" + std::to_string(i)).c_str(), md5)) << i;

    // Random adds and removes against a model: every key stays findable, wrapped runs included.
    map.Clear();
    std::mt19937 rng(118);
    std::map<std::string, uint8_t> model;
    for (int op = 0; op < 4000; ++op) {
        const std::string name = "n" + std::to_string(rng() % 300);
        if (rng() % 2) {
            md5.bytes[0] = uint8_t(op);
            map.AddEntry(name.c_str(), md5);
            model[name] = uint8_t(op);
        } else {
            EXPECT_EQ(map.DelEntry(name.c_str()), model.erase(name) == 1);
        }
    }
    ASSERT_EQ(map.Count(), model.size());
    for (const auto& [name, value] : model) {
        ASSERT_TRUE(map.GetEntry(name.c_str(), md5)) << name;
        EXPECT_EQ(md5.bytes[0], value);
    }
}

class ArchiveSignatureMarks : public archivetest::ArchiveDir {};

TEST_F(ArchiveSignatureMarks, ClearingReachesEveryOpenArchive) {
    uint64_t handles[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string path = Make("marks" + std::to_string(i) + ".sva", "--version 1");
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &handles[i]));
        System_SFile::ARCHIVEREC* r = archivetest::Record(handles[i]);
        ASSERT_TRUE(r->InitializeTables());
        ASSERT_GT(r->header.BlockEntries(), 1u);
        for (uint32_t b = 0; b < r->header.BlockEntries(); ++b) ASSERT_TRUE(r->SetMD5Check(b, true));
    }
    Ostrel::Strova::ClearBlockTableMD5Checks();
    for (uint64_t h : handles) {
        System_SFile::ARCHIVEREC* r = archivetest::Record(h);
        for (uint32_t b = 0; b < r->header.BlockEntries(); ++b) EXPECT_FALSE(r->GetMD5Check(b)) << b;
        EXPECT_TRUE(SFileCloseArchive(h));
    }
}

}  // namespace
