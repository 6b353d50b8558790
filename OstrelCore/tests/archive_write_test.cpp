// Archives written by this library: creation, files written plain and in sectors, deletes, delete
// markers, the changes written at the last close, restore points across failures and kills.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ArchiveTestUtil.h"
#include "ArchiveWriteUtil.h"
#include "FaultLayer.h"
#include "Ostrel/FileSystem.h"
#include "Ostrel/SFileWrite.h"
#include "test_support/process.h"

using namespace System_SFile;
using Ostrel::Strova::ArchiveOptions;
using System_File::Stacked::FileParms;
using System_File::Stacked::Functions;

namespace {

#ifdef PARLON_SANITIZE
// Cuts the work of the two long tests under PARLON_SANITIZE: 300 random operations instead of
// 2000, and 6 kill rounds instead of 30.
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

using faultlayer::Fault;

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The same seed and size give the same bytes, so tests recompute what they expect instead of
// keeping it. Bytes 0-63 are noise, 64-127 are 'b', 128-191 are 'c', 192-255 are noise again.
// Changing the pattern or a seed on the writing side alone breaks the comparisons.
std::string Content(uint32_t seed, size_t size) {
    std::mt19937 g(seed);
    std::string s(size, '\0');
    // Runs of repeats and noise, so that some sectors shrink and some do not.
    for (size_t i = 0; i < size; ++i)
        s[i] = (i / 64) % 3 == 0 ? static_cast<char>(g()) : static_cast<char>('a' + (i / 64) % 7);
    return s;
}

using archivetest::GetFile;
using archivetest::PutFile;

class ArchiveWriting : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    // The restore point lies beside the archive, under the archive's full name plus this suffix.
    // Its path therefore does not end in the archive's own path, which KillOrPass relies on to
    // leave it out of the count.
    static std::string PointOf(const std::string& path) { return path + ".writeCacheBackup"; }
};

