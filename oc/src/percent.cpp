#include "oc/percent.h"

#include <cstring>

#include "oc/tochars.h"

using ocUrlChars::HexValue;
using ocUrlChars::IsHexDigit;
using ocUrlChars::IsUnreserved;

size_t ocUrlEncode(char* buffer, size_t size, const void* source, size_t length) {
    const unsigned char* s = (const unsigned char*)source;
    size_t total = 0;
    size_t written = 0;
    bool stopped = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = (char)s[i];
        const size_t width = IsUnreserved(c) ? 1 : 3;
        total += width;
        if (stopped) continue;
        if (written + width >= size) {
            // Never a partial escape, and no later unit after one that did not fit.
            stopped = true;
            continue;
        }
        if (width == 1) {
            buffer[written++] = c;
        } else {
            buffer[written++] = '%';
            buffer[written++] = ocToHexChar(s[i] >> 4);
            buffer[written++] = ocToHexChar(s[i] & 0xF);
        }
    }
    if (size != 0) buffer[written] = '\0';
    return total;
}

int64_t ocUrlDecode(void* buffer, size_t size, const char* source, size_t length) {
    unsigned char* out = (unsigned char*)buffer;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = (unsigned char)source[i];
        if (b == '%') {
            if (i + 2 >= length) return -1;
            if (!IsHexDigit(source[i + 1]) || !IsHexDigit(source[i + 2])) return -1;
            b = (unsigned char)(HexValue(source[i + 1]) * 16 + HexValue(source[i + 2]));
            i += 2;
        }
        if (n < size) out[n] = b;
        ++n;
    }
    return (int64_t)n;
}

void _ocUrlWriter::Put(char c, const char* extra) {
    if (IsUnreserved(c) || (extra && c != '\0' && strchr(extra, c))) {
        Raw(c);
        return;
    }
    Raw('%');
    Raw(ocToHexChar((unsigned char)c >> 4));
    Raw(ocToHexChar((unsigned char)c & 0xF));
}
