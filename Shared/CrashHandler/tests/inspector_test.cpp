/*
 * Checks the pieces of a crash report without crashing: the framed report file on disk, the texts
 * for platforms and priorities, time-stamped file names, and the arguments for the error reporter.
 * The file tests take InspectorLog through Initialize, adding and Shutdown in a temporary folder
 * of their own. The settings test works on the one handler shared by the process and so allows for
 * attachments added earlier.
 */
#include "CrashHandler/Inspector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "CrashHandler/CrashHandler.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ReportFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/inspector_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_F(ReportFile, ElementsAreFramedAndTheNameCarriesTheTime) {
    Inspector::InspectorLog log(dir + "/Errors");
    // Elements are refused until Initialize has run, just as data is refused after Shutdown below.
    EXPECT_FALSE(log.AddElement("Inspector.Platform", "All Mac"));
    ASSERT_TRUE(log.Initialize());
    const std::string stamp = Inspector::GetTimeRecordString();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)"))) << stamp;
    // The file name can be compared with a stamp fetched later only because the stamp is fixed for
    // the process.
    EXPECT_EQ(log.GetFilePath(), dir + "/Errors/" + stamp + " Crash.txt");
    EXPECT_TRUE(log.AddElement("Inspector.Platform", "All Mac"));
    EXPECT_TRUE(log.AddData("raw\n"));
    log.Shutdown();
    EXPECT_FALSE(log.AddData("late"));
    // AddElement supplies the tags, the CRLF line ends and the blank line; AddData writes its
    // bytes as given, so its "\n" stays a bare line feed.
    EXPECT_EQ(Read(log.GetFilePath()),
              "<Inspector.Platform:>\r\nAll Mac\r\n<:Inspector.Platform>\r\n\r\nraw\n");
    // The time stamp stays the same for the process.
    EXPECT_EQ(Inspector::GetTimeRecordString(), stamp);
}

TEST_F(ReportFile, OnlyOneFolderLevelIsCreated) {
    // The folder a does not exist, so b would need two levels.
    Inspector::InspectorLog log(dir + "/a/b");
    EXPECT_FALSE(log.Initialize());
}

TEST(ReportTexts, PlatformsPrioritiesAndNames) {
    EXPECT_STREQ(Inspector::GetPlatformString(Inspector::PLATFORM_ALL), "All");
    EXPECT_STREQ(Inspector::GetPlatformString(Inspector::PLATFORM_ALL_PC), "All PC");
    EXPECT_STREQ(Inspector::GetPlatformString(Inspector::PLATFORM_ALL_MAC), "All Mac");
    EXPECT_STREQ(Inspector::GetPlatformString(static_cast<Inspector::Platform>(-3)), "None");
    EXPECT_STREQ(Inspector::GetPriorityString(Inspector::PRIORITY_CRITICAL), "1 - Critical");
    EXPECT_STREQ(Inspector::GetPriorityString(Inspector::PRIORITY_LOW), "4 - Low");
    EXPECT_STREQ(Inspector::GetPriorityString(static_cast<Inspector::Priority>(7)), "None");
    EXPECT_STREQ(Inspector::GetPriorityString(Inspector::PRIORITY_NONE), "None");

    char out[256];
    Inspector::FormatLogFileName("/var/log/setup.log", out, sizeof out);
    EXPECT_EQ(std::string(out), std::string("/var/log/") + Inspector::GetTimeRecordString() + " setup.log");
    Inspector::FormatLogFileName("plain.log", out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(Inspector::GetTimeRecordString()) + " plain.log");
}

TEST(CrashHandlerSettings, ReporterAndArguments) {
    auto* handler = Exception::CrashHandler::Get();
    EXPECT_FALSE(handler->SetErrorReporter("/no/such/Ostrel Error.app"));
    EXPECT_TRUE(handler->SetErrorReporter("/tmp"));
    EXPECT_EQ(handler->GetErrorReporterPath(), "/tmp");

    Inspector::InspectorBug header;
    EXPECT_EQ(header.projectId, -1);
    EXPECT_EQ(header.platform, Inspector::PLATFORM_ALL_MAC);
    header.reportFilePath = "/r/report.txt";
    const size_t before = handler->GetAttachments().size();
    if (before == 0) {
        EXPECT_EQ(handler->ReporterArguments(&header),
                  (std::vector<std::string>{"/r/report.txt", "-simple"}));
    }
    handler->AddAttachment("a");
    handler->AddAttachment("b");
    const std::vector<std::string> arguments = handler->ReporterArguments(&header);
    // Three fixed entries (report path, "-simple", "-attachment") plus the attachments: with
    // before at 0 that makes 5, with 3 earlier ones 8.
    ASSERT_EQ(arguments.size(), before + 5);
    EXPECT_EQ(arguments[2], "-attachment");
    EXPECT_EQ(arguments[arguments.size() - 2], "a");
    EXPECT_EQ(arguments.back(), "b");
    // Without a project id no reporter starts.
    EXPECT_FALSE(handler->SendCrash(&header));
}

}  // namespace