// Creates an archive for each row, checks the handle while it is open, then checks the raw bytes
// after the close and opens the file again. The raw checks pin the layout on disk, which a round
// trip through the library alone would not.
TEST_F(ArchiveWriting, CreationCases) {
    struct Case {
        const char* name;
        bool withOptions;
        uint64_t sectorSize;
        uint32_t md5Frequency;
        uint32_t userData;
        bool ok;
        uint32_t headerAt;
        uint32_t headerSize;
        uint32_t userDataField;
    };
    // The header's place depends on the user data: 100 bytes put it at 512, while 1000 bytes with
    // chunk 512 put it at 1536 and make the size field 1032, 32 more than was asked for. In the
    // refused row the last three numbers are not looked at.
    const Case cases[] = {
        {"no options", false, 0, 0, 0, true, 0, 44, 0},
        {"sector 4096", true, 4096, 0, 0, true, 0, 44, 0},
        {"sector 16384", true, 16384, 0, 0, true, 0, 44, 0},
        {"MD5 frequency 4096", true, 16384, 4096, 0, true, 0, 208, 0},
        {"user data 100", true, 4096, 0, 100, true, 512, 44, 100},
        {"user data 1000, chunk 512", true, 4096, 512, 1000, true, 1536, 208, 1032},
        {"user data with frequency 256", true, 4096, 256, 100, false, 0, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("c" + std::to_string(n++) + ".sva");
        ArchiveOptions o;
        if (c.sectorSize) o.sectorSize = c.sectorSize;
        o.md5Frequency = c.md5Frequency;
        uint64_t h = 0;
        const bool ok = SFileCreateArchive(path.c_str(), 0, c.userData, &h, c.withOptions ? &o : nullptr);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            // A refused creation must leave no file behind, and it reports the same error code as
            // a path that already exists.
            EXPECT_FALSE(Exists(path));
            EXPECT_EQ(SFileGetLastError(), 110);
            continue;
        }
        // The restore point exists from creation on and has to be gone after a successful close.
        EXPECT_TRUE(Exists(PointOf(path)));
        // The version is not set in the options here: a nonzero MD5 frequency alone is expected to
        // give the 208-byte header and version 3.
        EXPECT_EQ(SFileGetArchiveVersion(h), c.headerSize == 208 ? 3u : 1u);
        EXPECT_EQ(archivetest::Record(h)->sectorSize, c.withOptions ? c.sectorSize : 4096u);
        ASSERT_TRUE(SFileCloseArchive(h));
        EXPECT_FALSE(Exists(PointOf(path)));
        const std::string bytes = ReadText(path);
        // Stops the test before the fixed-offset reads below could run past the end of a short
        // file.
        ASSERT_GE(bytes.size(), c.headerAt + c.headerSize);
        EXPECT_EQ(bytes.substr(c.headerAt, 3), "SVA");
        uint32_t field = 0;
        // Header offsets count from headerAt, not from the start of the file. memcpy copes with
        // any alignment and takes the field in the host's byte order.
        std::memcpy(&field, bytes.data() + c.headerAt + 4, 4);
        EXPECT_EQ(field, c.headerSize);
        if (c.headerSize == 208) {
            std::memcpy(&field, bytes.data() + c.headerAt + 0x6C, 4);
            EXPECT_EQ(field, c.md5Frequency);
        }
        // With user data the file starts with a block of its own: its size field is at offset 4,
        // and at offset 8 is the distance to the real header, 512 for the 100-byte row.
        if (c.userData) {
            std::memcpy(&field, bytes.data() + 4, 4);
            EXPECT_EQ(field, c.userDataField);
            std::memcpy(&field, bytes.data() + 8, 4);
            EXPECT_EQ(field, c.headerAt);
        }
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        EXPECT_TRUE(SFileCheckArchiveTables(h));
        SFileCloseArchive(h);
    }
    // An existing path is refused and left as it was.
    const std::string existing = Path("existing.sva");
    WriteText(existing, "keep me");
    uint64_t h = 0;
    EXPECT_FALSE(SFileCreateArchive(existing.c_str(), 0, 0, &h, nullptr));
    EXPECT_EQ(SFileGetLastError(), 110);
    EXPECT_EQ(ReadText(existing), "keep me");
}

// Writes one archive with all kinds of files, closes it, and reads it back through a new handle,
// so the data must come from what the close left on disk.
TEST_F(ArchiveWriting, FilesReadBackAfterReopening) {
    struct Kind {
        const char* name;
        uint32_t flags;
        size_t size;
        size_t piece;
    };
    // The sizes aim at the edges of 4096-byte sectors: nothing at all, less than one sector,
    // exactly three full ones, and many with a partial last one (100000 is 24 sectors and 1696
    // bytes).
    const Kind kinds[] = {
        {"plain", 0, 10000, 0},         {"plain in pieces", 0, 10000, 333},   {"sectored", 0x200, 100000, 0},
        {"sectored in pieces", 0x200, 100000, 5000}, {"sectored, one sector", 0x200, 3000, 0},
        {"one unit", 0x01000200, 50000, 7000},       {"empty", 0x200, 0, 0},  {"empty plain", 0, 0, 0},
        {"enciphered bits", 0x00030200, 20000, 0},   {"exact sectors", 0x200, 4096 * 3, 4096},
    };
    for (uint16_t version : {1, 3}) {
        for (uint32_t chunk : {0u, 4096u}) {
            // An MD5 frequency goes with version 3, so three archives are made: 1/0, 3/0 and
            // 3/4096.
            if (version == 1 && chunk) continue;
            SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(chunk));
            const std::string path = Path("round" + std::to_string(version) + "_" + std::to_string(chunk) + ".sva");
            ArchiveOptions o;
            o.sectorSize = 4096;
            o.version3 = version == 3;
            o.md5Frequency = chunk;
            uint64_t h = 0;
            ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &o));
            uint32_t seed = 1;
            for (const Kind& k : kinds) {
                EXPECT_TRUE(PutFile(h, std::string("dir\\") + k.name, Content(seed++, k.size), k.flags, k.piece))
                    << k.name;
            }
            ASSERT_TRUE(SFileCloseArchive(h));
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
            EXPECT_TRUE(SFileCheckArchiveTables(h));
            // Starting the seed over pairs each kind with the content it was written with; both
            // loops must walk the table in the same order.
            seed = 1;
            for (const Kind& k : kinds) {
                std::string got;
                // Names were stored with a backslash and are looked up with a slash, so this also
                // checks that the two separators find the same file.
                EXPECT_TRUE(GetFile(h, std::string("dir/") + k.name, got)) << k.name;
                // Comparing inside EXPECT_TRUE keeps up to 100000 raw bytes out of the failure
                // message.
                EXPECT_TRUE(got == Content(seed++, k.size)) << k.name;
            }
            SFileCloseArchive(h);
        }
    }
}

