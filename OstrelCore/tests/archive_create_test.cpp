// Files created on disk, in views and in directory archives; archives created with file flags and
// preallocation; the archive's user data as a file; the compressor handle.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/SFileWrite.h"

using namespace System_SFile;
using Ostrel::Strova::ArchiveOptions;
using Ostrel::Strova::ArchiveOptionsEx;

namespace {

// A linear congruential generator with wrapping 32-bit arithmetic, so a seed and size always give
// the same string. Bits 16 to 23 are taken because the lowest bits of such a generator repeat
// after short periods.
std::string Bytes(uint32_t seed, size_t size) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Writes one piece after another at the file's cursor and stops at the first failure. The last
// piece is whatever remains: 20001 bytes in pieces of 3000 are six full writes and one of 2001.
// The piece size must not be zero, or the loop would not advance; empty data succeeds without a
// write.
bool WriteAll(HSFILERecord* f, const std::string& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
        if (!SFileWriteFile(f, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at))))
            return false;
    }
    return true;
}

// Reads from offset 0 wherever the cursor stands, so it can directly follow writes on the same
// handle. A failed or short read returns a marker text that then fails the caller's comparison;
// size 0 skips the read.
std::string ReadAll(HSFILERecord* f, size_t size) {
    std::string out(size, '\0');
    uint32_t got = 0;
    if (size && (!f->Read(out.data(), 0, static_cast<uint32_t>(size), &got) || got != size)) return "<unreadable>";
    return out;
}

// The full size is announced at creation and the data follows in pieces of 7000, so larger files
// take several writes. The handle is closed even when a write failed, and the result reports the
// writes.
bool PutFile(uint64_t h, const char* name, const std::string& data, uint32_t flags) {
    HSFILERecord* f = nullptr;
    if (!SFileCreateFile(h, name, data.size(), flags, &f) || !f) return false;
    const bool ok = WriteAll(f, data, 7000);
    SFileCloseFile(f);
    return ok;
}

// When the open fails, out keeps its earlier content, so callers test the result before they
// compare. A failed read still returns true, but with the marker text of ReadAll in out.
bool GetFile(uint64_t h, const char* name, std::string& out) {
    HSFILERecord* f = nullptr;
    if (!SFileOpenFileEx(h, name, 0, &f) || !f) return false;
    out = ReadAll(f, static_cast<size_t>(SFileGetFileSize(f)));
    SFileCloseFile(f);
    return true;
}

// A missing file gives -1, which keeps it apart from an empty one with size 0.
int64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Iterating as unsigned char matters: with a signed char, a byte from 0x80 up would give a
// negative index into digits. The byte 0x9f becomes "9f", the lower-case form that the independent
// reader's user data is compared with.
std::string Hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The base path belongs to the library and not to an archive handle, so a change made by one test
// would reach the next. SetUp saves it and TearDown puts it back.
class ArchiveCreating : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
        // The zero fill makes this a valid empty string even if nothing is written into it.
        char saved[260] = {};
        SFileGetBasePath(saved, sizeof saved);
        m_savedBase = saved;
    }
    void TearDown() override {
        SFileSetBasePath(m_savedBase.c_str());
        ArchiveDir::TearDown();
    }

    // Has the Python reader parse the archive into a JSON file beside it, so the library's writer
    // is not judged by its own reader. The tests close the archive first, because the script sees
    // only what has reached the disk.
    nlohmann::json Independent(const std::string& path) {
        EXPECT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_reader.py '" + path + "' '" + path +
                      ".json'"),
                  0);
        return nlohmann::json::parse(ReadText(path + ".json"));
    }

    std::string m_savedBase;
};

