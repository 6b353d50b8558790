// The small getters and setters of archives, files and the library (with their answers for an
// invalid handle), abandoning and flushing, enumerating names from a listfile or from disk, and
// checking strong signatures that python made over writer archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/ErrorStack.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Signature.h"
#include "Ostrel/Strova.h"

namespace {

using nlohmann::json;
using archivetest::Bytes;
using archivetest::ReadBytes;
using archivetest::WriteBytes;
using Ostrel::Strova::Enumerator;

// Shared by the tests that install RecordingFinalizer. A test that expects the finalizer not to
// run must clear it first, since nothing else resets it.
bool s_finalized = false;
bool RecordingFinalizer(System_SFile::ARCHIVEREC*) {
    s_finalized = true;
    return true;
}

// By the handle layout this is slot 255 with priority 65535. The opens in these tests pass
// priority 0, so none of them is expected to return it.
constexpr uint64_t k_invalid = 0xFFFFFFFFFFFF00FFull;

// The same seed and size give the same bytes again, so tests compare against a second call instead
// of keeping the data. Runs of 64 bytes alternate between a repeating pattern and random bytes:
// byte 7 is 'c' for each seed, byte 64 is the first random one. Two seeds therefore differ only in
// contents longer than 64 bytes.
std::string Content(uint32_t seed, size_t size) {
    std::mt19937 g(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = (i / 64) % 2 ? static_cast<char>(g()) : static_cast<char>('a' + i % 5);
    return s;
}

// The full size is declared at creation and the data goes in with one write. Empty data skips the
// write and counts as success. The file is closed whether or not the write worked, and the answer
// is that of the write.
bool PutFile(uint64_t h, const std::string& name, const std::string& data, uint32_t flags = 0x200) {
    HSFILERecord* f = nullptr;
    if (!SFileCreateFile(h, name.c_str(), data.size(), flags, &f) || !f) return false;
    const bool ok = data.empty() || SFileWriteFile(f, data.data(), static_cast<uint32_t>(data.size()));
    SFileCloseFile(f);
    return ok;
}

// The file's content, or "-" when it does not open.
std::string GetFile(uint64_t h, const std::string& name) {
    HSFILERecord* f = nullptr;
    if (!SFileOpenFileEx(h, name.c_str(), 0, &f) || !f) return "-";
    // A negative size, the answer for a handle without a file, is raised to 0 before the cast,
    // which would otherwise turn it into a huge length.
    std::string out(static_cast<size_t>(std::max<int64_t>(SFileGetFileSize(f), 0)), '\0');
    uint32_t read = 0;
    // A failed read gives "-" as well, while an empty file gives an empty string because nothing
    // is read.
    if (!out.empty() && !SFileReadFile(f, out.data(), static_cast<uint32_t>(out.size()), &read)) out = "-";
    SFileCloseFile(f);
    return out;
}

// A new archive of four files, written by this library and closed.
void MakeWritten(const std::string& path) {
    // The four contents are 6000, 8000, 10000 and 12000 bytes long, so with sectors of 4096 bytes
    // each file spans more than one sector. Tests recompute them with the same seeds, 0 to 3, and
    // the same size formula.
    Ostrel::Strova::ArchiveOptions o;
    o.sectorSize = 4096;
    uint64_t h = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &o));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(PutFile(h, "old\\" + std::to_string(i), Content(i, 6000 + 2000 * i)));
    ASSERT_TRUE(SFileCloseArchive(h));
}

class ArchiveInfo : public archivetest::ArchiveDir {
protected:
    // EXPECT is used because the ASSERT macros of gtest return without a value and so do not
    // compile in a function that returns a handle. The test goes on after a failed open, which is
    // why callers check the handle where it matters.
    uint64_t Open(const std::string& path, uint32_t flags = 0) {
        uint64_t h = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &h)) << path;
        return h;
    }

    // Every result of an enumeration as "kind:name", up to its end.
    static std::vector<std::string> All(Enumerator* e, uint32_t size = 1024) {
        // The kinds seen in these tests are 2 for a file, 3 for a directory, 4 for a delete marker
        // and 6 for a name that does not fit. 0 is the end and is not recorded. The 6 is recorded
        // before the loop stops, together with whatever the buffer then holds.
        std::vector<std::string> out;
        // The buffer has one byte more than the enumerator is told about. That byte stays zero as
        // long as the call keeps to its size, so the text always ends.
        std::vector<char> buffer(size + 1, 0);
        // The bound turns an enumeration that never reports its end into a failed comparison
        // instead of a hanging test.
        for (int guard = 0; guard < 10000; ++guard) {
            const int32_t r = SFileEnumerateArchive(e, buffer.data(), size);
            if (r == 0) break;
            out.push_back(std::to_string(r) + ":" + buffer.data());
            if (r == 6) break;
        }
        return out;
    }

    // Opens an enumerator, drains it through All and closes it, so each call starts from the
    // beginning and leaves no listfile use behind.
    std::vector<std::string> List(uint64_t h, const char* subpath, uint32_t flags) {
        Enumerator* e = nullptr;
        EXPECT_TRUE(SFileOpenArchiveEnumerator(h, subpath, flags, &e)) << (subpath ? subpath : "(null)");
        std::vector<std::string> out = All(e);
        SFileCloseArchiveEnumerator(e);
        return out;
    }
};

