#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Bootstrapper/Base64.h"
#include "Bootstrapper/Switcher.h"
#include "Bootstrapper/Version.h"
#include "platform/bundle.h"

namespace {

std::string RunCommand(const std::string& command, const std::string& input = {}) {
    char inputPath[] = "/tmp/version_in_XXXXXX";
    const int fd = mkstemp(inputPath);
    if (fd < 0) return {};
    if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
    close(fd);
    std::string out;
    if (FILE* p = popen((command + " < " + inputPath).c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    unlink(inputPath);
    return out;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/version_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void MakeDir(const std::string& relative) { std::system(("mkdir -p '" + dir + "/" + relative + "'").c_str()); }
    std::string dir;
};

TEST(VersionQuad, ParseCompareAndPrint) {
    const std::pair<const char*, Version::Quad> cases[] = {
        {"10.0.0.4232", {10, 0, 0, 4232}},
        {"1.2.3", Version::Quad::k_invalid},
        {"1.2.3.-4", Version::Quad::k_invalid},
        {"", Version::Quad::k_invalid},
        {nullptr, Version::Quad::k_invalid},
        {"99999999999.0.0.1", Version::Quad::k_invalid},
        {"1.2.3.2147483648", Version::Quad::k_invalid},
        {"2147483647.0.0.1", {2147483647, 0, 0, 1}},
        {" 1. 2.\t3.+4", {1, 2, 3, 4}},
        {"1.2.3.4.5 and more", {1, 2, 3, 4}},
        {"1 .2.3.4", Version::Quad::k_invalid},
        {"1..2.3.4", Version::Quad::k_invalid},
        {"a.b.c.d", Version::Quad::k_invalid},
        {"-0.0.0.0", {0, 0, 0, 0}},
    };
    for (const auto& [text, want] : cases) {
        Version::Quad q(7, 7, 7, 7);
        q.Parse(text);
        EXPECT_EQ(q.String(), want.String()) << (text ? text : "(null)");
        EXPECT_EQ(q.IsOK(), want.IsOK());
    }
    EXPECT_FALSE(Version::Quad().IsOK());
    EXPECT_EQ(Version::Quad().String(), "-1.-1.-1.-1");
    const Version::Quad a(1, 10, 0, 0), b(1, 9, 0, 0);
    EXPECT_GT(a, b);
    EXPECT_EQ(Version::Quad::Compare(a, b), 1);
    EXPECT_EQ(Version::Quad::Compare(b, a), -1);
    EXPECT_EQ(Version::Quad::Compare(a, a), 0);
    EXPECT_TRUE(b < a && b <= a && a >= b && a != b && !(a == b));
    EXPECT_LT(Version::Quad::k_invalid, Version::Quad(0, 0, 0, 0));
    int arr[4];
    Version::Quad(2, 0, 0, 4232).ToArray(arr);
    EXPECT_EQ(Version::Quad(arr).String(), "2.0.0.4232");
}

class BundleVersion : public TempDir {
protected:
    // An Info.plist written by python3's plistlib from a JSON object.
    std::string Bundle(const std::string& name, const nlohmann::json& info) {
        MakeDir(name + "/Contents");
        const std::string path = dir + "/" + name;
        RunCommand(
            "python3 -c 'import json,plistlib,sys; plistlib.dump(json.load(sys.stdin), open(sys.argv[1], \"wb\"))' '" +
                path + "/Contents/Info.plist'",
            info.dump());
        return path;
    }
};

TEST_F(BundleVersion, InfoPlistsWrittenByPlistlib) {
    const struct {
        nlohmann::json info;
        bool ok;
        const char* version;
    } cases[] = {
        {{{"OstrelFileVersion", "3.1.4.1592"}, {"CFBundleVersion", "9.9"}}, true, "3.1.4.1592"},
        {{{"CFBundleVersion", "2.1"}}, true, "2.1.0.0"},
        {{{"CFBundleVersion", 7}}, true, "7.0.0.0"},
        {{{"OstrelFileVersion", "1.2.3"}, {"CFBundleVersion", "4.5.6"}}, true, "4.5.6.0"},
        {{{"OstrelFileVersion", "1.2.3"}}, false, nullptr},
        {{{"CFBundleVersion", "beta"}}, false, nullptr},
        {{{"CFBundleName", "x & <y>"}, {"Nested", {{"OstrelFileVersion", "5.5.5.5"}}}, {"List", {1, "a"}}},
         false,
         nullptr},
        {{{"Nested", {{"a", {1, 2, {{"b", true}}}}}}, {"CFBundleVersion", "8.0.1"}}, true, "8.0.1.0"},
        {{{"OstrelFileVersion", "99999999999.0.0.1"}, {"CFBundleVersion", "1.0"}}, false, nullptr},
        {{{"CFBundleVersion", "1.99999999999"}}, false, nullptr},
        {nlohmann::json::object(), false, nullptr},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string b = Bundle("B" + std::to_string(i++) + ".app", c.info);
        Version::Quad q(6, 6, 6, 6);
        EXPECT_EQ(Version::FileVersion(b, &q), c.ok) << c.info.dump();
        EXPECT_EQ(q.String(), c.ok ? c.version : "6.6.6.6") << c.info.dump();
    }
    // No plist, garbage, a path too long, no output.
    MakeDir("None.app/Contents");
    const std::string garbage = dir + "/Garbage.app";
    MakeDir("Garbage.app/Contents");
    for (const char* text : {"not a plist", "<plist><dict><key>CFBundleVersion</key><string>1.0</dict></plist>",
                             "<plist><array><string>1.0</string></array></plist>", "\x01\x02"}) {
        std::ofstream(garbage + "/Contents/Info.plist") << text;
        Version::Quad q;
        EXPECT_FALSE(Version::FileVersion(garbage, &q)) << text;
    }
    Version::Quad q;
    EXPECT_FALSE(Version::FileVersion(dir + "/None.app", &q));
    EXPECT_FALSE(Version::FileVersion(std::string(), &q));
    EXPECT_FALSE(Version::FileVersion("/" + std::string(1100, 'a'), &q));
    EXPECT_FALSE(Version::FileVersion(dir + "/B0.app", nullptr));
}

TEST(BundleVersionBuilt, TheSetupBundleCarriesTheProgramVersion) {
    Version::Quad q;
    ASSERT_TRUE(Version::FileVersion(PARLON_BINARY_DIR "/Parlon Setup.app", &q));
    EXPECT_EQ(q.String(), PLX_VERSION_TEXT);
}

TEST(PropertyList, EntitiesAndValueKinds) {
    std::map<std::string, std::string> d;
    ASSERT_TRUE(platform::bundle::ParsePropertyList(
        "<?xml version=\"1.0\"?><!-- c --><plist version=\"1.0\"><dict><key>a&amp;b</key><string>&lt;&#x41;&#66;&gt;"
        "</string><key>t</key><true/><key>n</key><integer>-3</integer><key>e</key><string/><key>d</key>"
        "<dict/><key>x</key></dict></plist>",
        d));
    EXPECT_EQ(d, (std::map<std::string, std::string>{{"a&b", "<AB>"}, {"t", "true"}, {"n", "-3"}, {"e", ""}}));
    for (const char* bad : {"", "<plist>", "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
                            "<plist><dict><key>a</key><string>x</strin></dict></plist>", "<dict><key>a</key>",
                            "<plist><dict><key>a</key><string>&#0;</string></dict></plist>"}) {
        EXPECT_FALSE(platform::bundle::ParsePropertyList(bad, d)) << bad;
        EXPECT_TRUE(d.empty());
    }
}

class SwitcherTest : public TempDir {
protected:
    void Copy(const std::string& entry, bool withBundle = true) {
        MakeDir(entry);
        if (withBundle) MakeDir(entry + "/Agent.app");
    }
    std::pair<int, std::string> Find(unsigned flags) {
        Switcher s(flags);
        s.FindBestOption(dir + "/Agent.app");
        return {s.GetVersion(), s.IsValid() ? s.GetPath().substr(dir.size() + 1) : s.GetPath()};
    }
};

TEST_F(SwitcherTest, NewestCopyOfEachKind) {
    Copy("Agent.10");
    Copy("Agent.9");
    Copy("Agent.beta.12");
    Copy("Agent.11", false);
    std::ofstream(dir + "/Agent.13") << "a file";
    Copy("Other.20");
    EXPECT_EQ(Find(1), std::make_pair(10, std::string("Agent.10/Agent.app")));
    EXPECT_EQ(Find(0), std::make_pair(10, std::string("Agent.10/Agent.app")));
    EXPECT_EQ(Find(2), std::make_pair(12, std::string("Agent.beta.12/Agent.app")));
    EXPECT_EQ(Find(4), std::make_pair(12, std::string("Agent.beta.12/Agent.app")));  // second pass, all kinds
    Copy("agent.PTR.30");
    EXPECT_EQ(Find(4), std::make_pair(30, std::string("agent.PTR.30/Agent.app")));
    Copy("Agent.x.y.40");   // two words: no match
    Copy("Agent.99999999999");  // does not fit
    EXPECT_EQ(Find(1).first, 10);
}

TEST_F(SwitcherTest, EmptyNumberAndNoCopies) {
    EXPECT_EQ(Find(1), std::make_pair(-1, std::string()));
    Copy("Agent.");
    EXPECT_EQ(Find(1), std::make_pair(0, std::string("Agent./Agent.app")));
    Switcher missing(1);
    missing.FindBestOption(dir + "/nowhere/Agent.app");
    EXPECT_FALSE(missing.IsValid());
}

TEST(Base64, EqualsPythonForLengthsUpTo4099) {
    std::string data;
    for (size_t i = 0; i < 4099; ++i) data += static_cast<char>((i * 131 + 7) ^ (i >> 5));
    // python prints one line per length: the encoding of the first n bytes.
    const std::string out = RunCommand(
        "python3 -c 'import base64,sys; d=sys.stdin.buffer.read(); "
        "[print(base64.b64encode(d[:n]).decode()) for n in range(len(d)+1)]'",
        data);
    size_t pos = 0;
    for (size_t n = 0; n <= data.size(); ++n) {
        const size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << n;
        const std::string want = out.substr(pos, end - pos);
        pos = end + 1;
        std::string text(want.size() + 3, '?');
        size_t length = text.size();
        ASSERT_TRUE(prl::base64::Encode(text.data(), length, data.data(), n));
        ASSERT_EQ(text.substr(0, length), want) << n;
        size_t tight = want.size();
        ASSERT_TRUE(prl::base64::Encode(text.data(), tight, data.data(), n));
        size_t small = want.size() - 1;
        if (n) {
            ASSERT_FALSE(prl::base64::Encode(text.data(), small, data.data(), n));
        }
        std::string back(want.size() / 4 * 3, '\0');
        size_t got = back.size();
        ASSERT_TRUE(prl::base64::Decode(back.data(), got, want.data(), want.size())) << n;
        ASSERT_EQ(back.substr(0, got), data.substr(0, n)) << n;
    }
}

TEST(Base64, BadTexts) {
    const std::tuple<std::string, size_t, bool, std::string> cases[] = {
        {"QUJD", 3, true, "ABC"},
        {"QUI=", 3, true, "AB"},
        {"QQ==", 3, true, "A"},
        {"QQ==QUJD", 6, true, "A"},       // a complete group after a padded one is not read
        {"QQ==!!!!", 6, true, "A"},
        {"QQ=A", 3, false, ""},            // "=" third needs "=" fourth
        {"Q===", 3, false, ""},
        {"=QUJ", 3, false, ""},
        {"QUJ", 3, false, ""},             // not a multiple of 4
        {"QU JD", 6, false, ""},
        {"QUJD", 2, false, ""},            // capacity below three quarters
        {"QU\nD", 3, false, ""},
        {"QUJ\xC3", 3, false, ""},
        {std::string("QU\0D", 4), 3, false, ""},
        {"", 0, true, ""},
        {"QUJD-_==", 6, false, ""},        // the URL alphabet is not base64's
    };
    for (const auto& [text, capacity, ok, want] : cases) {
        std::string out(capacity, '\0');
        size_t length = capacity;
        EXPECT_EQ(prl::base64::Decode(out.data(), length, text.data(), text.size()), ok) << text;
        if (ok) {
            EXPECT_EQ(out.substr(0, length), want) << text;
        }
    }
}

}  // namespace
