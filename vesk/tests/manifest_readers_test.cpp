// Download, install and size manifests and their tag queries, against the answers of the independent
// fixture writer (tools/manifest_fixtures).
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/memory.h>
#include "download_manifest/download_manifest.h"
#include "install_manifest/install_manifest.h"
#include "size_manifest/size_manifest.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"

namespace {

using mfix::Split;
using mfix::FromHex;
using mfix::Hex;

using fixtures::Bytes;

// Loads the expected answers from cases.txt once, then feeds the bytes of each manifest to the
// reader for its kind and compares entries, query selections and tag lists with them. The
// AgreesWithTheWriter tests walk the shared list and gather entries through Collect. Later tests
// fetch single cases with Named, or hand small hand-made records straight to the tag table. Log
// messages outlast a single reader, so the log is cleared before the calls whose messages are
// checked. A reader is walked or queried only after its Initialize has succeeded.
struct Select {
    bool hasQuery;
    std::string query;
    std::vector<bool> selected;
};

struct Case {
    // The kind is DL, IN or DS and picks the test that uses the case. An empty message means that
    // no log text is checked.
    std::string kind, file, message;
    // Compared as a veskResult. Any value other than 0 ends the case after the result and message
    // checks, so the fields below matter for successful cases.
    int result = 0;
    std::vector<std::vector<std::string>> entries;  // the writer's fields after the kind
    std::vector<Select> selects;
    // Keyed by entry index. CheckTags looks just at the entries listed here.
    std::map<uint32_t, std::vector<std::string>> tags;
    uint64_t total = 0;
    Bytes bytes;
};

// The list is built on the first call and kept in a static, so references to its cases, such as
// those Named returns, stay valid for the rest of the run.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> out;
        const std::string dir = mfix::Dir();
        // If the file cannot be opened, the loop ends at once and the list is empty. The download
        // test's count of seen cases turns that into a failure.
        std::ifstream in(dir + "/cases.txt");
        std::string line;
        while (std::getline(in, line)) {
            auto p = Split(line);
            // A case line opens a new case, and the other kinds of line add to the latest one
            // through out.back(). A case line must therefore come before its details.
            if (p[0] == "case") {
                Case c;
                c.kind = p[1];
                c.file = p[2];
                c.result = std::stoi(p[3]);
                c.message = p[4] == "-" ? "" : p[4];
                c.bytes = fixtures::ReadFile(dir + "/" + c.file);
                out.push_back(std::move(c));
            } else if (p[0] == "dl" || p[0] == "in" || p[0] == "ds") {
                // The kind is dropped, so field 0 of an entry is its index, as the tests below
                // expect.
                out.back().entries.emplace_back(p.begin() + 1, p.end());
            } else if (p[0] == "dstotal") {
                out.back().total = std::stoull(p[1]);
            } else if (p[0] == "select") {
                Select s;
                // A dash stands for no query at all, which the tests pass as a null pointer. Other
                // values are hex, so a query may contain characters that would upset the splitting
                // of the line.
                s.hasQuery = p[1] != "-";
                s.query = s.hasQuery ? FromHex(p[1]) : "";
                std::string bm = FromHex(p[2]);
                // Bits run from the highest of each byte down: entry 0 is 0x80 of byte 0 and entry
                // 9 is 0x40 of byte 1. A byte 0xA0 thus selects entries 0 and 2. The result is a
                // multiple of 8 long, which is why Trim is needed later.
                for (size_t i = 0; i < bm.size() * 8; ++i) s.selected.push_back((bm[i / 8] & (0x80 >> (i % 8))) != 0);
                out.back().selects.push_back(std::move(s));
            } else if (p[0] == "tags") {
                std::vector<std::string> names;
                std::stringstream ss(p[2]);
                std::string n;
                while (std::getline(ss, n, ',')) names.push_back(FromHex(n));
                // The names keep their order in the line, because CheckTags compares them as a
                // sequence.
                out.back().tags[std::stoul(p[1])] = names;
            }
        }
        return out;
    }();
    return cases;
}

