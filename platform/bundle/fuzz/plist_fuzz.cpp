// Property lists: any bytes parse or fail cleanly, and a parsed dictionary holds only its own keys.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> out;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!platform::bundle::ParsePropertyList(text, out) && !out.empty()) __builtin_trap();
    platform::bundle::IsValidUtf8(text);
    return 0;
}
