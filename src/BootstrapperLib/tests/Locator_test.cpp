/*
 * Checks how Locator derives folders, locale, region, patch addresses and build numbers from its
 * arguments, the program's path, the registry and files on disk. World supplies the bundle
 * settings and the data and config folders once per process through environment variables, while
 * each test adds its own scratch folder holding the program. Many expectations build a new Locator
 * after changing an input, because an instance can keep an earlier answer, as the installed build
 * number shows. Since folders and environment are real process state, World has to run before the
 * first Locator is made.
 */
#include "Bootstrapper/Locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "../../logging/tests/support/CaptureSink.h"
#include "Bootstrapper/Switcher.h"
#include "Utils/PlatformUtils.h"
#include "platform/bundle.h"

using Bootstrapper::InstallerCommandLineArguments;
using Bootstrapper::Locator;

namespace {

// A scratch world for the whole process: its own bundle (settings without defaults, locale
// specific uids, the built string table), data and config folders.
const std::string& World() {
    // The lambda runs once, on the first call, and later calls return the same path. An empty
    // result means the folder could not be made, and SetUp turns that into a failed test.
    static const std::string s_world = [] {
        char pattern[] = "/tmp/locator_world_XXXXXX";
        if (!mkdtemp(pattern)) return std::string();
        const std::string w = pattern;
        // Gone with the test process, whichever of the tests it ran.
        static const std::string s_made = w;
        // The handler captures nothing, so it can only reach a static. s_made is constructed
        // before the registration and thus outlives the handler, while s_world is finished after
        // it and is already destroyed when the handler runs.
        std::atexit([] { std::system(("rm -rf '" + s_made + "'").c_str()); });
        const std::string res = w + "/Tool.app/Contents/Resources";
        // The string table comes from the built setup bundle, so that bundle has to exist before
        // the tests run. The quotes keep the space in "Parlon Setup.app" from splitting the path.
        std::system(("mkdir -p '" + res + "' '" + w + "/data' '" + w + "/cfg' && cp '" PARLON_BINARY_DIR
                     "/Parlon Setup.app/Contents/Resources/Strings.bin' '" + res + "/'")
                        .c_str());
        // The temporary stream closes at the end of the statement, so the settings are complete on
        // disk before the bundle path is set.
        std::ofstream(res + "/Settings.json") << R"({"HasLocaleSpecificUid": true, "BaseSetupName": "Parlon Setup",
            "ProductUid": "Parlon", "ClientProductCode": "prl", "ProductCode": "PRL"})";
        platform::bundle::SetMainBundlePath(w + "/Tool.app");
        setenv("XDG_DATA_HOME", (w + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (w + "/cfg").c_str(), 1);
        // These three variables outrank LANG in the usual lookup order. With them gone, en_US is
        // the system language whatever the developer's own environment says.
        unsetenv("LANGUAGE");
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "en_US.UTF-8", 1);
        return w;
    }();
    return s_world;
}

class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(World().empty());
        char pattern[] = "/tmp/locator_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        program = dir + "/apps/Parlon Setup.app";
        Make("apps/Parlon Setup.app");
    }
    // Clears what a test left in the shared data and config folders along with its own scratch
    // folder, so registry values and installed builds do not reach the next test. The bundle in
    // World stays.
    void TearDown() override {
        std::system(("rm -rf '" + dir + "' '" + World() + "/data/Parlon' '" + World() + "/data/Ostrel' '" + World() +
                     "/cfg'")
                        .c_str());
    }
    void Make(const std::string& relative) { std::system(("mkdir -p '" + dir + "/" + relative + "'").c_str()); }
    void Write(const std::string& relative, const std::string& text) { std::ofstream(dir + "/" + relative) << text; }
    std::string dir, program;
};

