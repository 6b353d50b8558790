// Restore points on archives written by the fixture writer: what they hold, and how applying them
// undoes writing that was cut short, on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "ArchiveTestUtil.h"
#include "FaultLayer.h"
#include "Ostrel/FileSystem.h"

using namespace System_SFile;

namespace {

using faultlayer::Fault;

class RestorePoints : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
    }
    void TearDown() override {
        for (uint64_t h : m_open) SFileCloseArchive(h);
        ArchiveDir::TearDown();
    }

    // The archive opened and marked for writing, as the writers see it.
    ARCHIVEREC* OpenForWriting(const std::string& path) {
        uint64_t h = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h)) << path << ": " << LastStackText();
        if (!h) return nullptr;
        m_open.push_back(h);
        ARCHIVEREC* r = archivetest::Record(h);
        r->openFlags |= k_openForWrite;
        return r;
    }

    void Close(ARCHIVEREC* r) {
        for (auto it = m_open.begin(); it != m_open.end(); ++it) {
            if (archivetest::Record(*it) == r) {
                SFileCloseArchive(*it);
                m_open.erase(it);
                return;
            }
        }
    }

    // The archive file as opening by path has it before the archive is opened on it.
    static HSFILERecord ArchiveFile(const std::string& path, bool writable = true) {
        return HSFILERecord(System_Strova::OpenDiskFile(path.c_str(), 0, writable ? 0x1007 : 0x1005));
    }

    static std::string PointOf(const std::string& path) { return path + ".writeCacheBackup"; }
    static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    static void WriteAt(const std::string& path, size_t offset, const std::string& bytes) {
        std::string all = ReadText(path);
        if (all.size() < offset + bytes.size()) all.resize(offset + bytes.size(), '\0');
        all.replace(offset, bytes.size(), bytes);
        WriteText(path, all);
    }

    // What writing does before it is cut short: the header's first bytes cleared, new data over the
    // old tail, more data behind it.
    static void Scribble(const std::string& path, size_t headerAt, size_t tailAt) {
        WriteAt(path, headerAt, std::string(8, '\0'));
        WriteAt(path, tailAt, std::string(300, 'w'));
        const std::string grown = ReadText(path) + std::string(10000, 'g');
        WriteText(path, grown);
    }

    static uint64_t U64(const std::string& bytes, size_t at) {
        uint64_t v = 0;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    }
    static uint32_t U32(const std::string& bytes, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }

    std::vector<uint64_t> m_open;
};

}  // namespace

// For each layout: the tail starts at the listfile, the file is what the independent writer makes of
// the same regions, and applying it to the archive after writing was cut short gives back the
// archive as it was, cut back to its old end.
TEST_F(RestorePoints, EveryLayoutIsSavedAndRestored) {
    struct Layout {
        const char* options;
        uint32_t headerLength;
    };
    const Layout layouts[] = {
        {"--version 0", 32},          {"--version 1", 44},           {"--version 2 --v2-68", 44},
        {"--version 3", 208},         {"--het --md5chunk 4096", 208}, {"--version 1 --userdata", 44},
        {"--version 3 --prefix 1000", 208},
    };
    int n = 0;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.options);
        nlohmann::json model;
        const std::string path = Make("a" + std::to_string(n++) + ".sva", l.options, &model);
        const auto& m = model["archives"][0];
        const uint64_t start = m["start"], size = m["size"];
        const uint64_t tail = start + m["blocks"].back()[0].get<uint64_t>();  // the listfile's data
        const uint64_t tailLength = start + size - tail;
        // The writer pads the file behind the archive; restoring cuts it back to the archive's end.
        const std::string before = ReadText(path).substr(0, start + size);

        ARCHIVEREC* r = OpenForWriting(path);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(ArchiveCheckpoint::CreateRestorePoint(r)) << LastStackText();
        const std::string point = ReadText(PointOf(path));
        ASSERT_EQ(point.size(), 32 + l.headerLength + tailLength + 16);
        EXPECT_EQ(U64(point, 0), start);
        EXPECT_EQ(U32(point, 8), l.headerLength);
        EXPECT_EQ(U64(point, 16), tail);
        EXPECT_EQ(U32(point, 24), tailLength);

        const std::string theirs = Path("theirs");
        ASSERT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_writer.py restore '" + path + "' '" + theirs +
                      "' " + std::to_string(start) + " " + std::to_string(l.headerLength) + " " +
                      std::to_string(tail) + " " + std::to_string(tailLength)),
                  0);
        EXPECT_TRUE(point == ReadText(theirs));
        Close(r);

        Scribble(path, start, tail);
        ASSERT_NE(ReadText(path), before);
        HSFILERecord file = ArchiveFile(path);
        ASSERT_NE(file.get(), nullptr);
        EXPECT_TRUE(ArchiveCheckpoint::ApplyRestorePoint(&file)) << LastStackText();
        file.Release();
        EXPECT_TRUE(ReadText(path) == before);
        EXPECT_FALSE(Exists(PointOf(path)));
    }
}

