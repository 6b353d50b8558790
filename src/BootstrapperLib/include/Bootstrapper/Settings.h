// The product settings of the bundle (resource "Settings" of type "json"): which product this copy
// sets up or launches, under which names and with which defaults; and the read-only view the rest
// of the program asks product questions through.
#pragma once

#include <string>
#include <unordered_map>

namespace Bootstrapper {

class Settings {
public:
    struct SettingsStruct {
        SettingsStruct() { resourceMap.max_load_factor(1.0f); }

        std::string defaultLocale;
        std::string defaultRegion;
        std::string baseSetupName;
        std::string productUid;
        std::string clientProductCode;
        std::string determineLocaleType;
        std::string productCode;
        bool hasLocaleSpecificUid = false;
        bool hasInterstitial = false;
        bool isClientTool = false;
        bool isLauncher = false;
        bool initialized = false;
        std::unordered_map<std::string, std::string> resourceMap;
    };

    // The process-wide record, read from the bundle on first use and again on every call until a
    // read succeeds. Never throws.
    static SettingsStruct& Get();

    // Reads settings text into the record: true when it parsed, every value had its type and no
    // required key was missing. What was read before a failure stays.
    static bool Read(const std::string& text, SettingsStruct& record);
};

class Personality {
public:
    static Personality& Get();
    static void DestroyPersonality();

    const std::string& GetGameUID() const { return Settings::Get().productUid; }
    const std::string& GetGameProductCode() const { return Settings::Get().productCode; }
    const std::string& GetClientProductCode() const { return Settings::Get().clientProductCode; }
    std::string GetCanonicalFilename() const { return Settings::Get().baseSetupName + ".app"; }
    bool HasEmbeddedLocaleInformation() const { return Settings::Get().hasLocaleSpecificUid; }
    bool IsClientTool() const { return Settings::Get().isClientTool; }
    bool IsLauncher() const { return Settings::Get().isLauncher; }
    bool HasTovinInterstitial() const { return Settings::Get().hasInterstitial; }
    // Replaces key by its mapped resource key; false, key unchanged, when the map lacks it.
    bool MapResourceKey(std::string& key) const;
};

}  // namespace Bootstrapper