// Each getter and setter, called on an open archive and on an invalid handle.
TEST_F(ArchiveInfo, ArchiveGettersAndSettersAnswerTheirRowForValidAndInvalidHandles) {
    json model;
    const std::string path = Make("a.sva", "--version 3 --md5chunk 512 --sector-shift 4", &model);
    const uint64_t h = Open(path);
    ASSERT_NE(h, 0u);
    // Only its address matters: the refcon row stores the pointer and checks that the same one
    // comes back.
    int refTarget = 0;
    // A row joins the return value and the output parameters into one string, so that both are
    // compared at once. The same call runs first on the open archive and then on the invalid
    // handle.
    struct Row {
        const char* name;
        std::function<std::string(uint64_t)> call;
        std::string valid, invalid;
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // Output variables start at values that neither answer should produce, which shows whether a
    // failing call writes them. On the invalid handle the priority goes from -1 to 0, while the
    // start stays -5 and the checksum flags stay 99. The sector size falls back to 4096, not 0. In
    // the interleaved MD5 row, 1025 bytes in chunks of 512 make three chunks of 16 bytes each,
    // hence 48.
    const std::vector<Row> rows = {
        {"priority",
         [&](uint64_t x) {
             int32_t p = -1;
             const bool ok = SFileGetArchivePriority(x, &p);
             return b(ok) + "," + std::to_string(p);
         },
         "true,0", "false,0"},
        {"locale",
         [&](uint64_t x) {
             // 0x409 is the 1033 expected from the getter. For an invalid handle the setter fails
             // and the getter answers 0.
             const bool ok = SFileSetArchiveLocale(x, 0x409);
             return b(ok) + "," + std::to_string(SFileGetArchiveLocale(x));
         },
         "true,1033", "false,0"},
        {"platform", [&](uint64_t x) { return b(SFileSetArchivePlatform(x, 3)); }, "true", "false"},
        {"refcon",
         [&](uint64_t x) {
             const bool ok = SFileSetArchiveRefCon(x, &refTarget);
             return b(ok) + "," + b(SFileGetArchiveRefCon(x) == &refTarget);
         },
         "true,true", "false,false"},
        {"checksum flags",
         [&](uint64_t x) {
             // The flags are read, set and read again: 5 before, 1 after. The new value stays on
             // the archive for the rows that follow.
             uint32_t before = 99, after = 99;
             const bool got = SFileGetChecksumFlags(x, &before);
             const bool set = SFileSetChecksumFlags(x, 1);
             SFileGetChecksumFlags(x, &after);
             return b(got) + "," + std::to_string(before) + "," + b(set) + "," + std::to_string(after);
         },
         "true,5,true,1", "false,99,false,99"},
        {"compression",
         [&](uint64_t x) {
             // The low byte is the method and the high byte its parameter: 0x0102 is stored as 2/1
             // and 0x0008 as 8/0.
             const uint16_t list[] = {0x0102, 0x0008};
             const bool ok = SFileSetArchiveCompressionAlgorithms(x, 2, list);
             auto* r = archivetest::Record(x);
             std::string s = b(ok);
             // An invalid handle has no record to read the list from, so the row then ends after
             // the return value.
             if (r) {
                 for (auto c : r->compression) s += "," + std::to_string(c.method) + "/" + std::to_string(c.parameter);
             }
             return s;
         },
         "true,2/1,8/0", "false"},
        {"name",
         [&](uint64_t x) {
             char buffer[8];
             // The fill leaves no zero byte in the buffer, so the string below is well formed only
             // if the call ends it. Eight bytes hold the first seven characters of the path and
             // the zero. The failing call must leave an empty string.
             std::memset(buffer, 'x', sizeof buffer);
             const bool ok = SFileGetArchiveName(x, buffer, sizeof buffer);
             return b(ok) + "," + buffer;
         },
         "true," + path.substr(0, 7), "false,"},
        {"is archive file",
         [&](uint64_t x) {
             // This call answers true even for the invalid handle and reports the failure through
             // the output, which turns false, and through the last error.
             bool out = true;
             const bool ok = SFileIsArchiveSVA(x, &out);
             return b(ok) + "," + b(out);
         },
         "true,true", "true,false"},
        {"is view",
         [&](uint64_t x) {
             bool out = true;
             const bool ok = SFileIsArchiveView(x, &out);
             return b(ok) + "," + b(out);
         },
         "true,false", "false,false"},
        {"archive file handle",
         [&](uint64_t x) {
             HSFILERecord file;
             const bool ok = SFileGetArchiveFileHandle(x, &file);
             return b(ok) + "," + b(file.get() != nullptr);
         },
         "true,true", "false,false"},
        {"start",
         [&](uint64_t x) {
             int64_t s = -5;
             const bool ok = SFileGetArchiveStartingLocation(x, &s);
             return b(ok) + "," + std::to_string(s);
         },
         "true,0", "false,-5"},
        {"sector size", [&](uint64_t x) { return std::to_string(SFileGetArchiveSectorSize(x)); }, "8192", "4096"},
        {"header size", [&](uint64_t x) { return std::to_string(SFileGetArchiveHeaderSize(x)); }, "208", "0"},
        {"version", [&](uint64_t x) { return std::to_string(SFileGetArchiveVersion(x)); }, "3", "0"},
        {"md5 from header", [&](uint64_t x) { return std::to_string(SFileGetArchiveMD5FrequencyFromHeader(x)); },
         "512", "0"},
        {"md5 of creation", [&](uint64_t x) { return std::to_string(SFileGetArchiveMD5Frequency(x)); }, "0", "0"},
        {"deltas", [&](uint64_t x) { return b(SFileGetArchiveHasDeltas(x)); }, "false", "false"},
        {"block count", [&](uint64_t x) { return std::to_string(SFileGetArchiveBlockCount(x)); },
         std::to_string(model["archives"][0]["blocks"].size()), "0"},
        {"archive size", [&](uint64_t x) { return std::to_string(SFileGetArchiveSize(x)); },
         std::to_string(model["archives"][0]["size"].get<int64_t>()), "0"},
        {"interleaved md5", [&](uint64_t x) { return std::to_string(SFileGetInterleavedMd5Size(x, 1025)); }, "48",
         "0"},
        {"can enumerate", [&](uint64_t x) { return b(SFileArchiveCanEnumerate(x)); }, "true", "false"},
        {"flush", [&](uint64_t x) { return b(SFileFlushArchive(x)); }, "true", "false"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(h), row.valid) << row.name;
        // Without the reset, a 6 left by an earlier row would satisfy the check below even if this
        // call set nothing.
        SFileSetLastError(0);
        EXPECT_EQ(row.call(k_invalid), row.invalid) << row.name;
        // rfind from position 0 tests whether the expected text begins with "true". Such a row
        // would count as a success without an error; the archive file row is the exception, as it
        // answers true and still sets 6.
        if (row.invalid.rfind("true", 0) != 0 || std::string(row.name) == "is archive file") {
            EXPECT_EQ(SFileGetLastError(), 6) << row.name;
        }
    }
    // Stored footprints count the MD5 list after each file's bytes.
    const json& blocks = model["archives"][0]["blocks"];
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        // Element 1 of a block is its stored size. The list adds 16 bytes for each started chunk
        // of 512: 1025 stored bytes have three chunks and occupy 1025 + 48 = 1073. A block of 0
        // bytes adds nothing.
        const int64_t stored = blocks[i][1].get<int64_t>();
        EXPECT_EQ(SFileGetStreamedFileSize(h, i), stored + (stored + 511) / 512 * 16) << i;
    }
    EXPECT_TRUE(SFileCloseArchive(h));
}

TEST_F(ArchiveInfo, ViewsAndDirectoryArchivesGiveTheirFullNames) {
    const std::string path = Make("a.sva", "");
    const uint64_t h = Open(path);
    uint64_t view = 0;
    // The view's full name is built from the archive's path, a '#', and the prefix with a
    // backslash added, so "Sub" becomes "#Sub\".
    ASSERT_TRUE(SFileOpenArchiveView(h, "Sub", 0, &view));
    char buffer[1100];
    ASSERT_TRUE(SFileGetArchiveFullName(view, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), path + "#Sub\\");
    bool isView = false;
    EXPECT_TRUE(SFileIsArchiveView(view, &isView));
    EXPECT_TRUE(isView);
    // Cut like snprintf.
    char small[6];
    ASSERT_TRUE(SFileGetArchiveFullName(view, small, sizeof small));
    EXPECT_EQ(std::string(small), path.substr(0, 5));
    // A view answers for the blocks of the archive below it, so index 0 means the same block
    // through either handle.
    EXPECT_EQ(SFileGetStreamedFileSize(view, 0), SFileGetStreamedFileSize(h, 0));
    EXPECT_TRUE(SFileCloseArchive(view));

    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    // A directory opens through the same call as an archive file. It then has no archive file
    // handle and is not reported as an archive file, yet flushing it succeeds.
    const uint64_t d = Open(Path("dir"));
    ASSERT_NE(d, 0u);
    ASSERT_TRUE(SFileGetArchiveFullName(d, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), archivetest::Record(d)->viewName);
    bool isSVA = true;
    EXPECT_TRUE(SFileIsArchiveSVA(d, &isSVA));
    EXPECT_FALSE(isSVA);
    HSFILERecord file;
    EXPECT_FALSE(SFileGetArchiveFileHandle(d, &file));
    EXPECT_TRUE(SFileFlushArchive(d));
    EXPECT_TRUE(SFileCloseArchive(d));
    EXPECT_TRUE(SFileCloseArchive(h));
}

