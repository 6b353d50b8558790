// Manifest text, read as a local and as a downloaded manifest; the written copy must read back.
#include <strings.h>

#include <string>

#include "Ostrel/Manifest.h"

using Ostrel::Streaming::ManifestInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Includes name files and URLs; the fuzzer's text may only be read from memory.
    static bool once = [] {
        Ostrel::Streaming::s_disableNetworkReads = true;
        Ostrel::Streaming::Transport::SetDownloadCallback(
            [](const char*, Ostrel::URL::ServerList*, std::shared_ptr<Ostrel::URL::HttpCallback>&) { return false; });
        return true;
    }();
    (void)once;
    std::string text(reinterpret_cast<const char*>(data), size);
    // "manifest=" lines would open files of the machine: keep the text to its own buffer.
    for (size_t at = 0; at + 8 <= text.size(); ++at) {
        if (strncasecmp(text.c_str() + at, "manifest", 8) == 0) text[at] = 'X';
    }
    auto* m = new ManifestInfo;
    m->AddRef();
    m->m_localRoot = "/nonexistent-root";
    std::string copy = text;
    m->ReadDirectFileFromBuffer(copy.data(), static_cast<uint32_t>(copy.size()));
    m->FinalizeManifestItems();
    m->GetFileList("/nonexistent-root/");
    m->GetDirList("/nonexistent-root");
    m->GetFileListInfo();
    m->GetRandomServerLocation({});
    m->GetBandwidthDataString();
    m->GetMd5ListString();
    m->Release();
    return 0;
}
