#include "Bootstrapper/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "../../logging/tests/support/CaptureSink.h"
#include "platform/bundle.h"

using Bootstrapper::Personality;
using Bootstrapper::Settings;

namespace {

const char* const k_required =
    R"("BaseSetupName": "Parlon Setup", "ProductUid": "parlon", "ClientProductCode": "prl", "ProductCode": "prl")";

std::string With(const std::string& more) {
    return "{" + std::string(k_required) + (more.empty() ? "" : ", " + more) + "}";
}

int Count(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

TEST(SettingsRead, TableOfFiles) {
    struct Case {
        std::string text;
        bool ok;
        const char* missing;  // a "Missing Setting: " line expected for this key
    };
    const Case cases[] = {
        {With(""), true, nullptr},
        {With(R"("IsLauncher": {"x": 1}, "DefaultLocale": [1])"), true, nullptr},  // objects and arrays are ignored
        {With(R"("IsLauncher": "true")"), false, nullptr},
        {With(R"("IsTovinTool": 1)"), false, nullptr},
        {With(R"("DefaultRegion": null)"), false, nullptr},
        {With(R"("DefaultRegion": 5)"), false, nullptr},
        {With(R"("resource_map": {"a": "b", "c": 1})"), false, nullptr},
        {With(R"("resource_map": "x")"), false, nullptr},
        {With(R"("resource_map": ["x"])"), true, nullptr},
        {R"({"BaseSetupName": "B", "ProductUid": "u", "ClientProductCode": "c"})", false, "ProductCode"},
        {R"({"BaseSetupName": {}, "ProductUid": "u", "ClientProductCode": "c", "ProductCode": "p"})", false,
         "BaseSetupName"},
        {R"({"BaseSetupName": 3, "ProductUid": "u", "ClientProductCode": "c", "ProductCode": "p"})", false, nullptr},
        {"{" + std::string(k_required) + "} // comment", false, nullptr},
        {"[" + std::string("1") + "]", false, nullptr},
        {"", false, nullptr},
        {"{\"BaseSetupName\": \"a", false, nullptr},
    };
    for (const Case& c : cases) {
        logtest::ScopedCapture capture;
        Settings::SettingsStruct record;
        EXPECT_EQ(Settings::Read(c.text, record), c.ok) << c.text;
        EXPECT_EQ(record.initialized, c.ok) << c.text;
        const auto lines = capture.sink.Lines();
        EXPECT_EQ(Count(lines, "Failed to parse settings"), c.ok ? 0 : 1) << c.text;
        EXPECT_EQ(Count(lines, "Successfully initialized settings"), c.ok ? 1 : 0) << c.text;
        if (c.missing) {
            EXPECT_EQ(Count(lines, std::string("Missing Setting: ") + c.missing), 1) << c.text;
            // The other keys are still read.
            EXPECT_FALSE(record.productUid.empty());
        }
    }
}

TEST(SettingsRead, ValuesAndTheResourceMap) {
    Settings::SettingsStruct r;
    ASSERT_TRUE(Settings::Read(With(R"("HasLocaleSpecificUid": true, "IsTovinTool": true, "IsLauncher": true,
        "DefaultLocale": "deDE", "DefaultRegion": "EU", "DetermineLocaleType": "x",
        "resource_map": {"Install_Button": "Install_Button_Tool", "a": "b", "a": "c"})"),
                               r));
    EXPECT_TRUE(r.hasLocaleSpecificUid && r.isClientTool && r.isLauncher);
    EXPECT_EQ(r.defaultLocale, "deDE");
    EXPECT_EQ(r.defaultRegion, "EU");
    EXPECT_EQ(r.determineLocaleType, "x");
    EXPECT_EQ(r.baseSetupName, "Parlon Setup");
    EXPECT_EQ(r.productCode, "prl");
    EXPECT_EQ(r.resourceMap.at("Install_Button"), "Install_Button_Tool");
    EXPECT_EQ(r.resourceMap.at("a"), "c");
    Settings::SettingsStruct plain;
    ASSERT_TRUE(Settings::Read(With(""), plain));
    EXPECT_TRUE(plain.defaultLocale.empty() && plain.defaultRegion.empty() && plain.resourceMap.empty());
    EXPECT_FALSE(plain.hasLocaleSpecificUid || plain.isClientTool || plain.isLauncher || plain.hasInterstitial);
}

// The process-wide record, read from a bundle of the test's own.
TEST(SettingsGet, ReadAgainAfterAFailureThenOnce) {
    char pattern[] = "/tmp/settings_bundle_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string bundle = std::string(pattern) + "/Tool.app";
    ASSERT_EQ(std::system(("mkdir -p '" + bundle + "/Contents/Resources'").c_str()), 0);
    platform::bundle::SetMainBundlePath(bundle);
    const std::string file = bundle + "/Contents/Resources/Settings.json";
    logtest::ScopedCapture capture;
    EXPECT_FALSE(Settings::Get().initialized);  // no file
    std::ofstream(file) << R"({"BaseSetupName": "Tool Setup", "ProductUid": "tool", "ClientProductCode": "prl"})";
    EXPECT_FALSE(Settings::Get().initialized);
    EXPECT_EQ(Settings::Get().productUid, "tool");
    std::ofstream(bundle + "/Contents/Resources/screen.interstitial.json") << "{}";
    std::ofstream(file) << With(R"("resource_map": {"Install_Button": "Tool_Install"})");
    EXPECT_TRUE(Settings::Get().initialized);
    EXPECT_TRUE(Settings::Get().hasInterstitial);
    std::ofstream(file) << "garbage";
    EXPECT_TRUE(Settings::Get().initialized);  // read once
    const auto lines = capture.sink.Lines();
    EXPECT_EQ(Count(lines, "Initializing settings"), 4);
    EXPECT_EQ(Count(lines, "Missing Setting: ProductCode"), 2);
    EXPECT_EQ(Count(lines, "Failed to parse settings"), 3);

    Personality& p = Personality::Get();
    EXPECT_EQ(p.GetCanonicalFilename(), "Parlon Setup.app");
    EXPECT_EQ(p.GetGameUID(), "parlon");
    EXPECT_EQ(p.GetGameProductCode(), "prl");
    EXPECT_TRUE(p.HasTovinInterstitial());
    std::string key = "Install_Button";
    EXPECT_TRUE(p.MapResourceKey(key));
    EXPECT_EQ(key, "Tool_Install");
    key = "Other";
    EXPECT_FALSE(p.MapResourceKey(key));
    EXPECT_EQ(key, "Other");
    Personality::DestroyPersonality();
    EXPECT_EQ(Personality::Get().GetGameUID(), "parlon");
    platform::bundle::SetMainBundlePath("");
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

}  // namespace