TEST_F(LocatorTest, FoldersAndIgrMode) {
    {
        // No arguments and no "Apps/Parlon" near the program yet, so the folders come from
        // XDG_DATA_HOME. The program folder keeps its trailing slash, the data folders have none.
        Locator l({}, program);
        EXPECT_EQ(l.GetProgramFolder(), dir + "/apps/");
        EXPECT_EQ(l.GetProgramFileName(), "Parlon Setup.app");
        EXPECT_FALSE(l.IsIGRMode());
        EXPECT_EQ(l.GetPrlFolder(), World() + "/data/Parlon");
        EXPECT_EQ(l.GetAgentFolder(), World() + "/data/Parlon/Agent");
        EXPECT_EQ(l.GetSetupFolder(), World() + "/data/Parlon/Setup");
        EXPECT_EQ(l.GetAgentApplicationPath(), World() + "/data/Parlon/Agent/Agent.app");
        EXPECT_EQ(l.GetSetupDestDir(), World() + "/data/Parlon/Setup/prl_2");
        EXPECT_EQ(l.GetReplacedBootstrapperPath(), World() + "/data/Parlon/Setup/prl_2/Parlon Setup.app");
        EXPECT_FALSE(l.IsStartedByAnotherProgram());
    }
    // Share/Apps/Parlon with ".agent.db" in Share, the program somewhere below.
    Make("Share/Apps/Parlon/Games/x");
    Write("Share/.agent.db", "");
    {
        // The folder on disk is spelled "Parlon" but the path says "PARLON": the match ignores
        // case and the result keeps the spelling of the given path.
        Locator l({}, dir + "/Share/Apps/PARLON/Games/x/Parlon Setup.app");
        EXPECT_TRUE(l.IsIGRMode());
        EXPECT_EQ(l.GetPrlFolder(), dir + "/Share/Apps/PARLON");
        EXPECT_EQ(l.GetAgentFolder(), dir + "/Share/Apps/PARLON/Agent");
    }
    // Without ".agent.db": "Apps/Parlon" inside the program's folder.
    Make("apps/Apps/Parlon");
    {
        // This is the same program path that gave false above; only the new folder on disk changes
        // the answer.
        Locator l({}, program);
        EXPECT_TRUE(l.IsIGRMode());
        EXPECT_EQ(l.GetPrlFolder(), dir + "/apps/Apps/Parlon");
    }
    // The starter's folder comes first; options override the folders.
    InstallerCommandLineArguments o;
    o.processpath = dir + "/Share/Apps/Parlon/Launcher.app";
    // prldir moves the Agent folder along with it, to own/Agent, while setupdir places the setup
    // folder independently. IGR mode is still detected from the starter's location.
    o.prldir = dir + "/own";
    o.setupdir = dir + "/setup";
    {
        Locator l(o, program);
        EXPECT_TRUE(l.IsStartedByAnotherProgram());
        EXPECT_EQ(l.GetStarterFolder(), dir + "/Share/Apps/Parlon/");
        EXPECT_EQ(l.GetStarterFileName(), "Launcher.app");
        EXPECT_TRUE(l.IsIGRMode());
        EXPECT_EQ(l.GetPrlFolder(), dir + "/own");
        EXPECT_EQ(l.GetAgentFolder(), dir + "/own/Agent");
        EXPECT_EQ(l.GetSetupFolder(), dir + "/setup");
        EXPECT_EQ(l.GetAgentApplicationPath(), dir + "/own/Agent/Agent.app");
        EXPECT_EQ(l.GetSetupDestDir(), dir + "/setup/prl_2");
        // With a starter the database is expected in the starter's folder. The locale test has no
        // starter and puts Launcher.db beside the program.
        EXPECT_EQ(l.GetLauncherDBPath(), dir + "/Share/Apps/Parlon/Launcher.db");
    }
    // agentdir beats the folder derived from prldir, which would be own/Agent.
    o.agentdir = dir + "/agent";
    EXPECT_EQ(Locator(o, program).GetAgentApplicationPath(), dir + "/agent/Agent.app");
}

