/*
 * Finds resources in the main bundle and reads them, giving up on files over the size limit. JSON
 * goes through one reader that also demands valid UTF-8, while the binary strings are read on
 * first use and then shared as a view.
 */
#include "platform/resources.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/bundle.h"

namespace platform {

namespace {

// Resources are small; a larger file is taken as damaged rather than read whole.
constexpr size_t k_resourceLimit = 64u << 20;

// text is assigned after both checks pass, so a failed call leaves the caller's string as it was.
bool ReadText(const std::string& name, const std::string& type, std::string& text) {
    std::string data;
    if (!bundle::ReadFile(bundle::ResourcePath(bundle::MainBundlePath(), name, type), k_resourceLimit, data))
        return false;
    if (!bundle::IsValidUtf8(data)) return false;
    text = std::move(data);
    return true;
}

}  // namespace

bool HasJsonResource(const std::string& name) {
    struct stat st;
    const std::string path = bundle::ResourcePath(bundle::MainBundlePath(), name, "json");
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void LoadJsonResource(const std::string& name, std::string& text) {
    // ReadText keeps the old contents on failure, so they are cleared here.
    if (!ReadText(name, "json", text)) text.clear();
}

std::span<const uint8_t> LoadStrings() {
    // Read once; the bytes are never released, so the span stays valid.
    static const std::vector<uint8_t>* const s_bytes = [] {
        std::string data;
        if (!bundle::ReadFile(bundle::ResourcePath(bundle::MainBundlePath(), "Strings", "bin"), k_resourceLimit, data))
            return static_cast<std::vector<uint8_t>*>(nullptr);
        return new std::vector<uint8_t>(data.begin(), data.end());
    }();
    // A failed read is remembered as null and not tried again.
    if (!s_bytes || s_bytes->empty()) return {};
    return {s_bytes->data(), s_bytes->size()};
}

bool LoadSettings(std::string& text) {
    return ReadText("Settings", "json", text);
}

}  // namespace platform
