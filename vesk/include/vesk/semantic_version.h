// Client versions of content builds: three unsigned numbers compared in order.
#pragma once

#include <cstddef>
#include <cstdint>

struct veskSemanticVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
};

inline constexpr veskSemanticVersion veskInvalidSemanticVersion{0, 0, 0};
inline constexpr veskSemanticVersion veskLatestSemanticVersion{9, 99, 99};

constexpr bool operator==(const veskSemanticVersion& a, const veskSemanticVersion& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}
constexpr bool operator!=(const veskSemanticVersion& a, const veskSemanticVersion& b) {
    return !(a == b);
}
constexpr bool operator<(const veskSemanticVersion& a, const veskSemanticVersion& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.patch < b.patch;
}
constexpr bool operator>(const veskSemanticVersion& a, const veskSemanticVersion& b) {
    return b < a;
}
constexpr bool operator<=(const veskSemanticVersion& a, const veskSemanticVersion& b) {
    return !(b < a);
}
constexpr bool operator>=(const veskSemanticVersion& a, const veskSemanticVersion& b) {
    return !(a < b);
}

// "major.minor.patch" with blanks allowed around numbers and dots; minor and patch may be left out
// after the first dot ("3." is 3.0.0); any beginning of "containerless" is the latest version.
// Returns the characters consumed; error is set on failure, and out is then 0.0.0.
size_t ocFromChars(const char* text, size_t length, veskSemanticVersion& out, bool& error);

// All or nothing: written only when the text and its NUL fit; returns the text's length.
size_t ocToString(char* buffer, size_t size, const veskSemanticVersion& version);