// Random creates, replacements, deletes, delete markers and copies to a second archive, against
// models, closed and reopened now and then; after each reopen the tables check out and every file
// equals its model.
TEST_F(ArchiveWriting, DifferentialAgainstAModel) {
    const int ops = k_sanitized ? 300 : 2000;
    for (uint16_t version : {1, 3}) {
        SCOPED_TRACE(version);
        const std::string path = Path("model" + std::to_string(version) + ".sva");
        // The second archive's sectors differ in one round: its copies are then all slow.
        const std::string other = Path("copies" + std::to_string(version) + ".sva");
        ArchiveOptions o;
        o.sectorSize = 4096;
        o.version3 = version == 3;
        uint64_t h = 0, hb = 0;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &o));
        o.sectorSize = version == 3 ? 8192 : 4096;
        ASSERT_TRUE(SFileCreateArchive(other.c_str(), 0, 0, &hb, &o));
        // The fixed seed makes a failing run repeatable; the operation number in the messages then
        // leads to the same step.
        std::mt19937 g(version);
        std::map<std::string, std::string> model, copies;
        // A name is never in both model and markers: writing a file erases its marker, and a
        // marker is made only for a name that has no file.
        std::set<std::string> markers;
        const uint32_t flagChoices[] = {0, 0x200, 0x01000200};
        uint32_t seed = 100;
        int reopens = 0, copied = 0;
        size_t written = 0;
        // An ASSERT in here returns from the lambda only. The test is marked as failed, but the
        // loop that called it goes on.
        auto verify = [&](uint64_t archive, const std::map<std::string, std::string>& files) {
            ASSERT_TRUE(SFileCheckArchiveTables(archive));
            for (const auto& [name, data] : files) {
                std::string got;
                ASSERT_TRUE(GetFile(archive, name, got)) << name;
                ASSERT_TRUE(got == data) << name;
            }
        };
        for (int i = 0; i < ops; ++i) {
            // Of 100 draws, 40 write, 20 delete, 10 make a marker, 15 copy and 7 reopen; 92 to 99
            // do nothing.
            const int op = static_cast<int>(g() % 100);
            // With just 60 names, replacements, deletes of present files and repeated copies come
            // up often.
            const std::string name = "f\\" + std::to_string(g() % 60);
            const bool present = model.count(name) > 0;
            if (op < 40) {
                // Mostly small, now and then up to 1 MiB.
                const size_t size = g() % 25 == 0 ? g() % (1 << 20) : g() % 20000;
                const std::string data = Content(seed++, size);
                // A delete marker holds the name as a file does, so writing over either one passes
                // the replace bit, 1. A wrong choice here would show up as a failed PutFile.
                const bool replace = present || markers.count(name);
                ASSERT_TRUE(PutFile(h, name, data, flagChoices[g() % 3] | (replace ? 1 : 0), 1 + g() % 9000)) << i;
                model[name] = data;
                written += data.size();
                markers.erase(name);
            } else if (op < 60) {
                if (present) {
                    ASSERT_TRUE(SFileDeleteFile(h, name.c_str(), 0)) << i;
                    model.erase(name);
                } else {
                    // Deleting must fail both for a name that was never written and for one that
                    // has only a delete marker; the marker stays in the set.
                    EXPECT_FALSE(SFileDeleteFile(h, name.c_str(), 0)) << i;
                }
            } else if (op < 70) {
                if (!present && !markers.count(name)) {
                    ASSERT_TRUE(SFileCreateDeleteMarker(h, name.c_str())) << i;
                    markers.insert(name);
                }
            } else if (op < 85) {
                if (present) {
                    HSFILERecord* source = nullptr;
                    ASSERT_TRUE(SFileOpenFileEx(h, name.c_str(), 0, &source)) << i;
                    // The second archive has its own contents, so the replace bit depends on
                    // copies and not on model.
                    const uint32_t flags = copies.count(name) ? 1 : 0;
                    const bool ok = g() % 2 ? SFileCopyFile(source, hb, name.c_str(), flags, 0)
                                            : SFileCopyFileSlow(source, hb, name.c_str(), flags, 0);
                    // The source is closed before the result is asserted, because a failing ASSERT
                    // leaves the test at once and would leave the file open.
                    SFileCloseFile(source);
                    ASSERT_TRUE(ok) << i;
                    // The copy is a snapshot: later changes to the name in the first archive do
                    // not touch what is expected of the second.
                    copies[name] = model[name];
                    ++copied;
                }
            } else if (op < 92) {
                ASSERT_TRUE(SFileCloseArchive(h));
                ASSERT_TRUE(SFileCloseArchive(hb));
                // Checked between close and open, since opening an archive with a leftover restore
                // point would roll it back and hide the mistake.
                ASSERT_FALSE(Exists(PointOf(path)));
                ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x10, &h));
                ASSERT_TRUE(SFileOpenArchive(other.c_str(), 0, 0x10, &hb));
                ++reopens;
                verify(h, model);
                verify(hb, copies);
                for (const std::string& marked : markers) {
                    HSFILERecord* f = nullptr;
                    // A marker has to survive the reopening and still make the name look absent.
                    EXPECT_FALSE(SFileOpenFileEx(h, marked.c_str(), 0, &f)) << marked;
                }
            }
        }
        ASSERT_TRUE(SFileCloseArchive(h));
        ASSERT_TRUE(SFileCloseArchive(hb));
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x10, &h));
        ASSERT_TRUE(SFileOpenArchive(other.c_str(), 0, 0x10, &hb));
        verify(h, model);
        verify(hb, copies);
        SFileCloseArchive(h);
        SFileCloseArchive(hb);
        // Guards the test itself: if the draws never reached a reopen or a copy, those paths would
        // pass without having been run.
        EXPECT_GT(reopens, 0);
        EXPECT_GT(copied, 0);
        // Freed space is taken again: the archive stays far below all that was ever written.
        EXPECT_LT(ReadText(path).size(), written / 2);
    }
}