TEST_F(LocatorTest, LocaleAndRegionSourcesInOrder) {
    InstallerCommandLineArguments o;
    // Empty although LANG is set: the system language counts only once usesystemlang is on.
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "");
    PlatformUtils::WriteStringToRegistry("Launcher", "Locale", "frFRx");  // not 4 characters
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "");
    PlatformUtils::WriteStringToRegistry("Launcher", "Locale", "frfr");
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "frFR");  // sanitized
    Write("apps/Launcher.db", "itIT\n");  // 5 bytes: ignored
    // A source with an unusable value is passed over and the next one answers, here the registry.
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "frFR");
    Write("apps/Launcher.db", "itIT");
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "itIT");
    o.locale = "deDE";
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "deDE");
    // An unknown locale option does not fall back to Launcher.db, which still says itIT; it
    // becomes the default.
    o.locale = "xxXX";
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "enUS");  // the default locale
    o.locale.clear();
    std::remove((dir + "/apps/Launcher.db").c_str());
    // With the option, the file and the registry value all emptied, the system language is the one
    // source left.
    PlatformUtils::WriteStringToRegistry("Launcher", "Locale", "");
    o.usesystemlang = true;
    EXPECT_EQ(Locator(o, program).GetPreferredLocale(), "enUS");  // LANG=en_US

    InstallerCommandLineArguments r;
    EXPECT_EQ(Locator(r, program).GetPreferredRegion(), "");
    r.locale = "deDE";
    EXPECT_EQ(Locator(r, program).GetPreferredRegion(), "");  // not started by another program
    // The region can be derived from the locale once a starter is named. The starter's path need
    // not exist on disk.
    r.processpath = dir + "/Launcher.app";
    EXPECT_EQ(Locator(r, program).GetPreferredRegion(), "EU");
    // With cmdver 2 the locale no longer yields a region; an explicit region, as below, still
    // counts.
    r.cmdver = 2;
    EXPECT_EQ(Locator(r, program).GetPreferredRegion(), "");
    r.region = "KR";
    Locator l(r, program);
    EXPECT_EQ(l.GetPreferredRegion(), "KR");
    EXPECT_EQ(l.GetWorkingRegion(), "KR");
}

TEST_F(LocatorTest, PatchUrlsGameUidAndBuilds) {
    InstallerCommandLineArguments o;
    o.region = "EU";
    o.patchurl = "https://patch.example.invalid";
    Locator l(o, program);
    EXPECT_EQ(l.GetPatchURL("bts"), "https://patch.example.invalid/bts");
    l.SetLocale("deDE");
    // The patchurl option answered for "bts" above, while "agent" is answered from the region,
    // with EU lowercased into the host name.
    EXPECT_EQ(l.GetPatchURL("agent"), "https://eu." PLX_VERSION_SERVICE_DOMAIN "/agent");
    // The uid is the product uid and the locale in lower case, Parlon and deDE giving parlon_dede.
    // A different locale has to drop the cached uid, as the frFR step shows.
    EXPECT_EQ(l.GetGameUID(), "parlon_dede");
    l.SetLocale("deDE");  // the same locale keeps the caches
    EXPECT_EQ(l.GetGameUID(), "parlon_dede");
    l.SetLocale("frFR");
    EXPECT_EQ(l.GetGameUID(), "parlon_frfr");
    for (const char* cn : {"CN", "cn", "Cn"}) {
        o.region = cn;
        // A remaining patchurl would answer the "bts" request and hide the region's effect.
        o.patchurl.clear();
        EXPECT_EQ(Locator(o, program).GetPatchURL("bts"), std::string(PLX_VERSION_SERVICE_CN) + "/bts");
    }
    // A region that is no host label never picks the host.
    logtest::ScopedCapture capture;
    // Each value holds a character other than a letter, digit or hyphen, or has a hyphen at an
    // end. Put in front of the domain, the slash in the first would end the host name early, so
    // such regions fall back to "us".
    for (const char* evil : {"evil.example/x?", "a.b", "-eu", "eu-", "e u", "x@y"}) {
        o.region = evil;
        EXPECT_EQ(Locator(o, program).GetPatchURL("bts"), "https://us." PLX_VERSION_SERVICE_DOMAIN "/bts") << evil;
    }
    o.region = "us-west-2";
    EXPECT_EQ(Locator(o, program).GetPatchURL("bts"), "https://us-west-2." PLX_VERSION_SERVICE_DOMAIN "/bts");

    // The installed setup build and the newest Agent build.
    Locator b({}, program);
    const std::string installed = b.GetReplacedBootstrapperPath();
    std::system(("mkdir -p '" + installed + "/Contents'").c_str());
    // The build number is the last part of the version, so 2.0.0.4300 gives 4300.
    std::ofstream(installed + "/Contents/Info.plist")
        << "<plist><dict><key>OstrelFileVersion</key><string>2.0.0.4300</string></dict></plist>";
    EXPECT_EQ(b.GetInstalledSetupBuildNumber(), 4300);
    std::ofstream(installed + "/Contents/Info.plist") << "garbage";
    EXPECT_EQ(b.GetInstalledSetupBuildNumber(), 4300);  // the first answer stays
    EXPECT_EQ(Locator({}, program).GetInstalledSetupBuildNumber(), 0);
    // Without Agent.app the answer is -1, and 0 once the unversioned bundle exists. The same
    // instance gives both, so this answer is not kept like the build number.
    EXPECT_EQ(b.GetVersionFromSwitcher(1), -1);
    std::system(("mkdir -p '" + b.GetAgentApplicationPath() + "'").c_str());
    EXPECT_EQ(b.GetVersionFromSwitcher(1), 0);
    std::system(
        ("mkdir -p '" + b.GetAgentFolder() + "/Agent.7/Agent.app' '" + b.GetAgentFolder() + "/Agent.beta.9/Agent.app'")
            .c_str());
    // The beta folder has the higher number but is left out of the versioned search.
    EXPECT_EQ(b.GetVersionFromSwitcher(Switcher::SEARCH_VERSIONED), 7);
    EXPECT_EQ(b.GetVersionFromSwitcher(Switcher::SEARCH_BETA), 9);
}

