// Where configuration files live in local storage, and the common line reader.
#include <oc/path.h>
#include <vesk/config.h>

#include <cstring>

#include "config/config_parse.h"

using namespace veskConfigParse;

const char* const _veskConfigStorageDirname = "config";

unsigned veskConfigGetDirectory(char* out, unsigned size, const char* storageDir) {
    const size_t dirLength = storageDir ? std::strlen(storageDir) : 0;
    size_t needed = 6 + 1;
    if (dirLength != 0) {
        needed += dirLength;
        const char last = storageDir[dirLength - 1];
        if (last != '/' && last != '\\') needed += 1;
    }
    if (needed >= size) {
        if (size != 0) out[0] = '\0';
        return unsigned(needed);
    }
    if (dirLength == 0) {
        std::memcpy(out, "config/", 8);
        return 7;
    }
    ocConcatPath(out, size, storageDir, _veskConfigStorageDirname);
    size_t n = std::strlen(out);
    if (n + 1 < size) {
        out[n++] = '/';
        out[n] = '\0';
    }
    return unsigned(n);
}

unsigned veskConfigGetFilePath(char* out, unsigned size, const char* storageDir, const veskKey& key) {
    char directory[4096];
    const unsigned dirLength = veskConfigGetDirectory(directory, sizeof directory, storageDir);
    const unsigned needed = dirLength + 38;
    if (dirLength >= sizeof directory || needed >= size) {
        if (size != 0) out[0] = '\0';
        return needed;
    }
    std::memcpy(out, directory, dirLength);
    veskKeyToTriePath(out + dirLength, size - dirLength, key);
    ocNormalizePath(out, size, out);
    return unsigned(std::strlen(out));
}

veskConfigReader::~veskConfigReader() = default;

bool veskConfigReader::Read(const char* text, unsigned length) {
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (lineEnd == nullptr) lineEnd = end;
        const char* b = SkipBlanks(p, lineEnd);
        const char* e = lineEnd;
        while (e > b && IsBlank(e[-1])) --e;
        p = lineEnd + (lineEnd < end ? 1 : 0);
        if (b == e || *b == '#') continue;
        const char* keyEnd = b;
        while (keyEnd < e && !IsBlank(*keyEnd) && *keyEnd != '=') ++keyEnd;
        if (keyEnd == b) continue;
        const char* value = keyEnd;
        while (value < e && (IsBlank(*value) || *value == '=')) ++value;
        if (value == e) continue;
        if (!ReadEntry(b, keyEnd, value, e)) return false;
    }
    return Validate();
}
