// Patch files in archives: chains of one to three levels read whole and in pieces against the
// python-applied result, a missing source, archives opened to read patch data, the metadata header's
// failures, signature checks on archive files, and patch files written by the library, with and
// without chunk MD5s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "FaultLayer.h"
#include "Ostrel/File.h"
#include "Ostrel/SFile.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaDelta.h"
#include "Ostrel/StrovaLayers.h"

namespace {

using archivetest::Bytes;
using archivetest::ReadBytes;
using archivetest::StackHas;
using nlohmann::json;
using Ostrel::Util::Digest;

Digest<16> Md5(const Bytes& b) {
    Digest<16> d;
    Ostrel::Util::MD5::Hash(d, b.data(), static_cast<uint32_t>(b.size()));
    return d;
}

std::string Hex(const Digest<16>& d) {
    char text[40];
    d.ToAscii(text, sizeof text);
    return text;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void ClearStack() { Ostrel::File::SetLastErrorStack(nullptr); }

std::string WholeStack() {
    std::string all;
    for (Ostrel::Debug::ErrorStackRecord* r = System_File::GetFileError()->stack; r; r = r->link) {
        all += std::string(r->message ? r->message : "") + " (" + std::to_string(r->code) + ")\n";
    }
    return all;
}

std::vector<std::pair<std::string, std::string>> s_reports;
void Recorder(const char* name, const char* text) { s_reports.emplace_back(name, text); }

const char* const k_chained[] = {"chain\\one.dat", "chain\\two.dat", "chain\\three.dat"};

class ArchiveDelta : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
        SFileEnableRawRead(false);
        ASSERT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_chain.py '" + Path("") + "'"), 0);
        m_model = json::parse(ReadText(Path("chain.json")));
        s_reports.clear();
    }
    void TearDown() override {
        for (uint64_t h : m_open) SFileCloseArchive(h);
        Ostrel::Strova::SetSignatureCheckMode(0);
        Ostrel::Strova::SetSignatureErrorCallback(nullptr);
        Ostrel::Strova::SetPatchCompleteCallback(nullptr);
        ArchiveDir::TearDown();
    }
    // The base archive lowest, each patch level above the one it patches.
    void OpenAll(uint32_t flags = 0, size_t count = 4) {
        const auto& names = m_model["archives"];
        for (size_t k = 0; k < count; ++k) {
            if (k == 0 && count < 4 && flags == 0xFFFFFFFFu) continue;
            uint64_t h = 0;
            const std::string path = Path(names[k].get<std::string>());
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 10 * uint32_t(k + 1), flags == 0xFFFFFFFFu ? 0 : flags, &h))
                << path << " " << LastStackText();
            m_open.push_back(h);
        }
    }
    Bytes Expected(const std::string& name) { return ReadBytes(m_model["files"][name]["expected"].get<std::string>()); }
    static HSFILERecord* OpenFile(const std::string& name, uint32_t flags = 0) {
        HSFILERecord* file = nullptr;
        if (!SFileOpenFileEx(0, name.c_str(), Digest<16>{}, flags, &file)) return nullptr;
        return file;
    }
    static bool ReadAll(HSFILERecord* file, Bytes& out) {
        out.assign(static_cast<size_t>(std::max<int64_t>(SFileGetFileSize(file), 0)), 0);
        SFileSetFilePointer(file, 0, 0);
        uint32_t read = 0;
        return SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read) && read == out.size();
    }

    json m_model;
    std::vector<uint64_t> m_open;
};