// Files of the disk: relative names under the base path with their directories made, rooted
// names as they are, an existing file refused unless replaced; written in pieces one after another.
TEST_F(ArchiveCreating, FilesCreatedOnDisk) {
    ASSERT_EQ(mkdir(Path("base").c_str(), 0755), 0);
    ASSERT_TRUE(SFileSetBasePath(Path("base").c_str()));
    WriteText(Path("taken.txt"), "old content");
    // given is the name passed to the library and lands the path where the content has to be found
    // afterwards.
    struct Case {
        const char* name;
        std::string given;
        uint32_t flags;
        bool ok;
        std::string lands;
    };
    // Bit 0x1 on top of 0x2 allows an existing file to be replaced. The refused case has to stay
    // ahead of the replacing one, since both use taken.txt and the first expects its old content.
    const Case cases[] = {
        {"relative, new directories", "sub/deeper/a.bin", 0x2, true, Path("base/sub/deeper/a.bin")},
        {"relative, backslashes", "sub\\b.bin", 0x2, true, Path("base/sub/b.bin")},
        {"rooted", Path("rooted/c.bin"), 0x2, true, Path("rooted/c.bin")},
        {"existing, not replaced", Path("taken.txt"), 0x2, false, Path("taken.txt")},
        {"existing, replaced", Path("taken.txt"), 0x3, true, Path("taken.txt")},
        {"with the lock layer", "locked.bin", 0x22, true, Path("base/locked.bin")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // Seed and size change with every case, so content left by an earlier case cannot pass for
        // the current one.
        const std::string data = Bytes(n, 20000 + n);
        HSFILERecord* f = nullptr;
        // Clearing the last error first proves that the 1006 below was set by this call.
        SFileSetLastError(0);
        ASSERT_EQ(SFileCreateFile(0, c.given.c_str(), data.size(), c.flags, &f), c.ok);
        if (!c.ok) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(SFileGetLastError(), 1006);
            // A refusal must not truncate the file that is already there.
            EXPECT_EQ(ReadText(c.lands), "old content");
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(WriteAll(f, data, 3000));
        EXPECT_EQ(f->GetCursor(), static_cast<int64_t>(data.size()));
        SFileCloseFile(f);
        EXPECT_EQ(ReadText(c.lands), data);
    }
    // A name with a line break is refused before anything is made.
    EXPECT_FALSE(SFileCreateFile(0, "bad\nname", 1, 0x2, nullptr));
    // The refusal alone would not show this: the name is looked up on disk to prove that no file
    // was left behind.
    EXPECT_EQ(access(Path("base/bad\nname").c_str(), F_OK), -1);
}

TEST_F(ArchiveCreating, FilesCreatedInADirectoryArchive) {
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    uint64_t h = 0;
    // Opening a folder gives an archive handle whose files are plain files below that folder, so
    // the results can be checked on disk without the library.
    ASSERT_TRUE(SFileOpenArchive(Path("dir").c_str(), 0, 0, &h));
    // With pieces of 7000 this takes exactly ten writes.
    const std::string data = Bytes(5, 70000);
    ASSERT_TRUE(PutFile(h, "x/y.dat", data, 0));
    EXPECT_EQ(ReadText(Path("dir/x/y.dat")), data);
    std::string got;
    EXPECT_TRUE(GetFile(h, "x/y.dat", got) && got == data);
    // Not replaced without flag 0x1.
    EXPECT_FALSE(SFileCreateFile(h, "x/y.dat", 1, 0, nullptr));
    EXPECT_EQ(SFileGetLastError(), 1006);
    // The new content is far shorter than the old 70000 bytes, so the comparison below also proves
    // that no old tail remains.
    EXPECT_TRUE(PutFile(h, "x/y.dat", "short", 0x1));
    EXPECT_EQ(ReadText(Path("dir/x/y.dat")), "short");
    EXPECT_TRUE(SFileDeleteFile(h, "x/y.dat", 0));
    EXPECT_EQ(access(Path("dir/x/y.dat").c_str(), F_OK), -1);
    SFileCloseArchive(h);
}

TEST_F(ArchiveCreating, DeletingFilesOfTheDisk) {
    ASSERT_EQ(mkdir(Path("base").c_str(), 0755), 0);
    ASSERT_TRUE(SFileSetBasePath(Path("base").c_str()));
    WriteText(Path("base/gone.txt"), "x");
    struct Case {
        const char* name;
        uint64_t archive;
        const char* file;
        uint32_t flags;
        bool ok;
        int32_t error;
    };
    // The rows run in order and depend on each other: the fourth removes gone.txt, so the
    // identical fifth call has to report it missing. 0x9 is 0x8, which permits a call without an
    // archive, together with 0x1. Error 87 is an invalid parameter and 2 a file not found.
    const Case cases[] = {
        {"flag 0x2", 0, "gone.txt", 0x2, false, 87},
        {"no archive without 0x8", 0, "gone.txt", 0x1, false, 87},
        {"missing", 0, "none.txt", 0x9, false, 2},
        {"on disk by the base path", 0, "gone.txt", 0x9, true, 0},
        {"deleted already", 0, "gone.txt", 0x9, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The successful row expects 0, so an error left by the row before has to be cleared.
        SFileSetLastError(0);
        EXPECT_EQ(SFileDeleteFile(c.archive, c.file, c.flags), c.ok);
        EXPECT_EQ(SFileGetLastError(), c.error);
    }
    EXPECT_EQ(access(Path("base/gone.txt").c_str(), F_OK), -1);
}

// Copies out of an archive onto the disk: by flag 0x2, or into a directory archive.
TEST_F(ArchiveCreating, CopiesOntoTheDisk) {
    uint64_t h = 0, dir = 0;
    ASSERT_TRUE(SFileCreateArchive(Path("src.sva").c_str(), 0, 0, &h, nullptr));
    const std::string data = Bytes(11, 300000);
    ASSERT_TRUE(PutFile(h, "big", data, 0x200));
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    ASSERT_TRUE(SFileOpenArchive(Path("dir").c_str(), 0, 0x10, &dir));
    HSFILERecord* source = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "big", 0, &source));
    // No fast copy is possible into a directory archive, yet the ordinary copy to the same target
    // below has to succeed.
    EXPECT_FALSE(SFileCanCopyFast(source, dir, 0, 0));
    // Neither "out" nor "in" exists beforehand, so both copies also have to make the missing
    // directories.
    EXPECT_TRUE(SFileCopyFile(source, 0, Path("out/flagged.bin").c_str(), 0x2, 0));
    EXPECT_TRUE(SFileCopyFile(source, dir, "in/dir.bin", 0, 0));
    // The source handle serves both copies, so it is closed only after the second.
    SFileCloseFile(source);
    EXPECT_EQ(ReadText(Path("out/flagged.bin")), data);
    EXPECT_EQ(ReadText(Path("dir/in/dir.bin")), data);
    SFileCloseArchive(dir);
    SFileCloseArchive(h);
}

