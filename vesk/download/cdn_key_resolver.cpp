/*
 * Resolves the CDN hosts, builds the URL of a key on a server node, and links the download server
 * set to the downloader and the metrics. Initialize stores the path, the key and the DNS callback
 * first and then has the set look up its hosts, because OnBeginDnsLookup reads those fields. That
 * method runs veskDnsResolve for one server after another and hands each outcome to the function
 * it was given. Node addresses go on to the downloader, which connects by them, while bad data and
 * server summaries end as telemetry.
 */
#include <oc/socket.h>
#include <oc/url.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "download/cdn_key_resolver.h"
#include "download/downloader.h"
#include "statsd/metrics.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
// Gathers what a DNS callback reports through OnDnsResolveFunc. It lives on the stack of
// veskDnsResolve, so the callback has to report before it returns; a later report would write to a
// dead object.
struct veskDnsResolveRequest {
    explicit veskDnsResolveRequest(ocMemoryAllocator& a) : allocator(&a), addresses(a) {}
    ocMemoryAllocator* allocator;
    ocVector<ocString> addresses;
    uint8_t family = 0;
    // Starts as a failure, so a callback that returns without reporting counts as a failed lookup.
    uint8_t result = veskUnknownFailure;
};

// Tries the text as both kinds of address. A family other than the two named ones accepts either
// kind.
bool IsAddressOf(const char* text, uint8_t family) {
    ocInetAddress v4;
    ocInet6Address v6;
    bool isV4 = ocFromString(text, v4) == ocResult::Success;
    bool isV6 = ocFromString(text, v6) == ocResult::Success;
    if (family == veskNetworkAddressFamilyIPv4) return isV4;
    if (family == veskNetworkAddressFamilyIPv6) return isV6;
    return isV4 || isV6;
}

// Drops a malformed or wrong-family text with a warning and keeps the rest. The result is judged
// by all addresses kept so far: three texts of which one is bad still give veskSuccess, and a
// report of none gives veskUnknownFailure.
void OnDnsResolveFunc(void* context, const char* const* texts, uint32_t count) {
    auto* request = static_cast<veskDnsResolveRequest*>(context);
    for (uint32_t i = 0; i < count; ++i) {
        // A null entry is read as an empty text, so that neither the parser nor the log gets a
        // null pointer.
        const char* text = texts[i] != nullptr ? texts[i] : "";
        if (!IsAddressOf(text, request->family)) {
            VESK_LOG_WARNING("Improperly formatted socket address during DNS resolution: %s", text);
            continue;
        }
        ocString& kept = request->addresses.EmplaceBack(*request->allocator);
        kept.Assign(text, uint32_t(std::strlen(text)));
    }
    request->result = request->addresses.Empty() ? veskUnknownFailure : veskSuccess;
}

// Both tables are indexed by veskCdnKeyLookupType and have to follow its order: value 3, the patch
// index, gives "patch/" and ".index". A new type needs an entry in each and a new upper bound in
// ConstructKeyUrl.
const char* const kDirectories[] = {"data/", "data/", "patch/", "patch/", "config/"};
const char* const kSuffixes[] = {"", ".index", "", ".index", ""};
}  // namespace