TEST_F(LocatorTest, FolderPermissionCheckList) {
    InstallerCommandLineArguments o;
    o.prldir = dir + "/prl";
    // Only "Agent." in any case followed by digits alone may be listed: 5, 12 and 13 qualify,
    // while "AgentX", "Agent.12b" and "Agent." do not. Agent.7 below is a file and is left out
    // too.
    for (const char* d : {"prl/Setup", "prl/Agent/Agent.5", "prl/Agent/Agent.12", "prl/Agent/AgentX",
                          "prl/Agent/agent.13", "prl/Agent/Agent.12b", "prl/Agent/Agent."})
        Make(d);
    Write("prl/Agent/Agent.7", "a file");
    auto checks = Locator(o, program).GetFolderPermissionsChecks();
    ASSERT_GE(checks.size(), 2u);
    EXPECT_EQ(checks[0], std::make_pair(dir + "/prl/Setup", -1));
    EXPECT_EQ(checks[1], std::make_pair(dir + "/prl/Agent", 1));
    std::vector<std::pair<std::string, int>> versioned(checks.begin() + 2, checks.end());
    // Directory order is unspecified, so the versioned entries are sorted first. Text order puts
    // "Agent.12" before "Agent.5" and the lower case name last.
    std::sort(versioned.begin(), versioned.end());
    EXPECT_EQ(versioned, (std::vector<std::pair<std::string, int>>{{dir + "/prl/Agent/Agent.12", 1},
                                                                   {dir + "/prl/Agent/Agent.5", 1},
                                                                   {dir + "/prl/Agent/agent.13", 1}}));
    // The maker's shared folder, and a platform data folder that does not exist.
    std::system(("mkdir -p '" + World() + "/data/Ostrel'").c_str());
    o.prldir = dir + "/missing";
    logtest::ScopedCapture capture;
    checks = Locator(o, program).GetFolderPermissionsChecks();
    // A missing platform folder contributes no entries and logs one path error, but the shared
    // folder is still listed.
    EXPECT_EQ(checks, (std::vector<std::pair<std::string, int>>{{World() + "/data/Ostrel", 2}}));
    int errors = 0;
    for (const std::string& line : capture.sink.Lines()) errors += line.find("Path error: ") != std::string::npos;
    EXPECT_EQ(errors, 1);
    // A linked platform data folder lists its resolved location.
    ASSERT_EQ(symlink((dir + "/prl").c_str(), (dir + "/link").c_str()), 0);
    o.prldir = dir + "/link";
    checks = Locator(o, program).GetFolderPermissionsChecks();
    EXPECT_EQ(checks.front(), std::make_pair(dir + "/prl/Setup", -1));
}

}  // namespace