TEST_F(ArchiveDelta, ChainsReadWholeAndInPiecesAsThePythonAppliedResult) {
    OpenAll();
    std::mt19937 rng(7);
    for (const char* name : k_chained) {
        SCOPED_TRACE(name);
        const Bytes expected = Expected(name);
        HSFILERecord* file = OpenFile(name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(SFileGetFileSize(file), static_cast<int64_t>(expected.size()));
        // Opened without I/O on the metadata stack; the first read moves it to the delta stack.
        EXPECT_EQ(file->get()->stack, System_Strova::FindIOStackManager(0x0202));
        Bytes whole;
        ASSERT_TRUE(ReadAll(file, whole)) << LastStackText();
        EXPECT_TRUE(whole == expected);
        EXPECT_EQ(file->get()->stack, System_Strova::FindIOStackManager(0x8402));
        // Straight into the caller's buffer: no copy kept.
        EXPECT_EQ(System_Strova::GetDeltaData(file->get())->applied, nullptr);
        Digest<16> source, patched;
        ASSERT_TRUE(Ostrel::Strova::GetPatchChainInfo(file, &source, &patched));
        EXPECT_EQ(Lower(Hex(patched)), m_model["files"][name]["md5"].get<std::string>());
        EXPECT_EQ(Lower(Hex(source)), m_model["files"][name]["source_md5"].get<std::string>());
        // The levels of the chain, each its own open source.
        int levels = 0;
        for (Ostrel::Strova::SvaHandleRecord* r = file->get(); r && r->deltaData;
             r = System_Strova::DeltaSourceRecord(r)) {
            ++levels;
        }
        EXPECT_EQ(levels, m_model["files"][name]["levels"].get<int>());
        SFileCloseFile(file);

        // Partial reads at random places, then the read at the end and past it.
        file = OpenFile(name);
        ASSERT_NE(file, nullptr);
        for (int round = 0; round < 40; ++round) {
            const uint32_t at = rng() % uint32_t(expected.size());
            const uint32_t count = 1 + rng() % 3000;
            Bytes piece(count);
            uint32_t read = 0;
            SFileSetFilePointer(file, at, 0);
            ASSERT_TRUE(SFileReadFile(file, piece.data(), count, &read));
            ASSERT_EQ(read, std::min<uint32_t>(count, uint32_t(expected.size()) - at));
            EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + read, expected.begin() + at));
        }
        EXPECT_NE(System_Strova::GetDeltaData(file->get())->applied, nullptr);
        int32_t zero = 16;
        uint8_t scratch[16];
        EXPECT_TRUE(System_Strova::Read(file->get(), scratch, static_cast<int64_t>(expected.size()), &zero));
        EXPECT_EQ(zero, 0);
        SFileCloseFile(file);
    }
    // A plain file is no patch.
    HSFILERecord* plain = OpenFile("plain\\note.txt");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(Ostrel::Strova::GetPatchChainInfo(plain, nullptr, nullptr));
    SFileCloseFile(plain);
}

TEST_F(ArchiveDelta, CompletedPatchesAreReportedToTheCallback) {
    OpenAll();
    static std::vector<std::string> s_done;
    s_done.clear();
    Ostrel::Strova::SetPatchCompleteCallback(
        [](const void* data, uint64_t size, HSFILERecord* file, const Digest<16>& md5) {
            Digest<16> d;
            Ostrel::Util::MD5::Hash(d, data, static_cast<uint32_t>(size));
            s_done.push_back(std::string(file->get()->Name()) + (d == md5 ? " ok" : " bad"));
        });
    HSFILERecord* file = OpenFile("chain\\two.dat");
    Bytes out;
    ASSERT_TRUE(ReadAll(file, out));
    SFileCloseFile(file);
    EXPECT_EQ(s_done, std::vector<std::string>{"chain\\two.dat ok"});
}

TEST_F(ArchiveDelta, ALockedPatchFileMovesUnderItsOwnMutex) {
    OpenAll();
    HSFILERecord* file = OpenFile("chain\\two.dat", 0x20);
    ASSERT_NE(file, nullptr);
    Ostrel::Lock::Mutex* mutex = file->get()->lockMutex;
    ASSERT_NE(mutex, nullptr);
    Bytes out;
    ASSERT_TRUE(ReadAll(file, out));
    EXPECT_TRUE(out == Expected("chain\\two.dat"));
    EXPECT_EQ(file->get()->stack, System_Strova::FindIOStackManager(0x8412));
    EXPECT_EQ(file->get()->lockMutex, mutex);
    SFileCloseFile(file);
}

TEST_F(ArchiveDelta, AMissingSourceFailsTheOpenAndClearsSourceAvailable) {
    OpenAll();
    // Read at open: the open fails.
    ClearStack();
    EXPECT_EQ(OpenFile("chain\\orphan.dat", 0x2000), nullptr);
    EXPECT_TRUE(StackHas("OpenSrcFile - fail to open", 1006));
    // Read lazily: the open succeeds without I/O and the first read fails.
    HSFILERecord* file = OpenFile("chain\\orphan.dat");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->get()->deltaSourceAvailable, 1);
    Bytes out;
    EXPECT_FALSE(ReadAll(file, out));
    EXPECT_EQ(file->get()->deltaSourceAvailable, 0);
    EXPECT_FALSE(file->Repair());
    SFileCloseFile(file);

    // Without the base archive the top of a chain finds no deepest source either.
    for (uint64_t h : m_open) SFileCloseArchive(h);
    m_open.clear();
    OpenAll(0xFFFFFFFFu, 3);
    file = OpenFile("chain\\three.dat");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(ReadAll(file, out));
    EXPECT_EQ(file->get()->deltaSourceAvailable, 0);
    SFileCloseFile(file);
}