TEST_F(ArchiveInfo, BasePathAndLogFileSettings) {
    // The base path belongs to the library and not to an archive, so the value found here is put
    // back at the end for the tests that run later.
    char saved[260];
    ASSERT_TRUE(SFileGetBasePath(saved, sizeof saved));
    // The path gets a closing separator of its own kind: "C:\Games" ends in a backslash, "rel" in
    // a slash, and a mixed path is turned to slashes. With the separator and the zero, 258
    // characters take 260 bytes; 259 are refused. The refused row expects the value stored by the
    // row before it, so the order of the rows matters.
    struct Case {
        std::string in;
        bool ok;
        std::string stored;
    } cases[] = {
        {"C:\\Games", true, "C:\\Games\\"},
        {"/srv/games/", true, "/srv/games/"},
        {"/srv/games\\", true, "/srv/games/"},
        {"rel", true, "rel/"},
        {std::string(258, 'p'), true, std::string(258, 'p') + "/"},
        {std::string(259, 'q'), false, std::string(258, 'p') + "/"},
    };
    for (const Case& c : cases) {
        SFileSetLastError(0);
        EXPECT_EQ(SFileSetBasePath(c.in.c_str()), c.ok) << c.in;
        char buffer[300];
        ASSERT_TRUE(SFileGetBasePath(buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), c.stored) << c.in;
        if (!c.ok) {
            EXPECT_EQ(SFileGetLastError(), 161);
            EXPECT_EQ(LastStackText(), "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
        }
    }
    // Four bytes hold three characters and the zero. A path that is too long for the caller's
    // buffer is cut and the call still succeeds.
    char cut[4];
    ASSERT_TRUE(SFileGetBasePath(cut, sizeof cut));
    EXPECT_STREQ(cut, "ppp");
    EXPECT_TRUE(SFileSetBasePath(""));
    char processDir[260];
    ASSERT_TRUE(SFileGetBasePath(processDir, sizeof processDir));
    EXPECT_NE(std::string(processDir), std::string(258, 'p') + "/");
    EXPECT_TRUE(SFileSetBasePath(saved));

    // Backslashes are stored as slashes here, whatever the rest of the path looks like. No
    // separator is added, so the limit is one character higher than for the base path: 259 fit and
    // 260 are refused. A null pointer is accepted.
    EXPECT_TRUE(SFileSetArchiveLogFile("C:\\logs\\archive.log"));
    EXPECT_STREQ(System_SVAGlobals::GetStrovaGlobals().logFilePath, "C:/logs/archive.log");
    EXPECT_TRUE(SFileSetArchiveLogFile(std::string(259, 'l').c_str()));
    EXPECT_FALSE(SFileSetArchiveLogFile(std::string(260, 'l').c_str()));
    EXPECT_EQ(SFileGetLastError(), 161);
    EXPECT_EQ(LastStackText(), "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
    EXPECT_TRUE(SFileSetArchiveLogFile(nullptr));
    EXPECT_STREQ(System_SVAGlobals::GetStrovaGlobals().logFilePath, "");
}

// Abandon clears the finalizer, so the archive and its restore point stay as they are.
TEST_F(ArchiveInfo, AbandonWritesNothingAndKeepsTheRestorePoint) {
    const std::string path = Make("a.sva", "");
    const Bytes before = ReadBytes(path);
    const uint64_t h = Open(path, System_SFile::k_openForWrite);
    ASSERT_NE(h, 0u);
    System_SFile::ARCHIVEREC* r = archivetest::Record(h);
    // The restore point is made by hand and no file is changed, so both the archive and the
    // restore point can be compared byte for byte with what they held before.
    ASSERT_TRUE(System_SFile::ArchiveCheckpoint::CreateRestorePoint(r));
    std::string restore;
    System_SFile::ArchiveCheckpoint::GetRestorePointName(restore, path.c_str());
    ASSERT_EQ(access(restore.c_str(), F_OK), 0);
    const Bytes restoreBytes = ReadBytes(restore);
    // The recorder takes the place of the archive's finalizer, so a call to it during the abandon
    // would show in the flag.
    r->finalizer = RecordingFinalizer;
    s_finalized = false;
    EXPECT_TRUE(SFileAbandonOpenArchive(h));
    EXPECT_FALSE(s_finalized);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(ReadBytes(restore), restoreBytes);
    // The first abandon used up the handle, so a second one is refused like any invalid handle.
    EXPECT_FALSE(SFileAbandonOpenArchive(h));
    EXPECT_EQ(SFileGetLastError(), 6);

    // Closing instead runs the finalizer.
    const uint64_t again = Open(path);
    // The flag is still false from the abandon above, so finding it true after the close proves
    // that the close ran the finalizer.
    archivetest::Record(again)->finalizer = RecordingFinalizer;
    EXPECT_TRUE(SFileCloseArchive(again));
    EXPECT_TRUE(s_finalized);
}

// Real changes abandoned: the data already written stays, but neither tables nor header follow, and
// the restore point puts the old archive back at the next open.
TEST_F(ArchiveInfo, AbandonedChangesLeaveTheFileAsItWasAndTheRestorePointUndoesThem) {
    const std::string path = Path("w.sva"), point = path + ".writeCacheBackup";
    MakeWritten(path);
    const Bytes original = ReadBytes(path);
    // Makes one change of each kind: three new files, a deletion and a replacement of an existing
    // file, which passes 0x201 instead of 0x200. The middle new file is created with flags 0. It
    // is called twice, and the later checks rely on its seeds: new\2 is Content(52, 9000).
    auto change = [&](uint64_t h) {
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(PutFile(h, "new\\" + std::to_string(i), Content(50 + i, 9000), i % 2 ? 0 : 0x200));
        ASSERT_TRUE(SFileDeleteFile(h, "old\\1", 0));
        ASSERT_TRUE(PutFile(h, "old\\2", Content(77, 12345), 0x201));
    };
    uint64_t h = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, System_SFile::k_openForWrite, &h));
    change(h);
    // Read while the changes are pending: the restore point exists only from the first change
    // until the changes are written or undone.
    const Bytes restore = ReadBytes(point);
    ASSERT_FALSE(restore.empty());
    // This is the state an abandon must leave alone. It already contains new data and has the
    // first eight bytes zeroed, so it differs from the original although no tables were written.
    const Bytes pending = ReadBytes(path);
    ASSERT_TRUE(pending != original) << "the new data is in the file before the changes are written";
    EXPECT_TRUE(SFileAbandonOpenArchive(h));
    EXPECT_TRUE(ReadBytes(path) == pending) << "abandoning wrote to the archive";
    EXPECT_EQ(Bytes(pending.begin(), pending.begin() + 8), Bytes(8, 0)) << "the header stays cleared";
    EXPECT_EQ(ReadBytes(point), restore);

    // No write flag is passed: even a plain open applies the restore point and then removes it,
    // which changes the file on disk.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_NE(access(point.c_str(), F_OK), 0);
    EXPECT_TRUE(ReadBytes(path) == original) << "the restore point was not applied";
    EXPECT_TRUE(SFileCheckArchiveTables(h));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(GetFile(h, "old\\" + std::to_string(i)), Content(i, 6000 + 2000 * i)) << i;
    EXPECT_EQ(GetFile(h, "new\\0"), "-");
    ASSERT_TRUE(SFileCloseArchive(h));

    // The same changes closed instead are written: tables and header follow the data.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, System_SFile::k_openForWrite, &h));
    change(h);
    // A flush during pending changes does not complete the archive. The bytes read after it still
    // differ from those after the close, which writes the tables and the header.
    ASSERT_TRUE(SFileFlushArchive(h));
    const Bytes again = ReadBytes(path);
    ASSERT_TRUE(SFileCloseArchive(h));
    const Bytes written = ReadBytes(path);
    EXPECT_TRUE(written != again);
    // The signature at the start is back, where the pending state had zeros, and the restore point
    // is gone, so the next open has nothing to undo.
    EXPECT_EQ(std::string(written.begin(), written.begin() + 3), "SVA");
    EXPECT_NE(access(point.c_str(), F_OK), 0);
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_EQ(GetFile(h, "new\\2"), Content(52, 9000));
    EXPECT_EQ(GetFile(h, "old\\1"), "-");
    EXPECT_EQ(GetFile(h, "old\\2"), Content(77, 12345));
    EXPECT_TRUE(SFileCloseArchive(h));

    // A new archive abandoned: its restore point holds the header that creation wrote, so the next
    // open finds the empty archive.
    const std::string fresh = Path("fresh.sva");
    // With null options the new archive is just its header of 44 bytes, which is what the reopened
    // file must be reduced to after the abandon.
    ASSERT_TRUE(SFileCreateArchive(fresh.c_str(), 0, 0, &h, nullptr));
    const Bytes created = ReadBytes(fresh);
    ASSERT_EQ(created.size(), 44u);
    ASSERT_TRUE(PutFile(h, "f", Content(3, 20000)));
    EXPECT_TRUE(SFileAbandonOpenArchive(h));
    ASSERT_TRUE(SFileOpenArchive(fresh.c_str(), 0, 0, &h));
    EXPECT_TRUE(ReadBytes(fresh) == created);
    EXPECT_EQ(GetFile(h, "f"), "-");
    EXPECT_TRUE(SFileCloseArchive(h));
}