// The cases of one restore point's life, on a version-1 archive whose only special file is the
// listfile. Each case changes the restore point or the conditions of applying it.
TEST_F(RestorePoints, ApplyingAndRefusing) {
    enum Outcome { k_restored, k_refusedAndDeleted, k_failedAndKept };
    struct Case {
        const char* name;
        std::function<void(const std::string& point)> change;
        int64_t failOperation;  // of the archive file, while applying
        bool readOnly;
        Outcome outcome;
    };
    using namespace System_File::Stacked;
    const Case cases[] = {
        {"as made", [](const std::string&) {}, -1, false, k_restored},
        {"one byte appended", [](const std::string& p) { WriteText(p, ReadText(p) + "x"); }, -1, false,
         k_refusedAndDeleted},
        {"one byte short",
         [](const std::string& p) {
             const std::string b = ReadText(p);
             WriteText(p, b.substr(0, b.size() - 1));
         },
         -1, false, k_refusedAndDeleted},
        {"a tail byte changed", [](const std::string& p) { WriteAt(p, 90, "\x5A"); }, -1, false, k_refusedAndDeleted},
        {"only its record", [](const std::string& p) { WriteText(p, ReadText(p).substr(0, 32)); }, -1, false,
         k_refusedAndDeleted},
        {"empty", [](const std::string& p) { WriteText(p, ""); }, -1, false, k_refusedAndDeleted},
        {"the archive file read-only", [](const std::string&) {}, -1, true, k_failedAndKept},
        {"writing the archive fails", [](const std::string&) {}, kWriteP, false, k_failedAndKept},
        {"the size setting fails", [](const std::string&) {}, kSetEOF, false, k_failedAndKept},
        {"the flush fails", [](const std::string&) {}, kFlush, false, k_failedAndKept},
    };
    nlohmann::json model;
    const std::string original = ReadText(Make("original.sva", "--version 1", &model));
    const auto& m = model["archives"][0];
    const size_t tail = m["blocks"].back()[0];
    const std::string before = original.substr(0, m["size"].get<size_t>());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("c" + std::to_string(n++) + ".sva");
        WriteText(path, original);
        ARCHIVEREC* r = OpenForWriting(path);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->CreateRestorePoint());
        Close(r);
        Scribble(path, 0, tail);
        const std::string scribbled = ReadText(path);
        c.change(PointOf(path));
        const std::string point = ReadText(PointOf(path));

        HSFILERecord file = ArchiveFile(path, !c.readOnly);
        ASSERT_NE(file.get(), nullptr);
        SFileSetLastError(0);
        bool applied;
        {
            std::unique_ptr<Fault> fault;
            if (c.failOperation >= 0)
                fault = std::make_unique<Fault>(c.failOperation, "/c" + std::to_string(n - 1) + ".sva");
            applied = ARCHIVEREC::ApplyRestorePoint(&file);
        }
        file.Release();
        switch (c.outcome) {
            case k_restored:
                EXPECT_TRUE(applied);
                EXPECT_TRUE(ReadText(path) == before);
                EXPECT_FALSE(Exists(PointOf(path)));
                break;
            case k_refusedAndDeleted:
                EXPECT_FALSE(applied);
                EXPECT_TRUE(ReadText(path) == scribbled);
                EXPECT_FALSE(Exists(PointOf(path)));
                break;
            case k_failedAndKept: {
                EXPECT_FALSE(applied);
                EXPECT_EQ(SFileGetLastError(), 104);
                EXPECT_NE(LastStackText().find("restore point kept"), std::string::npos) << LastStackText();
                ASSERT_TRUE(Exists(PointOf(path)));
                EXPECT_TRUE(ReadText(PointOf(path)) == point);
                // Kept, it still brings the archive back once the file can be written.
                HSFILERecord again = ArchiveFile(path);
                EXPECT_TRUE(ArchiveCheckpoint::ApplyRestorePoint(&again));
                again.Release();
                EXPECT_TRUE(ReadText(path) == before);
                EXPECT_FALSE(Exists(PointOf(path)));
                break;
            }
        }
    }
}

TEST_F(RestorePoints, ASecondCreateIsRefusedAndTheFirstStays) {
    const std::string path = Make("a.sva", "--version 1");
    ARCHIVEREC* r = OpenForWriting(path);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->CreateRestorePoint());
    const std::string first = ReadText(PointOf(path));
    WriteAt(path, 0, std::string(8, '\0'));
    EXPECT_FALSE(r->CreateRestorePoint());
    EXPECT_TRUE(ReadText(PointOf(path)) == first);
}

