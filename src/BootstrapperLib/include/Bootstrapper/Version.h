// Four-part program versions (a.b.c.d), read from text or from an application bundle.
#pragma once

#include <string>

namespace Version {

class Quad {
public:
    Quad() { Clear(-1); }
    Quad(int major, int minor, int revision, int build) : m_parts{major, minor, revision, build} {}
    explicit Quad(const int parts[4]) : m_parts{parts[0], parts[1], parts[2], parts[3]} {}
    Quad(const Quad&) = default;
    Quad& operator=(const Quad&) = default;

    void Clear(int value) { m_parts[0] = m_parts[1] = m_parts[2] = m_parts[3] = value; }
    void ToArray(int* out) const {
        if (out)
            for (int i = 0; i < 4; ++i) out[i] = m_parts[i];
    }
    // Exactly four numbers joined by "." (white space before each allowed, text after the fourth
    // ignored), none negative and each fitting 32 bits; otherwise the Quad becomes invalid.
    Quad& Parse(const char* text);
    bool IsOK() const { return m_parts[0] >= 0 && m_parts[1] >= 0 && m_parts[2] >= 0 && m_parts[3] >= 0; }
    static int Compare(const Quad& lhs, const Quad& rhs);
    int operator[](int index) const { return m_parts[index]; }
    int& operator[](int index) { return m_parts[index]; }
    std::string String() const;

    friend bool operator==(const Quad& a, const Quad& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const Quad& a, const Quad& b) { return Compare(a, b) != 0; }
    friend bool operator<(const Quad& a, const Quad& b) { return Compare(a, b) < 0; }
    friend bool operator>(const Quad& a, const Quad& b) { return Compare(a, b) > 0; }
    friend bool operator<=(const Quad& a, const Quad& b) { return Compare(a, b) <= 0; }
    friend bool operator>=(const Quad& a, const Quad& b) { return Compare(a, b) >= 0; }

    static const Quad k_invalid;

private:
    int m_parts[4];
};

// Reads up to four numbers written "%d.%d.%d.%d"; the count read, or -1 when a number does not
// fit 32 bits.
int ScanVersion(const char* text, int out[4]);

// The version of the application bundle at path: "OstrelFileVersion" of its Contents/Info.plist
// when it holds four numbers, else the numbers of "CFBundleVersion" (the rest 0). False when
// neither gives one or a number is out of range.
bool Platform_GetVersionData(const char* path, int out[4]);
// Stores the bundle's version into out on success; false for a null out or an empty path.
bool FileVersion(const std::string& path, Quad* out);
bool FileVersion(const char* path, Quad* out);

}  // namespace Version
