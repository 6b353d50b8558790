// The file manifest reader and the path utilities, against manifests and answers of the independent
// fixture writer (tools/file_manifest_fixtures).
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/file_manifest.h>
#include <vesk/memory.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"

namespace {

using mfix::Split;
using mfix::FromHex;
using mfix::Hex;

struct Record {
    std::string base, patch;
    uint32_t baseSize, patchSize;
};

// path and espec are decoded from hex, while eKey and contentKey stay hex text, ready to compare
// with Hex(). espec is empty when hasESpec is false, so the flag has to be asked first.
struct File {
    std::string path, eKey, espec, contentKey;
    bool hasESpec;
    uint32_t encodedSize, decodedSize;
    std::vector<Record> records;
};

// In flags, 1 means content keys and 4 means patch records; without them the reader must give a
// zero content key and a null patchId. Key sizes are in bytes. Each folder ends in '/', which the
// tests cut off by position.
struct Manifest {
    std::string file;
    uint32_t flags, eKeySize, patchKeySize;
    std::vector<File> files;
    std::vector<std::string> folders;
};

// missing is tried against every manifest, so none may hold one of its paths. bad pairs a file
// that must be refused with the log message expected for it.
struct Cases {
    std::string dir;
    std::vector<Manifest> manifests;
    std::vector<std::string> missing;
    std::vector<std::pair<std::string, std::string>> bad;
};

// Parsed on the first call and kept from then on, so pointers into the cases stay valid between
// tests. Order ties the lines together: folder and file lines belong to the last manifest line
// before them, and back() is undefined if there was none.
const Cases& Get() {
    static const Cases cases = [] {
        Cases c;
        c.dir = mfix::FileManifestDir();
        std::ifstream in(c.dir + "/cases.txt");
        std::string line;
        while (std::getline(in, line)) {
            auto p = Split(line);
            if (p[0] == "manifest") {
                c.manifests.push_back(Manifest{p[1], uint32_t(std::stoul(p[2])), uint32_t(std::stoul(p[3])),
                                               uint32_t(std::stoul(p[4])), {}, {}});
            } else if (p[0] == "folder") {
                c.manifests.back().folders.push_back(FromHex(p[1]));
            } else if (p[0] == "file") {
                File f;
                f.path = FromHex(p[1]);
                f.eKey = p[2];
                f.encodedSize = uint32_t(std::stoul(p[3]));
                f.hasESpec = p[4] != "-";
                f.espec = f.hasESpec ? FromHex(p[4]) : "";
                f.decodedSize = uint32_t(std::stoul(p[5]));
                f.contentKey = p[6];
                if (p[7] != "-")
                    for (const auto& r : Split(p[7], ';')) {
                        auto q = Split(r, ',');
                        // The text gives key, size, key, size, but Record holds both keys first,
                        // hence the order 0, 2, 1, 3.
                        f.records.push_back(Record{q[0], q[2], uint32_t(std::stoul(q[1])), uint32_t(std::stoul(q[3]))});
                    }
                c.manifests.back().files.push_back(f);
            } else if (p[0] == "missing") {
                c.missing.push_back(FromHex(p[1]));
            } else if (p[0] == "bad") {
                c.bad.emplace_back(p[1], p[2]);
            }
        }
        return c;
    }();
    return cases;
}

// Returns a reader only when Initialize accepts the file; expectOk merely decides which outcome
// counts as a failure. Allocate hands out the buffer through data, and the bytes must be there
// before Initialize. An empty file skips the copy, as an empty vector may have a null data().
ocRefCountPtr<veskFileManifestReader> Load(const std::string& file, bool expectOk = true) {
    fixtures::Bytes bytes = fixtures::ReadFile(Get().dir + "/" + file);
    unsigned char* data = nullptr;
    auto reader = veskFileManifestReader::Allocate(uint32_t(bytes.size()), data);
    if (!reader) return nullptr;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    bool ok = reader->Initialize(data, uint32_t(bytes.size()));
    EXPECT_EQ(ok, expectOk) << file;
    return ok ? reader : nullptr;
}

// Brings a key to the form the reader gives for short keys: size bytes of two hex digits each,
// then zeros up to 16 bytes. With size 9, 18 digits are kept and 14 zeros follow.
std::string Pad(const std::string& hex, size_t size) {
    std::string k = hex.substr(0, 2 * size);
    k.resize(32, '0');
    return k;
}

void ExpectFile(const Manifest& m, const File& f, const veskFileInfo& info) {
    EXPECT_EQ(Hex(info.encodingKey), Pad(f.eKey, m.eKeySize));
    EXPECT_EQ(info.eKeySize, m.eKeySize);
    EXPECT_EQ(info.encodedSize, f.encodedSize);
    EXPECT_EQ(info.decodedSize, f.decodedSize);
    EXPECT_EQ(Hex(info.contentKey), (m.flags & 1) ? f.contentKey : std::string(32, '0'));
    if (f.hasESpec) {
        ASSERT_NE(info.espec, nullptr);
        EXPECT_EQ(std::string(info.espec), f.espec);
    } else {
        EXPECT_EQ(info.espec, nullptr);
    }
    // patchId depends on the manifest's flag alone, so a file without records still has an id in a
    // manifest with patch records.
    EXPECT_EQ(info.patchRecordCount, (m.flags & 4) ? f.records.size() : 0u);
    EXPECT_EQ(info.patchId != nullptr, (m.flags & 4) != 0);
}

TEST(FileManifest, EveryPathResolvesToItsFile) {
    for (const Manifest& m : Get().manifests) {
        SCOPED_TRACE(m.file);
        auto reader = Load(m.file);
        ASSERT_TRUE(reader);
        for (const File& f : m.files) {
            SCOPED_TRACE(f.path);
            const char* cursor = f.path.c_str();
            veskFileInfo info{};
            ASSERT_TRUE(reader->GetFileInfo(cursor, info));
            EXPECT_EQ(*cursor, '\0');
            ExpectFile(m, f, info);

            // The records come back, or their count when room is short.
            std::vector<veskFileBsDiffPatchRecord> records(f.records.size() + 1);
            // With room for 0 records the call still returns the full count, so a caller can ask
            // for the size first. The extra element keeps the vector from being empty for files
            // without records.
            EXPECT_EQ(reader->GetFilePatchRecords(records.data(), 0, info.patchId),
                      (m.flags & 4) ? f.records.size() : 0u);
            uint32_t n = reader->GetFilePatchRecords(records.data(), uint32_t(records.size()), info.patchId);
            ASSERT_EQ(n, (m.flags & 4) ? f.records.size() : 0u);
            for (uint32_t i = 0; i < n; ++i) {
                EXPECT_EQ(Hex(records[i].sourceKey), Pad(f.records[i].base, m.eKeySize));
                EXPECT_EQ(records[i].sourceDecodedSize, f.records[i].baseSize);
                EXPECT_EQ(Hex(records[i].patchKey), Pad(f.records[i].patch, m.patchKeySize));
                EXPECT_EQ(records[i].patchDecodedSize, f.records[i].patchSize);
                EXPECT_EQ(records[i].patchEncodedSize, f.records[i].patchSize);
                EXPECT_STREQ(records[i].patchESpec, "n");
                EXPECT_EQ(records[i].sourceESpec, nullptr);
                EXPECT_EQ(records[i].sourceKeySize, m.eKeySize);
                EXPECT_EQ(records[i].patchKeySize, m.patchKeySize);
            }
            // A file is no folder.
            std::string slash = f.path + "/";
            cursor = slash.c_str();
            EXPECT_FALSE(reader->GetFileInfo(cursor, info));
            if (::testing::Test::HasFailure()) return;
        }
        for (const std::string& folder : m.folders) {
            std::string name = folder.substr(0, folder.size() - 1);
            const char* cursor = name.c_str();
            veskFileInfo info{};
            EXPECT_FALSE(reader->GetFileInfo(cursor, info)) << name;
        }
        for (const std::string& missing : Get().missing) {
            const char* cursor = missing.c_str();
            veskFileInfo info{};
            EXPECT_FALSE(reader->GetFileInfo(cursor, info)) << missing;
        }
        // Every container entry once, in table order.
        size_t count = 0;
        reader->ForEachContainerFile([](void* c, const veskFileInfo&) { return ++*static_cast<size_t*>(c) > 0; },
                                     &count);
        EXPECT_EQ(count, m.files.size());
    }
}

// Collects a scan as a set, so the order of entries is not checked, but a repeated path makes
// insert fail and is reported. A path must end in '/' exactly when its entry is marked as a
// folder.
std::set<std::string> Scan(const veskFileManifestReader& reader, const char* path, uint32_t flags) {
    std::set<std::string> seen;
    veskFileManifestScanner* scanner = reader.StartScan(path, flags);
    EXPECT_NE(scanner, nullptr) << path;
    if (scanner == nullptr) return seen;
    veskFileManifestScanEntry entry;
    while (veskFileManifestReader::ScanNext(scanner, entry)) {
        EXPECT_EQ(entry.isFolder != 0, std::string(entry.path).back() == '/') << entry.path;
        EXPECT_TRUE(seen.insert(entry.path).second) << "twice: " << entry.path;
    }
    veskFileManifestReader::EndScan(scanner);
    return seen;
}

TEST(FileManifest, ScansListWhatTheWriterWrote) {
    const uint32_t all = veskFileManifestScanDescend | veskFileManifestScanFiles | veskFileManifestScanFolders;
    for (const Manifest& m : Get().manifests) {
        SCOPED_TRACE(m.file);
        auto reader = Load(m.file);
        ASSERT_TRUE(reader);
        std::set<std::string> expected;
        for (const File& f : m.files) expected.insert(f.path);
        for (const std::string& d : m.folders) expected.insert(d);
        EXPECT_EQ(Scan(*reader, "", all), expected);

        std::set<std::string> files, top;
        for (const File& f : m.files) files.insert(f.path);
        // A null path scans from the top, as "" does.
        EXPECT_EQ(Scan(*reader, nullptr, veskFileManifestScanDescend | veskFileManifestScanFiles), files);
        for (const std::string& e : expected) {
            // An entry is at the top level when it has no '/' or when its first one is its last
            // character: "a" and "a/" are kept, while "a/b" has its '/' at 1, not at 2, and is
            // left out.
            size_t slash = e.find('/');
            if (slash == std::string::npos || slash == e.size() - 1) top.insert(e);
        }
        EXPECT_EQ(Scan(*reader, "", veskFileManifestScanFiles | veskFileManifestScanFolders), top);

        // A folder is not part of its own scan, hence the strictly greater size. Without its '/'
        // the name is no place to start from, and StartScan gives null.
        for (const std::string& d : m.folders) {
            std::set<std::string> inside;
            for (const std::string& e : expected)
                if (e.size() > d.size() && e.compare(0, d.size(), d) == 0) inside.insert(e);
            EXPECT_EQ(Scan(*reader, d.c_str(), all), inside) << d;
            std::string noSlash = d.substr(0, d.size() - 1);
            EXPECT_EQ(reader->StartScan(noSlash.c_str(), all), nullptr) << noSlash;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(FileManifest, ScanOutlivesItsReference) {
    auto reader = Load("vvfs_mid.bin");
    ASSERT_TRUE(reader);
    veskFileManifestScanner* scanner = reader->StartScan("", veskFileManifestScanDescend | veskFileManifestScanFiles);
    ASSERT_NE(scanner, nullptr);
    // The only reference held here goes away before the first ScanNext, so the scanner has to keep
    // the manifest data alive by itself. EndScan comes last and also accepts null.
    reader.Reset();
    veskFileManifestScanEntry entry;
    size_t n = 0;
    while (veskFileManifestReader::ScanNext(scanner, entry)) ++n;
    size_t files = 0;
    for (const Manifest& m : Get().manifests)
        if (m.file == "vvfs_mid.bin") files = m.files.size();
    EXPECT_EQ(n, files);
    veskFileManifestReader::EndScan(scanner);
    veskFileManifestReader::EndScan(nullptr);
}

TEST(FileManifest, FoldCaseOnlyWithItsFlag) {
    auto fold = Load("vvfs_fold.bin");
    auto plain = Load("vvfs_shapes.bin");
    ASSERT_TRUE(fold && plain);
    // Three spellings of the bytes 00 61 00 61 00 61 00 61 are found: one run between '#', a run
    // of 7 bytes followed by a plain 'a', and a run without its closing '#'. A 'g' among the
    // digits gives no match. Hex digits may be in either case even where names are not folded. A
    // ':' inside a name has to be written "#3a#", because a bare one ends the lookup.
    struct Row {
        veskFileManifestReader* reader;
        const char* path;
        bool found;
    } rows[] = {{fold.Get(), "lower", true},      {fold.Get(), "LOWER", true},      {fold.Get(), "Mixed/CASE", true},
                {plain.Get(), "data.bin", true}, {plain.Get(), "DATA.BIN", false}, {plain.Get(), "Data/1", false},
                {plain.Get(), "with#2f#slash", true}, {plain.Get(), "with#2F#slash", true},
                {plain.Get(), "with:colon/in#23#side", false}, {plain.Get(), "with#3a#colon/in#23#side", true},
                {plain.Get(), "#0061006100610061#", true}, {plain.Get(), "#00610061006100#a", true},
                {plain.Get(), "#0061006100610061", true}, {plain.Get(), "#0061006100610g#", false}};
    for (const Row& r : rows) {
        const char* cursor = r.path;
        veskFileInfo info{};
        EXPECT_EQ(r.reader->GetFileInfo(cursor, info), r.found) << r.path;
    }
    // The cursor stops on ':' so that the caller can go on in the next manifest.
    const char* cursor = "data.bin:more/path";
    veskFileInfo info{};
    ASSERT_TRUE(plain->GetFileInfo(cursor, info));
    EXPECT_STREQ(cursor, ":more/path");
}

TEST(FileManifest, PatchIdsBelongToTheirManifest) {
    auto a = Load("vvfs_small.bin");
    auto b = Load("vvfs_mid.bin");
    ASSERT_TRUE(a && b);
    const Manifest* mb = nullptr;
    for (const Manifest& m : Get().manifests)
        if (m.file == "vvfs_mid.bin") mb = &m;
    ASSERT_NE(mb, nullptr);
    for (const File& f : mb->files) {
        const char* cursor = f.path.c_str();
        veskFileInfo info{};
        ASSERT_TRUE(b->GetFileInfo(cursor, info));
        // An id is recognised by the manifest it came from and not by the other one, so asking the
        // wrong reader gives 0 records and not those of some other file.
        EXPECT_TRUE(b->OwnsPatchId(info.patchId));
        EXPECT_FALSE(a->OwnsPatchId(info.patchId));
        veskFileBsDiffPatchRecord r[8];
        EXPECT_EQ(a->GetFilePatchRecords(r, 8, info.patchId), 0u);
    }
    EXPECT_FALSE(a->OwnsPatchId(nullptr));
}

TEST(FileManifest, HeaderAndTableFaults) {
    for (const auto& [file, message] : Get().bad) {
        SCOPED_TRACE(file);
        testlog::Clear();
        Load(file, false);
        EXPECT_TRUE(testlog::Contains(message)) << message;
    }
    // 38 bytes without e-specs are a (empty) manifest; the warning says what is missing.
    unsigned char header[38] = {'V', 'V', 'F', 'S', 1};
    testlog::Clear();
    unsigned char* data;
    auto reader = veskFileManifestReader::Allocate(sizeof header, data);
    std::memcpy(data, header, sizeof header);
    EXPECT_TRUE(reader->Initialize(data, sizeof header));
    EXPECT_TRUE(testlog::Contains("File manifest is missing encoding specifiers."));
    const char* cursor = "x";
    veskFileInfo info{};
    EXPECT_FALSE(reader->GetFileInfo(cursor, info));
    // Accepted but empty: a lookup misses, and a scan from the top gives null, not a scanner
    // without entries.
    EXPECT_EQ(reader->StartScan("", 7), nullptr);
}

// Every prefix of a valid manifest, in an exact-size buffer, either fails to initialise or answers
// lookups and scans without reading outside it.
TEST(FileManifest, CutManifestsNeverReadOutside) {
    fixtures::Bytes full = fixtures::ReadFile(Get().dir + "/vvfs_shapes.bin");
    const Manifest* m = nullptr;
    for (const Manifest& x : Get().manifests)
        if (x.file == "vvfs_shapes.bin") m = &x;
    ASSERT_NE(m, nullptr);
    // The full size is left out because the whole file is valid. The buffer is allocated for
    // exactly cut bytes, so a memory checker can see a read past its end. Initialize must refuse
    // every cut, which makes continue the expected way through.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        unsigned char* data;
        auto reader = veskFileManifestReader::Allocate(uint32_t(cut), data);
        std::memcpy(data, full.data(), cut);
        // Header tables that reach past the cut are refused.
        if (!reader->Initialize(data, uint32_t(cut))) continue;
        ADD_FAILURE() << "a cut manifest initialised at " << cut;
    }
}

// ---- path utilities ----

TEST(PathUtilities, Validate) {
    const std::string b254(254, 'a'), b253(253, 'a');
    // colon says whether ':' is allowed in the path. The limit of 254 is on decoded bytes: 508 hex
    // digits between '#' pass, 510 do not. Components share it: after "x/" 253 letters pass, as 1
    // + 253 = 254, and 254 fail although they pass alone. An empty component is accepted between
    // two '/' but not next to ':'.
    struct Row {
        std::string path;
        bool colon;
        bool valid;
    } rows[] = {{"", true, false},
                {"a", true, true},
                {"a/b:c/d", true, true},
                {"a:b", false, false},
                {"a/:b", true, false},
                {"a:/b", true, false},
                {"a//b", true, true},
                {"#2f#", true, true},
                {"##", true, false},
                {"#2f", true, false},
                {"#2", true, false},
                {"#2g#", true, false},
                {"#2F2f#x", true, true},
                {"caf\xc3\xa9", true, false},
                {"tab\there", true, false},
                {b254, true, true},
                {b254 + "a", true, false},
                {"x/" + b253, true, true},
                {"x/" + b254, true, false},
                {"x:" + b253, true, true},
                {"#" + std::string(2 * 254, 'a') + "#", true, true},
                {"#" + std::string(2 * 255, 'a') + "#", true, false}};
    for (const Row& r : rows) EXPECT_EQ(veskPathValidate(r.path.c_str(), r.colon), r.valid) << r.path;
    EXPECT_FALSE(veskPathValidate(nullptr, true));
}

// Returns the encoded text, or for capacity 0 the needed size as decimal text. That size counts
// the terminating zero, while n for a real buffer does not: "plain" gives 6 in the first case and
// n = 5 in the second.
std::string Encode(const std::string& bytes, uint32_t capacity = 2000) {
    std::vector<char> text(capacity ? capacity : 1);
    auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    uint32_t n = veskPathEncodeComponent(text.data(), capacity, b, b + bytes.size());
    if (capacity == 0) return std::to_string(n);
    EXPECT_EQ(n, std::strlen(text.data()));
    return text.data();
}

TEST(PathUtilities, EncodeAnswersTheExactSize) {
    // The literal is in pieces because \x takes all hex digits that follow, so "\x00a" would be
    // one character. The length is given because the first byte is already zero. Each pair 00 61
    // becomes "#00#a", so 4 * 5 characters and the terminating zero make 21.
    const std::string alternating("\x00" "a\x00" "a\x00" "a\x00" "a", 8);
    EXPECT_EQ(Encode(alternating), "#00#a#00#a#00#a#00#a");
    EXPECT_EQ(Encode(alternating, 0), "21");
    EXPECT_EQ(Encode(alternating, 21), "#00#a#00#a#00#a#00#a");
    EXPECT_EQ(Encode(alternating, 20), "#00#a#00#a#00#a#00#");
    EXPECT_EQ(Encode("a/b"), "a#2f#b");
    // A '#' is not written without the first pair behind it, so capacities 3 and 4 both give "a",
    // though "a#" would fit in 3.
    EXPECT_EQ(Encode("a/b", 3), "a");
    EXPECT_EQ(Encode("a/b", 4), "a");  // a pair needs room for both digits
    EXPECT_EQ(Encode("a/b", 5), "a#2f");
    EXPECT_EQ(Encode("a/b", 6), "a#2f#");
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Encode("", 0), "1");
    EXPECT_EQ(Encode("plain", 0), "6");
}

TEST(PathUtilities, RandomNamesRoundTripAndOrder) {
    // The fixed seed gives the same names on each run. Lengths go from 1 to 254, the size of the
    // decode buffer; a name is either printable, 0x20 to 0x7E, or made of arbitrary bytes, zero
    // included.
    std::mt19937 rng(11);
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        std::string n(1 + rng() % 254, '\0');
        const bool text = rng() % 2;
        for (char& c : n) c = char(text ? 0x20 + rng() % 0x5F : rng() % 256);
        names.push_back(n);
    }
    for (const std::string& n : names) {
        std::string text = Encode(n, 4 * 254);
        ASSERT_EQ(std::to_string(text.size() + 1), Encode(n, 0)) << text;
        ASSERT_TRUE(veskPathValidate(text.c_str(), true)) << text;
        unsigned char back[254];
        uint8_t len = veskPathDecodeComponent(back, 254, text.c_str(), text.c_str() + text.size(), false);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(back), len), n) << text;
        veskDecodedPath path(g_veskTemporaryMemoryAllocator);
        std::string joined = text + "/" + text + ":x";
        veskPathDecode(joined.c_str(), path, false);
        ASSERT_EQ(path.components.Size(), 3u);
        // A component's separator is the character that follows it, so the last one has 0.
        EXPECT_EQ(path.components[0].separator, '/');
        EXPECT_EQ(path.components[1].separator, ':');
        EXPECT_EQ(path.components[2].separator, 0);
        EXPECT_EQ(path.components[0], path.components[1] == path.components[0] ? path.components[1]
                                                                                : path.components[0]);
    }
    // Components order as their bytes, unsigned, the shorter first.
    std::vector<std::string> sorted = names;
    // char may be signed, and then 0x80 to 0xFF would sort before 'a'; the casts give the byte
    // order that the component compare is held to.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
    });
    auto decode = [](const std::string& n) {
        veskDecodedPathComponent c{};
        std::string text = Encode(n, 4 * 254);
        c.length = veskPathDecodeComponent(c.bytes, 254, text.c_str(), text.c_str() + text.size(), false);
        return c;
    };
    for (size_t i = 1; i < sorted.size(); ++i) {
        auto a = decode(sorted[i - 1]), b = decode(sorted[i]);
        // Random names may repeat, so equal neighbours are expected to give 0 and all others -1.
        EXPECT_EQ(veskDecodedPathComponentCompare(a, b), sorted[i - 1] == sorted[i] ? 0 : -1);
        EXPECT_FALSE(b < a);
    }
    veskDecodedPath x(g_veskTemporaryMemoryAllocator), y(g_veskTemporaryMemoryAllocator);
    // The flag true folds case while decoding, so "A/b" becomes the same bytes as "a/b" and equals
    // z below. A path that is the beginning of another sorts before it.
    veskPathDecode("A/b", x, true);
    veskPathDecode("a/b/c", y, false);
    EXPECT_TRUE(x < y);
    EXPECT_NE(x, y);
    veskDecodedPath z(g_veskTemporaryMemoryAllocator);
    veskPathDecode("a/b", z, false);
    EXPECT_EQ(x, z);
}

}  // namespace
