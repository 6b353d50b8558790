// The text form of manifest paths: '/' and ':' separate components, '#' opens and closes sections
// of hexadecimal byte pairs.
#include <vesk/file_manifest.h>
#include <vesk/memory.h>

#include <cstring>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Besides bytes outside printable ASCII, the three characters that have a meaning in path text
// must be written as hex, or they would be read back as syntax. A space stays plain.
bool NeedsHex(unsigned char b) {
    return b < 0x20 || b > 0x7E || b == '#' || b == '/' || b == ':';
}

}  // namespace

bool veskPathIsSeparator(char c) {
    return c == ':' || c == '/';
}

// Checks the text form without decoding it. counter is the size of the current component in
// decoded bytes, where a hex pair counts once and a separator counts towards the component after
// it. For "ab/#2f#c" it reaches 2, restarts at 1 and ends at 3.
bool veskPathValidate(const char* path, bool allowColon) {
    if (path == nullptr || *path == '\0') return false;
    unsigned counter = 0;
    char previousSeparator = 0;  // the separator right before the current character, if any
    for (const char* p = path; *p != '\0';) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E) return false;
        if (c == '#') {
            ++p;
            unsigned pairs = 0;
            while (*p != '#') {
                // The second digit is read only if the first is valid, so the terminator is never
                // passed. An odd digit fails too: in #abc# the pair "c#" is refused.
                if (HexValue(p[0]) < 0 || HexValue(p[1]) < 0) return false;  // also the end of the text
                p += 2;
                ++pairs;
                ++counter;
            }
            if (pairs == 0) return false;
            ++p;
            previousSeparator = 0;
            continue;
        }
        if (c == '/' || c == ':') {
            if (c == ':' && !allowColon) return false;
            // Mixed neighbours such as "/:" are refused, while a doubled "//" passes.
            if ((c == ':' && previousSeparator == '/') || (c == '/' && previousSeparator == ':')) return false;
            if (counter > 254) return false;
            counter = 1;
            previousSeparator = static_cast<char>(c);
            ++p;
            continue;
        }
        ++counter;
        previousSeparator = 0;
        ++p;
    }
    return counter < 255;
}

