/*
 * Runs PlatformUtils against real temporary folders and child processes, and compares the results
 * with the preferences store, Python's uuid module or fixed texts. Cases that touch preferences or
 * special folders first point the XDG variables at a new mkdtemp folder, because PlatformUtils
 * finds its storage through them. setenv changes the whole test process and is not undone, so such
 * a case has to set its own variables before its first call. The elevation case passes its
 * environment to a child process instead, since its answer depends on which user runs it.
 */
#include "Utils/PlatformUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <cstdio>

#include "platform/preferences.h"
#include "test_support/another_user.h"
#include "test_support/process.h"

namespace {

class UserUUID : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/userunit_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

// Upper case only, with 4 as the version digit and 8, 9, A or B where the variant bits are 10. For
// example, a variant byte of 0x3F becomes 0xBF and prints as "BF". regex_match needs the whole
// text to fit, so exactly 36 characters pass.
const std::regex k_uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST_F(UserUUID, MadeOnceThenKept) {
    const std::string first = PlatformUtils::GetUserUUID();
    EXPECT_TRUE(std::regex_match(first, k_uuid)) << first;
    EXPECT_EQ(PlatformUtils::GetUserUUID(), first);
    std::string stored;
    // Reading the store directly shows that the value was saved, which two equal answers alone
    // would not prove.
    ASSERT_TRUE(platform::preferences::ReadString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", stored));
    EXPECT_EQ(stored, first);
}

TEST_F(UserUUID, ShortValueReplacedLongerKeptOtherKeysStay) {
    namespace prefs = platform::preferences;
    // A neighbour in the same domain, written first, shows that replacing UserUUID does not
    // rewrite the domain without its other keys.
    ASSERT_TRUE(prefs::WriteString(PLX_ERROR_REPORTER_DOMAIN, "Other", "kept"));
    // 35 characters is one short of a UUID's text, so the stored value is discarded and a new one
    // made.
    ASSERT_TRUE(prefs::WriteString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", std::string(35, 'A')));
    const std::string fresh = PlatformUtils::GetUserUUID();
    EXPECT_TRUE(std::regex_match(fresh, k_uuid)) << fresh;
    std::string other;
    ASSERT_TRUE(prefs::ReadString(PLX_ERROR_REPORTER_DOMAIN, "Other", other));
    EXPECT_EQ(other, "kept");
    const std::string lower = "0123abcd-0000-0000-0000-00000000000z";  // any text of 36 counts
    // This text fails k_uuid through its lower case, its version digit 0 and its final z, yet it
    // is returned unchanged: length decides, not form. It also shows that a value stored after
    // earlier calls is picked up.
    ASSERT_TRUE(prefs::WriteString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", lower));
    EXPECT_EQ(PlatformUtils::GetUserUUID(), lower);
    EXPECT_NE(PlatformUtils::GetUserUUID(), fresh);
}

}  // namespace

namespace {

using test_support::Capture;

TEST(Uuids, TextFormsAgreeWithPython) {
    uint8_t u[16];
    PlatformUtils::GenerateUUID(u);
    // 36 characters and the terminating null.
    char text[37];
    ASSERT_TRUE(PlatformUtils::UUIDToString(text, sizeof text, u));
    // python3 reads our text and writes its own form of the same UUID.
    const std::string python = Capture(
        {"python3", "-c",
         "import uuid,sys; u=uuid.UUID(sys.argv[1]); print(str(u).upper(), u.version, u.variant == uuid.RFC_4122)",
         text});
    // Equality covers the byte order, the upper case, the version and the variant at once; the
    // newline comes from Python's print.
    EXPECT_EQ(python, std::string(text) + " 4 True\n");
    uint8_t back[16];
    ASSERT_TRUE(PlatformUtils::StringToUUID(back, text));
    EXPECT_EQ(std::memcmp(back, u, 16), 0);
    // uuid4 prints lower case, so this checks that the parser takes both cases; end="" keeps a
    // newline out of the text.
    const std::string lower = Capture({"python3", "-c", "import uuid; print(uuid.uuid4(), end=\"\")"});
    EXPECT_TRUE(PlatformUtils::StringToUUID(back, lower.c_str())) << lower;
    // In order: empty, too short, a missing first hyphen, a non-hex letter, one digit too many,
    // and an underscore for a hyphen. The G and underscore texts have the right length, so only a
    // check of each character can refuse them.
    for (const char* bad : {"", "0123", "0123456789AB-CDEF-0123-456789ABCDEF", "G1234567-89AB-CDEF-0123-456789ABCDEF",
                            "01234567-89AB-CDEF-0123-456789ABCDEF0", "01234567_89AB-CDEF-0123-456789ABCDEF"})
        EXPECT_FALSE(PlatformUtils::StringToUUID(back, bad)) << bad;
    // Room for the 36 characters but not for the null. The call must then write nothing, and z
    // shows it because no hex digit can look like it.
    char small[36];
    std::memset(small, 'z', sizeof small);
    PlatformUtils::GenerateUUIDString(small, sizeof small);
    EXPECT_EQ(small[0], 'z');
    EXPECT_FALSE(PlatformUtils::UUIDToString(small, sizeof small, u));
    char fresh[37];
    PlatformUtils::GenerateUUIDString(fresh, sizeof fresh);
    EXPECT_TRUE(std::regex_match(std::string(fresh), k_uuid)) << fresh;
}

TEST(SessionHash, DecimalCutAndTerminated) {
    char full[32];
    PlatformUtils::GenerateSessionHash(full, sizeof full);
    // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits, so 32 bytes hold
    // the text uncut.
    EXPECT_TRUE(std::regex_match(std::string(full), std::regex("[0-9]{1,20}"))) << full;
    EXPECT_NE(std::string(full), std::to_string(PlatformUtils::GenerateSessionHash()));
    // Five bytes take the first four digits and the null.
    char small[5];
    PlatformUtils::GenerateSessionHash(small, sizeof small);
    EXPECT_EQ(std::strlen(small), 4u);
}

TEST(Registry, KeysAndValues) {
    // Section, name and expected key. Backslashes become slashes, a separator ending the section
    // is not doubled, and an empty section adds no leading slash.
    const std::tuple<const char*, const char*, const char*> keys[] = {
        {"Launcher", "Locale", "Launcher/Locale"}, {"Launcher/", "Locale", "Launcher/Locale"},
        {"Launcher\\", "Locale", "Launcher/Locale"}, {"", "a\\b", "a/b"}, {"A\\B", "c", "A/B/c"},
    };
    for (const auto& [section, name, key] : keys) EXPECT_EQ(PlatformUtils::GetNormalizedKey(section, name), key);
    char pattern[] = "/tmp/registry_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("XDG_CONFIG_HOME", pattern, 1);
    // The value is both input and output: a missing key leaves the caller's default in place.
    std::string value = "default";
    PlatformUtils::ReadStringFromRegistry("Launcher", "Locale", value);
    EXPECT_EQ(value, "default");
    PlatformUtils::WriteStringToRegistry("Launcher", "Locale", "deDE");
    // The trailing slash differs from the write above but normalizes to the same key, so the
    // stored value is found.
    PlatformUtils::ReadStringFromRegistry("Launcher/", "Locale", value);
    EXPECT_EQ(value, "deDE");
    std::string stored;
    ASSERT_TRUE(platform::preferences::ReadString(PLX_PRODUCT_DOMAIN, "Launcher/Locale", stored));
    EXPECT_EQ(stored, "deDE");
    EXPECT_EQ(PlatformUtils::GetCurrentProcessOwner(), std::to_string(getuid()));
    EXPECT_EQ(PlatformUtils::GetLinkServiceHost(), PLX_LINK_SERVICE_HOST);
    // A value with a path and a query is not taken as a host, and the built-in host is returned;
    // the plain host and port below is accepted.
    PlatformUtils::WriteStringToRegistry("", "LinkServiceHost", "evil.example/x?");
    EXPECT_EQ(PlatformUtils::GetLinkServiceHost(), PLX_LINK_SERVICE_HOST);
    PlatformUtils::WriteStringToRegistry("", "LinkServiceHost", "127.0.0.1:8080");
    EXPECT_EQ(PlatformUtils::GetLinkServiceHost(), "127.0.0.1:8080");
    EXPECT_EQ(PlatformUtils::GetTrustedCertificatesFile(), "");
    PlatformUtils::WriteStringToRegistry("", "TrustedCertificatesFile", "ca.pem");  // relative: ignored
    EXPECT_EQ(PlatformUtils::GetTrustedCertificatesFile(), "");
    // An absolute path comes back as written; the test creates no file there.
    PlatformUtils::WriteStringToRegistry("", "TrustedCertificatesFile", "/srv/world/ca.pem");
    EXPECT_EQ(PlatformUtils::GetTrustedCertificatesFile(), "/srv/world/ca.pem");
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

TEST(SpecialFolders, FromTheXdgFolders) {
    char pattern[] = "/tmp/folders_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    std::string out;
    using PU = PlatformUtils::SpecialFolder;
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_APPLICATIONS, out);
    // The applications path ends in a slash, while the desktop path below does not.
    EXPECT_EQ(out, home + "/Applications/");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_DESKTOP, out);
    EXPECT_EQ(out, home + "/Desktop");
    // A value outside the enum falls back to the documents folder.
    PlatformUtils::GetSpecialFolderPath(static_cast<PU>(99), out);
    EXPECT_EQ(out, home + "/Documents");
    struct stat st;
    EXPECT_EQ(stat(out.c_str(), &st), 0);  // created
    // ofstream creates no folders, so cfg must exist before the file is written.
    std::system(("mkdir -p '" + home + "/cfg'").c_str());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next query. $HOME is expanded for the desktop, while the documents entry with its .. step is
    // passed over for the default. The desktop was already queried above, so its new answer shows
    // that the file is read afresh.
    std::ofstream(home + "/cfg/user-dirs.dirs")
        << "# x\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/elsewhere/../etc\"\n";
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_DESKTOP, out);
    EXPECT_EQ(out, home + "/Schreibtisch");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_DOCUMENTS, out);
    EXPECT_EQ(out, home + "/Documents");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_PREFERENCES, out);
    EXPECT_EQ(out, home + "/cfg");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_SHARED_DATA, out);
    EXPECT_EQ(out, home + "/data");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::FOLDER_TEMPORARY_ITEMS, out);
    EXPECT_EQ(out, home + "/tmp");
    // Starting at 7 tells an output left alone from one that was written: the applications folder
    // leaves domain as it was.
    int16_t domain = 7;
    uint32_t type = 7;
    uint8_t create = 7;
    PlatformUtils::SpecialFolderToFindFolderInfo(PlatformUtils::FOLDER_APPLICATIONS, domain, type, create);
    EXPECT_EQ(domain, 7);
    PlatformUtils::SpecialFolderToFindFolderInfo(PlatformUtils::FOLDER_DESKTOP, domain, type, create);
    EXPECT_EQ(domain, -32767);
    EXPECT_EQ(type, 0x6465736Bu);  // "desk"
    EXPECT_EQ(create, 0);
    PlatformUtils::SpecialFolderToFindFolderInfo(PlatformUtils::FOLDER_PREFERENCES, domain, type, create);
    EXPECT_EQ(domain, -32763);
    EXPECT_EQ(create, 1);
    std::system(("rm -rf '" + home + "'").c_str());
}

