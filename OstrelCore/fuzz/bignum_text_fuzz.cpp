// Decimal text of any bytes, read unchecked; digit strings come back as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ostrel/BigNum.h"

// Reads the input as a C string into a number and aborts when a plain decimal string does not come
// back unchanged, or when the short bounded copy disagrees with the full text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Ostrel::BigData* n = nullptr;
    SBigNew(&n);
    SBigFromStr(n, text.c_str());
    const char* back = nullptr;
    SBigToStrPtr(n, &back);
    // Anything after an embedded NUL is dropped, since SBigFromStr stops there too.
    const std::string digits = text.substr(0, std::strlen(text.c_str()));
    // Leading zeros are not kept by a number: "007" would return as "7", so it is not compared.
    bool plain = !digits.empty() && (digits == "0" || digits[0] != '0');
    for (char c : digits) plain = plain && c >= '0' && c <= '9';
    if (plain && digits != back) std::abort();
    char small[7];
    SBigToStrBuffer(n, small, sizeof small);
    if (std::strncmp(small, back, sizeof small - 1) != 0) std::abort();
    SBigDel(n);
    return 0;
}