TEST_F(ArchiveDelta, AnArchiveOpenedForPatchDataReadsItAndReportsItsSize) {
    OpenAll(0x2000);
    for (const char* name : k_chained) {
        SCOPED_TRACE(name);
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '\\', '_');
        const int levels = m_model["files"][name]["levels"].get<int>();
        const Bytes patch = ReadBytes(Path("level" + std::to_string(levels) + ".sva." + flat + ".patch"));
        HSFILERecord* file = OpenFile(name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(SFileGetFileSize(file), static_cast<int64_t>(patch.size()));
        Bytes out;
        ASSERT_TRUE(ReadAll(file, out));
        EXPECT_TRUE(out == patch);
        // The open read the header: the MD5s are there for the chain's walkers.
        Digest<16> source, patched;
        EXPECT_TRUE(Ostrel::Strova::GetPatchChainInfo(file, &source, &patched));
        EXPECT_EQ(Lower(Hex(patched)), m_model["files"][name]["md5"].get<std::string>());
        SFileCloseFile(file);
    }
}

// Patch files whose stored bytes are changed in place, one case each.
TEST_F(ArchiveDelta, DamagedPatchFilesFailWithTheirReports) {
    struct Case {
        const char* what;
        size_t offset;  // from the patch file's first stored byte
        std::vector<uint8_t> bytes;
        const char* report;
        int code;
        bool opens;  // with 0x2000: whether the open itself passes
        int copyFrom = -1;  // bytes taken from this offset of the stored file instead
    };
    const Case cases[] = {
        {"flags word 0x80000001",
         4,
         {0x01, 0x00, 0x00, 0x80},
         "ReadAndInitializeMetadata - meta corrupted 0 -2147483647",
         131,
         false},
        {"third byte of the length", 2, {0x01}, "ReadAndInitializeMetadata - meta corrupted 1", 131, false},
        {"patch size 0", 8, {0, 0, 0, 0}, "AdjustHandleBlockEntry - m_deltaSize is 0", 87, false},
        {"patch data MD5", 12, {0xEE}, "PatchLevel - Read delta error 0", 104, true},
        // Header, "PTCH", the "MD5_" head, then the source MD5 copied over the patched one.
        {"equal source and patched MD5s", 68, std::vector<uint8_t>(16), "delta_open - error and close", 0, false, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The patch file of "chain\one.dat" in level1.sva, found through the archive's block table.
        const std::string path = Path("level1.sva");
        Bytes archive = ReadBytes(path);
        uint64_t h = 0;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 20, 0, &h));
        System_SFile::BLOCKENTRY entry{};
        ASSERT_EQ(System_SFile::GetFileBlockEntry(h, "chain\\one.dat", &entry, nullptr), 1);
        SFileCloseArchive(h);
        Bytes damaged = archive;
        std::vector<uint8_t> bytes = c.bytes;
        if (c.copyFrom >= 0) {
            std::copy_n(archive.begin() + entry.position + c.copyFrom, bytes.size(), bytes.begin());
        }
        std::copy(bytes.begin(), bytes.end(), damaged.begin() + entry.position + c.offset);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        }
        OpenAll();
        ClearStack();
        HSFILERecord* eager = OpenFile("chain\\one.dat", 0x2000);
        EXPECT_EQ(eager != nullptr, c.opens);
        Bytes out;
        if (eager) {
            EXPECT_FALSE(ReadAll(eager, out));
        }
        SFileCloseFile(eager);
        EXPECT_TRUE(StackHas(c.report, c.code)) << LastStackText();
        // Opened lazily, the first read fails the same way; a failed delta open leaves the stack of key 0.
        HSFILERecord* lazy = OpenFile("chain\\one.dat");
        ASSERT_NE(lazy, nullptr);
        EXPECT_FALSE(ReadAll(lazy, out));
        // A corrupt header keeps the metadata stack, so a later read tries again.
        if (c.code == 131) {
            EXPECT_EQ(lazy->get()->stack, System_Strova::FindIOStackManager(0x0202));
        } else if (!c.opens) {
            EXPECT_EQ(lazy->get()->stack, System_Strova::FindIOStackManager(0));
        }
        SFileCloseFile(lazy);
        for (uint64_t o : m_open) SFileCloseArchive(o);
        m_open.clear();
        std::ofstream restore(path, std::ios::binary | std::ios::trunc);
        restore.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    }
}

