#include <gtest/gtest.h>
#include "common/platform_utils.h"

#include "testlog.h"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

TEST(PlatformUtils, PathsAndProcess) {
    EXPECT_EQ(1u, veskPathLength(""));
    EXPECT_EQ(4u, veskPathLength("abc"));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), veskGetPid());

    char out[2048];
    ASSERT_TRUE(veskAbsolutePath(out, sizeof out, "/a/./b/../c"));
    EXPECT_STREQ("/a/c", out);
    char cwd[1024];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_TRUE(veskAbsolutePath(out, sizeof out, "rel/file"));
    EXPECT_EQ(std::string(cwd) + "/rel/file", out);

    std::string from = testing::TempDir() + "vesk_rename_from", to = testing::TempDir() + "vesk_rename_to";
    std::ofstream(from) << "x";
    EXPECT_EQ(ocResult::Success, veskRenameFile(from.c_str(), to.c_str()));
    EXPECT_NE(ocResult::Success, veskRenameFile(from.c_str(), to.c_str()));
    std::remove(to.c_str());
}

TEST(PlatformUtils, FileResultTranslation) {
    struct Case {
        ocFileResult in;
        veskResult out;
    } cases[] = {
        {ocFileResultSuccess, veskSuccess},
        {ocFileResultFailure, veskUnknownFailure},
        {ocFileResultAccessDenied, veskUnknownFailure},
        {ocFileResultAlreadyExists, veskAlreadyExists},
        {ocFileResultDiskFull, veskDiskFull},
        {ocFileResultNotFound, veskNotFound},
        {ocFileResultTryAgain, veskUnknownFailure},
        {static_cast<ocFileResult>(99), veskUnknownFailure},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, veskTranslateOcFileResult(c.in)) << unsigned(c.in);
}

TEST(PlatformUtils, DriveType) {
    veskDriveType t = veskGetDriveType("/");
    EXPECT_LE(unsigned(t), 3u);
    testlog::Clear();
    EXPECT_EQ(veskDriveUnknown, veskGetDriveType("/no/such/path/at/all"));
    EXPECT_TRUE(testlog::Contains("Failed to get drive infromation for path /no/such/path/at/all"));
    ocFile f;
    EXPECT_TRUE(veskSparseFileToggle(f, true));
}