TEST_F(RestorePoints, CreationNeedsAWritingRecordWithANamedFile) {
    const std::string path = Make("a.sva", "--version 1");
    ARCHIVEREC* r = OpenForWriting(path);
    ASSERT_NE(r, nullptr);

    r->openFlags &= ~k_openForWrite;
    EXPECT_FALSE(ArchiveCheckpoint::CanCreateRestorePoint(r));
    EXPECT_FALSE(r->CreateRestorePoint());
    r->openFlags |= k_openForWrite;

    r->finalizer = [](ARCHIVEREC*) { return true; };
    EXPECT_FALSE(r->CreateRestorePoint());
    r->finalizer = nullptr;

    // No handle record: nothing to copy from and no name to stand beside.
    HSFILERecord* own = r->archiveFile;
    HSFILERecord none;
    r->archiveFile = &none;
    EXPECT_FALSE(r->CreateRestorePoint());
    EXPECT_FALSE(ARCHIVEREC::ApplyRestorePoint(&none));
    r->archiveFile = own;
    EXPECT_FALSE(Exists(".writeCacheBackup"));
    EXPECT_FALSE(Exists(PointOf(path)));

    EXPECT_TRUE(ArchiveCheckpoint::CanCreateRestorePoint(r));
    EXPECT_TRUE(r->CreateRestorePoint());
}

// A restore point whose digest cannot be made could never be applied: it is not made at all.
TEST_F(RestorePoints, ARestorePointThatCannotBeReadBackIsNotMade) {
    const std::string path = Make("a.sva", "--version 1");
    ARCHIVEREC* r = OpenForWriting(path);
    ASSERT_NE(r, nullptr);
    {
        Fault fault(System_File::Stacked::kReadP, ".writeCacheBackup");
        EXPECT_FALSE(r->CreateRestorePoint());
    }
    EXPECT_FALSE(Exists(PointOf(path)));
    EXPECT_TRUE(r->CreateRestorePoint());
    EXPECT_TRUE(Exists(PointOf(path)));
}

TEST_F(RestorePoints, WithoutARestorePointNothingChanges) {
    const std::string path = Make("a.sva", "--version 1");
    const std::string before = ReadText(path);
    HSFILERecord file = ArchiveFile(path);
    ASSERT_NE(file.get(), nullptr);
    EXPECT_FALSE(ARCHIVEREC::ApplyRestorePoint(&file));
    file.Release();
    EXPECT_TRUE(ReadText(path) == before);

    // A directory of that name is no restore point either.
    ASSERT_EQ(::mkdir(PointOf(path).c_str(), 0755), 0);
    HSFILERecord again = ArchiveFile(path);
    EXPECT_FALSE(ARCHIVEREC::ApplyRestorePoint(&again));
    again.Release();
    EXPECT_TRUE(ReadText(path) == before);
    EXPECT_TRUE(Exists(PointOf(path)));
}

// A record whose regions the file does not hold, with a digest that fits: refused, not half applied.
TEST_F(RestorePoints, RegionsOutsideTheFileAreRefused) {
    const std::string path = Make("a.sva", "--version 1");
    const std::string before = ReadText(path);
    struct Row {
        const char* name;
        uint64_t headerPosition;
        uint32_t headerLength;
        uint64_t tailPosition;
        uint32_t tailLength;
        size_t bodyBytes;  // bytes behind the record
    };
    const Row rows[] = {
        // 32 + 0xFFFFFFF0 + 0x20 wraps to 0x30 in 32 bits: with 16 bytes behind the record it would fit.
        {"lengths that wrap", 0, 0xFFFFFFF0u, 0, 0x20, 16},
        {"a negative header position", 0x8000000000000000ull, 4, 0, 0, 4},
        {"a tail end past 63 bits", 0, 4, 0x7FFFFFFFFFFFFFFFull, 4, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string body(32, '\0');
        std::memcpy(&body[0], &row.headerPosition, 8);
        std::memcpy(&body[8], &row.headerLength, 4);
        std::memcpy(&body[16], &row.tailPosition, 8);
        std::memcpy(&body[24], &row.tailLength, 4);
        body += std::string(row.bodyBytes, 'r');
        Ostrel::Util::Digest<16> d;
        Ostrel::Util::MD5::Hash(d, body.data(), static_cast<uint32_t>(body.size()));
        WriteText(PointOf(path), body + std::string(reinterpret_cast<const char*>(d.bytes), 16));
        HSFILERecord file = ArchiveFile(path);
        EXPECT_FALSE(ARCHIVEREC::ApplyRestorePoint(&file));
        file.Release();
        EXPECT_TRUE(ReadText(path) == before);
        EXPECT_FALSE(Exists(PointOf(path)));
    }
}

// A file past 4 GiB behind the listfile: a tail longer than its 32-bit length. Saved cut short, the
// restore point would cut the archive short when applied; it is not made.
TEST_F(RestorePoints, ATailPastFourGiBIsNotSaved) {
    nlohmann::json model;
    const std::string path = Make("a.sva", "--version 1 --high", &model);
    const auto& m = model["archives"][0];
    ASSERT_GT(m["size"].get<uint64_t>() - m["blocks"].back()[0].get<uint64_t>(), 0xFFFFFFFFull);
    ARCHIVEREC* r = OpenForWriting(path);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->CreateRestorePoint());
    EXPECT_FALSE(Exists(PointOf(path)));
}