// A view's files go into its base archive under the view's prefix, with backslashes.
TEST_F(ArchiveCreating, FilesCreatedInAView) {
    const std::string path = Path("v.sva");
    uint64_t h = 0, view = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, nullptr));
    // The prefix is given with a forward slash, but the base archive stores it with a backslash:
    // "inner/f.bin" in the view becomes "Data\Sub\inner\f.bin" in the base.
    ASSERT_TRUE(SFileOpenArchiveView(h, "Data/Sub", 0, &view));
    const std::string data = Bytes(7, 30000);
    ASSERT_TRUE(PutFile(view, "inner/f.bin", data, 0x200));
    std::string got;
    EXPECT_TRUE(GetFile(view, "inner/f.bin", got) && got == data);
    EXPECT_TRUE(GetFile(h, "Data\\Sub\\inner\\f.bin", got) && got == data);
    // Flag 0x1 is absent, so the name that already exists in the view is refused.
    EXPECT_FALSE(SFileCreateFile(view, "inner/f.bin", 1, 0, nullptr));
    // A delete marker made through the view hides the name in the base.
    ASSERT_TRUE(SFileCreateDeleteMarker(view, "hidden"));
    BLOCKENTRY entry{};
    uint32_t index = 0;
    // The result 4 is how the lookup reports a name covered by a delete marker.
    EXPECT_EQ(GetFileBlockEntry(h, "Data\\Sub\\hidden", &entry, &index), 4);
    // The view works on the base archive, so it is closed before the base.
    SFileCloseArchive(view);
    ASSERT_TRUE(SFileCloseArchive(h));
    const nlohmann::json model = Independent(path);
    // The marker's name is listed like a file's. JSON arrays compare in order, so "hidden" has to
    // come before "inner" although it was made second.
    EXPECT_EQ(model["listfile"], nlohmann::json::array({"Data\\Sub\\hidden", "Data\\Sub\\inner\\f.bin"}));
    // Reopening makes the last read come from the written file and not from state held by the
    // earlier handle.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_TRUE(GetFile(h, "Data\\Sub\\inner\\f.bin", got) && got == data);
    SFileCloseArchive(h);
}

