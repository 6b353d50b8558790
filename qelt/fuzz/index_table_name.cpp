// The table-name recogniser: whatever it accepts writes back to the same name in lower case.
#include <qelt/index_tables.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    uint32_t bucket, sequence;
    bool superseded;
    if (!qelIndexTableParseName(name.c_str(), bucket, sequence, superseded)) return 0;
    if (bucket > 15) abort();
    char written[32];
    if (!qelIndexTableFileName(written, sizeof written, bucket, sequence)) abort();
    std::string lower;
    // Going through c_str() cuts the name at its first NUL, which is all the parser saw.
    for (char c : std::string(name.c_str())) lower += char(std::tolower(static_cast<unsigned char>(c)));
    // A superseded name has one extra character at index 11 that the writer does not produce, so
    // it is dropped before comparing.
    if (superseded) lower.erase(11, 1);
    if (lower != written) abort();
    return 0;
}
