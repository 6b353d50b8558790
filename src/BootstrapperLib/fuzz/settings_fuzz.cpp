// Product settings: any text reads or fails without throwing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Bootstrapper/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bootstrapper::Settings::SettingsStruct record;
    const bool ok = Bootstrapper::Settings::Read(std::string(reinterpret_cast<const char*>(data), size), record);
    if (ok != record.initialized) __builtin_trap();
    return 0;
}