using filetest::Progress;

TEST_F(ArchiveCreating, CreationWithFileFlagsAndPreallocation) {
    // The expected outcome of fast preallocation depends on running as root, so the table is
    // filled according to the effective user.
    const bool root = geteuid() == 0;
    // status is the state left in the preallocation options after the call, and calls lists the
    // positions reported to the progress callback.
    struct Case {
        const char* name;
        uint32_t fileFlags;
        int64_t size;
        int stopAfter;  // progress calls before cancelling; -1 none, 0 no callback
        bool ok;
        int32_t status;
        std::vector<int64_t> calls;
    };
    // 0x6000 combines 0x2000 (fast) and 0x4000 (slow): without root the fast way fails and the
    // slow one takes over, ending in 3 instead of 4. The slow way reports after every 1000000
    // bytes and once at the end, so 2500000 bytes give three calls. The cancelled case stops after
    // its first report and ends in 5.
    const Case cases[] = {
        {"no preallocation", 0, 0, 0, true, 2, {}},
        {"fast", 0x2000, 3000000, 0, root, root ? 4 : 1, {}},
        {"fast, else slow", 0x6000, 2000000, -1, true, root ? 4 : 3,
         root ? std::vector<int64_t>{} : std::vector<int64_t>{1000000, 2000000}},
        {"slow with progress", 0x4000, 2500000, -1, true, 3, {1000000, 2000000, 2500000}},
        {"slow, cancelled", 0x4000, 3000000, 1, false, 5, {1000000}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("ex" + std::to_string(n++) + ".sva");
        Progress progress;
        progress.stopAfter = c.stopAfter;
        ArchiveOptionsEx o;
        o.fileFlags = c.fileFlags;
        o.options.sectorSize = 4096;
        o.preallocation.size = c.size;
        // With stopAfter at 0 no callback is installed, so progress.calls stays empty and equals
        // the empty list in the table.
        if (c.stopAfter != 0) {
            o.preallocation.progress = filetest::RecordProgress;
            o.preallocation.userData = &progress;
        }
        uint64_t h = 0;
        // The failing cases expect code 3, so a code left by an earlier case has to be cleared
        // first.
        System_File::GetFileError()->code = 0;
        ASSERT_EQ(SFileCreateArchive(path.c_str(), &h, o), c.ok);
        // The options object is also an output: creation writes the outcome of the preallocation
        // into it, even when the call fails.
        EXPECT_EQ(o.preallocation.state, c.status);
        EXPECT_EQ(progress.calls, c.calls);
        if (!c.ok) {
            // A failed creation must hand out a zero handle.
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(System_File::GetFileError()->code, 3);
            EXPECT_EQ(LastStackText(), "SFileCreateArchive - " + path);
            continue;
        }
        // The preallocated room stays while the archive is open.
        EXPECT_EQ(SizeOf(path), std::max<int64_t>(c.size, 44));
        EXPECT_EQ(SFileGetArchiveSectorSize(h), 4096u);
        const std::string data = Bytes(n, 50000);
        ASSERT_TRUE(PutFile(h, "f", data, 0x200));
        ASSERT_TRUE(SFileCloseArchive(h));
        // The archive is closed and opened again, so the content is read from a file that was
        // finished after preallocation.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        std::string got;
        EXPECT_TRUE(GetFile(h, "f", got) && got == data);
        SFileCloseArchive(h);
    }
}

TEST_F(ArchiveCreating, CreationWithOptionsExRefusals) {
    ArchiveOptionsEx o;
    // An empty path fails without a report.
    System_File::GetFileError()->code = 0;
    // A known entry is put on the stack so that its still being the latest text proves that the
    // empty path added nothing.
    Ostrel::File::AddToLastErrorStack(0, "marker", 1);
    // Starting at 1 makes the zero below proof that the call cleared the handle.
    uint64_t h = 1;
    EXPECT_FALSE(SFileCreateArchive("", &h, o));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(LastStackText(), "marker");
    // A file that cannot be made.
    const std::string nowhere = Path("missing/dir/a.sva");
    EXPECT_FALSE(SFileCreateArchive(nowhere.c_str(), &h, o));
    // State 1 is also what a failed fast preallocation leaves in the previous test.
    EXPECT_EQ(o.preallocation.state, 1);
    EXPECT_EQ(System_File::GetFileError()->code, 3);
    EXPECT_EQ(LastStackText(), "SFileCreateArchive - " + nowhere);
    // User data 256 below chunk 512 is refused by the set-up.
    ArchiveOptionsEx bad;
    bad.userDataSize = 100;
    bad.options.md5Frequency = 256;
    EXPECT_FALSE(SFileCreateArchive(Path("bad.sva").c_str(), &h, bad));
    // State 2 is the value a successful creation without preallocation leaves, so the file step
    // had passed when this refusal came.
    EXPECT_EQ(bad.preallocation.state, 2);
    EXPECT_EQ(System_File::GetFileError()->code, 3);
}

// The created file is the one written, even when the base path holds a file of the same name.
TEST_F(ArchiveCreating, CreationWritesTheFileItMade) {
    ASSERT_EQ(mkdir(Path("base").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
    // A decoy: were the new archive reopened by its bare name through the base path, this file
    // would be found instead.
    WriteText(Path("base/same.sva"), "not an archive");
    ASSERT_TRUE(SFileSetBasePath(Path("base").c_str()));
    ArchiveOptionsEx o;
    o.priority = 3;
    o.userDataSize = 100;
    const std::string path = Path("elsewhere/same.sva");
    uint64_t h = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), &h, o));
    // Zero differs from the requested 3, so the value has to come from the call.
    int32_t priority = 0;
    EXPECT_TRUE(SFileGetArchivePriority(h, &priority));
    EXPECT_EQ(priority, 3);
    ASSERT_TRUE(PutFile(h, "f", "content", 0));
    ASSERT_TRUE(SFileCloseArchive(h));
    // The decoy is compared only after closing, when all writes of the archive have been made.
    EXPECT_EQ(ReadText(Path("base/same.sva")), "not an archive");
    const nlohmann::json model = Independent(path);
    EXPECT_EQ(model["userDataSize"], 100);
    EXPECT_EQ(model["files"].size(), 1u);
}