TEST_F(ArchiveDelta, ASignatureMismatchReportsOneArchiveLinePerLevel) {
    OpenAll();
    Ostrel::Strova::SetSignatureErrorCallback(Recorder);
    Ostrel::Strova::SetSignatureCheckMode(2);
    const Bytes expected = Expected("chain\\three.dat");
    Digest<16> wrong = Md5(expected);
    wrong.bytes[0] ^= 1;
    ASSERT_TRUE(Ostrel::Strova::SetFileSignature("chain\\three.dat", wrong));
    EXPECT_TRUE(Ostrel::Strova::IsFileSignatureChecked("chain\\three.dat"));
    ClearStack();
    EXPECT_FALSE(Ostrel::Strova::SetFileSignature("chain\\nowhere.dat", wrong));
    EXPECT_TRUE(StackHas("SetFileSignature - GetFileBlockEntry returns 0"));
    EXPECT_FALSE(Ostrel::Strova::IsFileSignatureChecked("chain\\nowhere.dat"));

    // Read in two pieces, so the check is no one-piece read and reports.
    for (int pass = 0; pass < 2; ++pass) {
        HSFILERecord* file = OpenFile("chain\\three.dat");
        ASSERT_NE(file, nullptr);
        Bytes out(expected.size());
        uint32_t read = 0;
        EXPECT_TRUE(SFileReadFile(file, out.data(), 1000, &read));
        EXPECT_FALSE(SFileReadFile(file, out.data() + 1000, uint32_t(out.size() - 1000), &read));
        SFileCloseFile(file);
        // The mark stays after a mismatch: every full read is checked and reported.
        EXPECT_TRUE(Ostrel::Strova::IsFileSignatureChecked("chain\\three.dat"));
    }
    ASSERT_EQ(s_reports.size(), 2u);
    EXPECT_EQ(s_reports[0].first, "chain\\three.dat");
    std::string want = Hex(Md5(expected)) + " " + std::to_string(expected.size()) + " ";
    EXPECT_EQ(s_reports[0].second.rfind(want, 0), 0u) << s_reports[0].second;
    const std::string& text = s_reports[0].second;
    for (char c : text.substr(0, 32)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    std::vector<std::string> lines;
    for (size_t at = text.find('\n') + 1; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const std::vector<std::string> levels = {Path("level3.sva"), Path("level2.sva"), Path("level1.sva"),
                                             Path("base.sva")};
    EXPECT_EQ(lines, levels);
}

TEST_F(ArchiveDelta, SignatureChecksOnArchiveFiles) {
    OpenAll();
    Ostrel::Strova::SetSignatureErrorCallback(Recorder);
    Ostrel::Strova::SetSignatureCheckMode(1);
    const char* name = "plain\\note.txt";
    Bytes content;
    {
        HSFILERecord* file = OpenFile(name);
        ASSERT_TRUE(ReadAll(file, content));
        SFileCloseFile(file);
    }
    Digest<16> wrong = Md5(content);
    wrong.bytes[15] ^= 0x80;
    ASSERT_TRUE(Ostrel::Strova::SetFileSignature(name, wrong));

    // One piece, unrepaired: no report, and the next read checks again.
    for (int pass = 0; pass < 2; ++pass) {
        HSFILERecord* file = OpenFile(name);
        Bytes out;
        EXPECT_FALSE(ReadAll(file, out));
        SFileCloseFile(file);
    }
    EXPECT_TRUE(s_reports.empty());
    EXPECT_TRUE(Ostrel::Strova::IsFileSignatureChecked(name));

    // Close halfway and reopen: the MD5 resumes, the rest completes the check, which passes.
    ASSERT_TRUE(Ostrel::Strova::SetFileSignature(name, Md5(content)));
    HSFILERecord* file = OpenFile(name);
    Bytes out(content.size());
    uint32_t read = 0;
    ASSERT_TRUE(SFileReadFile(file, out.data(), 600, &read));
    SFileCloseFile(file);
    EXPECT_TRUE(Ostrel::Strova::IsFileSignatureChecked(name));
    file = OpenFile(name);
    SFileSetFilePointer(file, 600, 0);
    ASSERT_TRUE(SFileReadFile(file, out.data() + 600, uint32_t(content.size() - 600), &read));
    SFileCloseFile(file);
    EXPECT_FALSE(Ostrel::Strova::IsFileSignatureChecked(name));
    EXPECT_TRUE(s_reports.empty());

    // Clearing every mark stops the checks.
    ASSERT_TRUE(Ostrel::Strova::SetFileSignature(name, wrong));
    Ostrel::Strova::ClearBlockTableMD5Checks();
    EXPECT_FALSE(Ostrel::Strova::IsFileSignatureChecked(name));
    file = OpenFile(name);
    EXPECT_TRUE(ReadAll(file, out));
    SFileCloseFile(file);
}

// Patch files written through the delta layer into archives made here.
class ArchiveDeltaWriting : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
        SFileEnableRawRead(false);
    }
    void TearDown() override {
        CloseAll();
        ArchiveDir::TearDown();
    }
    void CloseAll() {
        for (uint64_t h : m_open) SFileCloseArchive(h);
        m_open.clear();
    }
    uint64_t Create(const std::string& name, uint32_t chunk) {
        Ostrel::Strova::ArchiveOptions o;
        o.sectorSize = 4096;
        o.version3 = chunk ? 1 : 0;
        o.md5Frequency = chunk;
        uint64_t h = 0;
        EXPECT_TRUE(SFileCreateArchive(Path(name).c_str(), 0, 0, &h, &o)) << LastStackText();
        return h;
    }
    void Open(const std::string& name, uint32_t priority, uint32_t flags = 0) {
        uint64_t h = 0;
        ASSERT_TRUE(SFileOpenArchive(Path(name).c_str(), priority, flags, &h)) << name << " " << LastStackText();
        m_open.push_back(h);
    }
    Bytes MakePatch(const Bytes& src, const Bytes& dst, const std::string& options) {
        WriteBytes("src.bin", src);
        WriteBytes("dst.bin", dst);
        EXPECT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_patch.py make '" + Path("src.bin") + "' '" +
                      Path("dst.bin") + "' '" + Path("out.patch") + "' " + options),
                  0);
        return ReadBytes(Path("out.patch"));
    }
    void WriteBytes(const std::string& name, const Bytes& b) {
        std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Creates the file and writes it in pieces (0: one write); false at the first failure.
    static bool Put(uint64_t h, const char* name, const Bytes& data, uint32_t flags, size_t piece = 0) {
        HSFILERecord* f = nullptr;
        if (!SFileCreateFile(h, name, data.size(), flags, &f) || !f) return false;
        bool ok = true;
        if (!piece) piece = std::max<size_t>(data.size(), 1);
        for (size_t at = 0; ok && at < data.size(); at += piece) {
            ok = SFileWriteFile(f, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
        }
        SFileCloseFile(f);
        return ok;
    }
    static bool Get(const char* name, Bytes& out, uint32_t flags = 0) {
        HSFILERecord* f = nullptr;
        if (!SFileOpenFileEx(0, name, Digest<16>{}, flags, &f) || !f) return false;
        out.assign(static_cast<size_t>(std::max<int64_t>(SFileGetFileSize(f), 0)), 0);
        uint32_t read = 0;
        const bool ok = SFileReadFile(f, out.data(), static_cast<uint32_t>(out.size()), &read) && read == out.size();
        SFileCloseFile(f);
        return ok;
    }
    // Runs of repeats and noise; each version changes about a tenth of it and grows a little.
    static Bytes Version(uint32_t seed, size_t size, const Bytes* from = nullptr) {
        std::mt19937 g(seed);
        Bytes b = from ? *from : Bytes(size);
        if (!from) {
            for (size_t i = 0; i < size; ++i) b[i] = (i / 64) % 3 ? uint8_t('a' + (i / 64) % 7) : uint8_t(g());
            return b;
        }
        for (size_t k = 0; k < b.size() / 10; ++k) b[g() % b.size()] = uint8_t(g());
        b.insert(b.begin() + static_cast<long>(g() % b.size()), 300, uint8_t(g()));
        return b;
    }

    std::vector<uint64_t> m_open;
};

// Chains of two written levels over a written source, read whole and in pieces after reopening;
// the stored layout checked from the archive file's bytes.
TEST_F(ArchiveDeltaWriting, WrittenPatchFilesReadBackAsThePatchedResult) {
    struct Case {
        const char* what;
        uint32_t chunk;
        uint32_t flags;
        size_t piece;
        const char* options;
    };
    const Case cases[] = {
        {"plain, one write", 0, 0x100000, 0, "--xfrm BSD0"},
        {"sectored, in pieces, leading chunk", 0, 0x100200, 1000, "--xfrm BSDP --lead"},
        {"chunk MD5s, plain, in pieces", 4096, 0x100000, 777, "--xfrm BSD0"},
        {"chunk MD5s, sectored, leading chunk", 4096, 0x100200, 0, "--xfrm BSDP --lead"},
    };
    const char* name = "data\\file.bin";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(n++);
        const Bytes src = Version(n, 60000), mid = Version(n + 10, 0, &src), dst = Version(n + 20, 0, &mid);
        const Bytes patches[2] = {MakePatch(src, mid, c.options), MakePatch(mid, dst, c.options)};
        uint64_t h = Create("base" + tag + ".sva", c.chunk);
        ASSERT_TRUE(Put(h, name, src, 0x200));
        ASSERT_TRUE(SFileCloseArchive(h));
        for (int level = 0; level < 2; ++level) {
            h = Create("level" + std::to_string(level + 1) + "_" + tag + ".sva", c.chunk);
            ASSERT_TRUE(Put(h, name, patches[level], c.flags, c.piece)) << LastStackText();
            ASSERT_TRUE(SFileCloseArchive(h));
        }

        // The first level's stored bytes: header, patch data, then one MD5 per chunk of both.
        const std::string level1 = "level1_" + tag + ".sva";
        Open(level1, 10);
        System_SFile::BLOCKENTRY entry{};
        ASSERT_EQ(System_SFile::GetFileBlockEntry(m_open[0], name, &entry, nullptr), 1);
        CloseAll();
        const Bytes file = ReadBytes(Path(level1));
        EXPECT_EQ(entry.fileSize, mid.size());
        EXPECT_TRUE(entry.isDelta);
        EXPECT_EQ(std::memcmp(entry.md5, Md5(mid).bytes, 16), 0);
        ASSERT_LE(entry.position + entry.compressedSize, file.size());
        const uint8_t* stored = file.data() + entry.position;
        const uint32_t head[3] = {28, 0x80000000u, uint32_t(patches[0].size())};
        EXPECT_EQ(std::memcmp(stored, head, 12), 0);
        EXPECT_EQ(std::memcmp(stored + 12, Md5(patches[0]).bytes, 16), 0);
        if (!(c.flags & 0x200)) {
            EXPECT_EQ(entry.compressedSize, patches[0].size() + 28);
            EXPECT_TRUE(std::equal(patches[0].begin(), patches[0].end(), stored + 28));
        }
        if (c.chunk) {
            const uint64_t chunks = (entry.compressedSize + c.chunk - 1) / c.chunk;
            ASSERT_LE(entry.position + entry.compressedSize + 16 * chunks, file.size());
            for (uint64_t i = 0; i < chunks; ++i) {
                const uint64_t length = std::min<uint64_t>(c.chunk, entry.compressedSize - i * c.chunk);
                Digest<16> d;
                Ostrel::Util::MD5::Hash(d, stored + i * c.chunk, static_cast<uint32_t>(length));
                EXPECT_EQ(std::memcmp(stored + entry.compressedSize + 16 * i, d.bytes, 16), 0) << i;
            }
        }

        // One level, then both; an archive opened for patch data reads the patch itself.
        Open("base" + tag + ".sva", 10);
        Open(level1, 20);
        Bytes got;
        ClearStack();
        ASSERT_TRUE(Get(name, got)) << WholeStack();
        EXPECT_TRUE(got == mid);
        Open("level2_" + tag + ".sva", 30);
        ASSERT_TRUE(Get(name, got)) << LastStackText();
        EXPECT_TRUE(got == dst);
        HSFILERecord* f = nullptr;
        ASSERT_TRUE(SFileOpenFileEx(0, name, Digest<16>{}, 0, &f));
        std::mt19937 g(n);
        for (int round = 0; round < 20; ++round) {
            const uint32_t at = g() % uint32_t(dst.size()), count = 1 + g() % 5000;
            Bytes piece(count);
            uint32_t read = 0;
            SFileSetFilePointer(f, at, 0);
            ASSERT_TRUE(SFileReadFile(f, piece.data(), count, &read));
            ASSERT_EQ(read, std::min<uint32_t>(count, uint32_t(dst.size()) - at));
            EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + read, dst.begin() + at));
        }
        SFileCloseFile(f);
        CloseAll();
        Open("level2_" + tag + ".sva", 30, 0x2000);
        ASSERT_TRUE(Get(name, got)) << LastStackText();
        EXPECT_TRUE(got == patches[1]);
        CloseAll();
    }
}

