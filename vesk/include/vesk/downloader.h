// What the CDN key resolver asks of the downloader: which address a server node stands for, so
// that its transfers connect there whatever the host name resolves to.
#pragma once

#include <cstdint>

class veskDownloader {
public:
    virtual ~veskDownloader() = default;
    virtual void RegisterNodeAddress(uint32_t nodeId, const char* host, const char* address) = 0;
    virtual void UnregisterNodeAddress(uint32_t nodeId) = 0;
};
