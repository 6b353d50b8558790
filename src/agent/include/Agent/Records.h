// The records the Agent's replies carry, the install choices made on this side, and the two request
// bodies the client builds itself. Readers follow Agent/ParsedData.h: an absent member keeps the
// field's default (or earlier value), a mistyped or out-of-range one is logged with its record and
// read as absent, an unknown one is logged once per record kind and ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Agent/ParsedData.h"
#include "Ostrel/Jobs.h"
#include "Ostrel/Lock.h"

namespace Agent {

// The intrusive owning reference of the Agent client's shared objects.
template <class T>
using Scoped = Ostrel::Jobs::RefPtr<T>;

// How the content of an install comes: 0 "torrent", 1 "disk"; other values name no source.
enum InstallType : int32_t {
    INSTALL_TYPE_TORRENT = 0,
    INSTALL_TYPE_DISK = 1,
};

struct LaunchParameters {
    std::string relativePath;
    std::string relativePath64;
    std::vector<std::string> launchArguments;

    bool operator==(const LaunchParameters&) const = default;
};

struct SharedContainerInfo {
    std::string subPath;
    std::vector<std::string> uids;

    bool operator==(const SharedContainerInfo&) const = default;
};

// One game's state as the Agent reports it.
struct ServerData {
    bool known = false;  // the Agent has reported the game
    bool installed = false;
    bool playable = false;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool backgroundDownloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool needsRebase = false;
    int32_t updateMethod = 2;  // 0 patch on demand, 1 client update, 2 not stated
    double updateProgress = 0;
    std::string installFolder;
    int32_t stateValue = 0;
    std::string localVersion = "0.0.0.0";
    std::string currentVersion = "0.0.0.0";
    bool supportsMultibox = false;
    std::string selectedLocale;
    std::vector<std::string> displayLocales;
    std::vector<std::string> installedLocales;
    std::map<std::string, LaunchParameters> binaries;
    std::string branch;
    int64_t lastPlayed = 0;
    SharedContainerInfo sharedContainer;
    uint8_t launchReady = 0;

    // Every compared field equal (a NaN progress never is); the shared container and the
    // launch-ready flag are not compared.
    bool Equal(const ServerData& other) const;
    // None unless launch-ready: the "game" binary, else the one of the empty name.
    const LaunchParameters* GetLaunchInfo() const;
};

class InstallForm : public Ostrel::Lock::RefCounted {
public:
    struct RequiredSpaceInfo {
        int64_t size = 0;
        int32_t state = 0;
    };
    struct InstallPathInfo {
        int32_t error = 0;
        int32_t warning = 0;
        std::string defaultFolder;
        std::string folderName;
        RequiredSpaceInfo requiredSpace;
        bool replaceInstall = false;
        std::string chosenFolder;
    };
    struct TomeAuthenticationInfo {
        std::vector<std::string> urls;
        std::string authenticationKey;
        int32_t error = 0;
    };
    struct TomePathInfo {
        std::string path;
        std::string folder;
        std::string torrent;
        int32_t error = 0;
    };
    struct LanguageInfo {
        std::vector<std::string> defaultLanguages;
        std::vector<std::string> available;
        std::vector<std::string> chosen;
        int32_t error = 0;

        void Reset();
    };
    struct EulaInfo {
        std::string url;
        bool accepted = false;
        int32_t error = 0;
    };

    InstallPathInfo installPath;
    TomeAuthenticationInfo authentication;
    TomePathInfo contentSource;
    LanguageInfo language;
    EulaInfo eula;
    bool finalized = false;
};

class GameSession : public Ostrel::Lock::RefCounted {
public:
    int32_t pid = 0;
    bool run64 = false;  // set only by a launch request
    std::string launchPath;
    std::vector<std::string> launchArguments;
};

struct OperationInfo {
    std::string name;
    std::string resource;
};

struct InstallSystemRequirements {
    std::string os;
    std::string memory;
    std::string cpu;
};

// The install settings chosen on this side.
struct LocalRequestInfo {
    std::string installFolder;
    int32_t expansionLevel = 0;
    std::string chosenLanguage;
    std::string audioLocale;
    std::string selectedLocale;
    std::string shortcut;
    std::vector<std::string> additionalLanguages;
    std::string authenticationKey;
    bool licenceAccepted = false;
    bool finalized = false;
    int32_t installType = INSTALL_TYPE_TORRENT;
    std::string contentSource;

    // Adds the language unless present (ignoring ASCII case); makes it the chosen one when none is.
    void IncludeLanguage(const std::string& language);
};

// What a registration body is made of; the register operation implements it.
class RegisterRequestSource {
public:
    virtual ~RegisterRequestSource() = default;
    virtual const std::string& GetInstructionsUrl() const = 0;
    // A JSON object as text; used when the URL is empty.
    virtual const std::string& GetInstructions() const = 0;
    // Registers an existing installation: the body names the game's uid.
    virtual bool IncludesUid() const = 0;
    virtual const std::string& GetUid() const = 0;
};

bool InitClassFromJsonObject(const Json& object, ServerData& out);
bool InitClassFromJsonObject(const Json& object, LaunchParameters& out);
bool InitClassFromJsonObject(const Json& object, SharedContainerInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallForm& out);
bool InitClassFromJsonObject(const Json& object, Scoped<InstallForm>& out);
bool InitClassFromJsonObject(const Json& object, InstallForm::RequiredSpaceInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallForm::InstallPathInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallForm::TomeAuthenticationInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallForm::TomePathInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallForm::LanguageInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallForm::EulaInfo& out);
bool InitClassFromJsonObject(const Json& object, GameSession& out);
bool InitClassFromJsonObject(const Json& object, Scoped<GameSession>& out);
bool InitClassFromJsonObject(const Json& object, OperationInfo& out);
bool InitClassFromJsonObject(const Json& object, InstallSystemRequirements& out);

// Copies into target what the object changes; true when anything changed.
bool UpdateClassFromJsonObject(const Json& object, ServerData& target);

// The install handshake body.
void FormHandshakingJson(std::string& out, const LocalRequestInfo& info);
// The registration body; false (out empty) when the instructions are not a JSON object.
bool FormRegisterRequestJson(std::string& out, const RegisterRequestSource* operation);

}  // namespace Agent
