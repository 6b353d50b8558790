// Error catalogues: any bytes read as a sound table or as none; every message lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OstErrors/ErrorNamespace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> table(data, data + size);
    OstErrors::ErrorNamespace ns(table.data(), table.size());
    for (const char* locale : {"enUS", "deDE", "zhTW", "\0\0\0\0"}) {
        ns.SetLocale(locale);
        for (const auto& [code, index] : ns.GetCodes()) {
            const char* text = ns.GetErrorString(code);
            if (text) (void)std::strlen(text);
        }
    }
    return 0;
}
