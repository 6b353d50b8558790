// The string table: any bytes read as a sound table or as none, and every lookup stays inside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Localization/Localization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that reads past the input are caught.
    const std::vector<uint8_t> table(data, data + size);
    Bootstrapper::Localization::LocalizationManager m(std::span<const uint8_t>(table.data(), table.size()));
    for (const std::string& code : m.GetSupportedLocales()) {
        m.SetActiveLocale(code);
        (void)m.GetUIString("Bytes");
        (void)m.GetDefaultRegion(code);
        (void)m.GetPreferredFont(code);
    }
    (void)m.GetUIString("");
    (void)m.DetermineSystemLocale();
    return 0;
}