// The decision of a run as an ordinary user ("nobody", private HOME), made by a real process.
TEST(Elevation, OnlyForFoldersTheUserCannotChange) {
    // Only root can give the folders to another user and start the probe as that user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as nobody";
    char pattern[] = "/tmp/elevation_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    // mkdtemp makes the folder with mode 0700, so without chmod 755 the other user could not even
    // enter it. Only home changes owner; rootonly stays with root.
    ASSERT_EQ(std::system(("mkdir -p '" + root + "/home/.local/share' '" + root + "/rootonly' && chmod 755 '" + root +
                           "' && chown -R nobody '" + root + "/home'")
                              .c_str()),
              0);
    const std::string prober = PARLON_BINARY_DIR "/tools/elevation_probe/elevation_probe";
    // nobody may not reach the build tree: it runs a copy.
    const test_support::ProgramCopy copy(prober);
    ASSERT_TRUE(copy.Ok());
    const auto probe = [&](const std::vector<std::string>& folders) {
        std::vector<std::string> argv = test_support::AsNobody();
        argv.insert(argv.end(), {"env", "HOME=" + root + "/home", copy.LibraryPath(), copy.Path()});
        argv.insert(argv.end(), folders.begin(), folders.end());
        return Capture(argv);
    };
    // Neither folder exists yet; their nearest existing parents, .local/share and home, belong to
    // the probing user.
    const std::vector<std::string> user = {root + "/home/.local/share/Parlon", root + "/home/Applications/Parlon.app"};
    EXPECT_EQ(probe(user), "no\n");
    std::vector<std::string> mixed = user;
    // One folder the user cannot change is enough to turn the whole answer.
    mixed.push_back(root + "/rootonly/Parlon");
    EXPECT_EQ(probe(mixed), "elevate\n");
    EXPECT_EQ(probe({root + "/rootonly"}), "elevate\n");
    EXPECT_EQ(probe({}), "no\n");
    // Run directly as root, the probe needs no elevation even under rootonly.
    EXPECT_EQ(Capture({prober, root + "/rootonly/x"}), "no\n");
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