// User data written through its file and read back, by this library and by the independent reader.
TEST_F(ArchiveCreating, UserDataWrittenAndReadBack) {
    // reserve is the size asked for at creation, chunk goes into md5Frequency, and sizeField is
    // the size the archive then records.
    struct Case {
        const char* name;
        uint32_t reserve;
        uint32_t chunk;
        uint32_t sizeField;
    };
    // With chunks of 512, 1000 bytes make two chunks, and each adds a 16-byte MD5: 1000 + 2 * 16 =
    // 1032. Without chunks the size stays as asked.
    const Case cases[] = {
        {"100 bytes", 100, 0, 100},
        {"1000 bytes, chunk 512", 1000, 512, 1032},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("u" + std::to_string(n++) + ".sva");
        ArchiveOptions o;
        o.sectorSize = 4096;
        o.md5Frequency = c.chunk;
        uint64_t h = 0;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, c.reserve, &h, &o));
        const std::string data = Bytes(n, c.reserve);
        const std::string file = Bytes(n + 10, 9000);
        ASSERT_TRUE(PutFile(h, "f", file, 0x200));
        HSFILERecord* u = nullptr;
        // The limit is the recorded size and not the requested one, so a single byte above it is
        // an invalid parameter.
        EXPECT_FALSE(SFileCreateArchiveUserData(h, c.sizeField + 1, &u));
        EXPECT_EQ(SFileGetLastError(), 87);
        EXPECT_EQ(LastStackText(), "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
        ASSERT_TRUE(SFileCreateArchiveUserData(h, c.reserve, &u));
        ASSERT_NE(u, nullptr);
        // The file spans the whole recorded area even though only the reserve was asked for.
        EXPECT_EQ(SFileGetFileSize(u), c.sizeField);
        EXPECT_EQ(u->GetOwnerArchive(), h);
        // Nothing goes past the user data: the archive header behind it stays.
        SFileSetFilePointer(u, c.sizeField - 1, 0);
        // The cursor stands on the last byte. A write of two is refused as a whole and leaves the
        // cursor in place, which is why the single byte after it still fits.
        EXPECT_FALSE(SFileWriteFile(u, "xx", 2));
        EXPECT_TRUE(SFileWriteFile(u, "x", 1));
        // Rewinding is needed because WriteAll goes on from the cursor.
        SFileSetFilePointer(u, 0, 0);
        EXPECT_TRUE(WriteAll(u, data.substr(0, 40), 40));
        // This continues at byte 40 in pieces of 17, which do not divide the rest evenly: the 60
        // bytes left of 100 are three full pieces and one of 9.
        EXPECT_TRUE(WriteAll(u, data.substr(40), 17));
        EXPECT_EQ(ReadAll(u, c.reserve), data);
        // The user data file is closed before its archive, here and in the reopened archives
        // below.
        SFileCloseFile(u);
        ASSERT_TRUE(SFileCloseArchive(h));

        const nlohmann::json model = Independent(path);
        EXPECT_EQ(model["userDataSize"], c.sizeField);
        // Each byte is two hex digits, and in the chunked case the recorded area is longer than
        // the data, so only the first 2 * reserve digits are compared.
        EXPECT_EQ(model["userData"].get<std::string>().substr(0, 2 * c.reserve), Hex(data));
        EXPECT_EQ(model["files"]["f"].is_string(), true);

        // Opened for reading: readable, not writable.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        ASSERT_TRUE(SFileOpenArchiveUserData(h, &u));
        EXPECT_EQ(ReadAll(u, c.reserve), data);
        // The archive was opened with flags 0, so a write has to fail even though it would fit.
        EXPECT_FALSE(SFileWriteFile(u, "x", 1));
        SFileCloseFile(u);
        std::string got;
        EXPECT_TRUE(GetFile(h, "f", got) && got == file);
        SFileCloseArchive(h);
        // Opened for writing: written again in place.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x10, &h));
        ASSERT_TRUE(SFileOpenArchiveUserData(h, &u));
        EXPECT_TRUE(SFileWriteFile(u, "NEW", 3));
        SFileCloseFile(u);
        SFileCloseArchive(h);
        // Three bytes are six hex digits. Only the overwritten start is compared.
        EXPECT_EQ(Independent(path)["userData"].get<std::string>().substr(0, 6), Hex("NEW"));
    }
}

