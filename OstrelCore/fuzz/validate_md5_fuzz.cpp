// The MD5 named in a partial manifest's URL against its content.
#include <string>

#include "Ostrel/Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string url = input.substr(0, nul);
    const std::string body = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    Ostrel::Streaming::ManifestInfo::ValidateMD5(url.c_str(), body.data(), static_cast<uint32_t>(body.size()));
    return 0;
}
