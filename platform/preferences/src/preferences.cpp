#include "platform/preferences.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>

namespace platform::preferences {

namespace {

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

}  // namespace

std::string StorePath(const std::string& domain) {
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string::npos) return {};
    std::string base;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (!home || !*home) return {};
        base = std::string(home) + "/.config";
    }
    return base + "/" + domain + "/preferences";
}

bool ReadBool(const std::string& domain, const std::string& key, bool& value) {
    const std::string path = StorePath(domain);
    if (path.empty()) return false;
    std::ifstream in(path);
    std::string line;
    bool found = false;
    bool result = false;
    while (std::getline(in, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos || trim(text.substr(0, eq)) != key) continue;
        const std::string v = trim(text.substr(eq + 1));
        const char* s = v.c_str();
        if (!strcasecmp(s, "true") || !strcasecmp(s, "yes") || v == "1") {
            found = true;
            result = true;
        } else if (!strcasecmp(s, "false") || !strcasecmp(s, "no") || v == "0") {
            found = true;
            result = false;
        }
    }
    if (found) value = result;
    return found;
}

}  // namespace platform::preferences
