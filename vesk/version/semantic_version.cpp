// Text forms of client versions.
#include <oc/parse.h>
#include <oc/tochars.h>
#include <vesk/semantic_version.h>

#include <cstring>

namespace {

inline bool IsBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

size_t SkipBlanks(const char* text, size_t length, size_t i) {
    while (i < length && IsBlank(text[i])) ++i;
    return i;
}

// A number at i; false when there is no digit or it does not fit.
bool Number(const char* text, size_t length, size_t& i, uint32_t& value) {
    bool overflow = false;
    const size_t n = ocFromChars(text + i, length - i, value, overflow);
    if (n == 0 || overflow) return false;
    i += n;
    return true;
}

}  // namespace

size_t ocFromChars(const char* text, size_t length, veskSemanticVersion& out, bool& error) {
    out = veskInvalidSemanticVersion;
    error = false;
    if (length == 0 || text == nullptr) return 0;

    static const char kWord[] = "containerless";
    size_t k = 0;
    while (k < length && k < sizeof kWord - 1 && text[k] != '\0' && (text[k] | 0x20) == kWord[k] &&
           ((text[k] >= 'a' && text[k] <= 'z') || (text[k] >= 'A' && text[k] <= 'Z')))
        ++k;
    if (k > 0 && (k == length || text[k] == '\0')) {
        out = veskLatestSemanticVersion;
        return length;
    }

    veskSemanticVersion v{};
    size_t i = SkipBlanks(text, length, 0);
    if (!Number(text, length, i, v.major)) {
        error = true;
        return i;
    }
    i = SkipBlanks(text, length, i);
    if (i >= length || text[i] != '.') {
        error = true;
        return i;
    }
    i = SkipBlanks(text, length, i + 1);
    uint32_t* parts[2] = {&v.minor, &v.patch};
    for (uint32_t* part : parts) {
        if (i >= length) break;
        if (!Number(text, length, i, *part)) {
            error = true;
            return i;
        }
        i = SkipBlanks(text, length, i);
        if (i < length && text[i] == '.') i = SkipBlanks(text, length, i + 1);
    }
    out = v;
    return i;
}

size_t ocToString(char* buffer, size_t size, const veskSemanticVersion& version) {
    char text[40];
    size_t n = 0;
    const uint32_t parts[3] = {version.major, version.minor, version.patch};
    for (int p = 0; p < 3; ++p) {
        if (p) text[n++] = '.';
        n += ocToChars(text + n, sizeof text - n, parts[p]);
    }
    if (buffer != nullptr && n < size) {
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return n;
}
