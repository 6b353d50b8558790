#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/CodeSign.h"
#include "crashy/crashy.h"

namespace {

const std::string k_fixture = PARLON_SOURCE_DIR "/tools/codesign/codesign-fixture.sh";

std::vector<std::string> Arguments(const char* report, const crashy::AppOptions& options) {
    const char* argv[127];
    int argc = 0;
    EXPECT_TRUE(crashy::BuildSubmitArguments(report, options, argv, argc));
    return std::vector<std::string>(argv, argv + argc);
}

TEST(SearchPath, TooLongLeavesItEmpty) {
    crashy::SetSearchPath(std::string(1023, 'a').c_str());
    EXPECT_EQ(std::string(crashy::GetSearchPath()).size(), 1023u);
    crashy::SetSearchPath(std::string(1024, 'a').c_str());
    EXPECT_STREQ(crashy::GetSearchPath(), "");
    crashy::SetSearchPath(nullptr);
    EXPECT_STREQ(crashy::GetSearchPath(), "");
}

TEST(SubmitArguments, OptionsInTheirOrder) {
    const std::string pid = std::to_string(getpid());
    crashy::AppOptions simple;
    simple.options = 5;
    crashy::SetSearchPath("/Applications/");
    const auto withSlash = Arguments("/r/report.txt", simple);
    crashy::SetSearchPath("/Applications");
    EXPECT_EQ(Arguments("/r/report.txt", simple), withSlash);
    EXPECT_EQ(withSlash, (std::vector<std::string>{"/Applications/Ostrel Error.app", "-auto", "-simple",
                                                   "-pid", pid, "/r/report.txt"}));

    crashy::AppOptions all;
    all.options = 31;
    all.from = "me";
    all.locale = "deDE";
    all.product = "Setup";
    all.reopen = "/bin/app";
    all.repair = "yes";
    all.message = "hello";
    all.attachments[0] = "/a.log";
    all.attachments[1] = nullptr;  // skipped
    all.attachments[2] = "/b.log";
    all.attachments[3] = "/not-counted.log";
    all.attachment_count = 3;
    all.http_url = "http://127.0.0.1/";
    EXPECT_EQ(Arguments("/r.txt", all), (std::vector<std::string>{"/Applications/Ostrel Error.app",
                                                                  "-auto",
                                                                  "-nocancel",
                                                                  "-simple",
                                                                  "-noinput",
                                                                  "-restricted",
                                                                  "-from",
                                                                  "me",
                                                                  "-locale",
                                                                  "deDE",
                                                                  "-product",
                                                                  "Setup",
                                                                  "-pid",
                                                                  pid,
                                                                  "-reopen",
                                                                  "/bin/app",
                                                                  "-repair",
                                                                  "yes",
                                                                  "-message",
                                                                  "hello",
                                                                  "-attachment",
                                                                  "/a.log",
                                                                  "-attachment",
                                                                  "/b.log",
                                                                  "-httpurl",
                                                                  "http://127.0.0.1/",
                                                                  "/r.txt"}));
}

TEST(SubmitArguments, LongTextsAreCutAtTheStorageEnd) {
    crashy::SetSearchPath("/opt");
    const std::string huge(10000, 'm');
    crashy::AppOptions options;
    options.message = huge.c_str();
    const auto args = Arguments("/r.txt", options);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "/opt/Ostrel Error.app");
    size_t total = 0;
    for (const auto& a : args) total += a.size() + 1;
    EXPECT_LE(total, 8192u);
}

class Submit : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/crashy_submit_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        out = dir + "/arguments.txt";
        setenv("CRASHY_SUBMIT_OUT", out.c_str(), 1);
        const std::string bundle = dir + "/Ostrel Error.app";
        ASSERT_EQ(std::system(("mkdir -p '" + bundle + "/Contents/MacOS'").c_str()), 0);
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>Ostrel Error</string></dict></plist>\n";
        std::ofstream(bundle + "/Contents/MacOS/Ostrel Error")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CRASHY_SUBMIT_OUT.tmp\"\nmv \"$CRASHY_SUBMIT_OUT.tmp\" "
               "\"$CRASHY_SUBMIT_OUT\"\n";
        ASSERT_EQ(std::system(("chmod 755 '" + bundle + "/Contents/MacOS/Ostrel Error'").c_str()), 0);
        ASSERT_EQ(
            std::system(("sh '" + k_fixture + "' ca '" + dir + "' anchor '/O=Anchor/CN=Anchor'").c_str()), 0);
        ASSERT_EQ(
            std::system(("sh '" + k_fixture + "' leaf '" + dir + "' signer '/O=Ostrel Test/CN=Signer' anchor")
                            .c_str()),
            0);
        Ostrel::Process::CodeSignSetTrustAnchors((dir + "/anchor.pem").c_str());
        Ostrel::Process::CodeSignSetExpectedOrganization("Ostrel Test");
        crashy::SetSearchPath(dir.c_str());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string Recorded() {
        for (int i = 0; i < 1000 && access(out.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir, out;
};

TEST_F(Submit, StartsOnlyASignedReporter) {
    crashy::AppOptions options;
    options.options = 4;
    EXPECT_FALSE(crashy::SubmitReport("/r.txt", options)) << "an unsigned reporter was started";
    ASSERT_EQ(
        std::system(
            ("sh '" + k_fixture + "' sign '" + dir + "/Ostrel Error.app' '" + dir + "' signer").c_str()),
        0);
    EXPECT_TRUE(crashy::SubmitReport("/r.txt", options));
    EXPECT_EQ(Recorded(), "-simple\n-pid\n" + std::to_string(getpid()) + "\n/r.txt\n");

    crashy::SetSearchPath((dir + "/nowhere").c_str());
    EXPECT_FALSE(crashy::SubmitReport("/r.txt", options));
}

TEST_F(Submit, FileUtilities) {
    using namespace crashy::internal;
    EXPECT_TRUE(MakeDir(dir.c_str(), false));  // exists
    EXPECT_FALSE(MakeDir((dir + "/a/b").c_str(), false));
    EXPECT_TRUE(MakeDir((dir + "/a/b/c").c_str(), true));
    EXPECT_TRUE(MakeDirRecursive((dir + "/x/y/z").c_str()));
    struct stat st;
    ASSERT_EQ(stat((dir + "/x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::ofstream(dir + "/file") << "text";
    EXPECT_FALSE(MakeDir((dir + "/file").c_str(), false));  // exists, not a folder

    EXPECT_TRUE(FileExists((dir + "/file").c_str()));
    EXPECT_FALSE(FileExists((dir + "/missing").c_str()));
    EXPECT_TRUE(FileCopy((dir + "/file").c_str(), (dir + "/copy").c_str()));
    std::ifstream copy(dir + "/copy");
    std::string text;
    copy >> text;
    EXPECT_EQ(text, "text");
    EXPECT_FALSE(FileCopy((dir + "/missing").c_str(), (dir + "/copy2").c_str()));

    char tmp[4];
    setenv("TMPDIR", "/tmp/long-folder", 1);
    EXPECT_FALSE(GetTempDir(tmp, sizeof tmp));
    char enough[64];
    EXPECT_TRUE(GetTempDir(enough, sizeof enough));
    EXPECT_STREQ(enough, "/tmp/long-folder");
    unsetenv("TMPDIR");
}

}  // namespace
