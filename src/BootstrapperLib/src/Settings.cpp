#include "Bootstrapper/Settings.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/resources.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

namespace {

using Json = nlohmann::json;

enum class Outcome { Read, Absent, WrongType };

// An optional key: absent, object or array leave the field; another primitive type fails.
template <class T>
Outcome ReadValue(const Json& root, const char* key, T& field) {
    const auto it = root.find(key);
    if (it == root.end() || it->is_object() || it->is_array()) return Outcome::Absent;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return Outcome::WrongType;
        field = it->get<bool>();
    } else {
        if (!it->is_string()) return Outcome::WrongType;
        field = it->get<std::string>();
    }
    return Outcome::Read;
}

}  // namespace

bool Settings::Read(const std::string& text, SettingsStruct& record) {
    const auto failed = [] {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "Failed to parse settings";
        return false;
    };
    const Json root = Json::parse(text, nullptr, false, false);
    if (root.is_discarded() || !root.is_object()) return failed();

    bool missing = false;
    const auto optional = [&](const char* key, auto& field) {
        return ReadValue(root, key, field) != Outcome::WrongType;
    };
    const auto required = [&](const char* key, std::string& field) {
        const Outcome o = ReadValue(root, key, field);
        if (o == Outcome::Absent) {
            PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Missing Setting: " << key;
            missing = true;
        }
        return o != Outcome::WrongType;
    };
    if (!optional("HasLocaleSpecificUid", record.hasLocaleSpecificUid) ||
        !optional("IsTovinTool", record.isClientTool) || !optional("IsLauncher", record.isLauncher) ||
        !optional("DefaultLocale", record.defaultLocale) || !optional("DefaultRegion", record.defaultRegion) ||
        !optional("DetermineLocaleType", record.determineLocaleType) ||
        !required("BaseSetupName", record.baseSetupName) || !required("ProductUid", record.productUid) ||
        !required("ClientProductCode", record.clientProductCode) || !required("ProductCode", record.productCode))
        return failed();
    if (const auto map = root.find("resource_map"); map != root.end() && !map->is_array()) {
        if (!map->is_object()) return failed();
        for (const auto& [key, value] : map->items()) {
            if (!value.is_string()) return failed();
            record.resourceMap[key] = value.get<std::string>();
        }
    }
    record.hasInterstitial = platform::HasJsonResource("screen.interstitial");
    if (missing) return failed();
    record.initialized = true;
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Successfully initialized settings";
    return true;
}

Settings::SettingsStruct& Settings::Get() {
    static SettingsStruct s_record;
    if (s_record.initialized) return s_record;
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Initializing settings";
    std::string text;
    platform::LoadSettings(text);
    Read(text, s_record);
    return s_record;
}

namespace {
std::mutex g_personalityMutex;
std::unique_ptr<Personality> g_personality;
}  // namespace

Personality& Personality::Get() {
    std::lock_guard<std::mutex> lock(g_personalityMutex);
    if (!g_personality) g_personality = std::make_unique<Personality>();
    return *g_personality;
}

void Personality::DestroyPersonality() {
    std::lock_guard<std::mutex> lock(g_personalityMutex);
    g_personality.reset();
}

bool Personality::MapResourceKey(std::string& key) const {
    const auto& map = Settings::Get().resourceMap;
    if (map.empty()) return false;
    const auto it = map.find(key);
    if (it == map.end()) return false;
    key = it->second;
    return true;
}

}  // namespace Bootstrapper