// Kills itself with SIGKILL at the k-th write, size setting or flush of files ending so; counts them.
int64_t s_killAt = -1;
// The child made by Fork changes its own copies of these variables, so each run starts from the
// values RunChild sets and the parent's stay as they are.
int64_t s_seen = 0;
std::string s_killSuffix;

// A layer over the file system that passes operations on to the next one, after counting those
// that change the archive file. The kill comes before the pass, so with s_killAt 5 four counted
// operations were handed on and the fifth was not.
bool KillOrPass(const Ostrel::File::FileSystemPtr& self, FileParms* p) {
    using namespace System_File::Stacked;
    const bool counted = p->operation == kWriteP || p->operation == kSetEOF || p->operation == kFlush;
    if (counted && p->stream && p->stream->path) {
        const std::string path = p->stream->path;
        // The count goes up only when the suffix matches, as the last step of the condition. With
        // s_killAt at -1 the comparison never holds, so such a run only counts.
        if (path.size() >= s_killSuffix.size() &&
            path.compare(path.size() - s_killSuffix.size(), s_killSuffix.size(), s_killSuffix) == 0 &&
            ++s_seen == s_killAt) {
            // SIGKILL cannot be caught, so no destructor, close or buffer flush of the process
            // gets to tidy up the archive.
            raise(SIGKILL);
        }
    }
    return self->next && System_File::Stacked::Execute(self->next, p);
}