// Each case's bytes in a buffer of exactly their size, so that reading past them is caught.
struct Exact {
    // An empty input still gets one allocated byte while size stays 0. The copy is skipped then,
    // since data() of an empty vector may be null and memcpy must not be given a null pointer.
    explicit Exact(const Bytes& b) : data(new unsigned char[b.size() ? b.size() : 1]), size(uint32_t(b.size())) {
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
    // The tests declare the Exact before the reader, so the bytes are freed after the reader is
    // destroyed.
    std::unique_ptr<unsigned char[]> data;
    uint32_t size;
};

// Asks for the tags of each listed entry twice, first with ample room and then with room for one.
template <class Reader>
void CheckTags(const Reader& reader, const Case& c) {
    for (const auto& [index, names] : c.tags) {
        const char* got[80];
        unsigned n = reader.GetTags(got, 80, index);
        // Only the first n pointers have been filled in, so the vector is built from those and the
        // rest of the array is left unread.
        std::vector<std::string> have(got, got + n);
        EXPECT_EQ(have, names) << "tags of entry " << index;
        if (!names.empty()) {
            // With room for one tag the answer must be 1 even if the entry has more: the count
            // stops at the capacity.
            EXPECT_EQ(reader.GetTags(got, 1, index), 1u);
        }
    }
}

// Entry callback for scans, iterations and queries. The context must point to a vector of the same
// entry type, as the cast cannot check it. Answering true keeps the walk going.
template <class Entry>
bool Collect(void* context, const Entry& e) {
    static_cast<std::vector<Entry>*>(context)->push_back(e);
    return true;
}

// Turns the delivered entries into one flag per entry, so that order does not matter: indexes 2
// and 0 with size 4 give 1, 0, 1, 0. Each index must be below size.
template <class Entry>
std::vector<bool> Selection(const std::vector<Entry>& got, size_t size) {
    std::vector<bool> out(size, false);
    for (const auto& e : got) out[e.index] = true;
    return out;
}

// Cuts the padding bits off an expected bitmap. With 9 entries the writer's 2 bytes give 16 flags,
// of which 9 remain. The vector is taken by value, so the shared case is not changed.
std::vector<bool> Trim(std::vector<bool> bits, size_t count) {
    bits.resize(count);
    return bits;
}

TEST(DownloadManifest, AgreesWithTheWriter) {
    // Counts the download cases, so that a list without any fails instead of passing with nothing
    // compared.
    unsigned seen = 0;
    for (const Case& c : Cases()) {
        if (c.kind != "DL") continue;
        ++seen;
        SCOPED_TRACE(c.file);
        Exact bytes(c.bytes);
        veskDownloadManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
        testlog::Clear();
        // An unexpected result ends the whole test, because the steps below rely on the reader
        // being in the expected state.
        ASSERT_EQ(reader.Initialize(bytes.data.get(), bytes.size), veskResult(c.result));
        if (!c.message.empty()) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
        }
        if (c.result != 0) continue;

        std::vector<veskDownloadManifestEntry> all;
        reader.ScanManifest(Collect<veskDownloadManifestEntry>, &all);
        // The loop below indexes both lists with i, so a difference in length has to stop the test
        // here.
        ASSERT_EQ(all.size(), c.entries.size());
        for (size_t i = 0; i < all.size(); ++i) {
            const auto& w = c.entries[i];
            EXPECT_EQ(all[i].index, std::stoul(w[0]));
            EXPECT_EQ(Hex(all[i].eKey), w[1]);
            EXPECT_EQ(all[i].size, std::stoull(w[2]));
            // Priority is parsed as a signed number, unlike the fields around it.
            EXPECT_EQ(all[i].priority, std::stoi(w[3]));
            EXPECT_EQ(all[i].value, std::stoul(w[4]));
            EXPECT_EQ(all[i].flags, std::stoul(w[5]));
        }
        for (const Select& s : c.selects) {
            SCOPED_TRACE(s.hasQuery ? "query '" + s.query + "'" : "no query");
            std::vector<veskDownloadManifestEntry> got;
            ASSERT_EQ(reader.Query(s.hasQuery ? s.query.c_str() : nullptr, Collect<veskDownloadManifestEntry>, &got),
                      veskSuccess);
            // Both sides are brought to the number of entries in the full scan, since vectors of
            // different length would compare unequal.
            EXPECT_EQ(Selection(got, all.size()), Trim(s.selected, all.size()));
        }
        CheckTags(reader, c);
    }
    EXPECT_GT(seen, 0u);
}

