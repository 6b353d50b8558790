// The bucket table files of an index directory: names, scans, creation per mode, flushes with
// their renames, refreshes.
#include <qelt/index_tables.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qeltest::TempDir;

void Touch(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(fd);
}

std::set<std::string> Listing(const std::string& dir) {
    std::string out;
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
}

TEST(IndexTables, NamesRecognisedAndWritten) {
    struct Case {
        const char* name;
        bool ok;
        uint32_t bucket, sequence;
        bool superseded;
    } cases[] = {
        {"0a0000002c.idx", true, 10, 44, false},   {"0F0000000A.IDX", true, 15, 10, false},
        {"0300000005._idx", true, 3, 5, true},     {"0300000005.IdX", true, 3, 5, false},
        {"1000000001.idx", false, 0, 0, false},    {"03000005.idx", false, 0, 0, false},
        {"03tempfile.idx", false, 0, 0, false},    {"0300000005.idxx", false, 0, 0, false},
        {"0300000005.__idx", false, 0, 0, false},  {"0300000005idx", false, 0, 0, false},
        {"0g00000001.idx", false, 0, 0, false},    {"", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        uint32_t bucket = 0, sequence = 0;
        bool superseded = false;
        EXPECT_EQ(qelIndexTableParseName(c.name, bucket, sequence, superseded), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(bucket, c.bucket) << c.name;
        EXPECT_EQ(sequence, c.sequence) << c.name;
        EXPECT_EQ(superseded, c.superseded) << c.name;
    }
    char name[32];
    ASSERT_TRUE(qelIndexTableFileName(name, sizeof name, 10, 44));
    EXPECT_STREQ(name, "0a0000002c.idx");
    EXPECT_FALSE(qelIndexTableFileName(name, sizeof name, 16, 1));
}

TEST(IndexTables, ScanKeepsTheNewestAndDeletesTheRest) {
    for (bool reversed : {false, true}) {
        for (qelDynamicOpenMode mode : {qelDynamicOpenCreate, qelDynamicOpenReadOnly}) {
            TempDir dir;
            // Creation order sets the directory order on most file systems; try both.
            std::vector<std::string> names = {"0300000005.idx", "0300000007.idx", "0300000006._idx", "03tempfile.idx",
                                              "1000000001.idx", "03000005.idx"};
            if (reversed) std::reverse(names.begin(), names.end());
            for (const auto& n : names) Touch(dir.Join(n));
            mkdir(dir.Join("0400000009.idx").c_str(), 0755);  // a folder is no table
            qelShmemControlBlock none;
            qelIndexTables tables(ocGetDefaultAllocator());
            testlog::Clear();
            const qelResult r = tables.Initialize(dir.Path().c_str(), mode, none);
            EXPECT_TRUE(testlog::Contains("Scanning for KMT sequence numbers."));
            EXPECT_EQ(tables.GetSequence(3), 7u);
            EXPECT_EQ(tables.GetSequence(4), mode == qelDynamicOpenCreate ? 1u : 0u);
            const auto after = Listing(dir.Path());
            if (mode == qelDynamicOpenReadOnly) {
                EXPECT_EQ(r, qelResult::NeedsRepair);
                EXPECT_EQ(after.size(), names.size() + 1) << "a read-only index deleted something";
            } else {
                EXPECT_EQ(r, qelResult::NeedsRepair);  // fifteen tables were missing
                EXPECT_FALSE(after.count("0300000005.idx"));
                EXPECT_FALSE(after.count("0300000006._idx"));
                EXPECT_TRUE(after.count("0300000007.idx"));
                EXPECT_TRUE(after.count("03tempfile.idx"));
                EXPECT_TRUE(after.count("1000000001.idx"));
                EXPECT_TRUE(after.count("0000000001.idx"));
            }
        }
    }
}

TEST(IndexTables, CreationPerMode) {
    struct Case {
        qelDynamicOpenMode mode;
        int present;
        qelResult result;
        int filesAfter;
    } cases[] = {
        {qelDynamicOpenCreate, 0, qelResult::Success, 16},
        {qelDynamicOpenReadWrite, 0, qelResult::NoIndexFound, 0},
        {qelDynamicOpenReadOnly, 0, qelResult::NoIndexFound, 0},
        {qelDynamicOpenReadWriteExclusive, 0, qelResult::Success, 16},
        {qelDynamicOpenReadWrite, 12, qelResult::NeedsRepair, 12},
        {qelDynamicOpenCreate, 12, qelResult::NeedsRepair, 16},
        {qelDynamicOpenToolReadWrite, 12, qelResult::Success, 16},
        {qelDynamicOpenReadWrite, 16, qelResult::Success, 16},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (int b = 0; b < c.present; ++b) {
            char name[32];
            qelIndexTableFileName(name, sizeof name, uint32_t(b), 3);
            Touch(dir.Join(name));
        }
        const mode_t old = umask(0);
        qelShmemControlBlock none;
        qelIndexTables tables(ocGetDefaultAllocator());
        EXPECT_EQ(tables.Initialize(dir.Path().c_str(), c.mode, none), c.result) << c.mode << " " << c.present;
        umask(old);
        const auto after = Listing(dir.Path());
        EXPECT_EQ(int(after.size()), c.filesAfter) << c.mode << " " << c.present;
        for (const auto& n : after) EXPECT_EQ(qeltest::FileMode(dir.Join(n)), 0644u) << n;
    }
}

TEST(IndexTables, LaterProcessOpensWhatTheControlFileNames) {
    TempDir dir;
    qelShmemControlBlock control;
    bool locked;
    ASSERT_EQ(qelShmemControlBlockBind(ocGetDefaultAllocator(), dir.Path().c_str(), qelDynamicOpenReadWrite, nullptr,
                                       control, locked),
              qelResult::Success);
    {
        qelIndexTables first(ocGetDefaultAllocator());
        ASSERT_EQ(first.Initialize(dir.Path().c_str(), qelDynamicOpenCreate, control), qelResult::Success);
        for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(control.header->bucketSequence[b].load(), 1u);
    }
    Touch(dir.Join("0500000009.idx"));  // newer, but not what the control file names
    qelIndexTables later(ocGetDefaultAllocator());
    ASSERT_EQ(later.Initialize(dir.Path().c_str(), qelDynamicOpenReadWrite, control), qelResult::Success);
    EXPECT_EQ(later.GetSequence(5), 1u);
    control.header->bucketSequence[6].store(4);
    qelIndexTables missing(ocGetDefaultAllocator());
    testlog::Clear();
    EXPECT_EQ(missing.Initialize(dir.Path().c_str(), qelDynamicOpenReadWrite, control), qelResult::IOError);
    EXPECT_TRUE(testlog::Contains("Subsequent Index failed to open existing table file."));
    qelShmemControlBlockRelease(control);
}

TEST(IndexTables, FlushRenamesToTheNextFreeSequence) {
    TempDir dir;
    qelShmemControlBlock none;
    qelIndexTables tables(ocGetDefaultAllocator());
    ASSERT_EQ(tables.Initialize(dir.Path().c_str(), qelDynamicOpenCreate, none), qelResult::Success);
    qelKeyMappingTable table;
    table.Initialize(ocGetDefaultAllocator(), nullptr);
    ASSERT_EQ(table.Bind(tables.GetBackingFile(2), qelDynamicOpenCreate, 2, 777), qelResult::Success);
    qelKey72 key{};
    key.bytes[0] = 9;
    const qelFileSpan span{8192, 64};
    ASSERT_EQ(table.UpdateKey(key, qelIndexUpdateAllocateResident, &span), qelResult::Success);

    uint32_t sequence = 0;
    ASSERT_EQ(tables.FlushTable(2, table, sequence), qelResult::Success);
    EXPECT_EQ(sequence, 2u);
    EXPECT_TRUE(Listing(dir.Path()).count("0200000002.idx"));
    EXPECT_EQ(qeltest::FileMode(dir.Join("0200000002.idx")), 0644u);
    EXPECT_EQ(table.GetMaxSize(), 777u);

    // A folder at the next name: the first rename fails, the second lands.
    ASSERT_EQ(mkdir(dir.Join("0200000003.idx").c_str(), 0755), 0);
    testlog::Clear();
    ASSERT_EQ(tables.FlushTable(2, table, sequence), qelResult::Success);
    EXPECT_EQ(sequence, 4u);
    EXPECT_TRUE(testlog::Contains("Failed to rename flush target from '"));
    qelFileSpan got;
    EXPECT_EQ(table.GetAllocatedSpan(key, got), qelResult::Success);
    EXPECT_EQ(got, span);

    // All three names taken: the table stays bound to its file and the sequence stays.
    for (int s = 5; s <= 7; ++s) {
        char name[32];
        qelIndexTableFileName(name, sizeof name, 2, uint32_t(s));
        ASSERT_EQ(mkdir(dir.Join(name).c_str(), 0755), 0);
        Touch(dir.Join(name) + "/keep");  // a folder that is not empty cannot be replaced
    }
    testlog::Clear();
    sequence = 0;
    EXPECT_NE(tables.FlushTable(2, table, sequence), qelResult::Success);
    EXPECT_TRUE(testlog::Contains("Exhausted flush retry attempts for table '2'."));
    EXPECT_EQ(sequence, 0u);
    EXPECT_EQ(tables.GetSequence(2), 4u);
    EXPECT_EQ(table.GetAllocatedSpan(key, got), qelResult::Success);
}

// Several buckets flushed together: each lands at its next sequence with its keys, the hooks bracket
// each rename in bucket order, and a bucket that cannot be renamed stops the run there, the buckets
// before it published and those after it untouched.
TEST(IndexTables, FlushingSeveralBucketsPublishesEachInTurn) {
    TempDir dir;
    qelShmemControlBlock none;
    qelIndexTables tables(ocGetDefaultAllocator());
    ASSERT_EQ(tables.Initialize(dir.Path().c_str(), qelDynamicOpenCreate, none), qelResult::Success);
    qelKeyMappingTable t[kQelIndexBucketCount];
    const qelFileSpan span{8192, 64};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        t[b].Initialize(ocGetDefaultAllocator(), nullptr);
        ASSERT_EQ(t[b].Bind(tables.GetBackingFile(b), qelDynamicOpenCreate, b, 0), qelResult::Success);
        qelKey72 key{};
        key.bytes[0] = uint8_t(b + 1);
        ASSERT_EQ(t[b].UpdateKey(key, qelIndexUpdateAllocateResident, &span), qelResult::Success);
    }
    struct Seen {
        std::vector<std::string> calls;
    } seen;
    qelIndexTables::FlushHooks hooks;
    hooks.context = &seen;
    hooks.begin = [](void* c, uint32_t b) { static_cast<Seen*>(c)->calls.push_back("begin " + std::to_string(b)); };
    hooks.end = [](void* c, uint32_t b, uint32_t sequence, qelResult r) {
        static_cast<Seen*>(c)->calls.push_back("end " + std::to_string(b) + " " + std::to_string(sequence) + " " +
                                               std::to_string(unsigned(r)));
    };
    const uint32_t mask = 1u << 1 | 1u << 4 | 1u << 9;
    ASSERT_EQ(tables.FlushTables(mask, t, hooks), qelResult::Success);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"begin 1", "end 1 2 0", "begin 4", "end 4 2 0", "begin 9",
                                                    "end 9 2 0"}));
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        char name[32];
        qelIndexTableFileName(name, sizeof name, b, 2);
        EXPECT_EQ(Listing(dir.Path()).count(name), size_t(mask >> b & 1)) << b;
        EXPECT_EQ(tables.GetSequence(b), (mask >> b & 1) ? 2u : 1u) << b;
        qelKey72 key{};
        key.bytes[0] = uint8_t(b + 1);
        qelFileSpan got;
        EXPECT_EQ(t[b].GetAllocatedSpan(key, got), qelResult::Success) << b;
    }
    for (const std::string& name : Listing(dir.Path())) EXPECT_EQ(name.find("tempfile"), std::string::npos) << name;

    // Bucket 4's next three names taken by folders that are not empty: 1 lands, 4 fails, 9 waits.
    for (uint32_t s = 3; s <= 5; ++s) {
        char name[32];
        qelIndexTableFileName(name, sizeof name, 4, s);
        ASSERT_EQ(mkdir(dir.Join(name).c_str(), 0755), 0);
        Touch(dir.Join(name) + "/keep");
    }
    seen.calls.clear();
    EXPECT_NE(tables.FlushTables(mask, t, hooks), qelResult::Success);
    ASSERT_EQ(seen.calls.size(), 4u);
    EXPECT_EQ(seen.calls[1], "end 1 3 0");
    EXPECT_EQ(seen.calls[2], "begin 4");
    EXPECT_EQ(seen.calls[3].rfind("end 4 0 ", 0), 0u) << seen.calls[3];
    EXPECT_EQ(tables.GetSequence(1), 3u);
    EXPECT_EQ(tables.GetSequence(4), 2u);
    EXPECT_EQ(tables.GetSequence(9), 2u);

    // Bucket 4's temporary file cannot be made: 1 is still published, 4 is reported, 9 waits.
    unlink(dir.Join("04tempfile.idx").c_str());  // left by the failed rename
    ASSERT_EQ(mkdir(dir.Join("04tempfile.idx").c_str(), 0755), 0);
    Touch(dir.Join("04tempfile.idx") + "/keep");
    seen.calls.clear();
    EXPECT_NE(tables.FlushTables(mask, t, hooks), qelResult::Success);
    ASSERT_EQ(seen.calls.size(), 4u);
    EXPECT_EQ(seen.calls[1], "end 1 4 0");
    EXPECT_EQ(seen.calls[3].rfind("end 4 0 ", 0), 0u) << seen.calls[3];
    EXPECT_EQ(tables.GetSequence(9), 2u);
    EXPECT_EQ(tables.FlushTables(1u << 16, t, hooks), qelResult::InvalidParam);
}