// Takes one of two ways after the checks: a given callback replaces the system resolver
// altogether, and its failure does not fall back to it. The family is applied by OnDnsResolveFunc
// on the first way and by the hint on the second.
veskResult veskDnsResolve(ocVector<ocString>& addresses, const char* host, const char* service,
                          veskNetworkAddressFamily family, veskDnsResolveCallback callback, void* context) {
    ocUrl url(g_veskTemporaryMemoryAllocator);
    // The parsed host must equal the whole input, ignoring case, which refuses a text that holds
    // more than a host, such as one with a path.
    if (host == nullptr || !url.FromString(host) || url.Host() == nullptr || strcasecmp(url.Host(), host) != 0) {
        VESK_LOG_ERROR("Invalid url specified while performing host resolution for '%s'. Error (%d): %s",
                       host ? host : "", int(veskInvalidParameter), veskResultToString(veskInvalidParameter));
        return veskInvalidParameter;
    }
    if (service == nullptr || service[0] == '\0') {
        VESK_LOG_ERROR("Service must be specified in order to perform host resolution for '%s'. Error (%d): %s", host,
                       int(veskInvalidParameter), veskResultToString(veskInvalidParameter));
        return veskInvalidParameter;
    }
    if (callback != nullptr) {
        veskDnsResolveRequest request(g_veskTemporaryMemoryAllocator);
        request.family = uint8_t(family);
        callback(context, host, service, family, &OnDnsResolveFunc, &request);
        // The collected strings end with request, so their text is copied into strings of the
        // caller's allocator.
        for (ocString& a : request.addresses) {
            ocString& copy = addresses.EmplaceBack(addresses.GetAllocator());
            copy.Assign(a.CStr(), a.Length());
        }
        return veskResult(request.result);
    }
    // From here each way out has to pass ocSocketTerminate below; only a failed startup returns
    // without it.
    ocResult r = ocSocketStartup(g_veskTemporaryMemoryAllocator, nullptr, nullptr);
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        VESK_LOG_ERROR("Network initialization error while performing host resolution for '%s'. Error (%d): %s", host,
                       int(r.Value()), text);
        return veskUnknownFailure;
    }
    ocAddressInfo hint;
    hint.family = family == veskNetworkAddressFamilyIPv4   ? ocAddressFamilyIPv4
                  : family == veskNetworkAddressFamilyIPv6 ? ocAddressFamilyIPv6
                                                           : ocAddressFamilyUnspecified;
    ocAddressInfoResolver resolver(g_veskTemporaryMemoryAllocator);
    r = ocGetAddressInfo(host, service, &hint, resolver);
    // Counts the addresses of this call alone, since the vector may come in with earlier ones.
    uint32_t found = 0;
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        VESK_LOG_ERROR("Error while performing host resolution for '%s'. Error (%d): %s", host, int(r.Value()), text);
    } else {
        ocAddressInfo info;
        while (resolver.GetNextAddress(info)) {
            char text[256];
            // A text of 255 characters just fits the buffer with its terminator. A longer one is
            // passed over and the remaining addresses still count.
            if (ocToString(text, sizeof text, info.address) > 255) {
                VESK_LOG_WARNING("Address too long while performing host resolution for '%s'", host);
                continue;
            }
            ocString& kept = addresses.EmplaceBack(addresses.GetAllocator());
            kept.Assign(text, uint32_t(std::strlen(text)));
            ++found;
        }
    }
    // The resolver gives up its results while the socket layer is still up.
    resolver.FreeResources();
    ocSocketTerminate(g_veskTemporaryMemoryAllocator, nullptr, nullptr);
    return found != 0 ? veskSuccess : veskUnknownFailure;
}

// Keeps metrics as a plain pointer that the telemetry methods use unchecked, so it must be valid
// for as long as reports can come.
veskCdnKeyResolver::veskCdnKeyResolver(veskMetrics* metrics)
    : m_metrics(metrics), m_cdnPath(g_veskPersistentMemoryAllocator) {}

veskResult veskCdnKeyResolver::Initialize(const veskInstanceParams& params, veskDownloader* downloader) {
    if (downloader == nullptr) {
        VESK_LOG_ERROR("Cannot initialize CDN Key Resolver without a downloader");
        return veskInvalidParameter;
    }
    // Set before the lookup: OnRegisterNodeAddress drops an address while there is no downloader.
    m_downloader = downloader;
    if (params.cdnHostCount == 0 || params.cdnHosts == nullptr) return veskInvalidParameter;
    // Brings the path to a form with no leading slash and one at its end, so that ConstructKeyUrl
    // can join the parts without separators: "//a/b" becomes "a/b/", and "/" becomes empty.
    const char* path = params.cdnPath != nullptr ? params.cdnPath : "";
    while (*path == '/') ++path;
    m_cdnPath.Assign(path, uint32_t(std::strlen(path)));
    if (!m_cdnPath.Empty() && m_cdnPath.CStr()[m_cdnPath.Length() - 1] != '/')
        m_cdnPath.Insert(m_cdnPath.Length(), "/", 1);
    m_cdnConfigKey = params.cdnConfigKey;
    m_dnsCallback = params.dnsResolveCallback;
    m_dnsContext = params.dnsResolveContext;
    m_servers.Initialize(this, params.cdnHosts, params.cdnHostCount);
    m_servers.PerformDnsLookup();
    return veskSuccess;
}