TEST(InstallManifest, AgreesWithTheWriter) {
    for (const Case& c : Cases()) {
        if (c.kind != "IN") continue;
        SCOPED_TRACE(c.file);
        Exact bytes(c.bytes);
        veskInstallManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
        testlog::Clear();
        // Either step may give the expected result here: Iterate runs only if Initialize
        // succeeded, and its result then replaces r. The download and size tests hold Initialize
        // alone to the expected result.
        veskResult r = reader.Initialize(bytes.data.get(), bytes.size);
        std::vector<veskInstallManifestEntry> all;
        // A cut inside the entries shows in the walk, after the entries before it.
        if (r == veskSuccess) r = reader.Iterate(Collect<veskInstallManifestEntry>, &all);
        ASSERT_EQ(r, veskResult(c.result));
        if (!c.message.empty()) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
        }
        if (c.result != 0) continue;

        ASSERT_EQ(all.size(), c.entries.size());
        for (size_t i = 0; i < all.size(); ++i) {
            const auto& w = c.entries[i];
            EXPECT_EQ(all[i].index, std::stoul(w[0]));
            // The expected name is stored as hex and decoded before comparing, while the key below
            // is compared as hex text.
            EXPECT_EQ(std::string(all[i].name), FromHex(w[1]));
            EXPECT_EQ(Hex(all[i].contentKey), w[2]);
            EXPECT_EQ(all[i].size, std::stoull(w[3]));
            EXPECT_EQ(all[i].value, std::stoul(w[4]));
            EXPECT_EQ(all[i].looseFileType, std::stoul(w[5]));
        }
        for (const Select& s : c.selects) {
            SCOPED_TRACE(s.hasQuery ? "query '" + s.query + "'" : "no query");
            std::vector<veskInstallManifestEntry> got;
            ASSERT_EQ(reader.Query(s.hasQuery ? s.query.c_str() : nullptr, Collect<veskInstallManifestEntry>, &got),
                      veskSuccess);
            EXPECT_EQ(Selection(got, all.size()), Trim(s.selected, all.size()));
        }
        // Iterate visits every entry whatever the last query selected.
        std::vector<veskInstallManifestEntry> again;
        EXPECT_EQ(reader.Iterate(Collect<veskInstallManifestEntry>, &again), veskSuccess);
        EXPECT_EQ(again.size(), all.size());
        CheckTags(reader, c);
    }
}

