// libFuzzer target: the four configuration readers over arbitrary text.
#include <vesk/config.h>

#include <cstddef>
#include <cstdint>

// Each reader gets a fresh config in its own scope, so nothing one leaves behind reaches the next.
// Parse results do not matter, except that a build config is queried further only after it was
// read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers take the length as unsigned; a longer input would be cut by the conversion.
    if (size > 0xFFFFFFFFu) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const unsigned length = unsigned(size);
    {
        veskBuildConfig config;
        veskBuildConfigReader reader(&config, true);
        if (reader.Read(text, length)) {
            char value[64];
            veskBuildConfigGetMetaData(value, sizeof value, config, "build-name");
            veskFileInfo info;
            veskFileInfoFromManifestInfo(config.installManifestInEffect, info);
        }
    }
    {
        veskCdnConfig config;
        veskCdnConfigReader reader(&config);
        reader.Read(text, length);
    }
    {
        veskPatchConfig config;
        veskPatchConfigReader reader(&config);
        reader.Read(text, length);
    }
    {
        veskKeyringConfig config;
        veskKeyringConfigReader reader(&config);
        reader.Read(text, length);
    }
    return 0;
}
