// The geo lookup's header function: any header bytes leave only codes of 2 or 3 letters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Bootstrapper/GeoIp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    plx::GeoIpInfo info;
    plx::CurlHeaderCallback(bytes.data(), 1, bytes.size(), &info);
    for (const std::string* v : {&info.region, &info.country}) {
        if (!v->empty() && (v->size() < 2 || v->size() > 3)) __builtin_trap();
        for (char c : *v)
            if (c < 'A' || c > 'Z') __builtin_trap();
    }
    return 0;
}