TEST_F(ArchiveCreating, UserDataRefusals) {
    uint64_t h = 0;
    ASSERT_TRUE(SFileCreateArchive(Path("plain.sva").c_str(), 0, 0, &h, nullptr));
    HSFILERecord* u = nullptr;
    EXPECT_FALSE(SFileOpenArchiveUserData(h, &u));
    EXPECT_EQ(SFileGetLastError(), 2);
    EXPECT_EQ(LastStackText(), "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    // This archive was created without user data, so even a single byte exceeds the room.
    EXPECT_FALSE(SFileCreateArchiveUserData(h, 1, &u));
    EXPECT_EQ(SFileGetLastError(), 87);
    // The internal function, called directly with the archive record, reports an I/O error, 104,
    // where the public open above reported file not found, 2.
    EXPECT_EQ(System_Strova::OpenUserDataFile(archivetest::Record(h)), nullptr);
    EXPECT_EQ(SFileGetLastError(), 104);
    EXPECT_EQ(LastStackText(), "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
    // 0x1234 stands for a handle that was never opened.
    EXPECT_FALSE(SFileOpenArchiveUserData(0x1234, &u));
    EXPECT_EQ(u, nullptr);
    SFileCloseArchive(h);
}

// Directory archives and views keep their user data as the file "(user data)".
TEST_F(ArchiveCreating, UserDataOfDirectoryArchivesAndViews) {
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    uint64_t dir = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("dir").c_str(), 0, 0x10, &dir));
    HSFILERecord* u = nullptr;
    ASSERT_TRUE(SFileCreateArchiveUserData(dir, 5, &u));
    EXPECT_TRUE(WriteAll(u, "hello", 5));
    SFileCloseFile(u);
    // Read straight from the disk, which shows the name and content without going through the
    // library.
    EXPECT_EQ(ReadText(Path("dir/(user data)")), "hello");
    ASSERT_TRUE(SFileOpenArchiveUserData(dir, &u));
    EXPECT_EQ(ReadAll(u, 5), "hello");
    SFileCloseFile(u);
    SFileCloseArchive(dir);

    const std::string path = Path("views.sva");
    uint64_t h = 0, view = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, nullptr));
    ASSERT_TRUE(SFileOpenArchiveView(h, "V", 0, &view));
    // Unlike an archive's reserved area, the user data of a view does not exist until it has been
    // created, so the open has to fail first.
    EXPECT_FALSE(SFileOpenArchiveUserData(view, &u));
    ASSERT_TRUE(SFileCreateArchiveUserData(view, 6, &u));
    EXPECT_TRUE(WriteAll(u, "in-vw!", 6));
    SFileCloseFile(u);
    ASSERT_TRUE(SFileOpenArchiveUserData(view, &u));
    EXPECT_EQ(ReadAll(u, 6), "in-vw!");
    SFileCloseFile(u);
    SFileCloseArchive(view);
    ASSERT_TRUE(SFileCloseArchive(h));
    // In the base archive the file carries the view's prefix, and it is the only name listed.
    EXPECT_EQ(Independent(path)["listfile"], nlohmann::json::array({"V\\(user data)"}));
}

