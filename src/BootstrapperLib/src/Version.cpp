#include "Bootstrapper/Version.h"

#include <climits>
#include <cstring>
#include <map>

#include "platform/bundle.h"

namespace Version {

const Quad Quad::k_invalid;

int ScanVersion(const char* text, int out[4]) {
    if (!text) return 0;
    const char* p = text;
    int count = 0;
    while (count < 4) {
        if (count > 0) {
            if (*p != '.') break;
            ++p;
        }
        // As "%d" reads: white space, an optional sign, at least one digit.
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = false;
        const char* digits = p;
        if (*digits == '+' || *digits == '-') negative = *digits++ == '-';
        if (*digits < '0' || *digits > '9') break;
        int64_t value = 0;
        const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
        for (; *digits >= '0' && *digits <= '9'; ++digits) {
            value = value * 10 + (*digits - '0');
            if (value > limit) return -1;
        }
        out[count++] = static_cast<int>(negative ? -value : value);
        p = digits;
    }
    return count;
}

Quad& Quad::Parse(const char* text) {
    int parts[4];
    if (!text || !*text || ScanVersion(text, parts) != 4 || parts[0] < 0 || parts[1] < 0 || parts[2] < 0 ||
        parts[3] < 0) {
        Clear(-1);
        return *this;
    }
    for (int i = 0; i < 4; ++i) m_parts[i] = parts[i];
    return *this;
}

int Quad::Compare(const Quad& lhs, const Quad& rhs) {
    for (int i = 0; i < 4; ++i) {
        if (lhs.m_parts[i] < rhs.m_parts[i]) return -1;
        if (lhs.m_parts[i] > rhs.m_parts[i]) return 1;
    }
    return 0;
}

std::string Quad::String() const {
    return std::to_string(m_parts[0]) + "." + std::to_string(m_parts[1]) + "." + std::to_string(m_parts[2]) + "." +
           std::to_string(m_parts[3]);
}

bool Platform_GetVersionData(const char* path, int out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!path || !*path || std::strlen(path) >= 1024) return false;
    std::map<std::string, std::string> info;
    if (!platform::bundle::ReadInfoDictionary(path, info)) return false;
    int parts[4] = {0, 0, 0, 0};
    if (const auto it = info.find("OstrelFileVersion"); it != info.end()) {
        const int n = ScanVersion(it->second.c_str(), parts);
        if (n < 0) return false;
        if (n == 4) {
            for (int i = 0; i < 4; ++i) out[i] = parts[i];
            return true;
        }
    }
    if (const auto it = info.find("CFBundleVersion"); it != info.end()) {
        int read[4] = {0, 0, 0, 0};
        const int n = ScanVersion(it->second.c_str(), read);
        if (n < 0) return false;
        if (n >= 1) {
            for (int i = 0; i < 4; ++i) out[i] = i < n ? read[i] : 0;
            return true;
        }
    }
    return false;
}

bool FileVersion(const char* path, Quad* out) {
    if (!out || !path || !*path) return false;
    int parts[4];
    if (!Platform_GetVersionData(path, parts)) return false;
    *out = Quad(parts);
    return true;
}

bool FileVersion(const std::string& path, Quad* out) { return FileVersion(path.c_str(), out); }

}  // namespace Version