// The MD5 frequency of creation is the created archive's; an opened archive answers 0 and its header
// tells the chunk size.
TEST_F(ArchiveInfo, MD5FrequencyOfCreatedArchives) {
    // The frequency is passed to creation and read from the same handle; fromHeader is expected
    // from the header, both right after creation and after reopening. The row with version3 set
    // and frequency 0 shows that a larger header alone does not bring MD5 chunks.
    struct Case {
        bool options;
        uint32_t frequency;
        uint8_t version3;
        uint32_t fromHeader;
    } cases[] = {{false, 0, 0, 0},    {true, 0, 0, 0},       {true, 0, 1, 0},
                 {true, 512, 0, 512}, {true, 4096, 0, 4096}, {true, 16384, 1, 16384}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string path = Path("m" + std::to_string(n++) + ".sva");
        Ostrel::Strova::ArchiveOptions o;
        o.md5Frequency = c.frequency;
        o.version3 = c.version3;
        uint64_t h = 0;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, c.options ? &o : nullptr));
        EXPECT_EQ(SFileGetArchiveMD5Frequency(h), c.frequency);
        EXPECT_EQ(SFileGetArchiveMD5FrequencyFromHeader(h), c.fromHeader);
        ASSERT_TRUE(PutFile(h, "f", Content(1, 20000)));
        ASSERT_TRUE(SFileCloseArchive(h));
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        EXPECT_EQ(SFileGetArchiveMD5Frequency(h), 0u);
        EXPECT_EQ(SFileGetArchiveMD5FrequencyFromHeader(h), c.fromHeader);
        // The whole "or" is the condition: a frequency or version3 is enough for the 208 byte
        // header, and only an archive with neither keeps 44 bytes.
        EXPECT_EQ(SFileGetArchiveHeaderSize(h), c.frequency || c.version3 ? 208u : 44u);
        EXPECT_EQ(GetFile(h, "f"), Content(1, 20000));
        EXPECT_TRUE(SFileCloseArchive(h));
    }
}

TEST_F(ArchiveInfo, PatchMetadataIsLoadedOnce) {
    const std::string path = Make("a.sva", "--extra '(patch_metadata)'");
    const uint64_t h = Open(path);
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(SFileGetPatchMetadata(h, first));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), 0);
    // The expected size is 5000 plus the 16 characters of the name plus one, so 5017. The last
    // byte is the zero checked above.
    EXPECT_EQ(first.size(), 5000u + std::strlen("(patch_metadata)") + 1);
    // The archive file goes away: a second load would fail.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_TRUE(SFileGetPatchMetadata(h, second));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(SFileCloseArchive(h));

    const uint64_t none = Open(Make("b.sva", ""));
    EXPECT_FALSE(SFileGetPatchMetadata(none, second));
    EXPECT_TRUE(SFileCloseArchive(none));
    EXPECT_FALSE(SFileGetPatchMetadata(k_invalid, second));
}

