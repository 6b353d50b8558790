#include "platform/preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class Preferences : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/preferences_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* old = getenv("XDG_CONFIG_HOME");
        if (old) saved = old;
        hadOld = old != nullptr;
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override {
        if (hadOld)
            setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void Write(const std::string& domain, const std::string& text) {
        std::system(("mkdir -p '" + dir + "/" + domain + "'").c_str());
        std::ofstream(dir + "/" + domain + "/preferences") << text;
    }
    std::string dir, saved;
    bool hadOld = false;
};

TEST_F(Preferences, StoreLiesInTheConfigFolder) {
    EXPECT_EQ(platform::preferences::StorePath("app"), dir + "/app/preferences");
    EXPECT_EQ(platform::preferences::StorePath(""), "");
    EXPECT_EQ(platform::preferences::StorePath("../x"), "");
    EXPECT_EQ(platform::preferences::StorePath(".."), "");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::preferences::StorePath("app"), "/home/someone/.config/app/preferences");
}

TEST_F(Preferences, BooleansInTheirForms) {
    Write("app", "# comment\n\n A = true\nB=NO\nC = 1\nD = maybe\nE=yes\r\nF = 0\n");
    struct Case {
        const char* key;
        bool found;
        bool value;
    } cases[] = {{"A", true, true}, {"B", true, false}, {"C", true, true},  {"D", false, false},
                 {"E", true, true}, {"F", true, false}, {"G", false, false}};
    for (const Case& c : cases) {
        bool value = false;
        EXPECT_EQ(platform::preferences::ReadBool("app", c.key, value), c.found) << c.key;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }
    bool untouched = true;
    EXPECT_FALSE(platform::preferences::ReadBool("other", "A", untouched));
    EXPECT_TRUE(untouched);
}

TEST_F(Preferences, StringsWrittenInPlaceKeepOtherKeys) {
    namespace prefs = platform::preferences;
    std::string value = "untouched";
    EXPECT_FALSE(prefs::ReadString("fresh", "Name", value));
    EXPECT_EQ(value, "untouched");
    // The folder and the store are made on the first write.
    ASSERT_TRUE(prefs::WriteString("fresh", "Name", "first value"));
    ASSERT_TRUE(prefs::ReadString("fresh", "Name", value));
    EXPECT_EQ(value, "first value");

    Write("app", "# keep me\nOther = 1\nName = old\nName = older\nTail=x\n");
    ASSERT_TRUE(prefs::WriteString("app", "Name", "new"));
    std::ifstream in(dir + "/app/preferences");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "# keep me\nOther = 1\nName = new\nTail=x\n");
    bool flag = false;
    EXPECT_TRUE(prefs::ReadBool("app", "Other", flag));
    EXPECT_TRUE(flag);
}

TEST_F(Preferences, StringsThatWouldMakeOtherLinesAreRefused) {
    namespace prefs = platform::preferences;
    Write("app", "A = 1\n");
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"A", "1\nB = 2"}, {"B\nC", "x"}, {"B=C", "x"}, {"#B", "x"}, {"", "x"}, {" B", "x"}};
    for (const Case& c : cases) EXPECT_FALSE(prefs::WriteString("app", c.key, c.value)) << c.key;
    std::string value;
    EXPECT_FALSE(prefs::ReadString("app", "B", value));
    ASSERT_TRUE(prefs::ReadString("app", "A", value));
    EXPECT_EQ(value, "1");
}

}  // namespace