Functions MakeKiller() {
    Functions f{};
    // The same function goes into every slot; it tells operations apart by p->operation.
    for (auto& slot : f.slots) slot = KillOrPass;
    return f;
}
const Functions s_killer = MakeKiller();

// An archive of a few files, written by this library, as the starting point of changes.
std::string MakeStart(const std::string& path) {
    uint64_t h = 0;
    ArchiveOptions o;
    o.sectorSize = 4096;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &h, &o));
    // Seeds 0 to 4 with sizes 5000, 8000, 11000, 14000 and 17000. HoldsEveryChange recomputes
    // these, so the two must change together.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(PutFile(h, "old\\" + std::to_string(i), Content(i, 5000 + 3000 * i), 0x200));
    EXPECT_TRUE(SFileCloseArchive(h));
    return Slurp(path);
}

// The changes the writing child makes.
void MakeChanges(uint64_t h) {
    // Results are dropped here; in the kill test HoldsEveryChange finds out later whether the
    // changes took. The sizes run from 7000 to 42000, with even numbers sectored and odd ones
    // plain.
    for (int i = 0; i < 6; ++i)
        PutFile(h, "new\\" + std::to_string(i), Content(50 + i, 7000 * (i + 1)), i % 2 ? 0 : 0x200, 3000);
    SFileDeleteFile(h, "old\\1", 0);
    // 0x201 is the sectored flag plus the replace bit, needed because old\2 already exists.
    PutFile(h, "old\\2", Content(77, 12345), 0x201);
}

// True only for the complete new state: six new files, old\1 gone, old\2 replaced and the other
// three untouched. A mix of old and new gives false, which is what the kill test must rule out.
bool HoldsEveryChange(uint64_t h) {
    std::string got;
    for (int i = 0; i < 6; ++i) {
        if (!GetFile(h, "new\\" + std::to_string(i), got) || got != Content(50 + i, 7000 * (i + 1))) return false;
    }
    if (GetFile(h, "old\\1", got)) return false;
    if (!GetFile(h, "old\\2", got) || got != Content(77, 12345)) return false;
    for (int i : {0, 3, 4}) {
        if (!GetFile(h, "old\\" + std::to_string(i), got) || got != Content(i, 5000 + 3000 * i)) return false;
    }
    return true;
}

// Runs the changes in a child killed at its k-th counted operation (never, for -1); the count seen.
int64_t RunChild(const std::string& path, int64_t killAt, const std::string& countFile) {
    // Forking gives the killer a process of its own to end, and the layer pushed there does not
    // reach the parent's file system.
    test_support::Process child;
    const bool started = child.Fork([&] {
        s_killAt = killAt;
        s_seen = 0;
        // The whole archive path serves as the suffix, so operations on the restore point are not
        // counted and do not shift the numbers.
        s_killSuffix = path;
        Ostrel::File::Exists("/");
        System_File::Stacked::Push(s_killer);
        uint64_t h = 0;
        if (!SFileOpenArchive(path.c_str(), 0, 0x10, &h)) return 2;
        MakeChanges(h);
        const bool closed = SFileCloseArchive(h);
        // The count is taken after the close, so the close's own writes and flushes are part of
        // the total. A killed child does not get this far.
        FILE* f = std::fopen(countFile.c_str(), "w");
        if (f) {
            std::fprintf(f, "%lld", static_cast<long long>(s_seen));
            std::fclose(f);
        }
        return closed ? 0 : 3;
    });
    if (!started) return -1;
    const int status = child.Wait();
    // An exit code of 2 (open failed) or 3 (close failed) becomes -1 here, so the caller's check
    // on the total catches it.
    if (killAt < 0) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::stoll(Slurp(countFile)) : -1;
    // Gives back killAt only if SIGKILL really ended the child. A child that finished before its
    // k-th operation gives -1.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? killAt : -1;
}