TEST_F(ArchiveInfo, FileGettersAnswerTheirRowForOpenFilesAndNullHandles) {
    json model;
    const std::string path = Make("a.sva", "--version 3 --sector-shift 4 --dump '" + Path("") + "'", &model);
    const uint64_t h = Open(path);
    const json& files = model["archives"][0]["files"];
    const json* zlib = nullptr;
    // Ends on the last file with flag 0x200 set. The pointer refers into the model, and the name,
    // the index and the block row used below come from that one file.
    for (const json& f : files) {
        if (f["flags"].get<uint32_t>() & 0x200) zlib = &f;
    }
    ASSERT_NE(zlib, nullptr);
    const std::string name = (*zlib)["name"];
    const uint32_t index = (*zlib)["index"];
    const json& block = model["archives"][0]["blocks"][index];
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, name.c_str(), 0, &file));
    // A handle object without a record. The library calls must treat it just like a null pointer,
    // which the loop below checks.
    HSFILERecord empty;
    struct Row {
        const char* what;
        std::function<std::string(HSFILERecord*)> call;
        std::string open, none;
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const std::vector<Row> rows = {
        {"size", [](HSFILERecord* f) { return std::to_string(SFileGetFileSize(f)); },
         std::to_string((*zlib)["size"].get<int64_t>()), "-1"},
        {"flush", [&](HSFILERecord* f) { return b(SFileFlushFile(f)); }, "true", "true"},
        {"time",
         [&](HSFILERecord* f) {
             // The call fails for the open file too, and sets the time to 0 in doing so: the 7
             // must not survive.
             uint64_t t = 7;
             const bool ok = SFileGetFileTime(f, &t);
             return b(ok) + "," + std::to_string(t);
         },
         "false,0", "false,0"},
        {"name",
         [&](HSFILERecord* f) {
             // Five bytes take four characters and the zero. A buffer of one byte takes only the
             // zero, so the second name is empty even for the open file. Without a file both
             // buffers are emptied, and neither z is left.
             char buffer[5] = "zzzz";
             SFileGetFileName(f, buffer, sizeof buffer);
             char one[2] = "z";
             SFileGetActualFileName(f, one, 1);
             return std::string(buffer) + "," + one;
         },
         name.substr(0, 4) + ",", ","},
        {"archive",
         [&](HSFILERecord* f) {
             // As opened here, a file has the same owner and logical archive. The logical one can
             // be changed separately, as is done near the end of this test.
             uint64_t a = 9, l = 9;
             const bool owner = SFileGetFileArchive(f, &a);
             const bool logical = SFileGetLogicalArchive(f, &l);
             return b(owner) + "," + b(a == h) + "," + b(logical) + "," + b(l == h);
         },
         "true,true,true,true", "false,false,false,false"},
        {"crc", [&](HSFILERecord* f) { return std::to_string(SFileGetFileCrc(f)); }, "0", "0"},
        {"md5",
         [&](HSFILERecord* f) {
             Ostrel::Util::Digest<16> d;
             // The fill makes a digest that was left untouched visible: the first and last byte
             // must be 0 although the call fails.
             std::memset(d.bytes, 0xEE, 16);
             const bool ok = SFileGetFileMD5(f, &d);
             return b(ok) + "," + std::to_string(d.bytes[0]) + std::to_string(d.bytes[15]);
         },
         "false,00", "false,00"},
        {"flags", [&](HSFILERecord* f) { return std::to_string(SFileGetFileFlags(f)); },
         std::to_string(block[3].get<uint32_t>()), "0"},
        {"compressed", [&](HSFILERecord* f) { return b(SFileFileIsCompressed(f)); }, "true", "false"},
        {"start", [&](HSFILERecord* f) { return std::to_string(SFileGetFileStartingLocation(f)); },
         std::to_string(block[0].get<int64_t>()), "0"},
        {"stored size", [&](HSFILERecord* f) { return std::to_string(SFileGetFileCompressedSize(f)); },
         std::to_string(block[1].get<int64_t>()), "-1"},
        {"stored size low",
         [&](HSFILERecord* f) {
             // The upper half is not written, so the 77 stays with and without a file. Without one
             // the low half is 4294967295, which is -1 in 32 bits.
             unsigned high = 77;
             const uint32_t low = SFileGetFileCompressedSize(f, &high);
             return std::to_string(low) + "," + std::to_string(high) + "," +
                    std::to_string(SFileGetMultiFileApproximateSize(f));
         },
         std::to_string(block[1].get<int64_t>()) + ",77," + std::to_string(block[1].get<int64_t>()),
         "4294967295,77,4294967295"},
        {"sector size", [&](HSFILERecord* f) { return std::to_string(SFileGetSectorSize(f)); }, "8192", "0"},
        {"stream", [&](HSFILERecord* f) { return b(f && f->GetFileHandle() == nullptr); }, "true", "false"},
        {"cursor",
         [&](HSFILERecord* f) {
             // This row calls members on the pointer itself and so has to stop at null. It also
             // moves the cursor of the open file to 3.
             if (!f) return std::string("none");
             f->SetCursor(3);
             return std::to_string(f->GetCursor());
         },
         "3", "none"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(file), row.open) << row.what;
        EXPECT_EQ(row.call(nullptr), row.none) << row.what;
        // These two rows call the members directly, so an object without a record does not give
        // their null answer. Its cursor is checked separately below and is -1.
        if (std::string(row.what) != "stream" && std::string(row.what) != "cursor") {
            EXPECT_EQ(row.call(&empty), row.none) << row.what << " (no record)";
        }
    }
    EXPECT_EQ(empty.GetCursor(), -1);
    // Setting a size answers true even when there is no file, so the result does not tell whether
    // anything was done.
    EXPECT_TRUE(SFileSetFileSize(nullptr, 10));
    EXPECT_TRUE(SFileSetFileSize(&empty, 10));
    EXPECT_EQ(std::string(empty.GetActualName()), "");
    // Positioning from the start, the current position and the end.
    struct Seek {
        int64_t at, distance;
        uint32_t method;
        int64_t expected;
    } seeks[] = {{0, -10, 0, 0}, {3, 5, 1, 8}, {3, 5, 0, 5}, {3, 7, 9, 7},
                 {0, -3, 2, (*zlib)["size"].get<int64_t>() - 3}};
    for (const Seek& s : seeks) {
        // The cursor is placed anew for each row because the previous seek moved it.
        file->SetCursor(s.at);
        EXPECT_EQ(SFileSetFilePointer(file, s.distance, s.method), s.expected);
        EXPECT_EQ(file->GetCursor(), s.expected);
    }
    HSFILERecord* tiny = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "data\\alpha.txt", 0, &tiny));
    // The file has 100 bytes, so -101 from the end falls one before the start and becomes 0, while
    // -1 gives 99.
    EXPECT_EQ(SFileSetFilePointer(tiny, -101, 2), 0);
    EXPECT_EQ(SFileSetFilePointer(tiny, -1, 2), 99);
    SFileCloseFile(tiny);
    // The value is stored as it is given: 12345 comes from no open in this test and is still
    // returned.
    file->SetLogicalArchive(12345);
    uint64_t logical = 0;
    EXPECT_TRUE(SFileGetLogicalArchive(file, &logical));
    EXPECT_EQ(logical, 12345u);
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(h));
}

// Enumerators over listfile entries.

