#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace platform::folders {

namespace {

// Relative values are ignored, as the base-directory rules say.
std::string Absolute(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? std::string(v) : std::string();
}

std::string Home() {
    std::string home = Absolute("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid())) {
        if (pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
    }
    return {};
}

std::string UnderHome(const char* relative) {
    const std::string home = Home();
    return home.empty() ? home : home + relative;
}

bool MakeAll(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A folder of $XDG_CONFIG_HOME/user-dirs.dirs ("XDG_DESKTOP_DIR=\"$HOME/Desktop\""); only a value
// under $HOME or an absolute one counts.
std::string UserDir(const char* key, const char* fallback) {
    std::string config = Absolute("XDG_CONFIG_HOME");
    if (config.empty()) config = UnderHome("/.config");
    const std::string home = Home();
    std::string found;
    if (!config.empty()) {
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line;
        const std::string prefix = std::string(key) + "=";
        while (std::getline(in, line)) {
            if (line.rfind(prefix, 0) != 0) continue;
            std::string value = line.substr(prefix.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (value.rfind("$HOME", 0) == 0 && !home.empty()) value = home + value.substr(5);
            if (!value.empty() && value[0] == '/' && value.find("..") == std::string::npos) found = value;
        }
    }
    return found.empty() ? UnderHome(fallback) : found;
}

}  // namespace

std::string Find(Kind kind, bool create) {
    std::string path;
    switch (kind) {
        case Kind::Temporary:
            path = Absolute("TMPDIR");
            if (path.empty()) path = "/tmp";
            break;
        case Kind::Caches:
            path = Absolute("XDG_CACHE_HOME");
            if (path.empty()) path = UnderHome("/.cache");
            break;
        case Kind::ApplicationSupport:
        case Kind::SharedData:
            path = Absolute("XDG_DATA_HOME");
            if (path.empty()) path = UnderHome("/.local/share");
            break;
        case Kind::UserLibrary:
            path = UnderHome("/.local");
            break;
        case Kind::Applications:
            path = UnderHome("/Applications");
            break;
        case Kind::Desktop:
            path = UserDir("XDG_DESKTOP_DIR", "/Desktop");
            break;
        case Kind::Documents:
            path = UserDir("XDG_DOCUMENTS_DIR", "/Documents");
            break;
        case Kind::Preferences:
            path = Absolute("XDG_CONFIG_HOME");
            if (path.empty()) path = UnderHome("/.config");
            break;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return path;
    if (create && !MakeAll(path)) return {};
    return path;
}

}  // namespace platform::folders
