#include <qelt/storage_file.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The notes of failed writes name the file by its open descriptor or its path, and a caller finds
// only its own: since its mark, below its folder, of the errors it asks for, the first one first.
TEST(FailedWriteNotes, TheFirstSinceTheMarkBelowTheFolder) {
    char tmpl[] = "/tmp/failed-writesXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmpl, real));
    const std::string dir = real;
    fs::create_directories(dir + "/storage/data");
    fs::create_directories(dir + "/storage2");
    ocFile table;
    ASSERT_EQ(ocResult::Success,
              qelOpenStorageFile(table, (dir + "/storage/data/00tempfile.idx").c_str(), ocFileReadWriteTruncate));

    qelNoteFailedWrite((dir + "/storage/data/old.idx").c_str(), ocPosixResult(ENOSPC));
    const uint64_t mark = qelFailedWriteMark();
    qelFailedWrite found;
    EXPECT_FALSE(qelFailedWriteSince(mark, (dir + "/storage").c_str(), ENOSPC, EDQUOT, found));

    qelNoteFailedWrite((dir + "/storage2/data.000").c_str(), ocPosixResult(ENOSPC));
    qelNoteFailedWrite((dir + "/storage/data/data.001").c_str(), ocPosixResult(EACCES));
    qelNoteFailedWrite((dir + "/storage/data/data.002").c_str(), ocResult(7));  // no system error: not noted
    qelNoteFailedWrite(table, ocPosixResult(ENOSPC));
    qelNoteFailedWrite((dir + "/storage/data/data.003").c_str(), ocPosixResult(EDQUOT));
    qelNoteFailedWrite(table, ocPosixResult(ENOSPC));  // again: the first note stands

    ASSERT_TRUE(qelFailedWriteSince(mark, (dir + "/storage").c_str(), ENOSPC, EDQUOT, found));
    EXPECT_EQ(dir + "/storage/data/00tempfile.idx", std::string(found.path));
    EXPECT_EQ(ENOSPC, found.error);
    ASSERT_TRUE(qelFailedWriteSince(mark, (dir + "/storage/").c_str(), EDQUOT, 0, found));
    EXPECT_EQ(dir + "/storage/data/data.003", std::string(found.path));
    ASSERT_TRUE(qelFailedWriteSince(mark, (dir + "/storage").c_str(), EACCES, EROFS, found));
    EXPECT_EQ(dir + "/storage/data/data.001", std::string(found.path));
    ASSERT_TRUE(qelFailedWriteSince(mark, (dir + "/storage2").c_str(), ENOSPC, 0, found));
    EXPECT_EQ(dir + "/storage2/data.000", std::string(found.path));
    EXPECT_FALSE(qelFailedWriteSince(mark, (dir + "/stor").c_str(), ENOSPC, EDQUOT, found));
    EXPECT_FALSE(qelFailedWriteSince(mark, "", ENOSPC, EDQUOT, found));

    // After a new mark, the same file failing again is noted anew.
    const uint64_t next = qelFailedWriteMark();
    EXPECT_FALSE(qelFailedWriteSince(next, (dir + "/storage").c_str(), ENOSPC, EDQUOT, found));
    qelNoteFailedWrite(table, ocPosixResult(ENOSPC));
    ASSERT_TRUE(qelFailedWriteSince(next, (dir + "/storage").c_str(), ENOSPC, EDQUOT, found));
    EXPECT_EQ(dir + "/storage/data/00tempfile.idx", std::string(found.path));
    fs::remove_all(dir);
}

}  // namespace