TEST_F(ArchiveInfo, ListfileEnumerationsReportFilesAndSynthesisedDirectories) {
    // The flags can be read off the results: 0x1 goes below the first level, 0x2 reports files,
    // 0x4 directories, 0x8 delete markers as well, and 0x10 uses block order. Names are reported
    // relative to the subpath.
    const uint64_t h = Open(Make("a.sva", "--extra 'A\\a.txt' --extra 'A\\B\\y.txt' --extra 'A\\B\\C\\z.txt'"));
    using V = std::vector<std::string>;
    // Entries in name order: A\a.txt, A\B\C\z.txt, A\B\y.txt.
    EXPECT_EQ(List(h, "A", 0x7), (V{"2:a.txt", "3:B", "3:B\\C", "2:B\\C\\z.txt", "2:B\\y.txt"}));
    // Without 0x1 the two files below B are left out, but they still produce a single entry for B.
    EXPECT_EQ(List(h, "A", 0x6), (V{"2:a.txt", "3:B"}));
    EXPECT_EQ(List(h, "A", 0x4), (V{"3:B"}));
    // Spellings of one subpath select the same files; directories are made up only below a subpath
    // written as the names are.
    for (const char* spelling : {"A/", "A", "A\\", "a\\", "a"}) {
        EXPECT_EQ(List(h, spelling, 0x3), (V{"2:a.txt", "2:B\\C\\z.txt", "2:B\\y.txt"})) << spelling;
    }
    EXPECT_EQ(List(h, "a", 0x7), (V{"2:a.txt", "2:B\\C\\z.txt", "2:B\\y.txt"}));
    EXPECT_EQ(List(h, "A\\B", 0x7), (V{"3:C", "2:C\\z.txt", "2:y.txt"}));
    // From the top: top-level directories are reported too.
    const V top = List(h, nullptr, 0x6);
    // Only single entries are looked up here, since the archive also holds other files, such as
    // epsilon. The file a.txt must be missing because its full name starts with A\.
    EXPECT_NE(std::find(top.begin(), top.end(), "3:A"), top.end());
    EXPECT_NE(std::find(top.begin(), top.end(), "2:epsilon"), top.end());
    EXPECT_EQ(std::find(top.begin(), top.end(), "2:a.txt"), top.end());
    EXPECT_EQ(List(h, "nothing", 0x7), V{});

    // A name of exactly the buffer's size does not fit and ends the enumeration.
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "A", 0x2, &e));
    // "a.txt" needs six bytes with its zero. In five, the caller gets the cut name "a.tx" together
    // with kind 6.
    EXPECT_EQ(All(e, 5), (V{"6:a.tx"}));
    // After kind 6 the enumerator stays at its end and answers 0, even with no buffer at all. Only
    // a reset starts it again, and it keeps the flags it was opened with.
    EXPECT_EQ(SFileEnumerateArchive(e, nullptr, 0), 0);
    ASSERT_TRUE(SFileResetArchiveEnumerator(e, "A"));
    EXPECT_EQ(All(e, 6), (V{"2:a.txt"}));
    ASSERT_TRUE(SFileResetArchiveEnumerator(e, "A\\B"));
    EXPECT_EQ(All(e), (V{"2:y.txt"}));
    SFileCloseArchiveEnumerator(e);
    ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "A", 0x5, &e));
    // Directories are under the same limit: a buffer of one byte has room for the zero alone, so
    // the name B does not fit.
    EXPECT_EQ(All(e, 1), (V{"6:"}));
    SFileCloseArchiveEnumerator(e);

    // Views enumerate below their prefix.
    uint64_t view = 0;
    ASSERT_TRUE(SFileOpenArchiveView(h, "A", 0, &view));
    // The subpath is added to the view's prefix, so this lists A\B, and the names are relative to
    // B.
    EXPECT_EQ(List(view, "B", 0x3), (V{"2:C\\z.txt", "2:y.txt"}));
    EXPECT_TRUE(SFileCloseArchive(view));

    // Errors.
    SFileSetLastError(0);
    // Descending alone, without a kind to report, is refused. At this point e still holds the
    // pointer of the closed enumerator, so the null below shows that a failed open overwrites it.
    EXPECT_FALSE(SFileOpenArchiveEnumerator(h, "A", 0x1, &e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(SFileGetLastError(), 87);
    EXPECT_EQ(LastStackText(), "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
    EXPECT_FALSE(SFileOpenArchiveEnumerator(k_invalid, "A", 0x2, &e));
    EXPECT_TRUE(SFileCloseArchiveEnumerator(nullptr));
    // Every enumerator gave its listfile use back.
    EXPECT_EQ(archivetest::Record(h)->listfileUses, 0);
    EXPECT_TRUE(archivetest::Record(h)->listfileEntries.empty());
    EXPECT_TRUE(SFileCloseArchive(h));
}

TEST_F(ArchiveInfo, DeleteMarkersAndBlockOrder) {
    json model;
    const uint64_t h = Open(Make("a.sva", "--delete 'data\\beta.bin'", &model));
    using V = std::vector<std::string>;
    EXPECT_EQ(List(h, "data", 0x3), (V{"2:alpha.txt"}));
    EXPECT_EQ(List(h, "data", 0xB), (V{"2:alpha.txt", "4:beta.bin"}));
    // Asking for delete markers also lists plain files, although 0x2 is not set here.
    EXPECT_EQ(List(h, "data", 0x8 | 0x4), (V{"2:alpha.txt", "4:beta.bin"}));

    // Block order: the listfile's names by ascending block index, not by name.
    V byBlock, byName;
    const json& names = model["archives"][0]["names"];
    // The last name of the model is not expected in the listing. Writing the bound as i + 1 also
    // keeps an empty list from wrapping below zero.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] != "data\\beta.bin") byBlock.push_back("2:" + names[i].get<std::string>());
    }
    byName = byBlock;
    // The enumerators order names without regard to case, so the expected list must be sorted the
    // same way.
    std::sort(byName.begin(), byName.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    // If both orders were equal, the two comparisons below could not tell block order from name
    // order.
    ASSERT_NE(byBlock, byName);
    EXPECT_EQ(List(h, nullptr, 0x13), byBlock);
    EXPECT_EQ(List(h, nullptr, 0x3), byName);
    EXPECT_TRUE(SFileCloseArchive(h));
}

// The listfile entries of an archive being written are the ones its enumerators walk: created names
// join them at once (at their end), deleted ones leave them; after the changes are written and the
// archive opened again its listfile says the same, in name order.
TEST_F(ArchiveInfo, EnumeratorsFollowCreatedAndDeletedFiles) {
    using V = std::vector<std::string>;
    const std::string path = Path("e.sva");
    uint64_t h = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, nullptr));
    for (const char* name : {"A\\x.txt", "A\\B\\y.txt", "gone.txt"}) ASSERT_TRUE(PutFile(h, name, name));
    // An archive still being written lists its names in the order of creation: A\x.txt comes
    // before A\B\y.txt, which name order would reverse. After reopening, further down, B comes
    // first.
    EXPECT_EQ(List(h, nullptr, 0x7), (V{"3:A", "2:A\\x.txt", "3:A\\B", "2:A\\B\\y.txt", "2:gone.txt"}));
    // A running enumeration sees a name created meanwhile and not one deleted meanwhile.
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "A", 0x3, &e));
    char buffer[64];
    ASSERT_EQ(SFileEnumerateArchive(e, buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "x.txt");
    ASSERT_TRUE(PutFile(h, "A\\late.txt", "late"));
    ASSERT_TRUE(SFileDeleteFile(h, "gone.txt", 0));
    // The entries are x, y, gone and late when gone.txt is deleted, and the last one moves into
    // its place. The enumerator has passed only x, so late.txt is still ahead of it and is
    // reported once.
    EXPECT_EQ(All(e), (V{"2:B\\y.txt", "2:late.txt"}));
    SFileCloseArchiveEnumerator(e);
    EXPECT_EQ(List(h, nullptr, 0x3), (V{"2:A\\x.txt", "2:A\\B\\y.txt", "2:A\\late.txt"}));
    // A delete marker is listed only when asked for.
    ASSERT_TRUE(SFileCreateDeleteMarker(h, "hidden.txt"));
    EXPECT_EQ(List(h, nullptr, 0x3), (V{"2:A\\x.txt", "2:A\\B\\y.txt", "2:A\\late.txt"}));
    // The marker was added last, so it is also the last entry until the archive is written and
    // opened again.
    EXPECT_EQ(List(h, nullptr, 0xA).back(), "4:hidden.txt");
    // An enumerator keeps the archive: closed under it, the changes are written when it goes.
    ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "A", 0x2, &e));
    ASSERT_TRUE(SFileCloseArchive(h));
    EXPECT_EQ(All(e), (V{"2:x.txt", "2:late.txt"}));
    // The restore point on disk is the sign of unwritten changes. It is still there after the
    // close because the enumerator holds the archive, and closing the enumerator removes it.
    EXPECT_EQ(access((path + ".writeCacheBackup").c_str(), F_OK), 0);
    SFileCloseArchiveEnumerator(e);
    EXPECT_NE(access((path + ".writeCacheBackup").c_str(), F_OK), 0);

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_EQ(List(h, "A", 0x7), (V{"3:B", "2:B\\y.txt", "2:late.txt", "2:x.txt"}));
    V top = List(h, nullptr, 0xB);
    EXPECT_NE(std::find(top.begin(), top.end(), "4:hidden.txt"), top.end());
    // A deleted file is gone altogether: it is listed neither as a file nor as a marker. Only
    // SFileCreateDeleteMarker leaves an entry of kind 4.
    EXPECT_EQ(std::find(top.begin(), top.end(), "2:gone.txt"), top.end());
    EXPECT_EQ(std::find(top.begin(), top.end(), "4:gone.txt"), top.end());
    ASSERT_TRUE(SFileCloseArchive(h));

    // Changed once more through an opened archive.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, System_SFile::k_openForWrite, &h));
    ASSERT_TRUE(SFileDeleteFile(h, "A\\x.txt", 0));
    ASSERT_TRUE(PutFile(h, "C\\z.txt", "z"));
    // Deleting moves the last entry into the freed place, so the loaded name order is not kept.
    V listed = List(h, "A", 0x3);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (V{"2:B\\y.txt", "2:late.txt"}));
    EXPECT_EQ(List(h, "C", 0x3), (V{"2:z.txt"}));
    ASSERT_TRUE(SFileCloseArchive(h));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_EQ(List(h, "A", 0x3), (V{"2:B\\y.txt", "2:late.txt"}));
    EXPECT_EQ(List(h, "C", 0x7), (V{"2:z.txt"}));
    top = List(h, nullptr, 0x4);
    EXPECT_NE(std::find(top.begin(), top.end(), "3:C"), top.end());
    EXPECT_TRUE(SFileCloseArchive(h));
}

