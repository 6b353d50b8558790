/*
 * Runs a small child program from inside an app bundle laid out under /tmp and checks what it
 * prints and what it leaves on disk. The fixture makes the folders and copies in the program and
 * its Info.plist; the tests then drive that copy through the shell. One reads the error reporter's
 * path from the child's output, the other lets the child crash and picks fields out of the report
 * file.
 */
#include "Bootstrapper/CrashReporter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string RunCommand(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// A copy of the child as the executable of "<dir>/apps/Parlon Setup.app", with the built bundle's
// Info.plist (version 2.0.0.4232).
class SetupBundle : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/crash_setup_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        bundle = dir + "/apps/Parlon Setup.app";
        exe = bundle + "/Contents/MacOS/Parlon Setup";
        // The quotes keep a path with a space, such as "Parlon Setup.app", in one piece, and &&
        // lets a failure of any step show in the status.
        ASSERT_EQ(std::system(("mkdir -p '" + bundle + "/Contents/MacOS' '" + dir + "/agent' && cp '" PARLON_BINARY_DIR
                               "/tools/setup_crash_child/setup_crash_child' '" + exe + "' && cp '" PARLON_BINARY_DIR
                               "/Parlon Setup.app/Contents/Info.plist' '" + bundle + "/Contents/'")
                                  .c_str()),
                  0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string Reporter(const std::string& folder) { return RunCommand("'" + exe + "' '" + folder + "'"); }
    void Make(const std::string& path) { std::system(("mkdir -p '" + path + "'").c_str()); }
    std::string dir, bundle, exe;
};

TEST_F(SetupBundle, TheFourPlacesInOrder) {
    EXPECT_EQ(Reporter(dir + "/agent"), "\n");  // none anywhere
    const std::string places[] = {
        dir + "/agent/Ostrel Error.app",
        dir + "/Ostrel Error.app",                                // above the bundle's folder
        dir + "/apps/Ostrel Error.app",                           // beside the bundle
        bundle + "/Contents/MacOS/Ostrel Error.app",              // inside it
    };
    // Earlier places stay, so each new one must win over those before it: in the third round three
    // exist and the one beside the bundle is expected.
    for (const std::string& place : places) {
        Make(place);
        // The folder is passed with a trailing slash, which must not double: the first answer
        // holds "/agent/Ostrel Error.app".
        EXPECT_EQ(Reporter(dir + "/agent/"), place + "\n");
    }
}

TEST_F(SetupBundle, ACrashReportsTheProgramsIdentity) {
#ifdef PARLON_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime takes this fault";
#endif
    Make(dir + "/agent/Ostrel Error.app");
    const int status = std::system(("'" + exe + "' '" + dir + "/agent' crash > /dev/null 2>&1").c_str());
    EXPECT_NE(status, 0);
    // The report lies in "Errors" beside the bundle.
    std::string report;
    if (DIR* d = opendir((dir + "/apps/Errors").c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The suffix has nine characters. The size test comes first, so that the subtraction
            // cannot wrap for short names such as ".".
            if (name.size() > 9 && name.compare(name.size() - 9, 9, "Crash.txt") == 0) {
                std::ifstream in(dir + "/apps/Errors/" + name, std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                report = s.str();
            }
        }
        closedir(d);
    }
    ASSERT_FALSE(report.empty());
    // For "<Application:>\r\nParlon Setup\r\n<:Application>" found at 0, the opening mark takes 16
    // characters and the closing one starts at 28, which leaves 28 - 0 - 16 = 12 for the value.
    const auto element = [&](const std::string& name) {
        const std::string open = "<" + name + ":>\r\n", close = "\r\n<:" + name + ">";
        const size_t at = report.find(open);
        if (at == std::string::npos) return std::string("(missing)");
        const size_t end = report.find(close, at);
        return report.substr(at + open.size(), end - at - open.size());
    };
    EXPECT_EQ(element("Inspector.ProjectId"), "127");
    EXPECT_EQ(element("Application"), "Parlon Setup");
    EXPECT_EQ(element("Inspector.BuildNumber"), "Bootstrapper 2.0.0.4232");
    EXPECT_EQ(element("Inspector.Module"), "Bootstrapper");
    EXPECT_EQ(element("Inspector.Platform"), "All Mac");
    EXPECT_EQ(element("Inspector.Priority"), "None");
}

}  // namespace
