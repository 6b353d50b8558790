// The extractor's ".extract_bu" record against records written by python3 from the format table:
// other versions, damaged counts and capacities, archive numbers out of range and wrong lengths.
#include <qelt/extractor.h>

#include <oc/file.h>

#include <testlog.h>

#include "support/qelt_fixtures.h"
#include "test_support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Writes a record: version, capacity, count, numbers, then pads or cuts the file to length
// (0: exactly the header and the numbers given).
const char kWriter[] = R"(import struct, sys
path = sys.argv[1]
version, capacity, count, length = (int(a) for a in sys.argv[2:6])
numbers = [int(n) for n in sys.argv[6:]]
data = struct.pack('<BII', version, capacity, count) + b''.join(struct.pack('<I', n) for n in numbers)
if length:
    data = (data + bytes(max(0, length - len(data))))[:length]
open(path, 'wb').write(data)
)";

// Prints version, capacity, count and the numbers in use of a record, and its length.
const char kReader[] = R"(import struct, sys
data = open(sys.argv[1], 'rb').read()
version, capacity, count = struct.unpack_from('<BII', data, 0)
numbers = struct.unpack_from('<%dI' % min(count, 1023), data, 9)
print(len(data), version, capacity, count, *numbers)
)";

class ExtractorBackup : public testing::Test {
protected:
    void SetUp() override {
        writer_ = dir_.Join("writer.py");
        reader_ = dir_.Join("reader.py");
        std::ofstream(writer_) << kWriter;
        std::ofstream(reader_) << kReader;
        record_ = dir_.Join(".extract_bu");
    }

    void Write(unsigned version, uint64_t capacity, uint64_t count, uint32_t length,
               const std::vector<uint64_t>& numbers) {
        std::ostringstream cmd;
        cmd << "python3 " << writer_ << " " << record_ << " " << version << " " << capacity << " " << count << " "
            << length;
        for (uint64_t n : numbers) cmd << " " << n;
        ASSERT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
    }

    std::string Read() {
        std::string out = test_support::Capture({"python3", reader_, record_});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static std::vector<uint32_t> Queued(const qelExtractorCompactorFileBackup& b) {
        std::vector<uint32_t> ids(1023);
        ids.resize(b.GetQueuedArchiveIds(ids.data(), 1023));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    qeltest::TempDir dir_;
    std::string writer_, reader_, record_;
};

TEST_F(ExtractorBackup, RecordsFromAWriter) {
    struct Case {
        const char* name;
        unsigned version;
        uint64_t capacity, count;
        uint32_t length;
        std::vector<uint64_t> numbers;
        std::vector<uint32_t> expected;
    };
    std::vector<uint64_t> full(1023);
    std::vector<uint32_t> fullExpected(1023);
    for (uint32_t i = 0; i < 1023; ++i) full[i] = fullExpected[i] = i;
    const Case cases[] = {
        {"version 0 resets", 0, 1023, 2, 4101, {7, 9}, {}},
        {"version 2 resets", 2, 1023, 2, 4101, {7, 9}, {}},
        {"version 1 keeps", 1, 1023, 2, 4101, {9, 7}, {7, 9}},
        {"numbers from 1023 on are dropped", 1, 1023, 5, 4101, {7, 2000, 1023, 9, 4294967295u}, {7, 9}},
        {"a count past the numbers resets", 1, 1023, 1024, 4101, {1, 2}, {}},
        {"the largest count resets", 1, 1023, 4294967295u, 4101, {1, 2}, {}},
        {"another capacity resets", 1, 4096, 2, 4101, {1, 2}, {}},
        {"a full record is kept", 1, 1023, 1023, 4101, full, fullExpected},
        {"a short file is extended", 1, 1023, 2, 0, {4, 5}, {4, 5}},
        {"a long file is cut", 1, 1023, 2, 10000, {4, 5}, {4, 5}},
        {"an empty file becomes a record", 0, 0, 0, 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.version, c.capacity, c.count, c.length, c.numbers);
        qelExtractorCompactorFileBackup backup;
        ASSERT_EQ(backup.Open(dir_.Path().c_str()), qelResult::Success);
        EXPECT_EQ(Queued(backup), c.expected);
        backup.Close();
        struct stat st;
        ASSERT_EQ(stat(record_.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 4101);
        const std::string text = Read();
        EXPECT_EQ(text.substr(0, text.find(' ', 7)), "4101 1 1023") << text;
    }
}

TEST_F(ExtractorBackup, QueueingAndCompletingReachTheFile) {
    EXPECT_FALSE(qelExtractorCompactorFileBackup::FileExists(dir_.Path().c_str()));
    qelExtractorCompactorFileBackup backup;
    uint32_t none[1];
    EXPECT_EQ(backup.GetQueuedArchiveIds(none, 1), 0u);
    backup.ArchiveQueued(3);  // closed: nothing happens
    ASSERT_EQ(backup.Open(dir_.Path().c_str()), qelResult::Success);
    EXPECT_TRUE(qelExtractorCompactorFileBackup::FileExists(dir_.Path().c_str()));
    EXPECT_EQ(Read(), "4101 1 1023 0");
    for (uint32_t a : {5u, 1022u, 0u, 17u}) backup.ArchiveQueued(a);
    EXPECT_EQ(Read(), "4101 1 1023 4 5 1022 0 17");
    backup.ArchiveCompleted(5);
    backup.ArchiveCompleted(400);  // not listed
    EXPECT_EQ(Read(), "4101 1 1023 3 17 1022 0");
    uint32_t two[2];
    EXPECT_EQ(backup.GetQueuedArchiveIds(two, 2), 3u);
    EXPECT_EQ(two[0], 17u);

    // The record holds at most 1023 numbers.
    for (uint32_t a = 0; a < 1100; ++a) backup.ArchiveQueued(a % 1023);
    EXPECT_EQ(backup.GetQueuedArchiveIds(none, 0), 1023u);
    backup.Close();
    ASSERT_EQ(backup.Open(dir_.Path().c_str()), qelResult::Success);
    EXPECT_EQ(backup.GetQueuedArchiveIds(none, 0), 1023u);

    testlog::Clear();
    backup.CloseAndRemoveFile(dir_.Path().c_str());
    EXPECT_TRUE(testlog::Contains("qelt|3|Deleting non-empty extractor backup file."));
    EXPECT_FALSE(backup.IsOpen());
    EXPECT_FALSE(qelExtractorCompactorFileBackup::FileExists(dir_.Path().c_str()));
    testlog::Clear();
    qelDynamicExtractorRemoveBackupFile(dir_.Path().c_str());  // already gone: quiet
    EXPECT_TRUE(testlog::Lines().empty());
}

TEST_F(ExtractorBackup, FailuresLeaveTheRecordClosed) {
    qelExtractorCompactorFileBackup backup;
    testlog::Clear();
    EXPECT_EQ(backup.Open(dir_.Join("missing").c_str()), qelResult::IOError);
    EXPECT_TRUE(testlog::Contains("Failed to open extractor backup file"));
    EXPECT_FALSE(backup.IsOpen());

    // A folder in the record's place can be neither opened as the record nor removed as a file.
    ASSERT_EQ(mkdir(record_.c_str(), 0755), 0);
    EXPECT_EQ(backup.Open(dir_.Path().c_str()), qelResult::IOError);
    testlog::Clear();
    qelDynamicExtractorRemoveBackupFile(dir_.Path().c_str());
    EXPECT_TRUE(testlog::Contains("Failed to delete extractor backup file"));
}

}  // namespace