// A first write without the leading chunks the layer needs fails and takes no space.
TEST_F(ArchiveDeltaWriting, AFirstWriteWithoutItsChunksFails) {
    const Bytes src = Version(1, 5000), dst = Version(2, 0, &src);
    const Bytes chunked = MakePatch(src, dst, "--xfrm BSD0");
    // "PTCH" (16 bytes), then the "MD5_" chunk (40), then "XFRM".
    Bytes noMd5(chunked.begin(), chunked.begin() + 16);
    noMd5.insert(noMd5.end(), chunked.begin() + 56, chunked.end());
    Bytes zeroSize = {'N', 'O', 'T', 'E', 0, 0, 0, 0};
    zeroSize.insert(zeroSize.end(), chunked.begin(), chunked.end());
    const struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"old 24-byte form", MakePatch(src, dst, "--form old --xfrm BSD0")},
        {"no MD5_ chunk", noMd5},
        {"7 bytes", Bytes(chunked.begin(), chunked.begin() + 7)},
        {"MD5_ chunk cut short", Bytes(chunked.begin(), chunked.begin() + 50)},
        {"a chunk of size 0 first", zeroSize},
    };
    uint64_t h = Create("bad.sva", 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t end = archivetest::Record(h)->nextFreePosition;
        EXPECT_FALSE(Put(h, ("bad\\" + std::to_string(n++)).c_str(), c.bytes, 0x100000));
        EXPECT_EQ(archivetest::Record(h)->nextFreePosition, end);
    }
    // The same patch in its chunked form goes in.
    EXPECT_TRUE(Put(h, "bad\\patch.bin", chunked, 0x100000));
    ASSERT_TRUE(SFileCloseArchive(h));
    Open("bad.sva", 10);
    EXPECT_TRUE(SFileCheckArchiveTables(m_open[0]));
}