TEST(SizeManifest, AgreesWithTheWriter) {
    for (const Case& c : Cases()) {
        if (c.kind != "DS") continue;
        SCOPED_TRACE(c.file);
        Exact bytes(c.bytes);
        veskSizeManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
        testlog::Clear();
        ASSERT_EQ(reader.Initialize(bytes.data.get(), bytes.size), veskResult(c.result));
        if (!c.message.empty()) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
        }
        if (c.result != 0) continue;

        // The total is checked before any scan, so it has to be known from Initialize alone.
        EXPECT_EQ(reader.GetTotalSize(), c.total);
        std::vector<veskSizeManifestEntry> all;
        reader.ScanManifest(Collect<veskSizeManifestEntry>, &all);
        ASSERT_EQ(all.size(), c.entries.size());
        for (size_t i = 0; i < all.size(); ++i) {
            const auto& w = c.entries[i];
            EXPECT_EQ(all[i].index, std::stoul(w[0]));
            EXPECT_EQ(Hex(all[i].eKey), w[1]);
            EXPECT_EQ(all[i].encodedSize, std::stoull(w[2]));
            // The reserved fields must come out as zero and not as leftover memory.
            EXPECT_EQ(all[i].reserved64, 0u);
            EXPECT_EQ(all[i].reserved32, 0u);
        }
        for (const Select& s : c.selects) {
            SCOPED_TRACE(s.hasQuery ? "query '" + s.query + "'" : "no query");
            std::vector<veskSizeManifestEntry> got;
            ASSERT_EQ(reader.Query(s.hasQuery ? s.query.c_str() : nullptr, Collect<veskSizeManifestEntry>, &got),
                      veskSuccess);
            EXPECT_EQ(Selection(got, all.size()), Trim(s.selected, all.size()));
        }
        CheckTags(reader, c);
    }
}

// Returns a reference into the shared list. A name that is not there throws, which fails the
// calling test, so a missing fixture cannot go unnoticed.
const Case& Named(const std::string& file) {
    for (const Case& c : Cases())
        if (c.file == file) return c;
    throw std::runtime_error("no case " + file);
}

// Every shorter prefix of a valid manifest fails with 8 and a truncation message.
TEST(Manifests, EveryCutFailsAsTruncated) {
    struct Row {
        const char* file;
        const char* message;
    };
    for (Row row : {Row{"dl_full.bin", "Detected truncated download manifest"},
                    Row{"in_full.bin", "Detected truncated install manifest"},
                    Row{"ds_full.bin", "Detected truncated size manifest"}}) {
        const Bytes& full = Named(row.file).bytes;
        // Cuts run from 0, an empty buffer, to one byte short of the full size. The complete
        // manifest is left out because it is valid.
        for (size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(std::string(row.file) + " cut at " + std::to_string(cut));
            Exact bytes(Bytes(full.begin(), full.begin() + cut));
            // Cleared for each cut, so a message left by the previous length cannot satisfy the
            // check below.
            testlog::Clear();
            veskResult r;
            // The file name picks the reader. Two letters are needed for the download manifest
            // because the size manifest's name starts with d too.
            if (row.file[0] == 'd' && row.file[1] == 'l') {
                veskDownloadManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
                r = reader.Initialize(bytes.data.get(), bytes.size);
            } else if (row.file[0] == 'i') {
                veskInstallManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
                r = reader.Initialize(bytes.data.get(), bytes.size);
                // A cut among the entries can pass Initialize and show up only in the walk. The
                // callback ignores its context, so null will do.
                if (r == veskSuccess) r = reader.Iterate([](void*, const veskInstallManifestEntry&) { return true; },
                                                         nullptr);
            } else {
                veskSizeManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
                r = reader.Initialize(bytes.data.get(), bytes.size);
            }
            EXPECT_EQ(r, veskDataError);
            EXPECT_TRUE(testlog::Contains(row.message));
        }
    }
}

TEST(Manifests, ACallbackAnsweringFalseEndsTheWalkWithSuccess) {
    const Case& c = Named("dl_full.bin");
    Exact bytes(c.bytes);
    veskDownloadManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(reader.Initialize(bytes.data.get(), bytes.size), veskSuccess);
    unsigned calls = 0;
    // The lambda captures nothing, so that it converts to a plain function pointer; the counter
    // travels through the context.
    auto once = [](void* context, const veskDownloadManifestEntry&) {
        ++*static_cast<unsigned*>(context);
        return false;
    };
    EXPECT_EQ(reader.Query("OSX enUS", once, &calls), veskSuccess);
    EXPECT_EQ(calls, 1u);
    // A query without a callback must succeed as well.
    EXPECT_EQ(reader.Query("OSX", nullptr, nullptr), veskSuccess);

    const Case& in = Named("in_full.bin");
    Exact inBytes(in.bytes);
    veskInstallManifestBinaryReader inReader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(inReader.Initialize(inBytes.data.get(), inBytes.size), veskSuccess);
    calls = 0;
    EXPECT_EQ(inReader.Iterate(
                  [](void* context, const veskInstallManifestEntry&) {
                      // Answers true on calls 1 and 2 and false on call 3, so the walk has to stop
                      // after exactly three entries.
                      return ++*static_cast<unsigned*>(context) < 3;
                  },
                  &calls),
              veskSuccess);
    EXPECT_EQ(calls, 3u);
}