// First runs the changes unharmed to learn how many operations they take, then repeats them from
// the same start with a kill at different points. After each kill the archive must be wholly old
// or wholly new.
TEST_F(ArchiveWriting, AKilledWriterLeavesTheOldArchiveOrTheNewOne) {
    const std::string path = Path("killed.sva");
    const std::string original = MakeStart(path);
    const int64_t total = RunChild(path, -1, Path("count"));
    ASSERT_GT(total, 10);
    {
        uint64_t h = 0;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        EXPECT_TRUE(HoldsEveryChange(h));
        SFileCloseArchive(h);
    }
    std::mt19937 g(7);
    const int rounds = k_sanitized ? 6 : 30;
    int rolledBack = 0;
    for (int round = 0; round < rounds; ++round) {
        // Round 0 kills at the last counted operation, the end of the close. The others draw from
        // 1 to total: with a total of 40, g() % 40 gives 0 to 39, and adding 1 gives 1 to 40.
        const int64_t at = round == 0 ? total : 1 + static_cast<int64_t>(g() % total);
        SCOPED_TRACE(at);
        // Each round starts from the same bytes, so the operation numbers counted in the first run
        // still apply.
        WriteText(path, original);
        ASSERT_EQ(RunChild(path, at, Path("count")), at);
        uint64_t h = 0;
        // This open does the recovery, so it must come before the bytes are compared. It happens
        // even though the archive is opened without the write flag 0x10.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        EXPECT_FALSE(Exists(PointOf(path)));
        const bool same = ReadText(path) == original;
        if (same) ++rolledBack;
        EXPECT_TRUE(same || HoldsEveryChange(h));
        EXPECT_TRUE(SFileCheckArchiveTables(h));
        SFileCloseArchive(h);
    }
    // Without at least one rollback the rounds would have proved nothing about the restore point.
    EXPECT_GT(rolledBack, 0);
}

// A write that fails inside the last close leaves the header cleared: the restore point stays and
// the next open by path rolls the archive back.
TEST_F(ArchiveWriting, AFailedFinalWriteKeepsTheRestorePoint) {
    using namespace System_File::Stacked;
    for (int64_t operation : {int64_t(kWriteP), int64_t(kSetEOF), int64_t(kFlush)}) {
        SCOPED_TRACE(operation);
        const std::string path = Path("failing.sva");
        const std::string original = MakeStart(path);
        uint64_t h = 0;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x10, &h));
        // The changes are made before the fault is set, so the failure falls in the close and not
        // in a single file's write.
        MakeChanges(h);
        {
            // The inner block ends the fault before the archive is opened again; the rollback
            // itself needs working writes.
            Fault fault(operation, "failing.sva");
            EXPECT_FALSE(SFileCloseArchive(h));
        }
        EXPECT_TRUE(Exists(PointOf(path)));
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
        EXPECT_FALSE(Exists(PointOf(path)));
        EXPECT_TRUE(ReadText(path) == original);
        EXPECT_TRUE(SFileCheckArchiveTables(h));
        SFileCloseArchive(h);
        // The next round creates the archive under the same name, and creation refuses a path that
        // exists.
        Ostrel::File::Delete(path.c_str());
    }
}