// Another file written while a patch file is still being written lands behind all of the patch
// file's room: the rest of a patch written in pieces, or a sectored writer's tables, never overrun it.
TEST_F(ArchiveDeltaWriting, AFileWrittenMeanwhileKeepsClearOfThePatchFile) {
    const Bytes src = Version(5, 4000), dst = Version(6, 0, &src);
    const Bytes real = MakePatch(src, dst, "--xfrm BSD0");
    // The real patch's "PTCH" and "MD5_" chunks, then a transform of noise that does not compress.
    Bytes patch(real.begin(), real.begin() + 56);
    std::mt19937 g(9);
    for (int i = 0; i < 30000; ++i) patch.push_back(uint8_t(g()));
    const Bytes other = Version(7, 20000);
    const struct Case {
        const char* what;
        uint32_t flags;
        size_t first;  // bytes of the first write
    } cases[] = {{"plain, in two pieces", 0x100000, 100}, {"sectored, one write", 0x100200, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(Path("meanwhile.sva").c_str());
        uint64_t h = Create("meanwhile.sva", 0);
        HSFILERecord* f = nullptr;
        ASSERT_TRUE(SFileCreateFile(h, "p\\patch.bin", patch.size(), c.flags, &f));
        const size_t first = c.first ? c.first : patch.size();
        ASSERT_TRUE(SFileWriteFile(f, patch.data(), uint32_t(first)));
        ASSERT_TRUE(Put(h, "p\\other.bin", other, 0));
        if (first < patch.size()) {
            ASSERT_TRUE(SFileWriteFile(f, patch.data() + first, uint32_t(patch.size() - first)));
        }
        SFileCloseFile(f);
        ASSERT_TRUE(SFileCloseArchive(h));
        Open("meanwhile.sva", 10, 0x2000);
        Bytes got;
        ASSERT_TRUE(Get("p\\patch.bin", got)) << WholeStack();
        EXPECT_TRUE(got == patch);
        ASSERT_TRUE(Get("p\\other.bin", got));
        EXPECT_TRUE(got == other);
        CloseAll();
    }
}

// A patch file closed before all its patch data came is no patch file: it does not read, and the
// archive around it stays sound.
TEST_F(ArchiveDeltaWriting, APatchFileClosedShortIsNotFinished) {
    const Bytes src = Version(10, 30000), dst = Version(11, 0, &src);
    const Bytes patch = MakePatch(src, dst, "--xfrm BSD0");
    for (uint32_t flags : {0x100000u, 0x100200u}) {
        SCOPED_TRACE(flags);
        std::remove(Path("short.sva").c_str());
        uint64_t h = Create("short.sva", 0);
        ASSERT_TRUE(Put(h, "s\\source.bin", src, 0x200));
        HSFILERecord* f = nullptr;
        ASSERT_TRUE(SFileCreateFile(h, "s\\patch.bin", patch.size(), flags, &f));
        ASSERT_TRUE(SFileWriteFile(f, patch.data(), uint32_t(patch.size() - 5000)));
        SFileCloseFile(f);
        ASSERT_TRUE(Put(h, "s\\after.bin", dst, 0x200));
        ASSERT_TRUE(SFileCloseArchive(h));
        Open("short.sva", 10);
        EXPECT_TRUE(SFileCheckArchiveTables(m_open[0]));
        Bytes got;
        EXPECT_FALSE(Get("s\\patch.bin", got));
        ASSERT_TRUE(Get("s\\source.bin", got));
        EXPECT_TRUE(got == src);
        ASSERT_TRUE(Get("s\\after.bin", got));
        EXPECT_TRUE(got == dst);
        CloseAll();
    }
}

// A header that cannot be written at close leaves no patch file, and the layers below still close:
// the chunk MD5 side handle and the archive's references go (the leak check sees them otherwise).
TEST_F(ArchiveDeltaWriting, AFailedHeaderWriteStillClosesTheLayersBelow) {
    const Bytes src = Version(8, 4000), dst = Version(9, 0, &src);
    const Bytes patch = MakePatch(src, dst, "--xfrm BSD0");
    uint64_t h = Create("failing.sva", 1024);
    HSFILERecord* f = nullptr;
    ASSERT_TRUE(SFileCreateFile(h, "p\\patch.bin", patch.size(), 0x100000, &f));
    ASSERT_TRUE(SFileWriteFile(f, patch.data(), uint32_t(patch.size())));
    {
        faultlayer::Fault fault(System_File::Stacked::kWriteP, "failing.sva");
        SFileCloseFile(f);
    }
    ASSERT_TRUE(SFileCloseArchive(h));
    Open("failing.sva", 10, 0x2000);
    Bytes got;
    EXPECT_FALSE(Get("p\\patch.bin", got));
}

// A source large enough to be checked on a second thread while the patch data is read: intact it
// reads as the patched file; a damaged source or patch fails with its report, after the thread is done.
TEST_F(ArchiveDeltaWriting, LargeSourcesAreCheckedBesideThePatchRead) {
    ASSERT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_chain.py bench '" + Path("") + "' 5"), 0);
    const char* name = "bench\\big.dat";
    const struct Case {
        const char* what;
        const char* archive;  // whose file gets a byte flipped, or null
        size_t offset;
        const char* report;
    } cases[] = {
        {"intact", nullptr, 0, nullptr},
        {"source byte flipped", "bench_base.sva", 3 << 20, "ReadSource - Read source error"},
        {"patch byte flipped", "bench_top.sva", 28 + 4000, "PatchLevel - Read delta error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes original;
        if (c.archive) {
            Open(c.archive, 10);
            System_SFile::BLOCKENTRY entry{};
            ASSERT_EQ(System_SFile::GetFileBlockEntry(m_open[0], name, &entry, nullptr), 1);
            CloseAll();
            original = ReadBytes(Path(c.archive));
            Bytes damaged = original;
            damaged[entry.position + c.offset] ^= 0x01;
            WriteBytes(c.archive, damaged);
        }
        Open("bench_base.sva", 10);
        Open("bench_top.sva", 20);
        ClearStack();
        HSFILERecord* f = nullptr;
        ASSERT_TRUE(SFileOpenFileEx(0, name, Digest<16>{}, 0, &f));
        Bytes got(static_cast<size_t>(SFileGetFileSize(f)));
        EXPECT_EQ(got.size(), 5u << 20);
        uint32_t read = 0;
        const bool ok = SFileReadFile(f, got.data(), uint32_t(got.size()), &read);
        EXPECT_EQ(ok, c.report == nullptr) << WholeStack();
        if (ok) {
            Digest<16> patched;
            ASSERT_TRUE(Ostrel::Strova::GetPatchChainInfo(f, nullptr, &patched));
            EXPECT_EQ(Md5(got), patched);
        } else {
            EXPECT_TRUE(StackHas(c.report, 104)) << WholeStack();
        }
        SFileCloseFile(f);
        CloseAll();
        if (c.archive) WriteBytes(c.archive, original);
    }
}

// A byte flipped in the stored patch data or its header: chunk MD5s catch it even where the delta
// layer's own checks do not look (an archive opened for patch data).
TEST_F(ArchiveDeltaWriting, AFlippedByteIsCaughtByTheChunkChecks) {
    const Bytes src = Version(3, 20000), dst = Version(4, 0, &src);
    const Bytes patch = MakePatch(src, dst, "--xfrm BSD0");
    const char* name = "data\\file.bin";
    for (uint32_t chunk : {0u, 1024u}) {
        for (size_t offset : {size_t(20), size_t(28 + 10)}) {
            SCOPED_TRACE(std::to_string(chunk) + " at " + std::to_string(offset));
            std::remove(Path("src.sva").c_str());
            std::remove(Path("patch.sva").c_str());
            uint64_t h = Create("src.sva", chunk);
            ASSERT_TRUE(Put(h, name, src, 0x200));
            ASSERT_TRUE(SFileCloseArchive(h));
            h = Create("patch.sva", chunk);
            ASSERT_TRUE(Put(h, name, patch, 0x100000));
            ASSERT_TRUE(SFileCloseArchive(h));
            Open("patch.sva", 20);
            System_SFile::BLOCKENTRY entry{};
            ASSERT_EQ(System_SFile::GetFileBlockEntry(m_open[0], name, &entry, nullptr), 1);
            CloseAll();
            Bytes file = ReadBytes(Path("patch.sva"));
            file[entry.position + offset] ^= 0x40;
            WriteBytes("patch.sva", file);

            ClearStack();
            Open("patch.sva", 20, 0x2000);
            Bytes got;
            const bool raw = Get(name, got);
            if (chunk) {
                EXPECT_FALSE(raw);
                EXPECT_TRUE(StackHas("ValidateBlock - ValidateBlock fail", 1006)) << LastStackText();
            } else {
                // Without chunk MD5s the patch data reads as stored.
                EXPECT_TRUE(raw);
                if (offset >= 28) {
                    EXPECT_EQ(got[offset - 28], patch[offset - 28] ^ 0x40);
                }
            }
            CloseAll();
            Open("src.sva", 10);
            Open("patch.sva", 20);
            EXPECT_FALSE(Get(name, got));
            CloseAll();
        }
    }
    // Undamaged, the chunk-checked patch file reads as the patched result.
    std::remove(Path("patch.sva").c_str());
    uint64_t h = Create("patch.sva", 1024);
    ASSERT_TRUE(Put(h, name, patch, 0x100000));
    ASSERT_TRUE(SFileCloseArchive(h));
    Open("src.sva", 10);
    Open("patch.sva", 20);
    Bytes got;
    ASSERT_TRUE(Get(name, got)) << LastStackText();
    EXPECT_TRUE(got == dst);
}

}  // namespace
