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

}  // namespace