// Without a restore point nothing is changed: creating and deleting files are refused.
TEST_F(ArchiveWriting, NoRestorePointNoChanges) {
    const std::string path = Path("guarded.sva");
    const std::string original = MakeStart(path);
    uint64_t h = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x10, &h));
    {
        // Opening the restore point's file fails, so it cannot be made; the first change to the
        // archive is then refused instead of going ahead without protection.
        Fault fault(System_File::Stacked::kOpen, ".writeCacheBackup");
        EXPECT_FALSE(PutFile(h, "new", "data", 0));
        EXPECT_FALSE(SFileDeleteFile(h, "old\\1", 0));
        EXPECT_EQ(SFileGetLastError(), 104);
    }
    // With no change accepted the close has nothing to write, so it succeeds and the bytes stay
    // the same.
    EXPECT_TRUE(SFileCloseArchive(h));
    EXPECT_TRUE(ReadText(path) == original);
    // A read-only archive is not prepared either.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
    EXPECT_FALSE(PutFile(h, "new", "data", 0));
    EXPECT_FALSE(Exists(PointOf(path)));
    SFileCloseArchive(h);
    EXPECT_TRUE(ReadText(path) == original);
}

// Lower-case hex with the high half of each byte first, the form compared with the reader's JSON:
// byte 0x3A gives "3a".
std::string Md5Hex(const std::string& data) {
    Ostrel::Util::Digest<16> d;
    Ostrel::Util::MD5::Hash(d, data.data(), static_cast<uint32_t>(data.size()));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d.bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Archives written here, read by the fixture tools' own reader: every file equal, the listfile sorted
// without regard to case and without the special files, attributes and packed tables as laid out.
TEST_F(ArchiveWriting, AnIndependentReaderReadsWhatIsWritten) {
    struct Case {
        const char* name;
        bool version3;
        uint32_t chunk;
        uint32_t userData;
        uint8_t compressTables;
    };
    const Case cases[] = {
        {"version 1", false, 0, 0, 0},           {"version 3", true, 0, 0, 0},
        {"version 3, chunk 4096", true, 4096, 0, 0}, {"user data", false, 0, 300, 0},
        {"version 3, user data, chunk 4096", true, 4096, 1000, 0}, {"compressed tables", true, 0, 0, 1},
    };
    // Mixed case makes the order matter. Without regard to case it is alpha\A.bin, Alpha\c.dat,
    // beta\empty, mid.one, Zeta\b.txt; sorting by byte value would put both capitalised names
    // first.
    const char* names[] = {"Zeta\\b.txt", "alpha\\A.bin", "Alpha\\c.dat", "mid.one", "beta\\empty"};
    const uint32_t flags[] = {0x200, 0, 0x01000200, 0x200, 0x200};
    const size_t sizes[] = {70000, 9000, 30000, 4096, 0};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("indep" + std::to_string(n++) + ".sva");
        ArchiveOptions o;
        o.sectorSize = 4096;
        o.version3 = c.version3;
        o.md5Frequency = c.chunk;
        o.compressTables = c.compressTables;
        uint64_t h = 0;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, c.userData, &h, &o));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(PutFile(h, names[i], Content(i + 3, sizes[i]), flags[i], 5000));
        ASSERT_TRUE(SFileCloseArchive(h));
        // The reader runs as a separate program and leaves its findings in a JSON file beside the
        // archive. The archive must be closed by then, as the close writes the last changes.
        ASSERT_EQ(Run("python3 " PARLON_SOURCE_DIR
                      "/tools/sva_writer/sva_reader.py '" + path + "' '" + path + ".json'"),
                  0);
        const nlohmann::json got = nlohmann::json::parse(ReadText(path + ".json"));
        EXPECT_EQ(got["version"], c.version3 ? 3 : 1);
        EXPECT_EQ(got["sectorSize"], 4096);
        std::vector<std::string> expected(names, names + 5);
        std::sort(expected.begin(), expected.end(),
                  [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
        EXPECT_EQ(got["listfile"].get<std::vector<std::string>>(), expected);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got["files"][names[i]], Md5Hex(Content(i + 3, sizes[i]))) << names[i];
        // The checksum layer gave every written file its CRC and MD5.
        ASSERT_FALSE(got["attributes"].is_null());
        EXPECT_EQ(got["attributes"].get<uint32_t>() & 5u, 5u);
        EXPECT_EQ(got["het"], c.version3);
        EXPECT_EQ(got["bet"], c.version3);
        // Seven entries with the listfile and the attributes: the smallest power of two of at least 4 × 7 / 3.
        EXPECT_EQ(got["hashEntries"], 16);
    }
}

