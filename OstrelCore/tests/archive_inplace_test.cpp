// Files rewritten in place: opened with the rewrite flag on a writable archive, given their whole new
// content in one write, read back after the archive is closed and opened again.
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "ArchiveTestUtil.h"
#include "ArchiveWriteUtil.h"
#include "FaultLayer.h"
#include "Ostrel/Digest.h"
#include "Ostrel/Lock.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/SFileWrite.h"

using namespace System_SFile;
using Ostrel::Strova::ArchiveOptions;

namespace {

constexpr uint32_t k_rewrite = 0x200 | 0x4;

std::string Noise(uint32_t seed, size_t size) {
    std::mt19937 g(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

// Runs of repeats and noise: some sectors shrink and some do not.
std::string Content(uint32_t seed, size_t size) {
    std::mt19937 g(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = (i / 64) % 3 == 0 ? static_cast<char>(g()) : static_cast<char>('a' + (i / 64) % 7);
    return s;
}

// Shrinks well under any method: a rewrite with it fits where the old stored form was.
std::string Repeats(uint32_t seed, size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (seed + i / 700) % 26);
    return s;
}

using archivetest::GetFile;
using archivetest::PutFile;

// Opens the name in place and writes the data in one go; the close result must hold too.
bool Rewrite(uint64_t h, const std::string& name, const std::string& data) {
    HSFILERecord* f = nullptr;
    if (!SFileOpenFileEx(h, name.c_str(), k_rewrite, &f) || !f) return false;
    const bool ok = SFileWriteFile(f, data.data(), static_cast<uint32_t>(data.size()));
    return SFileCloseFile(f) && ok;
}

Ostrel::Util::Digest<16> Md5(const std::string& data) {
    Ostrel::Util::Digest<16> d;
    Ostrel::Util::MD5::Hash(d, data.data(), static_cast<uint32_t>(data.size()));
    return d;
}

// Whether another thread can take the archive's write-reservation mutex now.
bool OthersCanReserve(uint64_t h) {
    ARCHIVEREC* r = archivetest::Record(h);
    bool taken = false;
    std::thread t([&] {
        if (System_Lock::MutexTryEnter(r->reservationLock)) {
            taken = true;
            Ostrel::Lock::MutexLeave(r->reservationLock);
        }
    });
    t.join();
    return taken;
}

class ArchiveInPlace : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
    }

    uint64_t Create(const std::string& path, uint16_t version, uint32_t chunk) {
        ArchiveOptions o;
        o.sectorSize = 4096;
        o.version3 = version == 3;
        o.md5Frequency = chunk;
        uint64_t h = 0;
        EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &o));
        return h;
    }
    static uint64_t Open(const std::string& path, uint32_t flags = 0x10) {
        uint64_t h = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &h)) << path;
        return h;
    }
    // Reopened, the tables check out and every file equals its model.
    static void ExpectArchiveHolds(const std::string& path, const std::map<std::string, std::string>& model) {
        const uint64_t h = Open(path, 0);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(SFileCheckArchiveTables(h));
        for (const auto& [name, data] : model) {
            std::string got;
            EXPECT_TRUE(GetFile(h, name, got)) << name;
            EXPECT_TRUE(got == data) << name << ": " << got.size() << " bytes, " << data.size() << " expected";
            HSFILERecord* f = nullptr;
            ASSERT_TRUE(SFileOpenFileEx(h, name.c_str(), 0, &f)) << name;
            // An empty file has no MD5; any other has its content's.
            Ostrel::Util::Digest<16> md5;
            EXPECT_EQ(SFileGetFileMD5(f, &md5), !data.empty()) << name;
            if (!data.empty()) {
                EXPECT_TRUE(md5 == Md5(data)) << name << ": the attributes keep another content's MD5";
            }
            SFileCloseFile(f);
        }
        SFileCloseArchive(h);
    }
};