TEST(Manifests, UnknownLooseFileTypesBecomeUnknownWithAWarning) {
    testlog::Clear();
    const Case& c = Named("in_v2_flags3.bin");
    Exact bytes(c.bytes);
    veskInstallManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(reader.Initialize(bytes.data.get(), bytes.size), veskSuccess);
    std::vector<veskInstallManifestEntry> all;
    // An unsupported type must not stop the walk: it still ends with success, and the warnings are
    // looked for afterwards.
    ASSERT_EQ(reader.Iterate(Collect<veskInstallManifestEntry>, &all), veskSuccess);
    EXPECT_TRUE(testlog::Contains("Install manifest does not support the loose file type 12."));
    EXPECT_TRUE(testlog::Contains("the loose file type 255."));
}

TEST(TagTable, NoTagsSelectsEverythingAndNoEntriesSelectsNothing) {
    testlog::Clear();
    veskTagTable table(g_veskTemporaryMemoryAllocator);
    // Starts at a value other than 0, so the check below proves that Initialize wrote it.
    uint64_t consumed = 99;
    ASSERT_EQ(table.Initialize(nullptr, 0, 0, 9, consumed), veskSuccess);
    EXPECT_EQ(consumed, 0u);
    // Nine entries need nine bits, which round up to 2 bytes.
    EXPECT_EQ(table.GetBitmapLength(), 2u);
    EXPECT_EQ(table.Select("OSX"), veskSuccess);
    EXPECT_TRUE(testlog::Contains("The tag table is empty, all entries will be selected."));
    for (uint32_t i = 0; i < 9; ++i) EXPECT_TRUE(table.IsSelected(i));

    // The name with its terminating zero takes 2 bytes and the type another 2. With no entries
    // there is no bitmap, so 4 bytes are consumed.
    const unsigned char oneTag[] = {'A', 0, 0, 1};
    // The same table is initialized again, and the new contents replace the nine entries from
    // before.
    ASSERT_EQ(table.Initialize(oneTag, sizeof oneTag, 1, 0, consumed), veskSuccess);
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(table.Select("A"), veskSuccess);
    table.SelectAll();
    EXPECT_EQ(table.GetSelection(), nullptr);
}

TEST(TagTable, RecordsThatDoNotFitAreTruncation) {
    // name "Ab", type 2, one bitmap byte for 3 entries
    const unsigned char rec[] = {'A', 'b', 0, 0, 2, 0xE0};
    veskTagTable table(g_veskTemporaryMemoryAllocator);
    uint64_t consumed;
    // The lengths 0 to 5 end the record inside the name, inside the type, and just before the
    // bitmap byte.
    for (uint64_t available = 0; available < sizeof rec; ++available) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[available ? available : 1]);
        std::memcpy(exact.get(), rec, available);
        // The table reports a cut as veskTruncated, whereas the readers above answer veskDataError
        // for a cut manifest.
        EXPECT_EQ(table.Initialize(exact.get(), available, 1, 3, consumed), veskTruncated) << available;
    }
    ASSERT_EQ(table.Initialize(rec, sizeof rec, 1, 3, consumed), veskSuccess);
    EXPECT_EQ(consumed, sizeof rec);
    table.Select("Ab");
    // 0xE0 has its top three bits set, so all three entries carry the tag.
    EXPECT_TRUE(table.IsSelected(0) && table.IsSelected(2));
}

}  // namespace
