#include "Agent/Records.h"

#include <cmath>

#include "Log.h"
#include "Ostrel/String.h"

namespace Agent {

namespace {

#define AGENT_SERVER_DATA_MEMBERS                                                                               \
    "install_dir", "local_version", "current_version", "selected_locale", "supports_multibox", "display_locales", \
        "installed_locales", "playable", "installed", "needs_rebase", "last_played",                              \
        "background_download_available", "background_download_complete", "update_progress", "download_complete", \
        "patch_application_complete", "branch", "update_method", "binaries", "binary_launch_path",               \
        "binary_launch_path64", "launch_arguments", "shared_container_info", "operations"

int32_t MapUpdateMethod(const std::string& text) {
    if (text == "patch on demand") return 0;
    if (text == "client update") return 1;
    return 2;
}

// "binaries" as an object of objects; a present member that is not gets one warning.
bool ReadBinaries(const RecordReader& r, std::map<std::string, LaunchParameters>& out) {
    if (!r.Member("binaries")) return false;
    if (ParsedData::GetDictionaryComplex(r.Object(), "binaries", out)) return true;
    r.Warn("binaries", "is not an object of objects");
    return false;
}

// The older top-level launch keys; true when any of them is present.
bool ReadOlderLaunchKeys(const RecordReader& r, LaunchParameters& out) {
    const bool a = r.Text("binary_launch_path", out.relativePath);
    const bool b = r.Text("binary_launch_path64", out.relativePath64);
    const bool c = r.TextList("launch_arguments", out.launchArguments);
    return a || b || c || r.Member("binary_launch_path") || r.Member("binary_launch_path64") ||
           r.Member("launch_arguments");
}

template <class T>
bool ReadScoped(const Json& object, Scoped<T>& out) {
    if (!out) out = new T();
    return InitClassFromJsonObject(object, *out);
}

template <class T>
bool ReadOptionalPart(const RecordReader& r, const char* name, T& out) {
    if (ParsedData::GetOptionalObject(r.Object(), name, out)) return true;
    const Json* v = r.Member(name);
    r.Warn(name, v && v->is_object() ? "cannot be read" : "is not an object");
    return false;
}

}  // namespace

bool ServerData::Equal(const ServerData& o) const {
    return known == o.known && playable == o.playable && downloadComplete == o.downloadComplete &&
           patchApplicationComplete == o.patchApplicationComplete && installed == o.installed &&
           needsRebase == o.needsRebase && updateMethod == o.updateMethod && updateProgress == o.updateProgress &&
           supportsMultibox == o.supportsMultibox && stateValue == o.stateValue && lastPlayed == o.lastPlayed &&
           backgroundDownloadAvailable == o.backgroundDownloadAvailable &&
           backgroundDownloadComplete == o.backgroundDownloadComplete && selectedLocale == o.selectedLocale &&
           localVersion == o.localVersion && currentVersion == o.currentVersion && installFolder == o.installFolder &&
           binaries == o.binaries && branch == o.branch && displayLocales == o.displayLocales &&
           installedLocales == o.installedLocales;
}

const LaunchParameters* ServerData::GetLaunchInfo() const {
    if (launchReady != 1) return nullptr;
    auto it = binaries.find("game");
    if (it == binaries.end()) it = binaries.find("");
    return it == binaries.end() ? nullptr : &it->second;
}

void InstallForm::LanguageInfo::Reset() {
    defaultLanguages.clear();
    available.clear();
    chosen.clear();
    error = 0;
}

void LocalRequestInfo::IncludeLanguage(const std::string& language) {
    for (const std::string& entry : additionalLanguages)
        if (Ostrel::String::EqualI(entry.c_str(), language.c_str())) return;
    additionalLanguages.push_back(language);
    if (chosenLanguage.empty()) chosenLanguage = language;
}

bool InitClassFromJsonObject(const Json& object, ServerData& d) {
    RecordReader r(object, "game status", {AGENT_SERVER_DATA_MEMBERS});
    r.Text("install_dir", d.installFolder);
    r.Text("local_version", d.localVersion);
    r.Text("current_version", d.currentVersion);
    r.Text("selected_locale", d.selectedLocale);
    r.Flag("supports_multibox", d.supportsMultibox);
    r.TextList("display_locales", d.displayLocales);
    r.TextList("installed_locales", d.installedLocales);
    r.Flag("playable", d.playable);
    r.Flag("installed", d.installed);
    r.Flag("needs_rebase", d.needsRebase);
    r.Number("last_played", d.lastPlayed);
    r.Flag("background_download_available", d.backgroundDownloadAvailable);
    r.Flag("background_download_complete", d.backgroundDownloadComplete);
    r.Number("update_progress", d.updateProgress);
    r.Flag("download_complete", d.downloadComplete);
    r.Flag("patch_application_complete", d.patchApplicationComplete);
    r.Text("branch", d.branch);
    std::string method;
    if (r.Text("update_method", method)) d.updateMethod = MapUpdateMethod(method);
    ReadBinaries(r, d.binaries);
    LaunchParameters older;
    ReadOlderLaunchKeys(r, older);
    d.binaries[""] = older;
    return ReadOptionalPart(r, "shared_container_info", d.sharedContainer);
}

bool UpdateClassFromJsonObject(const Json& object, ServerData& t) {
    RecordReader r(object, "game status", {AGENT_SERVER_DATA_MEMBERS});
    bool changed = false;
    auto text = [&](const char* name, std::string& field) {
        std::string v;
        if (r.Text(name, v) && v != field) {
            field = std::move(v);
            changed = true;
        }
    };
    auto flag = [&](const char* name, bool& field) {
        bool v = false;
        if (r.Flag(name, v) && v != field) {
            field = v;
            changed = true;
        }
    };
    auto list = [&](const char* name, std::vector<std::string>& field) {
        std::vector<std::string> v;
        if (r.TextList(name, v) && v != field) {
            field = std::move(v);
            changed = true;
        }
    };
    auto number = [&](const char* name, auto& field) {
        std::remove_reference_t<decltype(field)> v{};
        if (r.Number(name, v) && !(v == field)) {
            field = v;
            changed = true;
        }
    };
    text("install_dir", t.installFolder);
    text("local_version", t.localVersion);
    text("current_version", t.currentVersion);
    text("selected_locale", t.selectedLocale);
    flag("supports_multibox", t.supportsMultibox);
    list("display_locales", t.displayLocales);
    list("installed_locales", t.installedLocales);
    flag("playable", t.playable);
    flag("installed", t.installed);
    flag("needs_rebase", t.needsRebase);
    number("last_played", t.lastPlayed);
    flag("background_download_available", t.backgroundDownloadAvailable);
    flag("background_download_complete", t.backgroundDownloadComplete);
    number("update_progress", t.updateProgress);
    flag("download_complete", t.downloadComplete);
    flag("patch_application_complete", t.patchApplicationComplete);
    text("branch", t.branch);
    std::string method;
    if (r.Text("update_method", method)) {
        const int32_t mapped = MapUpdateMethod(method);
        if (mapped != t.updateMethod) {
            t.updateMethod = mapped;
            changed = true;
        }
    }
    std::map<std::string, LaunchParameters> binaries;
    const bool haveBinaries = ReadBinaries(r, binaries);
    LaunchParameters older;
    const bool haveOlder = ReadOlderLaunchKeys(r, older);
    if (haveBinaries || haveOlder) {
        binaries[""] = older;
        if (test_and_set(t.binaries, binaries)) changed = true;
    }
    return changed;
}

bool InitClassFromJsonObject(const Json& object, LaunchParameters& out) {
    RecordReader r(object, "binary", {"relative_path", "relative_path_64", "launch_arguments"});
    r.Text("relative_path", out.relativePath);
    r.Text("relative_path_64", out.relativePath64);
    r.TextList("launch_arguments", out.launchArguments);
    return true;
}

bool InitClassFromJsonObject(const Json& object, SharedContainerInfo& out) {
    RecordReader r(object, "shared container", {"subpath", "uids"});
    r.Text("subpath", out.subPath);
    r.TextList("uids", out.uids);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm::EulaInfo& out) {
    out = {};
    RecordReader r(object, "install form eula", {"url", "eula", "error"});
    r.Text("url", out.url);
    r.Flag("eula", out.accepted);
    r.Number("error", out.error);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm::TomePathInfo& out) {
    out = {};
    RecordReader r(object, "install form tome_path", {"error", "tome_path", "tome_dir", "tome_torrent"});
    r.Number("error", out.error);
    r.Text("tome_path", out.path);
    r.Text("tome_dir", out.folder);
    r.Text("tome_torrent", out.torrent);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm::TomeAuthenticationInfo& out) {
    out = {};
    RecordReader r(object, "install form authentication_key", {"url", "authentication_key", "error"});
    r.TextList("url", out.urls);
    r.Text("authentication_key", out.authenticationKey);
    r.Number("error", out.error);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm::RequiredSpaceInfo& out) {
    out = {};
    RecordReader r(object, "install form required_space_info", {"size", "state"});
    r.Number("size", out.size);
    r.Number("state", out.state);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm::InstallPathInfo& out) {
    out = {};
    RecordReader r(object, "install form game_dir",
                   {"required_space_info", "default", "dirname", "game_dir", "replace_install", "warning", "error"});
    if (!ParsedData::GetObject(object, "required_space_info", out.requiredSpace)) {
        r.Warn("required_space_info", r.Member("required_space_info") ? "is not an object" : "is missing");
        return false;
    }
    r.Text("default", out.defaultFolder);
    r.Text("dirname", out.folderName);
    r.Text("game_dir", out.chosenFolder);
    r.Flag("replace_install", out.replaceInstall);
    r.Number("warning", out.warning);
    r.Number("error", out.error);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm::LanguageInfo& out) {
    out.Reset();
    RecordReader r(object, "install form language", {"list", "default", "language", "error"});
    if (!r.TextList("list", out.available)) {
        if (!r.Member("list")) r.Warn("list", "is missing");
        return false;
    }
    r.TextList("default", out.defaultLanguages);
    r.TextList("language", out.chosen);
    r.Number("error", out.error);
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallForm& out) {
    RecordReader r(object, "install form",
                   {"eula", "tome_path", "game_dir", "language", "authentication_key", "finalized"});
    if (!ReadOptionalPart(r, "eula", out.eula) || !ReadOptionalPart(r, "tome_path", out.contentSource) ||
        !ReadOptionalPart(r, "game_dir", out.installPath) || !ReadOptionalPart(r, "language", out.language) ||
        !ReadOptionalPart(r, "authentication_key", out.authentication))
        return false;
    out.finalized = false;
    r.Flag("finalized", out.finalized);
    return true;
}

bool InitClassFromJsonObject(const Json& object, Scoped<InstallForm>& out) { return ReadScoped(object, out); }

bool InitClassFromJsonObject(const Json& object, GameSession& out) {
    RecordReader r(object, "game session", {"pid", "launch_path", "launch_arguments"});
    if (!r.Number("pid", out.pid)) {
        if (!r.Member("pid")) r.Warn("pid", "is missing");
        return false;
    }
    r.Text("launch_path", out.launchPath);
    std::string argument;
    r.Text("launch_arguments", argument);
    out.launchArguments.push_back(std::move(argument));
    return true;
}

bool InitClassFromJsonObject(const Json& object, Scoped<GameSession>& out) { return ReadScoped(object, out); }

bool InitClassFromJsonObject(const Json& object, OperationInfo& out) {
    if (!object.is_object() || object.empty()) return false;
    const auto first = object.begin();
    if (!first->is_string()) {
        PRL_LOG(logAgent, prl::log::Level::Warning)
            << "Agent reply: operation " << Quote(first.key()) << " has no resource text; ignored";
        return false;
    }
    out.name = first.key();
    out.resource = first->get<std::string>();
    return true;
}

bool InitClassFromJsonObject(const Json& object, InstallSystemRequirements& out) {
    RecordReader r(object, "system requirements", {"os", "memory", "cpu"});
    r.Text("os", out.os);
    r.Text("memory", out.memory);
    r.Text("cpu", out.cpu);
    return true;
}

void FormHandshakingJson(std::string& out, const LocalRequestInfo& info) {
    Json body = Json::object();
    if (!info.installFolder.empty()) body["game_dir"] = info.installFolder;
    if (info.licenceAccepted) body["eula"] = true;
    if (!info.chosenLanguage.empty()) {
        Json languages = Json::array({info.chosenLanguage});
        for (const std::string& l : info.additionalLanguages)
            if (l != info.chosenLanguage) languages.push_back(l);
        body["language"] = std::move(languages);
    }
    if (!info.audioLocale.empty()) body["selected_locale_audio"] = info.audioLocale;
    if (!info.selectedLocale.empty()) body["selected_locale"] = info.selectedLocale;
    if (!info.shortcut.empty()) body["shortcut"] = info.shortcut;
    if (!info.authenticationKey.empty()) body["authentication_key"] = info.authenticationKey;
    if (info.finalized) body["finalized"] = true;
    if (info.installType == INSTALL_TYPE_TORRENT) body["tome_torrent"] = info.contentSource;
    else if (info.installType == INSTALL_TYPE_DISK) body["tome_path"] = info.contentSource;
    out = FormatJson(body);
}

bool FormRegisterRequestJson(std::string& out, const RegisterRequestSource* operation) {
    out.clear();
    if (!operation) return false;
    Json body;
    if (!operation->GetInstructionsUrl().empty()) {
        body = Json::object({{"instructions_url", operation->GetInstructionsUrl()}});
    } else {
        ParsedData instructions;
        if (!instructions.Parse(operation->GetInstructions()) || !instructions.value.is_object()) {
            PRL_LOG(logAgent, prl::log::Level::Error) << "Registration instructions are not a JSON object";
            return false;
        }
        body = std::move(instructions.value);
    }
    if (operation->IncludesUid()) body["uid"] = operation->GetUid();
    out = FormatJson(body);
    return true;
}

}  // namespace Agent