// Decodes up to the first separator outside a hex section and returns the number of bytes written.
// Malformed hex or a full buffer also just stops it, so a short result is the only sign. The cap
// of 254 keeps the count within the return type.
uint8_t veskPathDecodeComponent(unsigned char* buffer, uint32_t capacity, const char* start, const char* end,
                                bool foldCase) {
    if (capacity > 254) capacity = 254;
    uint32_t n = 0;
    bool hex = false;
    const char* p = start;
    while (p < end && *p != '\0' && n < capacity) {
        if (*p == '#') {
            // A '#' with nothing of the component behind it can only close a section, so there is
            // no more to decode.
            if (p + 1 >= end || p[1] == '\0' || veskPathIsSeparator(p[1])) break;
            hex = !hex;
            ++p;
            continue;
        }
        if (hex) {
            int hi = HexValue(p[0]);
            int lo = p + 1 < end ? HexValue(p[1]) : -1;
            if (hi < 0 || lo < 0) break;
            buffer[n++] = static_cast<unsigned char>(hi << 4 | lo);
            p += 2;
            continue;
        }
        if (veskPathIsSeparator(*p)) break;
        unsigned char b = static_cast<unsigned char>(*p++);
        // Bytes written as hex took the branch above and keep their case.
        if (foldCase && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        buffer[n++] = b;
    }
    return static_cast<uint8_t>(n);
}

// With capacity 0 nothing is written and the result is the size needed, NUL included; otherwise it
// is the length written, without the NUL. The bytes 2F 61 become #2f#a, so the first form gives 6
// and the second 5.
uint32_t veskPathEncodeComponent(char* text, uint32_t capacity, const unsigned char* start, const unsigned char* end) {
    static const char digits[] = "0123456789abcdef";
    if (capacity == 0) {
        // The exact size, NUL included.
        uint32_t size = 1;
        bool hex = false;
        for (const unsigned char* b = start; b < end; ++b) {
            if (NeedsHex(*b)) {
                // The first byte of a section also pays for its opening '#'; below, the first
                // plain byte after a section pays for the closing one.
                size += hex ? 2 : 3;
                hex = true;
            } else {
                size += hex ? 2 : 1;
                hex = false;
            }
        }
        return size + (hex ? 1 : 0);
    }
    const uint32_t limit = capacity - 1;
    uint32_t n = 0;
    bool hex = false;
    for (const unsigned char* b = start; b < end; ++b) {
        if (NeedsHex(*b)) {
            if (!hex) {
                if (n + 1 > limit) break;
                text[n++] = '#';
                hex = true;
            }
            if (n + 2 > limit) {
                // Hex digits are never '#', so a '#' in last place means that the section was only
                // just opened.
                if (text[n - 1] == '#') {  // no room for the section's first pair: no section
                    --n;
                    hex = false;
                }
                break;
            }
            text[n++] = digits[*b >> 4];
            text[n++] = digits[*b & 15];
        } else {
            if (hex) {
                if (n + 1 > limit) break;
                text[n++] = '#';
                hex = false;
            }
            if (n + 1 > limit) break;
            text[n++] = static_cast<char>(*b);
        }
    }
    // The closing mark is left out if there is no room for it; veskPathDecodeComponent accepts a
    // section that ends without one.
    if (hex && n + 1 <= limit) text[n++] = '#';
    text[n] = '\0';
    return n;
}

veskDecodedPath::veskDecodedPath(ocMemoryAllocator& a) : allocator(&a), components(a) {}

// Appends to decoded without clearing it. Each component keeps the separator that ended it, and
// the last keeps NUL: "a/b:c" gives a with '/', b with ':' and c with NUL. A trailing separator
// yields an empty last component, as does empty text.
void veskPathDecode(const char* path, veskDecodedPath& decoded, bool foldCase) {
    if (path == nullptr) return;
    const char* start = path;
    bool hex = false;
    for (const char* p = path;; ++p) {
        if (*p == '#') hex = !hex;
        // Splitting only outside hex sections means that every piece starts in plain mode, as
        // veskPathDecodeComponent assumes.
        const bool separator = !hex && veskPathIsSeparator(*p);
        if (*p != '\0' && !separator) continue;
        veskDecodedPathComponent c{};
        c.length = veskPathDecodeComponent(c.bytes, 254, start, p, foldCase);
        c.separator = *p;
        decoded.components.EmplaceBack(c);
        if (*p == '\0') return;
        start = p + 1;
    }
}

// Orders by unsigned bytes, then by length, so "ab" comes before "abc", and last by separator,
// where NUL sorts before '/' and '/' before ':'. It returns 0 in just the cases where operator==
// holds.
int veskDecodedPathComponentCompare(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b) {
    const unsigned n = a.length < b.length ? a.length : b.length;
    int c = std::memcmp(a.bytes, b.bytes, n);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    const unsigned char sa = static_cast<unsigned char>(a.separator), sb = static_cast<unsigned char>(b.separator);
    return sa == sb ? 0 : (sa < sb ? -1 : 1);
}

bool operator==(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b) {
    return a.length == b.length && a.separator == b.separator && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}
bool operator!=(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b) {
    return !(a == b);
}
bool operator<(const veskDecodedPathComponent& a, const veskDecodedPathComponent& b) {
    return veskDecodedPathComponentCompare(a, b) < 0;
}
bool operator==(const veskDecodedPath& a, const veskDecodedPath& b) {
    if (a.components.Size() != b.components.Size()) return false;
    for (uint32_t i = 0; i < a.components.Size(); ++i)
        if (a.components[i] != b.components[i]) return false;
    return true;
}
bool operator!=(const veskDecodedPath& a, const veskDecodedPath& b) {
    return !(a == b);
}
// The first differing component decides. "a" against "a/b" is settled at the first one, since NUL
// sorts before '/'; the count matters only if all shared components are equal.
bool operator<(const veskDecodedPath& a, const veskDecodedPath& b) {
    const uint32_t n = a.components.Size() < b.components.Size() ? a.components.Size() : b.components.Size();
    for (uint32_t i = 0; i < n; ++i) {
        int c = veskDecodedPathComponentCompare(a.components[i], b.components[i]);
        if (c != 0) return c < 0;
    }
    return a.components.Size() < b.components.Size();
}