TEST(IndexTables, RefreshAndAFailedBindAfterTheRename) {
    TempDir dir;
    qelShmemControlBlock none;
    qelIndexTables writer(ocGetDefaultAllocator());
    ASSERT_EQ(writer.Initialize(dir.Path().c_str(), qelDynamicOpenCreate, none), qelResult::Success);
    qelIndexTables reader(ocGetDefaultAllocator());
    ASSERT_EQ(reader.Initialize(dir.Path().c_str(), qelDynamicOpenReadWrite, none), qelResult::Success);

    qelKeyMappingTable w, r;
    w.Initialize(ocGetDefaultAllocator(), nullptr);
    r.Initialize(ocGetDefaultAllocator(), nullptr);
    ASSERT_EQ(w.Bind(writer.GetBackingFile(1), qelDynamicOpenReadWrite, 1, 0), qelResult::Success);
    ASSERT_EQ(r.Bind(reader.GetBackingFile(1), qelDynamicOpenReadWrite, 1, 0), qelResult::Success);
    qelKey72 key{};
    const qelFileSpan span{4096, 10};
    ASSERT_EQ(w.UpdateKey(key, qelIndexUpdateAllocateResident, &span), qelResult::Success);
    qelFileSpan got;
    EXPECT_EQ(r.GetAllocatedSpan(key, got), qelResult::Success) << "the shared mapping shows the update at once";
    uint32_t sequence = 0;
    ASSERT_EQ(writer.FlushTable(1, w, sequence), qelResult::Success);
    ASSERT_EQ(w.UpdateKey(key, qelIndexUpdateRemove, nullptr), qelResult::Success);
    EXPECT_EQ(r.GetAllocatedSpan(key, got), qelResult::Success) << "still on the old file";

    EXPECT_EQ(reader.RefreshTable(1, 1, r), qelResult::Success);  // current: nothing happens
    EXPECT_EQ(r.GetAllocatedSpan(key, got), qelResult::Success);
    ASSERT_EQ(reader.RefreshTable(1, sequence, r), qelResult::Success);
    EXPECT_EQ(r.GetAllocatedSpan(key, got), qelResult::NotReserved);
    testlog::Clear();
    EXPECT_EQ(reader.RefreshTable(1, 1, r), qelResult::UnspecifiedError);
    EXPECT_TRUE(testlog::Contains("Invalid refresh sequence number. Current '2' Target '1'"));
    EXPECT_EQ(reader.RefreshTable(1, 9, r), qelResult::IOError);

    // An unbound table is bound again by a refresh at the current sequence.
    r.Reset();
    EXPECT_EQ(r.GetAllocatedSpan(key, got), qelResult::NotOpened);
    ASSERT_EQ(reader.RefreshTable(1, sequence, r), qelResult::Success);
    EXPECT_EQ(r.GetAllocatedSpan(key, got), qelResult::NotReserved);

    // A table bound to another bucket's file flushes a file that cannot be bound as bucket 3; the
    // renamed file is complete, so its sequence is still handed out.
    uint32_t third = 0;
    testlog::Clear();
    EXPECT_EQ(writer.FlushTable(3, w, third), qelResult::NeedsRepair);
    EXPECT_EQ(third, 2u);
    EXPECT_EQ(writer.GetSequence(3), 2u);
    EXPECT_TRUE(testlog::Contains("Failed to bind table 3 after flushing. Error (9): NeedsRepair"));
    EXPECT_FALSE(w.IsBound());
    qelKey72 any{};
    EXPECT_EQ(w.UpdateKey(any, qelIndexUpdateRemove, nullptr), qelResult::NeedsRepair);
}

}  // namespace
