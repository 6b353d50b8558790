/*
 * Asks the link service over HTTP where the caller is and keeps the answer for the life of the
 * process. GetGeoIpInfo runs the request under a mutex, while the header callback writes country
 * and region straight into the shared cache as the reply comes in. The result and status then
 * decide whether those values stay or are wiped. A filled region doubles as the mark of an earlier
 * success, so it is tested before a request is made.
 */
#include "Bootstrapper/GeoIp.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "Utils/PlatformUtils.h"
#include "plx/analytics/Http.h"
#include "prl/log/Log.h"

namespace plx {

namespace {

const char* const s_defaultRegion = "US";
std::mutex s_regionMutex;

// Allocated once and not deleted, so the reference stays good even while other statics are being
// destroyed at exit.
GeoIpInfo& Cache() {
    static GeoIpInfo* const s_geoIpInfo = new GeoIpInfo();
    return *s_geoIpInfo;
}

std::string_view Trim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
}

// A reply value becomes part of host names and texts: only a code of 2 or 3 letters is taken.
bool IsCode(const std::string& value) {
    if (value.size() < 2 || value.size() > 3) return false;
    for (char c : value)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

void WarnOnce(const std::string& name, const std::string& value) {
    static std::atomic<bool> s_warned{false};
    if (!s_warned.exchange(true))
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Warning)
            << "Geo lookup: ignoring a reply whose " << name << " is no country or region code (" << value.size()
            << " bytes)";
}

}  // namespace

size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user) {
    const size_t bytes = size * count;
    if (bytes == 0) return count;
    // A zero byte has no place in a header, so such a reply is refused as a whole.
    if (std::memchr(data, 0, bytes)) return 0;
    GeoIpInfo& info = *static_cast<GeoIpInfo*>(user);
    std::string_view text(data, bytes);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t colon = line.find(':');
        // The status line and the blank line that ends the headers hold no colon and are passed
        // over here.
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const bool isCountry = name == "X-Geoip-Country";
        const bool isRegion = name == "X-Geoip-Region";
        // The first region wins, but country CN overwrites it below. So a reply for CN ends with
        // region CN whichever header comes first.
        if (!isCountry && !(isRegion && info.region.empty())) continue;
        std::string value(Trim(line.substr(colon + 1)));
        for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!IsCode(value)) {
            WarnOnce(std::string(name), value);
            return 0;
        }
        if (isCountry) {
            info.country = value;
            if (value == "CN") info.region = "CN";
        } else {
            info.region = value == "SEA" ? "SG" : value;
        }
    }
    // libcurl passes a size of 1, so count is the number of bytes it expects back. Any other
    // number, such as the 0 returned above, makes it abort the transfer.
    return count;
}

GeoIpInfo GetGeoIpInfo() {
    // Held through the request as well: a second caller waits, then finds the answer in the cache.
    std::lock_guard<std::mutex> lock(s_regionMutex);
    GeoIpInfo& cache = Cache();
    if (!cache.region.empty()) return cache;
    static const std::string s_url = "http://" + PlatformUtils::GetLinkServiceHost() + "/geoip";
    const auto setup = [&cache](void* handle) {
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HEADERDATA, &cache);
    };
    const auto [result, status] =
        analytics::http::PerformHTTPRequest(s_url, setup, "GET", {}, "", 5, 1, nullptr, 0);
    if (result == 0 && status == 204) return cache;
    // The callback may have stored one value before the request failed, so both are wiped. The
    // default is returned but not cached, which lets the next call ask again.
    cache.region.clear();
    cache.country.clear();
    return {s_defaultRegion, ""};
}

}  // namespace plx