TEST_F(ArchiveInPlace, RewrittenFilesReadBackAfterReopening) {
    struct Kind {
        const char* name;
        uint32_t flags;
        std::string before;
        std::string after;
    };
    const Kind kinds[] = {
        {"plain", 0, Content(1, 10000), Noise(2, 10000)},
        {"plain, shorter", 0, Content(3, 10000), Noise(4, 6000)},
        {"plain, emptied", 0, Content(5, 300), ""},
        {"sectored", 0x200, Content(6, 100000), Repeats(7, 100000)},
        {"sectored, shorter", 0x200, Content(8, 100000), Repeats(9, 30001)},
        {"sectored into one sector", 0x200, Content(10, 100000), Repeats(11, 3000)},
        {"sectored, emptied", 0x200, Content(12, 9000), ""},
        {"one unit", 0x01000200, Content(13, 50000), Repeats(14, 50000)},
        {"enciphered bits", 0x00030200, Content(15, 20000), Repeats(16, 20000)},
        {"imploded kind", 0x100, Content(17, 20000), Repeats(18, 19000)},
    };
    for (uint16_t version : {1, 3}) {
        for (uint32_t chunk : {0u, 4096u}) {
            if (version == 1 && chunk) continue;
            SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(chunk));
            const std::string path = Path("r" + std::to_string(version) + "_" + std::to_string(chunk) + ".sva");
            std::map<std::string, std::string> model;
            uint64_t h = Create(path, version, chunk);
            for (const Kind& k : kinds) {
                ASSERT_TRUE(PutFile(h, k.name, k.before, k.flags)) << k.name;
                model[k.name] = k.before;
            }
            ASSERT_TRUE(PutFile(h, "neighbour", Content(99, 7000), 0x200));
            model["neighbour"] = Content(99, 7000);
            ASSERT_TRUE(SFileCloseArchive(h));
            ExpectArchiveHolds(path, model);

            h = Open(path);
            const int64_t promised = archivetest::Record(h)->reservedBytes;
            for (const Kind& k : kinds) {
                EXPECT_TRUE(Rewrite(h, k.name, k.after)) << k.name;
                model[k.name] = k.after;
            }
            // A rewrite had nothing promised in advance and takes nothing off the promises.
            EXPECT_EQ(archivetest::Record(h)->reservedBytes, promised);
            ASSERT_TRUE(SFileCloseArchive(h));
            ExpectArchiveHolds(path, model);
        }
    }
}

// Archives of the fixture writer: every stored form (imploded, enciphered, with checksums, one unit)
// rewritten in place with content that shrinks well.
TEST_F(ArchiveInPlace, EveryStoredFormRewritten) {
    for (const char* layout : {"--version 1", "--version 3 --md5chunk 4096"}) {
        SCOPED_TRACE(layout);
        const std::string name = std::string("forms") + (layout[10] == '1' ? "1" : "3") + ".sva";
        const std::string dump = Path(name + ".src");
        ASSERT_EQ(Run("mkdir -p '" + dump + "'"), 0);
        nlohmann::json model;
        const std::string path = Make(name, std::string("--forms --dump '") + dump + "' " + layout, &model);
        std::map<std::string, std::string> expected;
        uint64_t h = Open(path);
        ASSERT_NE(h, 0u);
        uint32_t seed = 0;
        for (const nlohmann::json& f : model["archives"][0]["files"]) {
            if (f["locale"].get<int>() || f["platform"].get<int>() || (f["flags"].get<uint32_t>() & 0xF00000u))
                continue;
            const std::string file = f["name"];
            if (file[0] == '(') continue;  // written anew at the close
            const size_t size = f["size"].get<size_t>();
            const std::string data = Repeats(seed++, size);
            EXPECT_TRUE(Rewrite(h, file, data)) << file;
            expected[file] = data;
        }
        ASSERT_GT(expected.size(), 20u);
        ASSERT_TRUE(SFileCloseArchive(h));
        ExpectArchiveHolds(path, expected);
    }
}

// Refused rewrites change nothing: not at offset 0, longer than the file, compressed past the old
// stored size, or with a checksum table ending at it. The handle stays usable for a proper write.
TEST_F(ArchiveInPlace, RefusedRewritesLeaveTheOldFile) {
    const std::string path = Path("refused.sva");
    uint64_t h = Create(path, 1, 0);
    std::map<std::string, std::string> model = {
        {"plain", Content(1, 10000)}, {"sectored", Content(2, 50000)}, {"raw sectors", Noise(3, 50000)}};
    for (const auto& [name, data] : model) ASSERT_TRUE(PutFile(h, name, data, name == "plain" ? 0 : 0x200));
    ASSERT_TRUE(SFileCloseArchive(h));

    struct Case {
        const char* what;
        const char* file;
        int64_t offset;
        std::string data;
        std::string retry;  // written after the refusal on the same handle; empty: none
    };
    const Case cases[] = {
        {"plain at offset 1", "plain", 1, Noise(4, 100), Noise(5, 9999)},
        {"plain, longer", "plain", 0, Noise(6, 10001), ""},
        {"sectored at offset 4096", "sectored", 4096, Repeats(7, 4096), ""},
        {"sectored, longer", "sectored", 0, Repeats(8, 50001), ""},
        {"sectored, past the old stored size", "sectored", 0, Noise(9, 50000), Repeats(10, 50000)},
        // The same bytes compress as before: the checksum table would end exactly at the old size.
        {"checksum table ending at the old size", "raw sectors", 0, Noise(3, 50000), Noise(3, 49999)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h = Open(path);
        HSFILERecord* f = nullptr;
        ASSERT_TRUE(SFileOpenFileEx(h, c.file, k_rewrite, &f));
        EXPECT_FALSE(f->Write(c.data.data(), c.offset, static_cast<uint32_t>(c.data.size())));
        if (!c.retry.empty()) {
            EXPECT_TRUE(f->Write(c.retry.data(), 0, static_cast<uint32_t>(c.retry.size())));
            model[c.file] = c.retry;
        }
        EXPECT_TRUE(SFileCloseFile(f));
        ASSERT_TRUE(SFileCloseArchive(h));
        ExpectArchiveHolds(path, model);
    }
}

// A sectored writer holds the archive's write-reservation mutex from its first write; one destroyed
// without being finalised lets it go.
TEST_F(ArchiveInPlace, AnUnfinalisedSectoredWriterReleasesTheReservationMutex) {
    const std::string path = Path("mutex.sva");
    uint64_t h = Create(path, 1, 0);
    std::map<std::string, std::string> model = {{"raw sectors", Noise(1, 50000)}};
    ASSERT_TRUE(PutFile(h, "raw sectors", model["raw sectors"], 0x200));
    ASSERT_TRUE(SFileCloseArchive(h));

    // In place: the sectors go out, the checksum table does not fit, so the file is never finalised.
    h = Open(path);
    HSFILERecord* f = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "raw sectors", k_rewrite, &f));
    EXPECT_TRUE(OthersCanReserve(h));
    EXPECT_FALSE(SFileWriteFile(f, model["raw sectors"].data(), 50000));
    EXPECT_FALSE(OthersCanReserve(h));
    SFileCloseFile(f);
    EXPECT_TRUE(OthersCanReserve(h));
    // The space it took is passed over; files written after it land behind it.
    model["later"] = Content(2, 30000);
    ASSERT_TRUE(PutFile(h, "later", model["later"], 0x200));

    // A new file cut short whose last sector cannot be written at close.
    HSFILERecord* g = nullptr;
    ASSERT_TRUE(SFileCreateFile(h, "cut", 40000, 0x200, &g));
    ASSERT_TRUE(SFileWriteFile(g, Content(3, 20000).data(), 20000));
    EXPECT_FALSE(OthersCanReserve(h));
    {
        faultlayer::Fault fault(System_File::Stacked::kWriteP, "mutex.sva");
        SFileCloseFile(g);
    }
    EXPECT_TRUE(OthersCanReserve(h));
    ASSERT_TRUE(SFileCloseArchive(h));
    ExpectArchiveHolds(path, model);
}