// Fast copies move the stored bytes as they are; archives of other sector sizes get slow copies.
TEST_F(ArchiveWriting, CopiesFastAndSlow) {
    ArchiveOptions o;
    o.sectorSize = 4096;
    uint64_t a = 0, same = 0, wider = 0;
    ASSERT_TRUE(SFileCreateArchive(Path("a.sva").c_str(), 0, 0, &a, &o));
    ASSERT_TRUE(SFileCreateArchive(Path("same.sva").c_str(), 0, 0, &same, &o));
    o.sectorSize = 16384;
    ASSERT_TRUE(SFileCreateArchive(Path("wider.sva").c_str(), 0, 0, &wider, &o));
    const std::string data = Content(9, 50000);
    ASSERT_TRUE(PutFile(a, "s", data, 0x200));
    ASSERT_TRUE(PutFile(a, "empty", "", 0));
    HSFILERecord* source = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(a, "s", 0, &source));
    // The three answers differ in one thing at a time: same sector size allows a fast copy, a last
    // argument of 1 forbids it, and 4096 against 16384 forbids it too.
    EXPECT_TRUE(SFileCanCopyFast(source, same, 0, 0));
    EXPECT_FALSE(SFileCanCopyFast(source, same, 0, 1));
    EXPECT_FALSE(SFileCanCopyFast(source, wider, 0, 0));
    // The fast copy itself refuses the wider archive, while SFileCopyFile below succeeds with the
    // same arguments by taking the slow way.
    EXPECT_FALSE(SFileCopyFileInternal(source, wider, "s", 0, 0));
    EXPECT_TRUE(SFileCopyFileInternal(source, same, "s", 0, 0));
    EXPECT_TRUE(SFileCopyFile(source, wider, "s", 0, 0));
    // Read while the source is still open, as the record belongs to the handle closed on the next
    // line.
    const uint64_t stored = source->get()->block.compressedSize;
    SFileCloseFile(source);
    ASSERT_TRUE(SFileOpenFileEx(a, "empty", 0, &source));
    EXPECT_TRUE(SFileCopyFileSlow(source, wider, "empty", 0, 0));
    SFileCloseFile(source);
    for (uint64_t* h : {&a, &same, &wider}) ASSERT_TRUE(SFileCloseArchive(*h));
    ASSERT_TRUE(SFileOpenArchive(Path("same.sva").c_str(), 0, 0, &same));
    ASSERT_TRUE(SFileOpenArchive(Path("wider.sva").c_str(), 0, 0, &wider));
    std::string got;
    EXPECT_TRUE(GetFile(same, "s", got) && got == data);
    ASSERT_TRUE(SFileOpenFileEx(same, "s", 0, &source));
    // An equal stored size after reopening fits a copy that moved the packed bytes without packing
    // them again.
    EXPECT_EQ(source->get()->block.compressedSize, stored);
    SFileCloseFile(source);
    EXPECT_TRUE(GetFile(wider, "s", got) && got == data);
    EXPECT_TRUE(GetFile(wider, "empty", got) && got.empty());
    SFileCloseArchive(same);
    SFileCloseArchive(wider);
}

}  // namespace