// The compressor handle belongs to no archive: it keeps nothing open and changes nothing there.
TEST_F(ArchiveCreating, CompressorHandles) {
    HSFILERecord* c = nullptr;
    SFileSetLastError(0);
    // The handle passed is not an open archive, which gives 1006 and leaves c null.
    EXPECT_FALSE(SFileOpenStrovaCompressor(0x4321, 10, 0x200, &c));
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(SFileGetLastError(), 1006);
    EXPECT_EQ(LastStackText(), "SFileOpenStrovaCompressor - SFILE_ERROR_FILE_INVALID");

    const std::string path = Path("c.sva");
    uint64_t h = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, nullptr));
    const std::string data = Bytes(3, 20000);
    ASSERT_TRUE(PutFile(h, "kept", data, 0x200));
    // 0x220 has to stay last, because that pass closes the archive which the earlier passes still
    // open compressors on.
    for (uint32_t flags : {0u, 0x200u, 0x220u}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(SFileOpenStrovaCompressor(h, data.size(), flags | 0x1, &c));
        ASSERT_NE(c, nullptr);
        // Together these values describe a file with no place in any archive: no owner, no block
        // index and no position.
        EXPECT_EQ(c->get()->archive, nullptr);
        EXPECT_EQ(c->get()->archiveHandle, 0u);
        EXPECT_EQ(c->get()->blockIndex, 0xFFFFFFFFu);
        EXPECT_EQ(c->get()->block.position, -1);
        // The mask drops the bits 0x400, 0x20, 0x4, 0x2 and 0x1, so 0x220 leaves 0x200, and the
        // 0x1 added in the call above is not kept either.
        EXPECT_EQ(c->get()->block.flags, flags & ~0x427u);
        if (flags == 0x220u) {
            // Still open when the archive is written and closed.
            ASSERT_TRUE(SFileCloseArchive(h));
            // No backup file may remain after closing, although a compressor is still open at that
            // moment.
            EXPECT_EQ(access((path + ".writeCacheBackup").c_str(), F_OK), -1);
        }
        // In the last pass the archive is already closed here, so writing and closing must work
        // without it.
        SFileWriteFile(c, data.data(), static_cast<uint32_t>(data.size()));
        SFileCloseFile(c);
    }
    const nlohmann::json model = Independent(path);
    // Three compressors were written to, yet only the file stored by PutFile may be listed.
    EXPECT_EQ(model["listfile"], nlohmann::json::array({"kept"}));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    // Checks the archive's own tables after the reopen, before the content of the one real file is
    // compared.
    EXPECT_TRUE(SFileCheckArchiveTables(h));
    std::string got;
    EXPECT_TRUE(GetFile(h, "kept", got) && got == data);
    SFileCloseArchive(h);
}

}  // namespace
