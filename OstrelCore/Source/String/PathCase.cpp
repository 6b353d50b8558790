/*
 * Lower-cases text in place and copies paths with forward slashes turned into backslashes.
 */
#include <cctype>

#include "Ostrel/String.h"

namespace Ostrel::String {

void ToLower(char* text) {
    if (!text) return;
    // tolower needs a value in unsigned char range, so a negative char is cast first.
    for (; *text; ++text) *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

char* MakeBackslashPath(const char* source, char* out, int32_t size) {
    if (!out || size <= 0) return out;
    int32_t i = 0;
    if (source) {
        for (; i < size - 1 && source[i]; ++i) out[i] = source[i] == '/' ? '\\' : source[i];
    }
    out[i] = '\0';
    return out;
}

}  // namespace Ostrel::String
