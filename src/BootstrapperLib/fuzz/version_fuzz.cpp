// Versions: any text parses to a valid Quad of non-negative parts or to the invalid one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Bootstrapper/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Version::Quad q;
    q.Parse(text.c_str());
    if (!q.IsOK() && q != Version::Quad::k_invalid) __builtin_trap();
    int parts[4];
    (void)Version::ScanVersion(text.c_str(), parts);
    (void)q.String();
    return 0;
}
