#include "platform/preferences.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <vector>

namespace platform::preferences {

namespace {

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

// The key of a "key = value" line, or empty for blank lines, comments and lines without "=".
std::string lineKey(const std::string& line) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') return {};
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return {};
    return trim(text.substr(0, eq));
}

bool makeFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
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

bool ReadString(const std::string& domain, const std::string& key, std::string& value) {
    const std::string path = StorePath(domain);
    if (path.empty() || key.empty()) return false;
    std::ifstream in(path);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (lineKey(line) != key) continue;
        value = trim(line.substr(line.find('=') + 1));
        found = true;
    }
    return found;
}

bool WriteString(const std::string& domain, const std::string& key, const std::string& value) {
    const std::string path = StorePath(domain);
    if (path.empty()) return false;
    // One line a key: a line break, a "=" or a "#" in the key, or a line break in the value, would
    // make other keys (or none) out of it.
    if (key.empty() || key != trim(key) || key.find_first_of("=#\n\r") != std::string::npos) return false;
    if (value.find_first_of("\n\r") != std::string::npos) return false;

    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    const std::string entry = key + " = " + value;
    bool placed = false;
    std::string text;
    for (const std::string& line : lines) {
        if (lineKey(line) == key) {
            if (placed) continue;
            placed = true;
            text += entry + "\n";
        } else {
            text += line + "\n";
        }
    }
    if (!placed) text += entry + "\n";

    const std::string folder = path.substr(0, path.rfind('/'));
    if (!makeFolders(folder)) return false;
    std::string temp = folder + "/.preferences.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

}  // namespace platform::preferences