// A directory archive over a tree on disk, compared with find.
TEST_F(ArchiveInfo, DirectoryArchiveEnumerationMatchesFind) {
    const std::string root = Path("tree");
    // The tree includes zz/empty, a directory without files, which must be listed although no file
    // name leads to it. This differs from a listfile, where directories are derived from the names
    // of files.
    ASSERT_EQ(Run("mkdir -p '" + root + "/sub/deep' '" + root + "/zz/empty' '" + root + "/aa' && cd '" + root +
                  "' && touch a.txt b.txt sub/b.txt sub/deep/c.txt zz/q aa/x"),
              0);
    const uint64_t h = Open(root);
    ASSERT_NE(h, 0u);
    using V = std::vector<std::string>;
    const V all = List(h, nullptr, 0x7);
    std::set<std::string> found, expected;
    for (const std::string& r : all) found.insert(r.substr(0, 2) + r.substr(2));
    // find prints the paths in the same "kind:name" form, relative to the root, and -mindepth 1
    // leaves out the root itself.
    std::istringstream files(
        filetest::CommandOutput("cd '" + root + "' && find . -mindepth 1 -type f -printf '2:%P\\n'")),
        dirs(filetest::CommandOutput("cd '" + root + "' && find . -mindepth 1 -type d -printf '3:%P\\n'"));
    for (std::string line; std::getline(files, line);) expected.insert(line);
    for (std::string line; std::getline(dirs, line);) expected.insert(line);
    EXPECT_EQ(found, expected);
    // The sets ignore order and repeats, so the count is compared as well: an entry reported twice
    // would show only here.
    EXPECT_EQ(all.size(), expected.size());
    // A listing's files come before its directories; a directory before its own files.
    auto at = [&](const std::string& what) { return std::find(all.begin(), all.end(), what) - all.begin(); };
    EXPECT_LT(at("2:a.txt"), at("3:sub"));
    EXPECT_LT(at("2:b.txt"), at("3:aa"));
    EXPECT_LT(at("3:sub"), at("2:sub/b.txt"));
    EXPECT_LT(at("3:aa"), at("3:sub"));
    // One level, files only, directories only, a subpath, a name that does not fit.
    V top = List(h, nullptr, 0x2);
    // Sorted first, because several names share a level here and the test does not fix their
    // order. The listing of sub below has one file and one directory, so its order follows from
    // the rule above.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (V{"2:a.txt", "2:b.txt"}));
    V topDirs = List(h, nullptr, 0x4);
    std::sort(topDirs.begin(), topDirs.end());
    EXPECT_EQ(topDirs, (V{"3:aa", "3:sub", "3:zz"}));
    V sub = List(h, "sub", 0x7);
    EXPECT_EQ(sub, (V{"2:b.txt", "3:deep", "2:deep/c.txt"}));
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(h, "sub", 0x2, &e));
    // The name b.txt needs six bytes. Unlike the listfile enumerator, this one leaves an empty
    // buffer and not a cut name.
    EXPECT_EQ(All(e, 5), (V{"6:"}));
    EXPECT_EQ(SFileEnumerateArchive(e, nullptr, 0), 0);
    // An enumerator over a directory on disk cannot be reset; a new one has to be opened for a
    // second pass.
    EXPECT_FALSE(SFileResetArchiveEnumerator(e, "sub"));
    SFileCloseArchiveEnumerator(e);
    // A subpath that is not on disk already fails at the open, whereas over a listfile an unknown
    // subpath gives an empty listing.
    EXPECT_FALSE(SFileOpenArchiveEnumerator(h, "missing", 0x2, &e));
    EXPECT_TRUE(SFileCloseArchive(h));
}

// Strong signatures made by python over writer archives.

class Authentication : public ArchiveInfo {
protected:
    void SetUp() override {
        ArchiveInfo::SetUp();
        pem = Path("key.pem");
        ASSERT_EQ(Run("openssl genrsa -out '" + pem + "' 2048 2>/dev/null"), 0);
        ASSERT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_bignum.py key '" + pem + "' '" + pem +
                      ".bin'"),
                  0);
        // The key file has 516 bytes: 256 of modulus, 4 of exponent, and 256 more that a later
        // test passes as the third part of the signing key.
        const Bytes all = ReadBytes(pem + ".bin");
        ASSERT_EQ(all.size(), 516u);
        modulus.assign(all.begin(), all.begin() + 256);
        exponent.assign(all.begin() + 256, all.begin() + 260);
        // The key holds pointers into the two vectors, so they must not be changed in size while
        // the key is in use.
        key = {modulus.data(), 256, exponent.data(), 4};
        Ostrel::Strova::OverrideVerificationKeyForTesting(&key);
    }
    void TearDown() override {
        // The override was given the address of a member of this fixture, which is destroyed after
        // the test, so it is withdrawn first.
        Ostrel::Strova::OverrideVerificationKeyForTesting(nullptr);
        ArchiveInfo::TearDown();
    }

    std::string pem;
    Bytes modulus, exponent;
    Ostrel::Strova::VerificationKey key{};
};