// A return value of size or more tells the caller that the URL was cut; StartHedge gives up its
// node on that. A formatting error gives 0.
uint32_t veskCdnKeyResolver::ConstructKeyUrl(char* buffer, uint32_t size, const veskKey& key,
                                             veskCdnKeyLookupType type, uint32_t nodeId) {
    char base[2048];
    uint32_t baseLength = m_servers.GetNodeUrl(base, sizeof base, nodeId);
    if (baseLength >= sizeof base) baseLength = sizeof base - 1;
    if (baseLength == 0) base[0] = '\0';
    char trie[40];
    veskKeyToTriePath(trie, sizeof trie, key);
    // A type beyond the enum gets neither directory nor suffix instead of reading past the tables.
    const char* dir = type <= veskCdnKeyLookupConfig ? kDirectories[type] : "";
    const char* suffix = type <= veskCdnKeyLookupConfig ? kSuffixes[type] : "";
    // With the path "a/b/" and a patch index, the node's base is followed by "a/b/patch/", the
    // key's trie path and ".index".
    int n = std::snprintf(buffer, size, "%s%s%s%s%s", base, m_cdnPath.CStr(), dir, trie, suffix);
    return n < 0 ? 0 : uint32_t(n);
}

// The byte count is not passed on; the downloader reports bytes to the set as they arrive, through
// UpdateNodeThroughput.
void veskCdnKeyResolver::OnComplete(uint32_t nodeId, veskHttpResult result, uint64_t, ocDuration retryAfter) {
    m_servers.OnComplete(nodeId, result, retryAfter);
}

void veskCdnKeyResolver::OnInvalidData(uint32_t nodeId, const veskKey& key) { m_servers.OnInvalidData(nodeId, key); }

// Resolves the servers in turn on the calling thread. onResolve is called for a failed server too,
// with its error and whatever was found. The texts point into strings that end with each round, so
// onResolve has to copy what it keeps.
void veskCdnKeyResolver::OnBeginDnsLookup(veskServerEntry* servers, uint32_t count, veskNetworkAddressFamily family,
                                          veskServerResolvedFunc onResolve, void* context) {
    int64_t start = ocReadMonotonicClock();
    for (uint32_t i = 0; i < count; ++i) {
        ocVector<ocString> addresses(g_veskTemporaryMemoryAllocator);
        veskResult r = veskDnsResolve(addresses, servers[i].host.CStr(), servers[i].service.CStr(), family,
                                      m_dnsCallback, m_dnsContext);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failure when resolving host '%s'. Error(%d): %s", servers[i].host.CStr(), int(r),
                           veskResultToString(r));
        ocVector<const char*> texts(g_veskTemporaryMemoryAllocator);
        // The pointers are taken only once the address list is complete, as a growing vector may
        // move its strings.
        for (ocString& a : addresses) texts.EmplaceBack(a.CStr());
        onResolve(context, &servers[i], r, texts.Data(), texts.Size());
    }
    VESK_LOG_INFO("DNS resolution completed in %ums.", unsigned((ocReadMonotonicClock() - start) / 1000000));
}

void veskCdnKeyResolver::OnRegisterNodeAddress(uint32_t nodeId, const char* host, const char* address) {
    if (m_downloader != nullptr) m_downloader->RegisterNodeAddress(nodeId, host, address);
}

void veskCdnKeyResolver::OnUnregisterNodeAddress(uint32_t nodeId) {
    if (m_downloader != nullptr) m_downloader->UnregisterNodeAddress(nodeId);
}

// Only bad data from a fallback node is reported; for other nodes the call does nothing.
void veskCdnKeyResolver::OnInvalidData(const char* host, const char* address, const veskKey& key, bool fallback) {
    if (!fallback) return;
    char keyText[33], cdnKey[33];
    ocToString(keyText, sizeof keyText, key);
    ocToString(cdnKey, sizeof cdnKey, m_cdnConfigKey);
    m_metrics->Telemetry("fallback_bad_data|host=%s|address=%s|key=%s|cdn_key=%s|", host, address, keyText, cdnKey);
}

// Sent for fallback and ordinary hosts alike: here the flag is a field of the message, 0 or 1, and
// not a filter.
void veskCdnKeyResolver::OnServerSummary(const char* host, const veskServerPerformanceSummary& s, bool fallback) {
    m_metrics->Telemetry(
        "server_performance|host=%s|total_bytes=%llu|error3xx=%u|error4xx=%u|error404=%u|error5xx=%u|is_fallback=%u|",
        host, (unsigned long long)s.totalBytes, s.error3xx, s.error4xx, s.error404, s.error5xx, fallback ? 1u : 0u);
}
