#include "Utils/PlatformUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <regex>

#include "platform/preferences.h"

namespace {

class UserUUID : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/userunit_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

const std::regex k_uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST_F(UserUUID, MadeOnceThenKept) {
    const std::string first = PlatformUtils::GetUserUUID();
    EXPECT_TRUE(std::regex_match(first, k_uuid)) << first;
    EXPECT_EQ(PlatformUtils::GetUserUUID(), first);
    std::string stored;
    ASSERT_TRUE(platform::preferences::ReadString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", stored));
    EXPECT_EQ(stored, first);
}

TEST_F(UserUUID, ShortValueReplacedLongerKeptOtherKeysStay) {
    namespace prefs = platform::preferences;
    ASSERT_TRUE(prefs::WriteString(PLX_ERROR_REPORTER_DOMAIN, "Other", "kept"));
    ASSERT_TRUE(prefs::WriteString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", std::string(35, 'A')));
    const std::string fresh = PlatformUtils::GetUserUUID();
    EXPECT_TRUE(std::regex_match(fresh, k_uuid)) << fresh;
    std::string other;
    ASSERT_TRUE(prefs::ReadString(PLX_ERROR_REPORTER_DOMAIN, "Other", other));
    EXPECT_EQ(other, "kept");
    const std::string lower = "0123abcd-0000-0000-0000-00000000000z";  // any text of 36 counts
    ASSERT_TRUE(prefs::WriteString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", lower));
    EXPECT_EQ(PlatformUtils::GetUserUUID(), lower);
    EXPECT_NE(PlatformUtils::GetUserUUID(), fresh);
}

}  // namespace
