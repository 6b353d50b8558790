/*
 * Answers the setup program's questions about folders, rights, identifiers and settings through
 * POSIX calls and the platform layer. New identifiers start as 16 random bytes in RandomUUID, and
 * Text gives them the one text form that the stored user id and the session hash are made from.
 * Strings and settings live in the preferences, and the host settings fall back to built-in values
 * when the stored text fails a check. The folders to change are gathered in a list behind a mutex;
 * NeedsToElevate judges only those registered before it is called.
 */
#include "Utils/PlatformUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "Ostrel/Hash.h"
#include "platform/bundle.h"
#include "platform/folders.h"
#include "platform/preferences.h"

namespace PlatformUtils {

namespace {

// Fills the buffer from the kernel's random source, with std::random_device as the fallback, then
// sets the bits that mark a version 4 UUID. The other 122 bits stay random.
void RandomUUID(unsigned char b[16]) {
    constexpr size_t k_size = 16;
    size_t got = 0;
    while (got < k_size) {
        // getrandom may deliver fewer bytes than asked for, so each turn requests the rest. Any
        // error ends the loop, and the fallback then rewrites all 16 bytes, not just the missing
        // ones.
        const ssize_t n = getrandom(b + got, k_size - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < k_size) {
        std::random_device rd;
        for (size_t i = 0; i < k_size; ++i) b[i] = static_cast<unsigned char>(rd());
    }
    // Keeps the low four bits and puts 4 in the high ones: 0xAB becomes 0x4B. The next line fixes
    // the top two bits the same way: 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
}

std::string Text(const unsigned char b[16]) {
    // 32 hex digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string newUUIDString() {
    unsigned char b[16];
    RandomUUID(b);
    return Text(b);
}

// Guards g_folders; hold it for every read or change of the list.
std::mutex g_foldersMutex;
std::vector<std::string> g_folders;

}  // namespace

std::string GetUserUUID() {
    std::string stored;
    if (platform::preferences::ReadString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", stored) && stored.size() >= 36)
        return stored;
    const std::string fresh = newUUIDString();
    // The result of the write is not looked at: the caller gets its identifier even when it could
    // not be stored.
    platform::preferences::WriteString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", fresh);
    return fresh;
}

void GetSpecialFolderPath(SpecialFolder kind, std::string& out) {
    using platform::folders::Kind;
    std::string path;
    switch (kind) {
        case FOLDER_APPLICATIONS:
            path = platform::folders::Find(Kind::Applications, false);
            // The slash is added only to a path that was found; added to an empty one it would
            // name the root folder.
            out = path.empty() ? path : path + "/";
            return;
        case FOLDER_DESKTOP: path = platform::folders::Find(Kind::Desktop, false); break;
        case FOLDER_PREFERENCES: path = platform::folders::Find(Kind::Preferences, true); break;
        case FOLDER_SHARED_DATA: path = platform::folders::Find(Kind::SharedData, true); break;
        case FOLDER_TEMPORARY_ITEMS: path = platform::folders::Find(Kind::Temporary, true); break;
        default: path = platform::folders::Find(Kind::Documents, true); break;
    }
    // Paths of 1024 bytes or more are reported as not found; 1023 is the longest that passes.
    out = path.size() < 1024 ? path : std::string();
}

void SpecialFolderToFindFolderInfo(SpecialFolder kind, int16_t& domain, uint32_t& type, uint8_t& create) {
    constexpr int16_t k_onDisk = -32767, k_user = -32763;
    // Packs four characters into one number, the first in the highest byte: "desk" gives
    // 0x6465736B.
    const auto code = [](const char c[5]) {
        return (static_cast<uint32_t>(c[0]) << 24) | (static_cast<uint32_t>(c[1]) << 16) |
               (static_cast<uint32_t>(c[2]) << 8) | static_cast<uint32_t>(c[3]);
    };
    switch (kind) {
        case FOLDER_DESKTOP: domain = k_onDisk, type = code("desk"), create = 0; break;
        case FOLDER_DOCUMENTS: domain = k_user, type = code("docs"), create = 1; break;
        case FOLDER_PREFERENCES: domain = k_user, type = code("pref"), create = 1; break;
        case FOLDER_SHARED_DATA: domain = k_user, type = code("sdat"), create = 1; break;
        case FOLDER_TEMPORARY_ITEMS: domain = k_onDisk, type = code("flnt"), create = 1; break;
        default: break;
    }
}

std::string GetEmbeddedSVAPath(const std::string& name) {
    return GetEmbeddedSVAPath(platform::bundle::MainBundlePath(), name);
}

std::string GetEmbeddedSVAPath(const std::string& bundlePath, const std::string& name) {
    return platform::bundle::ResourcePath(bundlePath, name, "");
}

bool IsProcessRunningAsAdmin() { return geteuid() == 0; }
bool IsUserAnAdmin() { return IsProcessRunningAsAdmin(); }
bool CanElevate() { return true; }

// Probes the path and, while it is missing, its parents in turn. If only /opt exists, "/opt/x/y"
// is tried first, then "/opt/x", then "/opt", whose answer counts. An empty path names nothing to
// change and counts as writable.
bool IsWritableByEffectiveUser(const std::string& path) {
    if (path.empty()) return true;
    // Trailing slashes go first, or the first step up from "/a/b/" would lead to "/a/b" again and
    // not to its parent.
    std::string probe = path;
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    for (;;) {
        // AT_EACCESS asks for the effective user; by default the check uses the real one, which
        // differs in a set-user-id process.
        if (faccessat(AT_FDCWD, probe.c_str(), W_OK, AT_EACCESS) == 0) return true;
        // Only a missing entry leads on to the parent. Other errors, such as a refused permission
        // or a read-only file system, are final.
        if (errno != ENOENT) return false;
        // A missing folder: whether its nearest existing parent lets it be made.
        const size_t slash = probe.rfind('/');
        // No parent is left to cut to: a slash at 0 means the root comes next, and no slash at all
        // means a relative path, which would be made in the current folder.
        if (slash == std::string::npos || slash == 0)
            return faccessat(AT_FDCWD, slash == 0 ? "/" : ".", W_OK, AT_EACCESS) == 0;
        probe.resize(slash);
    }
}

void RegisterFolderToChange(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    if (!path.empty()) g_folders.push_back(path);
}

// The lock is held during the file checks, so a registration from another thread waits until the
// answer is known.
bool NeedsToElevate() {
    if (IsProcessRunningAsAdmin()) return false;
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    for (const std::string& folder : g_folders)
        if (!IsWritableByEffectiveUser(folder)) return true;
    return false;
}

void GenerateUUID(uint8_t out[16]) { RandomUUID(out); }

void GenerateUUIDString(char* out, uint32_t size) {
    if (!out || size <= 36) return;
    const std::string text = newUUIDString();
    std::memcpy(out, text.c_str(), 37);
}

bool UUIDToString(char* out, uint32_t size, const uint8_t uuid[16]) {
    if (!out || size <= 36) return false;
    // The temporary string lives until the end of the statement, so its buffer is valid for the
    // copy. The 37 bytes include the zero.
    std::memcpy(out, Text(uuid).c_str(), 37);
    return true;
}

// Decodes into a local array and copies at the end, so out is untouched when the text is refused.
// Both letter cases are accepted.
bool StringToUUID(uint8_t out[16], const char* text) {
    if (!text || std::strlen(text) != 36) return false;
    uint8_t bytes[16];
    int n = 0;
    // The body moves i itself, by one for a hyphen or by two for a byte. The groups have 8, 4, 4,
    // 4 and 12 digits, all even, so a pair never runs across a hyphen and n ends at exactly 16.
    for (int i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != '-') return false;
            continue;
        }
        int v = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            const char c = text[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            // "7F" gives 7 x 16 + 15 = 127.
            v = v * 16 + d;
        }
        bytes[n++] = static_cast<uint8_t>(v);
    }
    std::memcpy(out, bytes, 16);
    return true;
}

uint64_t GenerateSessionHash() { return Ostrel::Util::Hash64I(newUUIDString().c_str()); }

void GenerateSessionHash(char* out, uint32_t size) {
    if (!out || size == 0) return;
    // A 64-bit number has at most 20 digits, so 21 bytes hold any value uncut.
    std::snprintf(out, size, "%llu", static_cast<unsigned long long>(GenerateSessionHash()));
}

std::string GetEmbeddedExecutableJson() {
    std::string text;
    const std::string path = platform::bundle::ResourcePath(platform::bundle::MainBundlePath(), "embeddeddata", "");
    if (!platform::bundle::ReadFile(path, 16u << 20, text) || !platform::bundle::IsValidUtf8(text)) return {};
    return text;
}

std::string GetCurrentProcessOwner() { return std::to_string(getuid()); }

// Both kinds of slash end up as "/", so one key has several spellings: sections "Setup", "Setup\"
// and "Setup/" with the name "Lang" all give "Setup/Lang". An empty section adds no leading slash.
std::string GetNormalizedKey(const std::string& section, const std::string& name) {
    std::string key;
    if (section.empty()) key = name;
    else if (section.back() == '\\' || section.back() == '/') key = section + name;
    else key = section + "\\" + name;
    for (char& c : key)
        if (c == '\\') c = '/';
    return key;
}

void WriteStringToRegistry(const std::string& section, const std::string& name, const std::string& value) {
    platform::preferences::WriteString(PLX_PRODUCT_DOMAIN, GetNormalizedKey(section, name), value);
}

void ReadStringFromRegistry(const std::string& section, const std::string& name, std::string& value) {
    platform::preferences::ReadString(PLX_PRODUCT_DOMAIN, GetNormalizedKey(section, name), value);
}

namespace {
std::string HostSetting(const char* key, const char* builtIn) {
    std::string host;
    if (platform::preferences::ReadString(PLX_PRODUCT_DOMAIN, key, host) && !host.empty() &&
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") ==
            std::string::npos)
        return host;
    return builtIn;
}
}  // namespace

std::string GetLinkServiceHost() { return HostSetting("LinkServiceHost", PLX_LINK_SERVICE_HOST); }
std::string GetVersionServiceDomain() { return HostSetting("VersionServiceDomain", PLX_VERSION_SERVICE_DOMAIN); }
std::string GetVersionServiceRegionalAddress() {
    std::string address;
    const std::string prefix = "https://";
    if (platform::preferences::ReadString(PLX_PRODUCT_DOMAIN, "VersionServiceRegionalAddress", address) &&
        address.rfind(prefix, 0) == 0 && address.size() > prefix.size() &&
        address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:", prefix.size()) ==
            std::string::npos)
        return address;
    return PLX_VERSION_SERVICE_CN;
}

std::string GetTrustedCertificatesFile() {
    std::string path;
    // A zero byte inside the text is refused because C file functions would stop there and open a
    // different path.
    if (!platform::preferences::ReadString(PLX_PRODUCT_DOMAIN, "TrustedCertificatesFile", path) || path.empty() ||
        path[0] != '/' || path.find('\0') != std::string::npos)
        return {};
    return path;
}

}  // namespace PlatformUtils