// A failed write in place (the archive file refusing it) keeps the old file and its entry.
TEST_F(ArchiveInPlace, AFailingArchiveFileKeepsTheOldFile) {
    const std::string path = Path("failing.sva");
    uint64_t h = Create(path, 3, 4096);
    std::map<std::string, std::string> model = {{"plain", Content(1, 9000)}, {"sectored", Content(2, 70000)}};
    for (const auto& [name, data] : model) ASSERT_TRUE(PutFile(h, name, data, name == "plain" ? 0 : 0x200));
    ASSERT_TRUE(SFileCloseArchive(h));
    h = Open(path);
    for (const auto& [name, data] : model) {
        HSFILERecord* f = nullptr;
        ASSERT_TRUE(SFileOpenFileEx(h, name.c_str(), k_rewrite, &f));
        {
            faultlayer::Fault fault(System_File::Stacked::kWriteP, "failing.sva");
            EXPECT_FALSE(SFileWriteFile(f, Repeats(3, data.size()).data(), static_cast<uint32_t>(data.size()))) << name;
        }
        SFileCloseFile(f);
    }
    ASSERT_TRUE(SFileCloseArchive(h));
    ExpectArchiveHolds(path, model);
}

// Only a writable archive is rewritten: elsewhere the flag opens the file for reading.
TEST_F(ArchiveInPlace, AReadOnlyArchiveOpensForReading) {
    const std::string path = Path("ro.sva");
    uint64_t h = Create(path, 1, 0);
    const std::string data = Content(1, 20000);
    ASSERT_TRUE(PutFile(h, "f", data, 0x200));
    ASSERT_TRUE(SFileCloseArchive(h));
    const std::string bytes = ReadText(path);
    h = Open(path, 0);
    HSFILERecord* f = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "f", k_rewrite, &f));
    EXPECT_FALSE(SFileWriteFile(f, Repeats(1, 100).data(), 100));
    std::string got(data.size(), '\0');
    uint32_t read = 0;
    EXPECT_TRUE(SFileReadFile(f, got.data(), static_cast<uint32_t>(got.size()), &read));
    EXPECT_TRUE(got == data);
    SFileCloseFile(f);
    SFileCloseArchive(h);
    EXPECT_TRUE(ReadText(path) == bytes);
}

// New files: an empty sectored file given a zero-byte write, and a file created with the imploded
// kind, which the writer stores with method bytes.
TEST_F(ArchiveInPlace, NewFilesOfOddShapes) {
    const std::string path = Path("odd.sva");
    uint64_t h = Create(path, 1, 0);
    HSFILERecord* f = nullptr;
    ASSERT_TRUE(SFileCreateFile(h, "empty", 0, 0x200, &f));
    EXPECT_TRUE(SFileWriteFile(f, "", 0));
    EXPECT_TRUE(SFileCloseFile(f));
    std::map<std::string, std::string> model = {{"empty", ""}, {"imploded kind", Content(1, 30000)}};
    ASSERT_TRUE(PutFile(h, "imploded kind", model["imploded kind"], 0x100));
    ASSERT_TRUE(SFileCloseArchive(h));
    ExpectArchiveHolds(path, model);
}

}  // namespace