TEST_F(Authentication, SignedArchivesVerifyAndOthersDoNot) {
    const std::string plain = Make("signed.sva", "--sign '" + pem + "'");
    const std::string named = Make("named.sva", "--sign '" + pem + "' --sign-name Ostrel");
    json model;
    const std::string bare = Make("bare.sva", "", &model);
    const json& a = model["archives"][0];
    // Cuts the file exactly where the archive ends, using the start and size from the model, so
    // that nothing can follow it.
    ASSERT_EQ(truncate(bare.c_str(), a["start"].get<int64_t>() + a["size"].get<int64_t>()), 0);

    const uint64_t hp = Open(plain), hn = Open(named), hb = Open(bare);
    int32_t result = -1;
    EXPECT_TRUE(SFileAuthenticateArchive(hp, &result));
    // 5 is the result of a verified signature. The Ex form gives the same when it gets no key and
    // uses the one set by the fixture.
    EXPECT_EQ(result, 5);
    result = -1;
    EXPECT_TRUE(SFileAuthenticateArchiveEx(hp, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 5);
    // The signature over this archive covers a name, so the matching name has to be passed along
    // with the key.
    EXPECT_TRUE(SFileAuthenticateArchiveEx(hn, &result, modulus.data(), 256, exponent.data(), 4, "Ostrel"));
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(SFileAuthenticateArchiveEx(hp, nullptr, nullptr, 0, nullptr, 0, ""));

    // A wrong name.
    SFileSetLastError(0);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(hn, &result, nullptr, 0, nullptr, 0, "Other"));
    // In the Ex form 1 means that a block was checked and did not match, as with a wrong name,
    // another key or damaged bytes. 0 means that it did not come to a match or mismatch: no block,
    // an invalid handle or pending changes.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(SFileGetLastError(), 1244);
    EXPECT_EQ(LastStackText(), "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    // The plain entry point leaves 0 after any failure.
    EXPECT_FALSE(SFileAuthenticateArchive(hn, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LastStackText(), "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");

    // No block after the archive: not verified, nothing reported by the Ex form.
    Ostrel::Debug::ErrorStackRecord* top = System_File::GetFileError()->stack;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(hb, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SFileGetLastError(), 0);
    // The top of the error stack is the same record as before the call, so a missing block pushed
    // nothing.
    EXPECT_EQ(System_File::GetFileError()->stack, top);
    EXPECT_FALSE(SFileAuthenticateArchive(hb, &result));
    EXPECT_EQ(result, 0);

    // Another key; an invalid handle; an archive with changes pending.
    Bytes other = modulus;
    // One flipped bit makes a different key of the same length, so the call gets as far as the
    // comparison and answers 1.
    other[0] ^= 2;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(hp, &result, other.data(), 256, exponent.data(), 4, nullptr));
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(k_invalid, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 0);
    // A finalizer on the record is what marks changes as pending, so setting one is enough to have
    // the check refused. It is cleared afterwards so that the archive closes without running it.
    archivetest::Record(hp)->finalizer = RecordingFinalizer;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(hp, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 0);
    archivetest::Record(hp)->finalizer = nullptr;
    // An archive file is not streamed: its block cannot be marked for refetching.
    HSFILERecord file;
    ASSERT_TRUE(SFileGetArchiveFileHandle(hp, &file));
    EXPECT_FALSE(file.Invalidate(0, 16));
    HSFILERecord none;
    EXPECT_FALSE(none.Invalidate(0, 16));
    file.Release();

    for (uint64_t h : {hp, hn, hb}) EXPECT_TRUE(SFileCloseArchive(h));

    // A mismatch asks for the block to be fetched again; a file that is not streamed cannot be, so
    // the result stays 1.
    const uint64_t again = Open(named);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(again, &result, nullptr, 0, nullptr, 0, "Other"));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(SFileCloseArchive(again));

    // One changed byte in the archive or the block.
    for (int64_t at : {int64_t(100), a["size"].get<int64_t>() + 10}) {
        Bytes damaged = ReadBytes(plain);
        // One flipped bit keeps the file's length, so the block is still found and the result is
        // 1. Offset 100 lies in the archive and size + 10 in the block behind it. The size is
        // taken from the unsigned archive, which was made with the same options apart from the
        // signing.
        damaged[static_cast<size_t>(at)] ^= 0x40;
        WriteBytes(Path("damaged.sva"), damaged);
        const uint64_t hd = Open(Path("damaged.sva"));
        EXPECT_FALSE(SFileAuthenticateArchiveEx(hd, &result, nullptr, 0, nullptr, 0, nullptr)) << at;
        EXPECT_EQ(result, 1) << at;
        EXPECT_TRUE(SFileCloseArchive(hd));
    }
}

// An archive created and written here, given a signing key: the changes are written, the close
// reports the key, and no block follows; with a block made in python after it, it verifies.
TEST_F(Authentication, AnArchiveWrittenHereAndSignedVerifiesOnceABlockFollowsIt) {
    const Bytes all = ReadBytes(pem + ".bin");
    const std::string path = Path("made.sva");
    Ostrel::Strova::ArchiveOptions o;
    o.sectorSize = 4096;
    uint64_t h = 0;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &o));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PutFile(h, "f\\" + std::to_string(i), Content(i, 30000)));
    // The key parts go in as exponent, modulus and then the last 256 bytes of the key file. The
    // call itself succeeds; the effect comes at the close.
    EXPECT_TRUE(
        SFileSignArchive(h, exponent.data(), 4, modulus.data(), 256, all.data() + 260, 256, "Ostrel"));
    int32_t result = -1;
    EXPECT_FALSE(SFileAuthenticateArchive(h, &result));
    EXPECT_EQ(result, 0) << "changes pending";
    // The close answers false although the files are written: the restore point is gone, and the
    // tables and contents are checked after reopening. A false here must not be read as lost
    // changes.
    EXPECT_FALSE(SFileCloseArchive(h));
    EXPECT_NE(access((path + ".writeCacheBackup").c_str(), F_OK), 0);

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_TRUE(SFileCheckArchiveTables(h));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetFile(h, "f\\" + std::to_string(i)), Content(i, 30000)) << i;
    // A block would make the file longer than the archive, so equal sizes prove that none was
    // added.
    EXPECT_EQ(SFileGetArchiveSize(h), static_cast<int64_t>(ReadBytes(path).size()))
        << "the file ends with the archive";
    result = -1;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(h, &result, nullptr, 0, nullptr, 0, "Ostrel"));
    EXPECT_EQ(result, 0) << "the key wrote no block";
    EXPECT_TRUE(SFileCloseArchive(h));

    // The tool reads the archive and writes a signed copy under another name, so one unsigned
    // archive serves for both the named and the unnamed signature.
    const std::string sign =
        "python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_bignum.py sign '" + pem + "' '" + path + "' ";
    ASSERT_EQ(Run(sign + "'" + Path("named.sva") + "' Ostrel"), 0);
    ASSERT_EQ(Run(sign + "'" + Path("plain.sva") + "'"), 0);
    const uint64_t named = Open(Path("named.sva")), plain = Open(Path("plain.sva"));
    EXPECT_TRUE(SFileAuthenticateArchiveEx(named, &result, nullptr, 0, nullptr, 0, "Ostrel"));
    EXPECT_EQ(result, 5);
    // The plain entry point has no way to pass a name, so a signature made with one fails through
    // it.
    EXPECT_FALSE(SFileAuthenticateArchive(named, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(SFileAuthenticateArchive(plain, &result));
    EXPECT_EQ(result, 5);
    // The block lies behind the archive, so the files must still read as they were written.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetFile(plain, "f\\" + std::to_string(i)), Content(i, 30000)) << i;
    EXPECT_TRUE(SFileCloseArchive(named));
    EXPECT_TRUE(SFileCloseArchive(plain));
}

TEST_F(Authentication, SigningKeysAreHeldAndFailFinalization) {
    const uint64_t h = Open(Make("a.sva", ""));
    const uint8_t one[] = {1, 2, 3}, two[300] = {9};
    EXPECT_TRUE(SFileSignArchive(h, one, 3, one, 3, one, 3, "first"));
    // A second key replaces the first. The counts follow the lengths given and not the arrays: 4
    // bytes of the 300 for the first part and all 300 for the second. A null third part with
    // length 0 is accepted.
    EXPECT_TRUE(SFileSignArchive(h, two, 4, two, 300, nullptr, 0, "second"));
    const System_SFile::DigitalSignatureKey* key = archivetest::Record(h)->signingKey;
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->name, "second");
    EXPECT_EQ(key->part1.Count(), 4u);
    EXPECT_EQ(key->part2.Count(), 300u);
    EXPECT_EQ(key->part3.Count(), 0u);
    EXPECT_FALSE(SFileSignArchive(k_invalid, one, 3, one, 3, one, 3, "x"));
    // Nothing was changed in this archive, so the held key alone makes the close fail. The record
    // is released all the same, and the handle must not be used again.
    EXPECT_FALSE(SFileCloseArchive(h));
    EXPECT_EQ(archivetest::Record(h), nullptr);
}

}  // namespace
