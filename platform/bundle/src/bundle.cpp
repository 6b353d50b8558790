#include "platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform::bundle {

namespace {

// Function-local, so that a static initializer of another unit may set the path.
std::mutex& MainMutex() {
    static std::mutex s_mutex;
    return s_mutex;
}
std::string& MainOverride() {
    static std::string s_path;
    return s_path;
}

bool EndsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A small reader of the XML property-list subset that bundles carry.
class PlistReader {
public:
    explicit PlistReader(std::string_view text) : m_text(text) {}

    bool Read(std::map<std::string, std::string>& out) {
        SkipProlog();
        std::string_view name;
        bool empty = false;
        if (!OpenTag(name, empty)) return false;
        if (name == "plist") {
            if (empty) return false;
            SkipMisc();
            if (!OpenTag(name, empty)) return false;
        }
        if (name != "dict") return false;
        if (empty) return true;
        return ReadDict(&out, 0);
    }

private:
    static constexpr int k_maxDepth = 64;

    bool AtEnd() const { return m_pos >= m_text.size(); }
    bool StartsWith(std::string_view s) const { return m_text.substr(m_pos, s.size()) == s; }

    void SkipSpace() {
        while (!AtEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' ||
                            m_text[m_pos] == '\r'))
            ++m_pos;
    }

    // White space, comments and processing instructions.
    bool SkipMisc() {
        for (;;) {
            SkipSpace();
            if (StartsWith("<!--")) {
                const size_t end = m_text.find("-->", m_pos + 4);
                if (end == std::string_view::npos) return false;
                m_pos = end + 3;
            } else if (StartsWith("<?")) {
                const size_t end = m_text.find("?>", m_pos + 2);
                if (end == std::string_view::npos) return false;
                m_pos = end + 2;
            } else {
                return true;
            }
        }
    }

    void SkipProlog() {
        if (StartsWith("\xEF\xBB\xBF")) m_pos += 3;
        SkipMisc();
        if (StartsWith("<!DOCTYPE")) {
            const size_t end = m_text.find('>', m_pos);
            m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
        }
        SkipMisc();
    }

    // "<name attr...>" or "<name/>"; the position ends after it.
    bool OpenTag(std::string_view& name, bool& empty) {
        if (!SkipMisc() || !StartsWith("<") || StartsWith("</")) return false;
        const size_t start = m_pos + 1;
        size_t i = start;
        while (i < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[i])))) ++i;
        if (i == start) return false;
        name = m_text.substr(start, i - start);
        const size_t close = m_text.find('>', i);
        if (close == std::string_view::npos) return false;
        empty = m_text[close - 1] == '/';
        m_pos = close + 1;
        return true;
    }

    bool CloseTag(std::string_view name) {
        if (!SkipMisc()) return false;
        if (!StartsWith("</") || m_text.substr(m_pos + 2, name.size()) != name) return false;
        size_t i = m_pos + 2 + name.size();
        while (i < m_text.size() && (m_text[i] == ' ' || m_text[i] == '\t' || m_text[i] == '\n' || m_text[i] == '\r'))
            ++i;
        if (i >= m_text.size() || m_text[i] != '>') return false;
        m_pos = i + 1;
        return true;
    }

    // Character data up to the next "<", with the five entities and numeric references decoded.
    bool Text(std::string& out) {
        out.clear();
        const size_t end = m_text.find('<', m_pos);
        if (end == std::string_view::npos) return false;
        std::string_view raw = m_text.substr(m_pos, end - m_pos);
        m_pos = end;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t semi = raw.find(';', i);
            if (semi == std::string_view::npos) return false;
            const std::string_view entity = raw.substr(i + 1, semi - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (!entity.empty() && entity[0] == '#') {
                uint32_t cp = 0;
                const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                if (digits.empty() || digits.size() > 8) return false;
                for (char c : digits) {
                    int d;
                    if (c >= '0' && c <= '9') d = c - '0';
                    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                    else return false;
                    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                }
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                AppendUtf8(out, cp);
            } else {
                return false;
            }
            i = semi;
        }
        return true;
    }

    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // One value whose open tag was read; its text goes to value when it has one.
    bool Value(std::string_view name, bool empty, int depth, std::string* value) {
        if (depth > k_maxDepth) return false;
        if (name == "true" || name == "false") {
            if (!empty && !CloseTag(name)) return false;
            if (value) *value = std::string(name);
            return true;
        }
        if (name == "string" || name == "integer" || name == "real" || name == "date" || name == "data") {
            std::string text;
            if (!empty && (!Text(text) || !CloseTag(name))) return false;
            if (value && name != "date" && name != "data") *value = std::move(text);
            return true;
        }
        if (name == "dict") return empty || ReadDict(nullptr, depth + 1);
        if (name == "array") {
            if (empty) return true;
            for (;;) {
                if (!SkipMisc()) return false;
                if (StartsWith("</")) return CloseTag("array");
                std::string_view child;
                bool childEmpty = false;
                if (!OpenTag(child, childEmpty) || !Value(child, childEmpty, depth + 1, nullptr)) return false;
            }
        }
        return false;
    }

    // Pairs of <key> and value up to </dict>; a key without a value before </dict> is dropped.
    bool ReadDict(std::map<std::string, std::string>* out, int depth) {
        if (depth > k_maxDepth) return false;
        for (;;) {
            if (!SkipMisc()) return false;
            if (StartsWith("</")) return CloseTag("dict");
            std::string_view name;
            bool empty = false;
            if (!OpenTag(name, empty) || name != "key") return false;
            std::string key;
            if (!empty && (!Text(key) || !CloseTag("key"))) return false;
            if (!SkipMisc()) return false;
            if (StartsWith("</")) return CloseTag("dict");
            if (!OpenTag(name, empty)) return false;
            std::string value;
            bool has = false;
            if (name != "dict" && name != "array") has = true;
            if (!Value(name, empty, depth, has ? &value : nullptr)) return false;
            if (out && has) (*out)[key] = std::move(value);
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

}  // namespace

std::string MainBundlePath() {
    {
        std::lock_guard<std::mutex> lock(MainMutex());
        if (!MainOverride().empty()) return MainOverride();
    }
    const std::string exe = ExecutablePath();
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    const std::string folder = exe.substr(0, slash);
    if (EndsWith(folder, "/Contents/MacOS") && folder.size() > std::strlen("/Contents/MacOS"))
        return folder.substr(0, folder.size() - std::strlen("/Contents/MacOS"));
    return folder;
}

void SetMainBundlePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(MainMutex());
    std::string& kept = MainOverride();
    kept = path;
    while (kept.size() > 1 && kept.back() == '/') kept.pop_back();
}

std::string ResourcePath(const std::string& bundle, const std::string& name, const std::string& type) {
    std::string path = bundle + "/Contents/Resources/" + name;
    if (!type.empty()) path += "." + type;
    return path;
}

bool ParsePropertyList(std::string_view text, std::map<std::string, std::string>& out) {
    out.clear();
    PlistReader reader(text);
    if (reader.Read(out)) return true;
    out.clear();
    return false;
}

bool ReadFile(const std::string& path, size_t limit, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
        close(fd);
        return false;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != data.size()) return false;
    out = std::move(data);
    return true;
}

bool ReadInfoDictionary(const std::string& bundle, std::map<std::string, std::string>& out) {
    std::string root = bundle;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string text;
    if (!ReadFile(root + "/Contents/Info.plist", 1 << 20, text)) {
        out.clear();
        return false;
    }
    return ParsePropertyList(text, out);
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr uint32_t k_min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < k_min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

}  // namespace platform::bundle
