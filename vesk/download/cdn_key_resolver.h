// Where an object lives on the CDN: the URL of a key on a server node, name resolution of the
// servers, and the handler side of the download server set.
#pragma once

#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/instance_params.h>
#include "download/download_server_set.h"
#include "download/downloader.h"

#include <cstdint>

class veskMetrics;

// Appends each address found; 0 when one was, 1 when none was, 3 for a host or service that is
// not a bare name and a port.
veskResult veskDnsResolve(ocVector<ocString>& addresses, const char* host, const char* service,
                          veskNetworkAddressFamily family, veskDnsResolveCallback callback, void* context);

class veskCdnKeyResolver : public veskDownloadServerSetHandler {
public:
    // The bad data and server summaries of fallback nodes become telemetry on metrics.
    explicit veskCdnKeyResolver(veskMetrics* metrics);
    ~veskCdnKeyResolver() override = default;

    veskResult Initialize(const veskInstanceParams& params, veskDownloader* downloader);
    void Shutdown() {}
    // The whole URL's length; cut to size - 1 characters.
    uint32_t ConstructKeyUrl(char* buffer, uint32_t size, const veskKey& key, veskCdnKeyLookupType type,
                             uint32_t nodeId);
    void OnComplete(uint32_t nodeId, veskHttpResult result, uint64_t bytes, ocDuration retryAfter);
    void OnInvalidData(uint32_t nodeId, const veskKey& key);
    uint32_t StartRetries(const uint32_t& failedNode) { return m_servers.CreateRetryToken(failedNode); }
    void RetryFailed(uint32_t token, const uint32_t& failedNode) { m_servers.UpdateRetryToken(token, failedNode); }
    void FinishRetries(uint32_t token) { m_servers.DestroyRetryToken(token); }
    // A failed attempt of one operation: its first failure starts its retry token, later ones add to it.
    void RetryAfterFailure(uint32_t& token, uint32_t failedNode) {
        if (token != 0)
            RetryFailed(token, failedNode);
        else
            token = StartRetries(failedNode);
    }
    veskDownloadServerSet& Servers() { return m_servers; }
    const char* CdnPath() const { return m_cdnPath.CStr(); }

    void OnBeginDnsLookup(veskServerEntry* servers, uint32_t count, veskNetworkAddressFamily family,
                          veskServerResolvedFunc onResolve, void* context) override;
    void OnRegisterNodeAddress(uint32_t nodeId, const char* host, const char* address) override;
    void OnUnregisterNodeAddress(uint32_t nodeId) override;
    void OnInvalidData(const char* host, const char* address, const veskKey& key, bool fallback) override;
    void OnServerSummary(const char* host, const veskServerPerformanceSummary& summary, bool fallback) override;

private:
    veskMetrics* m_metrics;
    veskDownloader* m_downloader = nullptr;
    veskDnsResolveCallback m_dnsCallback = nullptr;
    void* m_dnsContext = nullptr;
    ocString m_cdnPath;  // before the set, so it outlives the reports the set makes as it ends
    veskKey m_cdnConfigKey{};
    veskDownloadServerSet m_servers;
};
